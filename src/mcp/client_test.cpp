// The MCP client over stdio against real servers: the npm reference server
// (server-everything) for the protocol's main paths, and the tests' own misbehaving
// server for hangs, crashes, garbage, floods and huge answers.
#include "mcp/client.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "mcp/stdio_transport.h"
#include "support/mcp_servers.h"
#include "support/temp_dir.h"

namespace qmt::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A generous deadline for waits on events (never a measure of speed).
constexpr auto kEventDeadline = 60s;

// Collects what a client reports through its callbacks.
struct Observer {
  std::mutex mu;
  std::condition_variable cv;
  int toolsChanged = 0;
  std::vector<std::string> logs;
  std::optional<Error> closed;

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kEventDeadline, pred);
  }
  void Wire(ClientOptions& o) {
    o.onToolsChanged = [this] {
      std::lock_guard l(mu);
      ++toolsChanged;
      cv.notify_all();
    };
    o.onLog = [this](std::string line) {
      std::lock_guard l(mu);
      logs.push_back(std::move(line));
      cv.notify_all();
    };
    o.onClosed = [this](Error why) {
      std::lock_guard l(mu);
      closed = std::move(why);
      cv.notify_all();
    };
  }
};

StdioTransportOptions Command(std::vector<std::string> argv, const testing::TempDir& dir) {
  StdioTransportOptions o;
  o.command = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  o.cwd = dir.path().string();
  return o;
}

class ClientTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<Client>> Connect(std::vector<std::string> argv, ClientOptions options = {},
                                          std::size_t maxMessage = kDefaultMaxMessageBytes) {
    observer_.Wire(options);
    auto transport = Command(std::move(argv), dir_);
    transport.maxMessageBytes = maxMessage;
    return Client::Connect(MakeStdioTransport(std::move(transport)), std::move(options), nullptr);
  }
  std::unique_ptr<Client> MustConnect(std::vector<std::string> argv, ClientOptions options = {}) {
    auto c = Connect(std::move(argv), std::move(options));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  testing::TempDir dir_;
  Observer observer_;
};

bool HasTool(const std::vector<ToolInfo>& tools, const std::string& name) {
  return std::any_of(tools.begin(), tools.end(), [&](const ToolInfo& t) { return t.name == name; });
}

TEST_F(ClientTest, ReferenceServerHandshakeToolsAndCalls) {
  auto client = MustConnect(testing::EverythingServerCommand());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->protocolVersion(), kProtocolVersion);
  EXPECT_TRUE(client->serverInfo().contains("name"));
  auto tools = client->ListTools(nullptr);
  ASSERT_TRUE(tools) << tools.error().message();
  for (const char* name : {"echo", "get-sum", "get-tiny-image", "trigger-long-running-operation"}) {
    EXPECT_TRUE(HasTool(*tools, name)) << name;
  }
  auto echo = std::find_if(tools->begin(), tools->end(), [](const ToolInfo& t) { return t.name == "echo"; });
  EXPECT_FALSE(echo->description.empty());
  EXPECT_TRUE(echo->inputSchema["properties"].contains("message")) << echo->inputSchema.dump();

  struct Case {
    const char* tool;
    json args;
    const char* textHas;  // in the joined text
    std::size_t images;
    bool isError;
  };
  const Case cases[] = {
      {"echo", {{"message", "hello 你好"}}, "Echo: hello 你好", 0, false},
      {"get-sum", {{"a", 2}, {"b", 3}}, "5", 0, false},
      {"get-tiny-image", json::object(), "", 1, false},
      {"get-sum", {{"a", "two"}}, "", 0, true},  // arguments the tool's schema refuses
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto r = client->CallTool(c.tool, c.args, {}, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->isError, c.isError) << r->text;
    EXPECT_NE(r->text.find(c.textHas), std::string::npos) << r->text;
    ASSERT_EQ(r->images.size(), c.images);
    for (const auto& image : r->images) {
      EXPECT_EQ(image.mimeType, "image/png");
      EXPECT_FALSE(image.data.empty());
    }
  }
  EXPECT_TRUE(client->Ping(nullptr));
}

TEST_F(ClientTest, ProgressReachesTheCallbackInOrder) {
  auto client = MustConnect(testing::EverythingServerCommand());
  ASSERT_TRUE(client);
  std::vector<Progress> seen;
  auto r = client->CallTool("trigger-long-running-operation", {{"duration", 1}, {"steps", 3}},
                            [&](const Progress& p) { seen.push_back(p); }, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->text.find("Long running operation completed"), std::string::npos) << r->text;
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].progress, static_cast<double>(i + 1));
    EXPECT_EQ(seen[i].total, 3.0);
  }
}

// The elicitation tool appears only for a client that offers elicitation (announced
// with tools/list_changed); the user's answer, or refusal, goes back to the tool.
TEST_F(ClientTest, ElicitationAnswersGoBackToTheServer) {
  std::mutex mu;
  std::vector<ElicitRequest> asked;
  std::string action;  // guarded by mu: how the next question is answered
  ClientOptions options;
  options.onElicit = [&](const ElicitRequest& request, CancelToken*) -> Result<ElicitAnswer> {
    std::lock_guard l(mu);
    asked.push_back(request);
    // The form as it opens (the schema's defaults) with the required name typed in.
    ElicitAnswer answer{action, ElicitDefaults(request.requestedSchema)};
    answer.content["name"] = "Ada";
    return answer;
  };
  auto client = MustConnect(testing::EverythingServerCommand(), options);
  ASSERT_TRUE(client);
  auto hasElicit = [&] {
    auto tools = client->ListTools(nullptr);
    return tools && HasTool(*tools, "trigger-elicitation-request");
  };
  if (!hasElicit()) {
    ASSERT_TRUE(observer_.WaitFor([&] { return observer_.toolsChanged > 0; }));
    ASSERT_TRUE(hasElicit());
  }

  struct Case {
    const char* action;
    std::vector<std::string> resultHas;
  };
  const Case cases[] = {
      {"accept", {"Name: Ada", "Favorite Integer: 42"}},  // 42: the schema's default
      {"decline", {"declined"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    {
      std::lock_guard l(mu);
      action = c.action;
      asked.clear();
    }
    auto r = client->CallTool("trigger-elicitation-request", json::object(), {}, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    for (const auto& has : c.resultHas) EXPECT_NE(r->text.find(has), std::string::npos) << r->text;
    std::lock_guard l(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].message.empty());
    EXPECT_TRUE(asked[0].requestedSchema["properties"].contains("name"));
  }
}

TEST(ElicitDefaultsTest, FillsEveryFieldThatHasADefault) {
  json schema = {{"type", "object"},
                 {"properties",
                  {{"name", {{"type", "string"}}},
                   {"count", {{"type", "integer"}, {"default", 42}}},
                   {"pets", {{"type", "array"}, {"default", {"fish"}}}},
                   {"ok", {{"type", "boolean"}, {"default", false}}}}}};
  EXPECT_EQ(ElicitDefaults(schema), (json{{"count", 42}, {"pets", {"fish"}}, {"ok", false}}));
  EXPECT_EQ(ElicitDefaults(json::object()), json::object());
}

TEST(ConvertToolResultTest, EveryContentKindBecomesTextOrImage) {
  json result = {{"content",
                  {{{"type", "text"}, {"text", "one"}},
                   {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                   {{"type", "audio"}, {"data", "BBBB"}, {"mimeType", "audio/wav"}},
                   {{"type", "resource_link"}, {"uri", "file:///a.txt"}, {"name", "a.txt"}, {"mimeType", "text/plain"}},
                   {{"type", "resource"}, {"resource", {{"uri", "mem://n"}, {"text", "note body"}}}},
                   {{"type", "resource"}, {"resource", {{"uri", "mem://p"}, {"mimeType", "image/gif"}, {"blob", "R0lG"}}}},
                   {{"type", "resource"}, {"resource", {{"uri", "mem://z"}, {"mimeType", "application/zip"}, {"blob", "UEsD"}}}}}},
                 {"isError", true}};
  auto r = ConvertToolResult(result, 1 << 20);
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text,
            "one\n[audio: audio/wav, 4 bytes of Base64]\n[resource: file:///a.txt a.txt (text/plain)]\n"
            "[resource: mem://n]\nnote body\n[resource: mem://z (application/zip), 4 bytes of Base64]");
  ASSERT_EQ(r.images.size(), 2u);
  EXPECT_EQ(r.images[0].mimeType, "image/png");
  EXPECT_EQ(r.images[1].data, "R0lG");

  // Only structured content: the model still gets it.
  EXPECT_EQ(ConvertToolResult({{"content", json::array()}, {"structuredContent", {{"a", 1}}}}, 100).text, R"({"a":1})");

  // Cut on a character boundary with a notice.
  auto cut = ConvertToolResult({{"content", {{{"type", "text"}, {"text", "ab你好"}}}}}, 3);
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(cut.text, "ab\n[result cut: 2 of 8 bytes shown]");
}

TEST_F(ClientTest, MisbehavingServerCannotStallTheClient) {
  ClientOptions options;
  options.maxResultBytes = 64 << 10;
  auto client = MustConnect(testing::RogueServerCommand({"--pages", "3"}), options);
  ASSERT_TRUE(client);

  // Three pages of tools, all of them.
  auto tools = client->ListTools(nullptr);
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(tools->size(), 8u);

  // Garbage lines are skipped and said in the log; the answer after them arrives.
  auto garbage = client->CallTool("garbage", json::object(), {}, nullptr);
  ASSERT_TRUE(garbage) << garbage.error().message();
  EXPECT_EQ(garbage->text, "after garbage");

  // A flood of notifications: every progress step arrives, in order, and the call ends.
  int steps = 0;
  bool ordered = true;
  auto flood = client->CallTool("flood", {{"count", 20000}}, [&](const Progress& p) {
    ordered = ordered && p.progress == steps + 1;
    ++steps;
  }, nullptr);
  ASSERT_TRUE(flood) << flood.error().message();
  EXPECT_EQ(flood->text, "flood done");
  EXPECT_EQ(steps, 20000);
  EXPECT_TRUE(ordered);

  // A huge answer is cut with a notice.
  auto huge = client->CallTool("huge", {{"bytes", 1 << 20}}, {}, nullptr);
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_TRUE(huge->cut);
  EXPECT_TRUE(huge->text.ends_with(fmt::format("\n[result cut: {} of {} bytes shown]", 64 << 10, 1 << 20))) << huge->text.substr(huge->text.size() - 80);

  // A call that never ends: the time-out ends the wait, and the server is told.
  auto hang = client->CallTool("hang", json::object(), {}, nullptr, 300ms);
  ASSERT_FALSE(hang);
  EXPECT_TRUE(hang.error().Is(ErrorCode::kTimeout)) << hang.error().message();
  // The run's token ends the wait at once (the request time-out is a minute): the
  // progress step says the call is in flight, and the user stops it then.
  auto token = CancelToken::Create();
  auto stopped = client->CallTool("hang", json::object(), [&](const Progress&) {
    token->Cancel(Error::Cancelled("stopped by the user"));
  }, token.get());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrorCode::kCancelled)) << stopped.error().message();
  // The server heard of both: the timed-out call and the stopped one.
  auto cancelled = client->CallTool("cancelled", json::object(), {}, nullptr);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(json::parse(cancelled->text).size(), 2u) << cancelled->text;

  // Requests from the server: ping is answered, an unknown method gets the JSON-RPC
  // error for it.
  auto ping = client->CallTool("ask_client", {{"method", "ping"}}, {}, nullptr);
  ASSERT_TRUE(ping);
  EXPECT_EQ(json::parse(ping->text), (json{{"result", json::object()}}));
  auto unknown = client->CallTool("ask_client", {{"method", "sampling/createMessage"}}, {}, nullptr);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(json::parse(unknown->text)["error"]["code"], -32601) << unknown->text;

  // Still answering.
  auto echo = client->CallTool("echo", {{"text", "still here"}}, {}, nullptr);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->text, "still here");
  std::lock_guard l(observer_.mu);
  EXPECT_TRUE(std::any_of(observer_.logs.begin(), observer_.logs.end(),
                          [](const std::string& l) { return l.find("not JSON") != std::string::npos; }));
}

TEST_F(ClientTest, CrashedServerEndsWaitingCallsWithAClearError) {
  auto client = MustConnect(testing::RogueServerCommand());
  ASSERT_TRUE(client);
  auto r = client->CallTool("crash", json::object(), {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kUnavailable)) << r.error().message();
  EXPECT_NE(r.error().message().find("exited with status 3"), std::string::npos) << r.error().message();
  ASSERT_TRUE(observer_.WaitFor([&] { return observer_.closed.has_value(); }));
  // Its standard error went to the log, and later calls fail at once.
  EXPECT_TRUE(observer_.WaitFor([&] {
    return std::find(observer_.logs.begin(), observer_.logs.end(), "crashing on request") != observer_.logs.end();
  }));
  EXPECT_FALSE(client->Ping(nullptr));
}

TEST_F(ClientTest, HandshakeRefusals) {
  struct Case {
    std::vector<std::string> options;
    bool ok;
    const char* errorHas;
  };
  const Case cases[] = {
      {{"--version", "2025-03-26"}, true, ""},
      {{"--version", "2024-11-05"}, false, "protocol 2024-11-05"},
      {{"--no-tools"}, false, "offers no tools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back());
    auto client = Connect(testing::RogueServerCommand(c.options));
    ASSERT_EQ(client.has_value(), c.ok) << (client ? "" : client.error().message());
    if (!c.ok) {
      EXPECT_NE(client.error().message().find(c.errorHas), std::string::npos) << client.error().message();
    } else {
      EXPECT_EQ((*client)->protocolVersion(), "2025-03-26");
    }
  }
  // A program that does not exist.
  auto missing = Connect({"/nonexistent/mcp-server"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos) << missing.error().message();
}

TEST_F(ClientTest, MessageLongerThanTheCapEndsTheConnection) {
  auto client = Connect(testing::RogueServerCommand(), {}, 256 << 10);
  ASSERT_TRUE(client) << client.error().message();
  auto r = (*client)->CallTool("huge", {{"bytes", 1 << 20}}, {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("longer than"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace qmt::mcp
