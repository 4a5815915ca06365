/*
 * Tests speech synthesis at two levels. The first two tests call the request builder and the
 * answer parser directly, with JSON tables and a fake fetcher. The SpeechRun tests drive
 * RunTTSChatForTask against a fake provider and a fake file host, then look at what was sent,
 * which records were emitted and what was stored. Failure cases matter as much as the good path,
 * since a failed run may leave either nothing or just the answer record.
 */
#include "agent/speech.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/media_testing.h"
#include "core/base64.h"
#include "core/test_helpers.h"
#include "media/media_tools.h"
#include "support/tinyproxy.h"

namespace qmt {
namespace {
using namespace qmt::testing;
using json = nlohmann::json;
using ::testing::HasSubstr;

// Takes the script first because nearly each case needs one; MiMoTTSInput itself is initialised as
// style, script, reference, voice, so the arguments are reordered here. All four are strings, and
// a swap would compile without complaint.
MiMoTTSInput tts(std::string script, std::string style = "", std::string voice = "", std::string reference = "") {
  return MiMoTTSInput{std::move(style), std::move(script), std::move(reference), std::move(voice)};
}

// Covers the voice choice and the trimming together. The preset "冰糖" is sent for an ordinary
// model, dropped for a voice-design model and overridden by the reference for the clone model. The
// two voice-design cases differ in the script: "read this" gives optimize_text_preview false,
// while a blank one gives true and leaves out the assistant message.
TEST(SpeechRequest, BodiesByModelAndVoice) {
  struct Case {
    std::string model;
    MiMoTTSInput input;
    std::string body;
  };
  const Case cases[] = {
      {"mimo-v2-tts", tts(" 你好 ", "", "", ""),
       R"({"model":"mimo-v2-tts","messages":[{"role":"assistant","content":"你好"}],
           "audio":{"format":"wav","voice":"mimo_default"},"stream":false})"},
      {"mimo-v2-tts", tts("hi", " cheerful ", " 冰糖 "),
       R"({"model":"mimo-v2-tts","messages":[{"role":"user","content":"cheerful"},{"role":"assistant","content":"hi"}],
           "audio":{"format":"wav","voice":"冰糖"},"stream":false})"},
      {"MiMo-VoiceDesign-tts", tts("read this", "a calm old man", "冰糖"),
       R"({"model":"MiMo-VoiceDesign-tts","messages":[{"role":"user","content":"a calm old man"},
           {"role":"assistant","content":"read this"}],
           "audio":{"format":"wav","voice":"","optimize_text_preview":false},"stream":false})"},
      {"mimo-voicedesign-tts", tts("  ", "a calm old man"),
       R"({"model":"mimo-voicedesign-tts","messages":[{"role":"user","content":"a calm old man"}],
           "audio":{"format":"wav","voice":"","optimize_text_preview":true},"stream":false})"},
      {"mimo-voiceclone-tts", tts("hi", "", "冰糖", " data:audio/wav;base64,AAAA "),
       R"({"model":"mimo-voiceclone-tts","messages":[{"role":"assistant","content":"hi"}],
           "audio":{"format":"wav","voice":"data:audio/wav;base64,AAAA"},"stream":false})"},
  };
  for (const auto& c : cases) {
    auto body = BuildTTSRequestBody(c.model, c.input);
    EXPECT_EQ(body, nlohmann::ordered_json::parse(c.body)) << c.model;
    // The keys go out in the documented order.
    EXPECT_EQ(body.begin().key(), "model");
  }
}

// The fake fetcher notes each URL it is asked for and fails for those ending in "404", so the
// table can check both the result and whether a download took place at all.
TEST(SpeechAnswer, AudioFromEveryAnswerForm) {
  std::vector<std::string> fetched;
  AudioFetcher fetch = [&](const std::string& url) -> Result<std::string> {
    fetched.push_back(url);
    if (url.ends_with("404")) return Fail("下载音频 HTTP 404");
    return std::string("RIFF-bytes");
  };
  struct Case {
    std::string body;
    std::string base64;  // expected audio, or
    std::string format;
    std::string error;   // the expected error
  };
  // The first row has both data and a URL and must use the trimmed data. The rows with an "error"
  // object show its two outcomes: a real message is returned as it is, while a blank one is
  // ignored and the empty "choices" is reported instead.
  const Case cases[] = {
      {R"({"choices":[{"message":{"audio":{"data":"  QUJD  ","format":"mp3","url":"http://x/a"}}}]})", "QUJD", "mp3", ""},
      {R"({"choices":[{"message":{"content":null,"audio":{"data":" ","url":" http://cdn/a.wav "}}}]})",
       Base64Encode("RIFF-bytes"), "", ""},
      {R"({"choices":[{"message":{"audio":{"url":"http://cdn/404"}}}]})", "", "", "下载音频 HTTP 404"},
      {R"({"error":{"message":"quota exceeded","type":"billing"},"choices":[]})", "", "", "quota exceeded"},
      {R"({"error":{"message":"  "},"choices":[]})", "", "", "TTS 响应无 choices"},
      {R"({"id":"x"})", "", "", "TTS 响应无 choices"},
      {R"({"choices":[{"message":{"content":"no audio"}}]})", "", "", "TTS 响应未包含 audio 字段"},
      {R"({"choices":[{"message":{"audio":{"data":"","url":""}}}]})", "", "", "TTS 响应音频为空"},
  };
  for (const auto& c : cases) {
    auto r = parseTTSChatAudio(200, c.body, fetch);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->base64, c.base64) << c.body;
    EXPECT_EQ(r->format, c.format) << c.body;
  }
  // Two downloads in the whole table: the row with inline data and the row with an empty URL never
  // reach the fetcher. The first address also shows that the blanks around it were trimmed.
  EXPECT_EQ(fetched, (std::vector<std::string>{"http://cdn/a.wav", "http://cdn/404"}));

  // Each body fails at another point: the JSON parser, the check for an object, the array access
  // on "choices", and the string conversion of "data". All four must come back under the same
  // prefix, with no exception getting out.
  for (const char* bad : {"not json", "[1]", R"({"choices":{"a":1}})", R"({"choices":[{"message":{"audio":{"data":5}}}]})"}) {
    auto r = parseTTSChatAudio(200, bad, fetch);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("解析 TTS 响应失败: ")) << r.error().message();
  }
}

class SpeechRun : public MediaRunTest {
 protected:
  // The request keeps a pointer to the input, which is fine for a temporary argument because the
  // run ends within the same full expression.
  Status run(const std::string& model, const MiMoTTSInput& input, CancelToken* token = nullptr) {
    return RunTTSChatForTask(request(model, &input, token));
  }
  // Looks at the three places a run can leave traces: emitted records, attachment rows and files
  // under the audio directory.
  void expectNothingStored() {
    EXPECT_TRUE(records_.empty());
    EXPECT_TRUE(attachments().empty());
    EXPECT_EQ(filesUnder("audio"), 0u);
  }
};

// Follows one good run from the request to the file on disk. The provider answers with a real
// generated tone, so the stored bytes can be compared with the source and probed as audio.
TEST_F(SpeechRun, Base64AudioBecomesTheAnswersAttachment) {
  auto tone = MakeTone();
  ASSERT_TRUE(tone) << tone.error().message();
  provider_->OnChat(fake::SpeechAnswer(Base64Encode(*tone), "wav"));

  auto st = run("mimo-v2-tts", tts("  你好，世界  ", "温柔", "冰糖"));
  ASSERT_TRUE(st) << st.error().message();

  auto req = provider_->Requests().at(0);
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.Header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.Json()["audio"], json({{"format", "wav"}, {"voice", "冰糖"}}));

  // Two records are expected: the persisted answer, then the refresh, which repeats its ID, text
  // and metadata and adds the attachment.
  ASSERT_EQ(records_.size(), 2u);
  const auto& answer = records_[0];
  EXPECT_TRUE(answer.Done);
  EXPECT_FALSE(answer.SkipPersist);
  EXPECT_EQ(answer.MsgType, "result");
  EXPECT_EQ(answer.Content, "你好，世界");
  ASSERT_TRUE(answer.AiMeta);
  EXPECT_EQ(answer.AiMeta->Role, "assistant");
  EXPECT_EQ(answer.AiMeta->Model, "mimo-v2-tts");
  EXPECT_EQ(answer.AiMeta->Intent, "ask");
  ASSERT_NE(answer.ID, 0u);
  const auto& refresh = records_[1];
  EXPECT_TRUE(refresh.SkipPersist);
  EXPECT_TRUE(refresh.Done);
  EXPECT_EQ(refresh.ID, answer.ID);
  EXPECT_EQ(refresh.TaskID, kTask);
  EXPECT_EQ(refresh.ProjectID, kProject);
  EXPECT_EQ(refresh.Content, answer.Content);
  EXPECT_EQ(refresh.AiMeta, answer.AiMeta);
  ASSERT_EQ(refresh.Attachments.size(), 1u);  // the refresh record carries the audio

  auto rows = attachments();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].MessageID, answer.ID);
  EXPECT_EQ(rows[0].Kind, "audio");
  EXPECT_EQ(rows[0].MimeType, "audio/wav");
  EXPECT_EQ(rows[0].Filename, "speech.wav");
  EXPECT_EQ(refresh.Attachments[0].ID, rows[0].ID);
  EXPECT_EQ(ReadFileText(rows[0].StoragePath), *tone);
  auto probe = ProbeAudio(rows[0].StoragePath);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(*probe, "pcm_s16le,8000,1");
}

// The download goes to an address taken from the answer, so neither form of the provider's key may
// travel with it.
TEST_F(SpeechRun, AudioURLIsFetchedWithoutTheKey) {
  // The provider stands for the MiMo platform (its key goes in "api-key").
  ProviderFamilyHosts hosts;
  hosts.miMoLabel = "127.0.0.1:" + std::to_string(provider_->Port());
  SetProviderFamilyHosts(hosts);
  auto tone = MakeTone("wav", 0.5);
  ASSERT_TRUE(tone) << tone.error().message();
  // The file host declares "text/html" on purpose: a stored type of "audio/wav" then cannot have
  // been copied from this header.
  files_->Enqueue("/files/tone.wav", fake::FileAnswer(*tone, "text/html"));
  provider_->OnChat(fake::SpeechURLAnswer(files_->URL("/files/tone.wav"), "wav"));

  auto st = run("mimo-v2-tts", tts("read me"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(provider_->Requests().at(0).Header("api-key"), kKey);
  auto download = files_->Requests().at(0);
  EXPECT_EQ(download.method, "GET");
  EXPECT_FALSE(download.HasHeader("api-key"));
  EXPECT_FALSE(download.HasHeader("authorization"));

  auto rows = attachments();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].MimeType, "audio/wav");  // never the type the file host declared
  EXPECT_EQ(ReadFileText(rows[0].StoragePath), *tone);
  auto probe = ProbeAudio(rows[0].StoragePath);
  ASSERT_TRUE(probe) << probe.error().message();
}

// A proxy adds a Via header to what it forwards, so finding "tinyproxy" there on both hosts shows
// that the synthesis call and the audio download each went through it.
TEST_F(SpeechRun, AProviderBehindTheProxyHasItsAudioFetchedThroughIt) {
  auto proxy = Tinyproxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().message();
  ASSERT_TRUE(SaveProxyConfig((*proxy)->URL(), "", ""));
  providerId_ = saveProvider(provider_->BaseURL(), kKey, true);
  auto tone = MakeTone();
  ASSERT_TRUE(tone) << tone.error().message();
  files_->Enqueue("/files/tone.wav", fake::FileAnswer(*tone, "audio/wav"));
  provider_->OnChat(fake::SpeechURLAnswer(files_->URL("/files/tone.wav")));

  auto st = run("mimo-v2-tts", tts("hi"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(provider_->Requests().at(0).Header("via"), HasSubstr("tinyproxy"));
  EXPECT_THAT(files_->Requests().at(0).Header("via"), HasSubstr("tinyproxy"));
  ASSERT_EQ(attachments().size(), 1u);
}

// Runs every failure through the same checks: the start of the error text, no key in it, and the
// number of provider requests. The clone case expects 0 requests because validation stops it
// before the network; the others fail after the provider has answered once.
TEST_F(SpeechRun, FailuresPublishAndStoreNothingButTheAnswer) {
  struct Case {
    const char* name;
    std::string model;
    MiMoTTSInput input;
    std::function<void()> script;  // the answers of the provider and file host
    std::string error;
    size_t requests;  // to the provider
  };
  const Case cases[] = {
      {"clone without reference", "mimo-voiceclone-tts", tts("hi"), [] {}, "音色复刻需要上传参考语音", 0},
      {"http error", "mimo-v2-tts", tts("hi"),
       [&] { provider_->OnChat(fake::ErrorAnswer(401, std::string("bad key ") + kKey)); }, "TTS API HTTP 401: ", 1},
      {"no audio", "mimo-v2-tts", tts("hi"), [&] { provider_->OnChat(fake::SpeechWithoutAudio()); },
       "TTS 响应未包含 audio 字段", 1},
      {"audio url missing", "mimo-v2-tts", tts("hi"),
       [&] { provider_->OnChat(fake::SpeechURLAnswer(files_->URL("/files/none.wav"))); }, "下载音频 HTTP 404", 1},
      {"audio url over the cap", "mimo-v2-tts", tts("hi"),
       [&] {
         // "RIFF" plus 10485760 bytes makes 10485764, four bytes over the 10 MiB limit.
         files_->Enqueue("/files/big.wav", fake::StreamedFile({"RIFF", std::string(10485760, 'x')}, "audio/wav"));
         provider_->OnChat(fake::SpeechURLAnswer(files_->URL("/files/big.wav")));
       },
       "保存 TTS 音频: 文件过大", 1},
      {"audio url of another scheme", "mimo-v2-tts", tts("hi"),
       [&] { provider_->OnChat(fake::SpeechURLAnswer("file:///etc/passwd")); }, "下载地址仅支持 http 和 https", 1},
      {"not valid base64", "mimo-v2-tts", tts("hi"), [&] { provider_->OnChat(fake::SpeechAnswer("%%%%")); },
       "保存 TTS 音频: 解码音频失败: ", 1},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so queued answers, request counts and records of the previous
    // case are dropped before the next script is set up.
    provider_->Reset();
    files_->Reset();
    records_.clear();
    c.script();
    auto st = run(c.model, c.input);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.error)) << c.name;
    // The 401 answer repeats the key in its body, and that body is quoted in the error, so this
    // checks that the key is masked there.
    EXPECT_THAT(st.error().message(), ::testing::Not(HasSubstr(kKey))) << c.name;
    EXPECT_EQ(provider_->RequestCount(), c.requests) << c.name;
    if (std::string(c.name) == "not valid base64" || std::string(c.name) == "audio url over the cap") {
      // The answer was stored before its audio failed (inline or from its address
      // alike); it stays, without audio.
      ASSERT_EQ(records_.size(), 1u);
      EXPECT_TRUE(attachments().empty());
      EXPECT_EQ(filesUnder("audio"), 0u);
      continue;
    }
    expectNothingStored();
  }
}

// Both refusals come from checks made before the HTTP request is built. The request count is read
// once at the end and covers the two runs together.
TEST_F(SpeechRun, ModelsWithoutAChatCompletionsSpeechInterfaceAreRefused) {
  ProviderFamilyHosts hosts;
  hosts.dashScope = "127.0.0.1:" + std::to_string(provider_->Port());
  SetProviderFamilyHosts(hosts);
  auto st = run("qwen3-tts-flash", tts("hi"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kTTSDashScopeNative);

  SetProviderFamilyHosts({});
  providerId_ = saveProvider(provider_->BaseURL(), "");
  st = run("mimo-v2-tts", tts("hi"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "模型 mimo-v2-tts 的 TTS 调用方式未支持");
  EXPECT_EQ(provider_->RequestCount(), 0u);
  expectNothingStored();
}

// The cancel has to hit the download and not the synthesis call, so the helper thread waits until
// the file host has received a request. The 60000 ms delay keeps the stream open far longer than
// the cancel needs.
TEST_F(SpeechRun, CancellingTheDownloadLeavesNoFile) {
  files_->Enqueue("/files/slow.wav", fake::StreamedFile({"RIFF", "WAVE", "rest"}, "audio/wav",
                                                        std::chrono::milliseconds(60000)));
  provider_->OnChat(fake::SpeechURLAnswer(files_->URL("/files/slow.wav")));
  auto token = CancelToken::Create();
  std::thread canceller([&] {
    ASSERT_TRUE(files_->WaitForRequests(1));
    token->Cancel();
  });
  auto st = run("mimo-v2-tts", tts("hi"), token.get());
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(st);
  // A cancelled download is not the size error, so the run returns before emitting the answer and
  // no record is expected either.
  EXPECT_TRUE(st.error().Is(ErrorCode::kCancelled)) << st.error().message();
  expectNothingStored();
}

}  // namespace
}  // namespace qmt
