// The hub over real servers: the catalogue of tool names, calls routed to their
// servers, switches applied without a new connection, restarts after a crash with
// back-off, and a server that cannot start.
#include "mcp/hub.h"

#include <gtest/gtest.h>

#include "support/mcp_http_everything.h"
#include "support/mcp_servers.h"

namespace qmt::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The tests run real servers through a Hub and wait on its own change reports instead of sleeping.
// Options hands the hub a callback that counts changes under the fixture's mutex, and WaitUntil
// checks a predicate on hub.States() again when that count moves. Each hub test applies a server
// list and waits for the expected states, then checks calls, the catalogue or error texts. This
// deadline bounds a whole wait, so a server that never gets there fails the test instead of
// hanging it.
constexpr auto kEventDeadline = 60s;

// `argv` must hold at least the command: front() and begin() + 1 are undefined on an empty vector.
McpServerConfig Server(std::string name, std::vector<std::string> argv) {
  McpServerConfig s;
  s.name = std::move(name);
  s.command = argv.front();
  s.args.assign(argv.begin() + 1, argv.end());
  return s;
}

// A hub whose changes the test can wait for.
class HubTest : public ::testing::Test {
 protected:
  HubOptions Options() {
    HubOptions o;
    // Short delays let the crash and cannot-start tests see several restarts well inside the
    // deadline.
    o.firstBackoff = 20ms;
    o.longestBackoff = 200ms;
    // The callback uses the fixture's members, so the hub must not outlive the fixture; each test
    // keeps its hub as a local.
    o.onChanged = [this] {
      std::lock_guard l(mu_);
      ++changes_;
      cv_.notify_all();
    };
    return o;
  }
  // Waits until `pred(states)` holds.
  template <class Pred>
  bool WaitUntil(Hub& hub, Pred pred) {
    std::unique_lock l(mu_);
    // Computed once, so a stream of changes cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
    for (;;) {
      // Released while calling the hub: onChanged takes mu_ too, so holding it here could deadlock
      // with a hub thread that is reporting a change.
      l.unlock();
      bool ok = pred(hub.States());
      l.lock();
      if (ok) return true;
      int seen = changes_;
      if (!cv_.wait_until(l, deadline, [&] { return changes_ != seen; })) return false;
    }
  }
  // The result points into `states` and lasts only as long as that vector; null when no server has
  // the name.
  static const ServerState* Find(const std::vector<ServerState>& states, const std::string& name) {
    for (const auto& s : states) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }
  // `restarts` is a minimum. Passing 1 after a crash rules out a state that still shows the first
  // connection.
  static bool Connected(const std::vector<ServerState>& states, const std::string& name, int restarts = 0) {
    auto s = Find(states, name);
    return s && s->status == ServerStatus::kConnected && s->restarts >= restarts;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int changes_ = 0;  // guarded by mu_
};

TEST(ToolCatalogNameTest, SafeAndShort) {
  struct Case {
    std::string server, tool, want;
  };
  // The third case has two characters of three UTF-8 bytes each: six underscores after the two of
  // the separator. The last is cut to 64 characters, 40 + 2 + 22, with the loss taken from the
  // tool's name.
  const Case cases[] = {
      {"everything", "echo", "everything__echo"},
      {"my server", "read.file", "my_server__read_file"},
      {"fs", "列出", "fs________"},  // each byte of a non-ASCII letter
      {std::string(40, 's'), std::string(40, 't'), std::string(40, 's') + "__" + std::string(22, 't')},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolCatalogName(c.server, c.tool), c.want) << c.server;
}

TEST_F(HubTest, CatalogueAndCallsAcrossServers) {
  Hub hub(Options());
  // Two names that read the same once made safe: the second's tools get a number.
  hub.Apply({Server("everything", testing::EverythingServerCommand()), Server("r.x", testing::RogueServerCommand()),
             Server("r_x", testing::RogueServerCommand())});
  ASSERT_TRUE(WaitUntil(hub, [&](const auto& s) {
    return Connected(s, "everything") && Connected(s, "r.x") && Connected(s, "r_x");
  }));
  auto tools = hub.Tools();
  // Searches the list copied above, so it does not see a later Apply; the checks after one ask the
  // hub again.
  auto has = [&](const std::string& name) {
    return std::any_of(tools.begin(), tools.end(), [&](const HubTool& t) { return t.name == name; });
  };
  EXPECT_TRUE(has("everything__echo"));
  EXPECT_TRUE(has("everything__get-sum"));
  EXPECT_TRUE(has("r_x__echo"));
  EXPECT_TRUE(has("r_x__echo_2"));

  auto echo = hub.Call("everything__echo", {{"message", "hub"}}, {});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->text, "Echo: hub");
  auto second = hub.Call("r_x__echo_2", {{"text", "second"}}, {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->text, "second");
  auto unknown = hub.Call("nobody__echo", json::object(), {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrorCode::kNotFound));

  // Switches apply without a new connection; a removed server is stopped.
  auto everything = Server("everything", testing::EverythingServerCommand());
  // The server's own tool name, not the catalogue name with its prefix.
  everything.disabledTools = {"echo"};
  everything.trusted = true;
  hub.Apply({everything});
  // Read without waiting: a reconnect would show here as a server not yet connected or a higher
  // restart count.
  auto states = hub.States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(Connected(states, "everything"));
  EXPECT_EQ(states[0].restarts, 0);
  EXPECT_FALSE(hub.FindTool("everything__echo"));
  auto sum = hub.FindTool("everything__get-sum");
  ASSERT_TRUE(sum);
  EXPECT_TRUE(sum->trusted);
  EXPECT_FALSE(hub.FindTool("r_x__echo"));

  // Disabled: stopped, shown as such, no tools.
  everything.enabled = false;
  hub.Apply({everything});
  EXPECT_EQ(hub.States().at(0).status, ServerStatus::kDisabled);
  EXPECT_TRUE(hub.Tools().empty());
}

TEST_F(HubTest, UrlServerOverStreamableHttp) {
  // Declared before the hub, so it is destroyed after it and still runs while the hub shuts down.
  auto server = testing::McpHttpEverything::Start();
  ASSERT_TRUE(server) << server.error().message();
  McpServerConfig web;
  web.name = "web";
  web.url = (*server)->Url();
  web.headers = {{"X-Test", "yes"}};
  Hub hub(Options());
  hub.Apply({web});
  ASSERT_TRUE(WaitUntil(hub, [&](const auto& s) { return Connected(s, "web"); })) << hub.States().at(0).error;
  auto echo = hub.Call("web__echo", {{"message", "over http"}}, {});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->text, "Echo: over http");
}

TEST_F(HubTest, CrashedServerIsRestartedAndTheCallGetsAClearError) {
  Hub hub(Options());
  hub.Apply({Server("rogue", testing::RogueServerCommand())});
  ASSERT_TRUE(WaitUntil(hub, [&](const auto& s) { return Connected(s, "rogue"); }));
  auto crashed = hub.Call("rogue__crash", json::object(), {});
  ASSERT_FALSE(crashed);
  EXPECT_TRUE(crashed.error().Is(ErrorCode::kUnavailable));
  EXPECT_NE(crashed.error().message().find("工具服务器 rogue 已断开"), std::string::npos) << crashed.error().message();
  // The stdio transport builds this text once the child's output ends, after waiting briefly for
  // its exit status.
  EXPECT_NE(crashed.error().message().find("exited with status 3"), std::string::npos) << crashed.error().message();
  ASSERT_TRUE(WaitUntil(hub, [&](const auto& s) { return Connected(s, "rogue", 1); }));
  auto echo = hub.Call("rogue__echo", {{"text", "back"}}, {});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->text, "back");
}

TEST_F(HubTest, ServerThatCannotStartShowsWhyAndKeepsTrying) {
  Hub hub(Options());
  hub.Apply({Server("missing", {"/nonexistent/mcp-server"})});
  // Two restarts are required because a single failed start would also show kError, without
  // proving that the hub tries again.
  ASSERT_TRUE(WaitUntil(hub, [&](const auto& s) {
    auto m = Find(s, "missing");
    return m && m->status == ServerStatus::kError && m->restarts >= 2;
  }));
  auto state = hub.States().at(0);
  EXPECT_NE(state.error.find("No such file or directory"), std::string::npos) << state.error;
  auto call = hub.FindTool("missing__echo");
  EXPECT_FALSE(call);
  hub.Stop();
  EXPECT_TRUE(hub.States().empty());
}

}  // namespace
}  // namespace qmt::mcp
