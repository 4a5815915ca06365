#include "llm/openai_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/console.h"
#include "llm/chat_stream.h"
#include "llm/provider_http.h"
#include "llm/provider_registry.h"
#include "llm/testing_config.h"
#include "support/fake_provider.h"

namespace qmt {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeProvider;
using testing::TempConfigRoot;
namespace fake = testing::fake;

LLMMessage entry(std::string role, std::string content) {
  LLMMessage r;
  r.Role = std::move(role);
  r.Content = std::move(content);
  return r;
}

LLMToolCall call(std::string id, std::string name, std::string args) {
  LLMToolCall c;
  c.ID = std::move(id);
  c.Function.Name = std::move(name);
  c.Function.Arguments = std::move(args);
  return c;
}

// ---- Conversation conversion ----

struct MessageCase {
  const char* name;
  LLMMessage in;
  bool vision;
  json want;
};

class ToOpenAIMessagesTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ToOpenAIMessagesTest, Converts) {
  const auto& c = GetParam();
  json got = toOpenAIMessages({c.in}, c.vision);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], c.want) << got[0].dump();
}

LLMMessage toolEntry() {
  LLMMessage r = entry(" tool ", "");
  r.ToolCallID = "call_1";
  r.ToolName = "run_command";
  return r;
}
LLMMessage assistantWithCalls() {
  LLMMessage r = entry("assistant", "");
  r.ToolCalls = {call("c1", "calc", R"({"e":"1+1"})"), call("", "bad", "abc")};
  r.ToolCalls[1].Type = "custom";
  return r;
}
LLMMessage thinkingOnly() {
  LLMMessage r = entry("assistant", "");
  r.Thinking = " hmm ";
  r.Images = {"AAAA"};  // never sent for assistant entries
  return r;
}
LLMMessage withImages() {
  LLMMessage r = entry("user", " look ");
  r.Images = {"AAAA", "BBBB"};
  r.ImageMimes = {"image/jpeg"};
  return r;
}
LLMMessage imagesNoText() {
  LLMMessage r = entry("user", "");
  r.Images = {"AAAA"};
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToOpenAIMessagesTest,
    ::testing::Values(
        MessageCase{"tool_empty_content_is_null", toolEntry(), false,
                    {{"role", "tool"}, {"tool_call_id", "call_1"}, {"name", "run_command"}, {"content", nullptr}}},
        MessageCase{"user_empty_has_no_content", entry("user", ""), false, {{"role", "user"}}},
        MessageCase{"system_text", entry("system", "be brief"), false, {{"role", "system"}, {"content", "be brief"}}},
        MessageCase{"assistant_plain_has_only_role", entry("assistant", ""), false, {{"role", "assistant"}}},
        MessageCase{"assistant_calls_null_content", assistantWithCalls(), false,
                    {{"role", "assistant"},
                     {"content", nullptr},
                     {"tool_calls",
                      {{{"type", "function"}, {"id", "c1"}, {"function", {{"name", "calc"}, {"arguments", R"({"e":"1+1"})"}}}},
                       {{"type", "custom"}, {"function", {{"name", "bad"}, {"arguments", "\"abc\""}}}}}}}},
        MessageCase{"assistant_thinking", thinkingOnly(), true,
                    {{"role", "assistant"}, {"reasoning_content", " hmm "}, {"content", nullptr}}},
        MessageCase{"images_without_vision_note", withImages(), false,
                    {{"role", "user"},
                     {"content", "look\n\n[本条含 2 张图片，当前模型不支持视觉输入，图片未发送]"}}},
        MessageCase{"images_note_alone", imagesNoText(), false,
                    {{"role", "user"}, {"content", "[本条含 1 张图片，当前模型不支持视觉输入，图片未发送]"}}},
        MessageCase{"images_with_vision_parts", withImages(), true,
                    {{"role", "user"},
                     {"content",
                      {{{"type", "text"}, {"text", " look "}},
                       {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,AAAA"}}}},
                       {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,BBBB"}}}}}}}},
        MessageCase{"images_vision_no_text_part", imagesNoText(), true,
                    {{"role", "user"},
                     {"content", {{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToOpenAIMessages, BlankRolesAreDropped) {
  json got = toOpenAIMessages({entry("  ", "x"), entry("user", "y")}, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["content"], "y");
}

// ---- Adaptations ----

TEST(Adaptations, WebSearchPerFamilyAndModel) {
  TempConfigRoot root;
  LLMProviderConfig mimo;
  mimo.baseUrl = "https://api.xiaomimimo.com/v1";
  LLMProviderConfig dash;
  dash.baseUrl = "https://dashscope.aliyuncs.com/compatible-mode/v1";

  json body = {{"model", "mimo-v2-flash"}, {"messages", json::array()}, {"stream", false}};
  applyLLMCallAdaptations(&mimo, " MiMo-V2-Flash ", &body, true);
  EXPECT_EQ(body["tools"], json::parse(R"([{"type":"web_search","max_keyword":3,"force_search":true,"limit":1}])"));
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["thinking"], json::parse(R"({"type":"disabled"})"));

  json withTools = {{"tools", {{{"type", "function"}}, 7}}};
  payloadAppendTools(withTools, {json{{"type", "web_search"}}});
  EXPECT_EQ(withTools["tools"], json::parse(R"([{"type":"function"},{"type":"web_search"}])"));

  struct Case {
    const LLMProviderConfig* provider;
    const char* model;
    bool webSearch;
    bool wantSearchKeys;
    bool wantTools;
  } cases[] = {
      {&dash, "qwen-plus", true, true, false},   {&dash, "qwen-vl-max", true, false, false},
      {&dash, "qwen3-tts-flash", true, false, false}, {&dash, "deepseek-v3", true, false, false},
      {&dash, "qwen-plus", false, false, false}, {&mimo, "qwen-plus", true, false, false},
      {&mimo, "mimo-v2-tts", true, false, false}, {&mimo, "mimo-v2.5-pro", false, false, false},
      {&dash, "mimo-v2.5-pro", true, false, false},
  };
  for (const auto& c : cases) {
    json b = {{"model", c.model}};
    applyLLMCallAdaptations(c.provider, c.model, &b, c.webSearch);
    EXPECT_EQ(b.contains("enable_search"), c.wantSearchKeys) << c.model;
    if (c.wantSearchKeys) {
      EXPECT_EQ(b["search_strategy"], "agent");
      EXPECT_EQ(b["forced_search"], true);
    }
    EXPECT_EQ(b.contains("tools"), c.wantTools) << c.model;
  }
  applyLLMCallAdaptations(nullptr, "qwen-plus", &body, true);  // nothing, no crash
  applyLLMCallAdaptations(&dash, "qwen-plus", nullptr, true);
}

// ---- Answer decoding ----

TEST(ResponseConversion, CallsModelAndCounters) {
  auto decoded = DecodeOpenAIChatResponse(R"({
    "model": "",
    "usage": {"prompt_tokens": 12, "completion_tokens": 7, "total_tokens": 19},
    "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {"role": "", "content": "c",
      "reasoning_content": "r", "tool_calls": [
        {"id": "a", "type": "", "function": {"name": "f", "arguments": "{\"x\":1}"}},
        {"id": "b", "type": "function", "function": {"name": "g", "arguments": "not json"}},
        {"id": "c", "function": {"name": "h", "arguments": ""}}]}}]})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  LLMAnswer r = openAIResponseToLLMFormat("asked-model", *decoded);
  EXPECT_TRUE(r.Done);
  EXPECT_EQ(r.DoneReason, "tool_calls");
  EXPECT_EQ(r.Model, "asked-model");
  EXPECT_EQ(r.PromptEvalCount, 12);
  EXPECT_EQ(r.EvalCount, 7);
  EXPECT_EQ(r.Message.Role, "assistant");
  EXPECT_EQ(r.Message.Thinking, "r");
  ASSERT_EQ(r.Message.ToolCalls.size(), 3u);
  EXPECT_EQ(r.Message.ToolCalls[0].Type, "function");
  EXPECT_EQ(r.Message.ToolCalls[0].Function.Arguments, R"({"x":1})");
  EXPECT_EQ(r.Message.ToolCalls[1].Function.Index, 1);
  EXPECT_EQ(r.Message.ToolCalls[1].Function.Arguments, R"("not json")");
  EXPECT_EQ(r.Message.ToolCalls[2].Function.Arguments, "");

  // The stored form keeps arguments as a JSON value and reads it back.
  json stored = r.Message.ToolCalls[0];
  EXPECT_EQ(stored["function"]["arguments"], json::parse(R"({"x":1})"));
  EXPECT_EQ(stored.get<LLMToolCall>().Function.Arguments, R"({"x":1})");

  EXPECT_FALSE(DecodeOpenAIChatResponse(R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":{"x":1}}}]}}]})"));
}

TEST(APIErrorFormat, Forms) {
  auto err = [](const char* msg, const char* type, json code) {
    OpenAIAPIError e;
    e.message = msg;
    e.type = type;
    e.code = std::move(code);
    return e.Format();
  };
  EXPECT_EQ(err("  ", "t", "c"), "");
  EXPECT_EQ(err(" bad key ", " ", 401), "bad key");
  EXPECT_EQ(err("bad key", "auth", nullptr), "auth: bad key");
  EXPECT_EQ(err("bad key", "auth", " "), "auth: bad key");
  EXPECT_EQ(err("bad key", "auth", "invalid_api_key"), "auth (invalid_api_key): bad key");
  EXPECT_EQ(err("slow down", "rate", 429), "rate (429): slow down");
}

// ---- Calls against the fake provider ----

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeProvider::Start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    provider_.providerId = "p1";
    provider_.name = "fake";
    provider_.baseUrl = server_->BaseURL() + "/";
    provider_.apiKey = " sk-test-key-0123456789 ";
    provider_.enabled = true;
  }
  TempConfigRoot root_;
  std::unique_ptr<FakeProvider> server_;
  LLMProviderConfig provider_;
};

TEST_F(ClientTest, ToolRoundTripSendsExactBodyAndHeaders) {
  server_->OnChat(fake::ToolCallAnswer({{"call_1", "run_command", R"({"command":"ls"})"}}, "", {21, 3}, "fake-1"));
  std::vector<json> tools = {json::parse(R"({"type":"function","function":{"name":"run_command","parameters":{}}})")};
  std::vector<LLMMessage> conv = {entry("system", "sys"), entry("user", "list files")};
  auto r = askOpenAIAgentWithConfig(nullptr, provider_, "gpt-4o", conv, false, tools);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Model, "fake-1");
  EXPECT_EQ(r->PromptEvalCount, 21);
  EXPECT_EQ(r->EvalCount, 3);
  ASSERT_EQ(r->Message.ToolCalls.size(), 1u);
  EXPECT_EQ(r->Message.ToolCalls[0].ID, "call_1");
  EXPECT_EQ(r->Message.ToolCalls[0].Function.Arguments, R"({"command":"ls"})");

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk-test-key-0123456789");
  EXPECT_FALSE(reqs[0].HasHeader("api-key"));
  EXPECT_THAT(reqs[0].Header("content-type"), HasSubstr("application/json"));
  EXPECT_EQ(reqs[0].Json(), json::parse(R"({"model":"gpt-4o","stream":false,"tool_choice":"auto",
      "tools":[{"type":"function","function":{"name":"run_command","parameters":{}}}],
      "messages":[{"role":"system","content":"sys"},{"role":"user","content":"list files"}]})"));
}

TEST_F(ClientTest, NoToolsNoKeyAndMiMoHeader) {
  provider_.apiKey = "  ";
  server_->OnChat(fake::ChatAnswer("hi"));
  auto r = askOpenAIAgentWithConfig(nullptr, provider_, "m", {entry("user", "x")}, false, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Message.Content, "hi");
  auto req = server_->Requests().at(0);
  EXPECT_FALSE(req.Json().contains("tools"));
  EXPECT_FALSE(req.Json().contains("tool_choice"));
  EXPECT_FALSE(req.HasHeader("authorization"));

  ProviderFamilyHosts h;
  h.miMoLabel = "127.0.0.1";  // the fake provider stands in for the MiMo platform
  SetProviderFamilyHosts(h);
  provider_.apiKey = "mimo-key-abcdefgh";
  server_->OnChat(fake::ChatAnswer("hi"));
  ASSERT_TRUE(askOpenAIAgentWithConfig(nullptr, provider_, "mimo-v2-flash", {entry("user", "x")}, true, {}));
  req = server_->Requests().at(1);
  EXPECT_EQ(req.Header("api-key"), "mimo-key-abcdefgh");
  EXPECT_FALSE(req.HasHeader("authorization"));
  EXPECT_EQ(req.Json()["tools"][0]["type"], "web_search");

  // Model listing keeps the Bearer form for MiMo.
  server_->OnModels(fake::ModelList({"mimo-v2-flash"}));
  ASSERT_TRUE(OpenAIModelListAt(provider_.baseUrl, provider_.apiKey, false));
  req = server_->Requests().at(2);
  EXPECT_EQ(req.Header("authorization"), "Bearer mimo-key-abcdefgh");
  EXPECT_FALSE(req.HasHeader("api-key"));
}

TEST_F(ClientTest, ErrorTexts) {
  const std::string longBody(600, 'x');
  struct Case {
    const char* name;
    testing::FakeResponse answer;
    std::string want;  // exact text
  } cases[] = {
      {"401", fake::ErrorAnswer(401, "Incorrect API key", "invalid_request_error", "invalid_api_key"), ""},
      {"404", fake::ErrorAnswer(404, "model not found"), ""},
      {"429", fake::ErrorAnswer(429, "rate limited", "requests", 429), ""},
      {"500 long", fake::RawAnswer(500, longBody), "OpenAI 兼容 API HTTP 500: " + std::string(512, 'x') + "..."},
      {"200 error object", fake::JsonAnswer({{"error", {{"message", " quota "}}}}), "API 错误:  quota "},
      {"200 empty choices", fake::JsonAnswer({{"choices", json::array()}}), "API 返回的 choices 为空"},
      {"200 empty body", fake::RawAnswer(200, ""), ""},
      {"200 not json", fake::RawAnswer(200, "<html>" + longBody), ""},
  };
  for (auto& c : cases) {
    server_->OnChat(c.answer);
    auto r = askOpenAICompatible(nullptr, provider_, "m", {entry("user", "x")}, false, {});
    ASSERT_FALSE(r) << c.name;
    const std::string& text = r.error().message();
    if (!c.want.empty()) {
      EXPECT_EQ(text, c.want) << c.name;
    } else if (std::string(c.name).starts_with("200")) {
      EXPECT_THAT(text, HasSubstr("解析响应失败: ")) << c.name;
      EXPECT_THAT(text, HasSubstr("\n响应内容: ")) << c.name;
      if (std::string(c.name) == "200 not json") {
        EXPECT_THAT(text, HasSubstr("响应内容: <html>" + std::string(250, 'x') + "...")) << text;
      }
    } else {
      EXPECT_EQ(text, "OpenAI 兼容 API HTTP " + std::string(c.name) + ": " + c.answer.body) << c.name;
    }
    EXPECT_THAT(text, Not(HasSubstr("sk-test-key"))) << c.name;
  }
}

// The streamed (ask-mode) call quotes what the provider said: never with the key in it,
// not even a part of it where the quote is cut.
TEST_F(ClientTest, StreamedErrorsNeverQuoteTheKey) {
  const std::string key = "sk-test-key-0123456789";
  struct Case {
    const char* name;
    testing::FakeResponse answer;
  } cases[] = {
      {"401 echoing the key", fake::ErrorAnswer(401, "Incorrect API key provided: " + key)},
      {"error event echoing the key", fake::StreamAnswer({fake::StreamError("Incorrect API key provided: " + key)})},
      {"key across the cut", fake::RawAnswer(401, std::string(500, 'x') + key + std::string(100, 'y'))},
  };
  for (auto& c : cases) {
    server_->OnChat(c.answer);
    auto r = streamAskOpenAI(nullptr, provider_, "m", {entry("user", "x")}, {}, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), Not(HasSubstr(key.substr(0, 10)))) << c.name << ": " << r.error().message();
    EXPECT_THAT(r.error().message(), Not(HasSubstr(key.substr(key.size() - 10)))) << c.name;
  }
}

TEST_F(ClientTest, TransportFailureIsReturned) {
  provider_.baseUrl = "http://127.0.0.1:1/v1";
  auto r = askOpenAICompatible(nullptr, provider_, "m", {entry("user", "x")}, false, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), Not(HasSubstr("sk-test-key")));
  EXPECT_FALSE(r.error().Is(ErrorCode::kCancelled));
}

TEST_F(ClientTest, CancellationAbortsCallInFlight) {
  server_->OnChat(fake::Hold());
  auto token = CancelToken::Create();
  std::thread canceller([&] {
    ASSERT_TRUE(server_->WaitForRequests(1));
    token->Cancel();
  });
  auto r = askOpenAICompatible(token.get(), provider_, "m", {entry("user", "x")}, false, {});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kCancelled)) << r.error().message();

  // A token that has fired already sends nothing.
  auto r2 = AskAgent(token.get(), "", "m", {entry("user", "x")}, {}, false);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), kCancelledText);
  EXPECT_EQ(server_->RequestCount(), 1u);
}

TEST_F(ClientTest, AskAgentResolvesTheProvider) {
  LLMProviderConfig rec = provider_;
  rec.providerId.clear();
  rec.modelList = "fast-model";
  auto saved = SaveProvider(rec.apiKey, rec);
  ASSERT_TRUE(saved);
  server_->OnChat(fake::ChatAnswer("ok", "thought"));
  auto r = AskAgent(nullptr, saved->providerId, "", {entry("user", "x")}, {}, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Message.Thinking, "thought");
  EXPECT_EQ(server_->Requests().at(0).Json()["model"], "fast-model");
  auto missing = AskAgent(nullptr, "nope", "", {entry("user", "x")}, {}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "config not found");
}

TEST_F(ClientTest, ModelListing) {
  const std::string url = server_->BaseURL() + "/models";
  server_->OnModels(fake::JsonAnswer(json::parse(R"({"data":[{"id":" a"},{"id":"a"},{"id":""},{"id":"b"}]})")));
  auto ok = OpenAIModelListAt(server_->BaseURL() + "/ ", " k ", false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(server_->Requests().at(0).method, "GET");
  EXPECT_EQ(server_->Requests().at(0).Header("authorization"), "Bearer k");

  struct Case {
    testing::FakeResponse answer;
    std::string want;
  } cases[] = {
      {fake::ModelList({}), "接口未返回任何模型（可能不支持 GET /models）"},
      {fake::JsonAnswer(json::parse(R"({"data":[{"id":"  "},{}]})")), "接口未返回有效的模型 ID"},
      {fake::ErrorAnswer(401, "no"), "GET " + url + " 返回 HTTP 401: " + fake::ErrorAnswer(401, "no").body},
  };
  for (auto& c : cases) {
    server_->OnModels(c.answer);
    auto r = OpenAIModelListAt(server_->BaseURL(), "k", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  server_->OnModels(fake::RawAnswer(200, "nope"));
  auto bad = OpenAIModelListAt(server_->BaseURL(), "k", false);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("解析模型列表失败: "));

  const std::size_t before = server_->RequestCount();
  auto noKey = OpenAIModelListAt(server_->BaseURL(), "  ", false);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "请填写 API Key");
  EXPECT_EQ(server_->RequestCount(), before);

  auto refused = OpenAIModelListAt("http://127.0.0.1:1/v1", "k", false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("无法连接服务（http://127.0.0.1:1/v1/models）: "));
}

TEST_F(ClientTest, StreamDeliversLinesAndReportsCutOffAndStatus) {
  server_->OnChat(fake::StreamAnswer({fake::Delta("Hel", "think"), fake::Delta("lo"), fake::Finish()}));
  std::vector<std::string> lines;
  json body = {{"model", "m"}, {"stream", true}};
  auto ok = PostChatCompletionsStream(nullptr, provider_, body, "OpenAI ask/stream", [&](std::string_view l) {
    if (!l.empty()) lines.emplace_back(l);
    return true;
  });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "data: [DONE]");
  EXPECT_EQ(json::parse(lines[0].substr(6))["choices"][0]["delta"]["reasoning_content"], "think");
  EXPECT_EQ(server_->Requests().at(0).Json(), body);

  server_->OnChat(fake::RawStream({"data: {\"choices\":[]}\n\n", "data: {\"cho"}, /*cutOff=*/true));
  lines.clear();
  auto cut = PostChatCompletionsStream(nullptr, provider_, body, "OpenAI ask/stream", [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  EXPECT_FALSE(cut);
  EXPECT_EQ(lines.at(0), "data: {\"choices\":[]}");

  server_->OnChat(fake::ErrorAnswer(429, "slow down"));
  auto status = PostChatCompletionsStream(nullptr, provider_, body, "OpenAI ask/stream", [&](std::string_view) {
    ADD_FAILURE() << "no lines for an error status";
    return true;
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 429);
  EXPECT_EQ(status->errorBody, fake::ErrorAnswer(429, "slow down").body);

  server_->OnChat(fake::RawStream({"data: " + std::string(kMaxStreamLine + 10, 'x') + "\n"}));
  auto tooLong = PostChatCompletionsStream(nullptr, provider_, body, "l", [](std::string_view) { return true; });
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), kStreamLineTooLong);
}

TEST_F(ClientTest, StreamCancellation) {
  server_->OnChat(fake::RawStream({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"}));
  server_->Reset();
  testing::FakeResponse slow = fake::StreamAnswer({fake::Delta("a")}, true);
  slow.chunks.push_back("");  // keeps the stream open for the hold below
  slow.chunkDelay = std::chrono::seconds(60);
  server_->OnChat(slow);
  auto token = CancelToken::Create();
  auto r = PostChatCompletionsStream(token.get(), provider_, json{{"stream", true}}, "l", [&](std::string_view l) {
    if (!l.empty()) token->Cancel();
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kCancelled)) << r.error().message();
}

}  // namespace
}  // namespace qmt

namespace qmt {
namespace {

// Debug mode traces every provider call on the console; the key must never appear.
TEST(DebugTraces, NeverShowTheKey) {
  TempConfigRoot root;
  auto started = FakeProvider::Start();
  ASSERT_TRUE(started) << started.error().message();
  FakeProvider& server = **started;
  LLMProviderConfig p;
  p.baseUrl = server.BaseURL();
  p.apiKey = "sk-never-printed-4242";
  p.enabled = true;

  SetDebugMode();
  std::fflush(stdout);
  const auto capture = root.root() / "console.txt";
  int saved = ::dup(1);
  int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  ::close(fd);
  server.OnChat(fake::ErrorAnswer(401, "Incorrect API key provided: sk-never-printed-4242"));
  server.OnChat(fake::ChatAnswer("fine"));
  server.OnModels(fake::ModelList({"m"}));
  auto failed = askOpenAICompatible(nullptr, p, "m", {entry("user", "x")}, false, {});
  auto ok = askOpenAICompatible(nullptr, p, "m", {entry("user", "x")}, false, {});
  auto models = OpenAIModelListAt(p.baseUrl, p.apiKey, false);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(models);

  std::ifstream in(capture);
  std::string console((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(console, HasSubstr("[OpenAI chat] >>> POST " + server.BaseURL() + "/chat/completions"));
  EXPECT_THAT(console, HasSubstr("[OpenAI chat] <<< HTTP 200"));
  // Even the service's echo of the key is shown masked, on the console and in the error.
  EXPECT_THAT(console, Not(HasSubstr("sk-never-printed-4242")));
  EXPECT_THAT(console, HasSubstr("Incorrect API key provided: " + MaskSecret("sk-never-printed-4242")));
  EXPECT_THAT(failed.error().message(), HasSubstr("OpenAI 兼容 API HTTP 401"));
  EXPECT_THAT(failed.error().message(), Not(HasSubstr("sk-never-printed-4242")));
}

}  // namespace
}  // namespace qmt
