// Speech synthesis and image generation through the real HTTP API and push channel:
// the fake provider answers in each form the program reads, a second fake server
// stands for the host of generated files, and the stored attachments are downloaded
// again through the API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_harness.h"
#include "core/base64.h"
#include "llm/provider_registry.h"
#include "media/media_tools.h"

namespace qmt::testing {
namespace {

using ::testing::HasSubstr;

// Drives speech and image requests through the API and checks what arrives on the push channel,
// what the message list returns and what is on disk. A test scripts the chat answer on fake_ and,
// where that answer holds a link, puts the file behind it on files_. It then sends the input with
// Speak or Draw and waits with push_->WaitDone, whose count is cumulative over the test, so a
// later wait needs a higher number. Only after that wait are events, attachments and folders
// compared. The task id and data directory come from the base harness and are shared by these
// steps.
class MediaE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before more is built on a broken harness.
    if (HasFatalFailure()) return;
    auto files = FakeProvider::Start();
    ASSERT_TRUE(files) << files.error().message();
    files_ = std::move(*files);
  }
  // The base goes down first, so the file host still exists while the harness is being stopped.
  void TearDown() override {
    AgentE2E::TearDown();
    files_.reset();
  }

  // The spoken text travels in mimo_tts.script and the command stays empty. Top-level keys in
  // extra are added to the body or replace those already there. An accepted input is compared with
  // an empty object by the callers, a refused one carries "error".
  json Speak(const std::string& script, json extra = json::object()) {
    json body{{"command", ""},
              {"provider_id", "p1"},
              {"model", "mimo-v2-tts"},
              {"task_id", taskId_},
              {"mode", "ask"},
              {"mimo_tts", {{"script", script}, {"style_prompt", "calm"}, {"voice", "mimo_default"}}}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return Queued(Api("/api/shell/command", body));
  }
  // Here the prompt is the command itself. The default mode is "task"; a caller passing {"mode",
  // "ask"} in extra replaces it.
  json Draw(const std::string& prompt, json extra = json::object()) {
    json body{{"command", prompt}, {"provider_id", "p1"}, {"model", "z-image-turbo"}, {"task_id", taskId_},
              {"mode", "task"}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return Queued(Api("/api/shell/command", body));
  }

  // An attachment downloaded through the API.
  HttpResponse Download(const json& attachment) {
    HttpClient client = HTTPClient(std::chrono::seconds(30), false);
    HttpRequest req;
    // The attachment's url is a path below /api, so host, port and that prefix are put in front of
    // it.
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api" + attachment["url"].get<std::string>();
    auto r = client.Do(req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  // The task's stored messages as the message list returns them (with attachments).
  json Messages() { return Api("/api/task/message/list", {{"task_id", taskId_}})["message_list"]; }

  // Counts the regular files at any depth below the task's folder of one kind. A folder that does
  // not exist sets ec and gives 0, so "nothing was stored" and "no folder was made" look the same
  // to the caller.
  size_t FilesUnder(const std::string& kind) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir_ / "data" / kind / "task" / taskId_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<FakeProvider> files_;
};

// Covers both forms of a speech answer: the first carries the audio inline as Base64, the second
// only a link to it.
TEST_P(MediaE2E, SpeechAnswersArriveWithPlayableAudio) {
  auto tone = MakeTone();
  ASSERT_TRUE(tone) << tone.error().message();
  // The second tone lasts 0.6 s instead of 0.3 s, so the two files differ and a mixed-up pair
  // would fail the byte comparison below.
  auto longer = MakeTone("wav", 0.6);
  ASSERT_TRUE(longer) << longer.error().message();
  fake_->OnChat(fake::SpeechAnswer(Base64Encode(*tone)));
  // The host gives a generic type on purpose; the attachment must still come out as audio/wav.
  files_->Enqueue("/audio/1.wav", fake::FileAnswer(*longer, "application/octet-stream"));
  fake_->OnChat(fake::SpeechURLAnswer(files_->URL("/audio/1.wav")));

  ASSERT_EQ(Speak("  hello there "), json::object());
  // One speech input counts twice: once for the answer and once for its refresh with the
  // attachment. The second input therefore waits for 4.
  ASSERT_TRUE(push_->WaitDone(2)) << json(push_->Events()).dump();
  ASSERT_EQ(Speak("second"), json::object());
  ASSERT_TRUE(push_->WaitDone(4)) << json(push_->Events()).dump();

  auto events = push_->Events();
  ASSERT_EQ(Kinds(events), (std::vector<std::string>{"user", "result", "result", "user", "result", "result"}));
  // The user's message keeps its outer spaces, while the answer and the text sent to the provider
  // are trimmed.
  EXPECT_EQ(events[0]["content"], "  hello there ");
  EXPECT_EQ(events[0]["ai_meta"]["tts_style"], "calm");
  EXPECT_EQ(events[1]["content"], "hello there");
  EXPECT_EQ(events[1]["ai_meta"]["model"], "mimo-v2-tts");
  // The style prompt goes out as the user message and the script as the assistant message.
  EXPECT_EQ(fake_->Requests().at(0).Json()["messages"],
            json::parse(R"([{"role":"user","content":"calm"},{"role":"assistant","content":"hello there"}])"));

  const std::string* expected[] = {&*tone, &*longer};
  // Each input makes three events, so n = 0 reads events 1 and 2, and n = 1 reads events 4 and 5.
  for (int n = 0; n < 2; ++n) {
    const json& answer = events[1 + 3 * n];
    const json& refresh = events[2 + 3 * n];
    // The refresh carries the id of the answer, which marks it as an update of that message and
    // not a new one.
    EXPECT_EQ(refresh["id"], answer["id"]);
    ASSERT_TRUE(refresh.contains("attachments")) << refresh.dump();
    ASSERT_EQ(refresh["attachments"].size(), 1u);
    const json& audio = refresh["attachments"][0];
    EXPECT_EQ(audio["kind"], "audio");
    EXPECT_EQ(audio["mime_type"], "audio/wav");

    HttpResponse file = Download(audio);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.Header("Content-Type"), "audio/wav");
    EXPECT_EQ(file.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(file.body, *expected[n]);
    TempDir tmp;
    WriteFileText(tmp.path() / "got.wav", file.body);
    auto probe = ProbeAudio(tmp.path() / "got.wav");
    ASSERT_TRUE(probe) << probe.error().message();
    EXPECT_EQ(*probe, "pcm_s16le,8000,1");
  }
  // The file host is a different server from the provider, so the download must not carry the
  // provider's authorization.
  EXPECT_FALSE(files_->Requests().at(0).HasHeader("authorization"));

  // The stored answers carry their audio in the message list as well.
  json list = Messages();
  // Two inputs give four messages, not six: the refreshes are pushed but add no entry of their
  // own. The answers sit at 1 and 3.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1]["attachments"][0]["kind"], "audio");
  EXPECT_EQ(list[3]["attachments"][0]["kind"], "audio");
}

TEST_P(MediaE2E, GeneratedImagesAreShownAndStored) {
  ASSERT_TRUE(ConnectBash().contains("shell"));
  const std::string png = TinyPNG();
  // Real PNG bytes under a wrong type: the stored attachment is still expected to be image/png.
  files_->Enqueue("/img/a.png", fake::FileAnswer(png, "text/html"));
  // The body starts as a real PNG and goes on for 10485760 bytes (10 MiB) more. With the 69 bytes
  // of the PNG it is 10485829 long, so it is the size and not the first bytes that gets it
  // refused.
  files_->Enqueue("/img/huge.png", fake::StreamedFile({png, std::string(10485760, 'x')}, "image/png"));
  const std::vector<std::string> urls = {files_->URL("/img/a.png"), "file:///etc/passwd", files_->URL("/img/huge.png")};
  fake_->OnChat(fake::ImageAnswer(urls, fake::ImageForm::kImageURLObject));
  fake_->OnChat(fake::StreamAnswer({fake::Delta("noted"), fake::Finish()}));

  // A task-mode input for an image model is still answered by the image model.
  ASSERT_EQ(Draw("a red dot"), json::object());
  ASSERT_TRUE(push_->WaitDone(1)) << json(push_->Events()).dump();
  // Inputs run one after the other: once the next one is answered, the images of the
  // first have been saved.
  ASSERT_EQ(Command("thanks", "ask"), json::object());
  ASSERT_TRUE(push_->WaitDone(2)) << json(push_->Events()).dump();

  auto events = push_->Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1]["msg_type"], "result");
  // The text of the answer keeps the three links in their order, including the two whose files are
  // not stored.
  EXPECT_EQ(events[1]["content"], "![生成图片](" + urls[0] + ")\n\n![生成图片](file:///etc/passwd)\n\n![生成图片](" +
                                      urls[2] + ")");
  EXPECT_EQ(fake_->Requests().at(0).Json()["messages"],
            json::parse(R"([{"role":"user","content":"a red dot"}])"));
  // Although a shell is connected and the mode is "task", the image model is offered no tools.
  EXPECT_FALSE(fake_->Requests().at(0).Json().contains("tools"));

  json list = Messages();
  ASSERT_GE(list.size(), 2u);
  ASSERT_EQ(list[1]["id"], events[1]["id"]);
  ASSERT_EQ(list[1]["attachments"].size(), 1u) << list[1].dump();  // the file:// and oversized ones are refused
  const json& image = list[1]["attachments"][0];
  EXPECT_EQ(image["kind"], "image");
  EXPECT_EQ(image["mime_type"], "image/png");
  HttpResponse file = Download(image);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.Header("Content-Type"), "image/png");
  EXPECT_EQ(file.body, png);
  // One file in the folder also shows that the refused large download left no partial file behind.
  EXPECT_EQ(FilesUnder("images"), 1u);
}

TEST_P(MediaE2E, DashScopeAnswersAndDeepAddresses) {
  ProviderFamilyHosts hosts;
  // One setting is host and port alone, the other a full base address with its scheme; both lead
  // to the fake provider.
  hosts.dashScope = "127.0.0.1:" + std::to_string(fake_->Port());
  hosts.dashScopeAPI = "http://127.0.0.1:" + std::to_string(fake_->Port());
  SetProviderFamilyHosts(hosts);
  const std::string png = TinyPNG();
  // Two of the answers below link to this same address, so it gets a standing answer instead of a
  // queued one.
  files_->SetDefault("/out/1.png", fake::FileAnswer(png, "image/png"));
  fake_->Enqueue(std::string(kDashScopeImageGenerationPath),
                 fake::ImageAnswer({files_->URL("/out/1.png")}, fake::ImageForm::kDashScope));
  fake_->Enqueue(std::string(kDashScopeImageGenerationPath),
                 fake::ImageAnswer({files_->URL("/out/1.png")}, fake::ImageForm::kDeepInJSON));
  fake_->Enqueue(std::string(kDashScopeImageGenerationPath), fake::DashScopeError("DataInspectionFailed", "unsafe"));

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Draw("a cat " + std::to_string(i), {{"mode", "ask"}}), json::object());
    // The third input ends in an error, which counts as done just like a result.
    ASSERT_TRUE(push_->WaitDone(i + 1)) << json(push_->Events()).dump();
  }
  // The hosts are set back before the checks, so a failed assertion below cannot leave them
  // pointing at this test's server.
  SetProviderFamilyHosts({});
  auto events = push_->Events();
  ASSERT_EQ(Kinds(events), (std::vector<std::string>{"user", "result", "user", "result", "user", "error"}));
  EXPECT_EQ(events[5]["content"], "DataInspectionFailed: unsafe");
  auto body = fake_->Requests().at(0).Json();
  EXPECT_EQ(body["input"]["messages"][0]["content"][0]["text"], "a cat 0");

  json list = Messages();
  ASSERT_EQ(list.size(), 6u);  // the error record is stored as well
  EXPECT_EQ(list[1]["attachments"][0]["mime_type"], "image/png");
  EXPECT_EQ(list[3]["attachments"][0]["mime_type"], "image/png");
}

// Refusals come back in the answer to the request itself. The attachment row and its file both
// exist, so the refusal is due to the model and not to a missing file.
TEST_P(MediaE2E, AttachmentsTheModelCannotTakeAreRefused) {
  std::string image = NewUUID();
  ChatAttachment a;
  a.ID = image;
  a.TaskID = taskId_;
  a.Filename = "p.png";
  a.Kind = "image";
  a.MimeType = "image/png";
  a.StoragePath = (dir_ / "p.png").string();
  WriteFileText(a.StoragePath, TinyPNG());
  ASSERT_TRUE(db_->InsertChatAttachment(a));

  EXPECT_EQ(Draw("like this", {{"mode", "ask"}, {"attachment_ids", {image}}}).value("error", ""),
            "Z-Image 文生图模型仅支持文字提示词，不支持上传图片");
  EXPECT_EQ(Speak("read", {{"attachment_ids", {image}}}).value("error", ""),
            "TTS 语音合成模型仅支持文字，不支持上传图片");
  // A speech model needs the speech dialog.
  EXPECT_EQ(Command("read this", "ask", {{"model", "mimo-v2-tts"}}).value("error", ""), "请使用语音合成对话框提交");
  // None of the three inputs got as far as the provider.
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_P(MediaE2E, CancellingADownloadLeavesNoFile) {
  files_->Enqueue("/audio/slow.wav", fake::Hold());
  fake_->OnChat(fake::SpeechURLAnswer(files_->URL("/audio/slow.wav")));
  ASSERT_EQ(Speak("slowly"), json::object());
  // The cancel must hit a download in progress, so the test first waits until the file host has
  // seen the request.
  ASSERT_TRUE(files_->WaitForRequests(1));
  EXPECT_EQ(Api("/api/shell/cancel", {{"task_id", taskId_}}).value("ok", false), true);
  ASSERT_TRUE(push_->WaitDone(1)) << json(push_->Events()).dump();
  auto events = push_->Events();
  ASSERT_EQ(Kinds(events), (std::vector<std::string>{"user", "error"}));
  EXPECT_EQ(events[1]["content"], "任务已由用户终止");
  EXPECT_EQ(FilesUnder("audio"), 0u);
  // Besides the missing file there must be no attachment row, or the message list would offer
  // something that cannot be downloaded.
  auto rows = db_->ListTaskAttachments(taskId_);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_P(MediaE2E, DeletingTheTaskRemovesItsMedia) {
  auto tone = MakeTone();
  ASSERT_TRUE(tone) << tone.error().message();
  fake_->OnChat(fake::SpeechAnswer(Base64Encode(*tone)));
  files_->SetDefault("/img/a.png", fake::FileAnswer(TinyPNG(), "image/png"));
  fake_->OnChat(fake::ImageAnswer({files_->URL("/img/a.png")}, fake::ImageForm::kImageKey));
  fake_->OnChat(fake::StreamAnswer({fake::Delta("ok"), fake::Finish()}));
  ASSERT_EQ(Speak("hi"), json::object());
  ASSERT_TRUE(push_->WaitDone(2));
  ASSERT_EQ(Draw("a dot", {{"mode", "ask"}}), json::object());
  // The counts add up: two for the speech, one for the image, one for the closing command, which
  // makes 4.
  ASSERT_TRUE(push_->WaitDone(3));
  ASSERT_EQ(Command("done?", "ask"), json::object());
  ASSERT_TRUE(push_->WaitDone(4));
  // Both files must exist first, otherwise the checks after the delete would pass without proving
  // anything.
  ASSERT_EQ(FilesUnder("audio"), 1u);
  ASSERT_EQ(FilesUnder("images"), 1u);

  CloseAllBots();
  EXPECT_EQ(Api("/api/task/delete", {{"task_id", taskId_}})["rows_affected"], 1);
  EXPECT_FALSE(fs::exists(dir_ / "data/audio/task" / taskId_));
  EXPECT_FALSE(fs::exists(dir_ / "data/images/task" / taskId_));
}

// The tests run once for each database engine, since messages and attachments are stored there.
INSTANTIATE_TEST_SUITE_P(Engines, MediaE2E, ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace qmt::testing
