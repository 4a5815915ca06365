/*
 * Drives the DevTools client against a real headless Chromium, which the fixture starts anew for
 * each of its tests and connects to over the WebSocket address the browser gives. The tests follow
 * a command from the caller's thread to Chrome and back: through a page session, past an expired
 * deadline, and into the end of the connection, whether Chrome dies or the client closes. Events
 * are read on the connection's thread, so the test that records them shares its list under a
 * mutex. The last test needs no browser, only addresses that cannot be connected to.
 */
#include "browser/cdp_client.h"

#include <atomic>

#include <gtest/gtest.h>

#include "support/headless_chromium.h"

namespace qmt::browser {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::HeadlessChromium;

// Call takes a point in time, not a duration, so this is evaluated anew for each call: every step
// gets its own 20 seconds instead of sharing one budget.
Clock::time_point soon() { return Clock::now() + 20s; }

class CdpClientTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests use client_ without
  // checking it for null.
  void SetUp() override {
    auto started = HeadlessChromium::Start();
    ASSERT_TRUE(started) << started.error().message();
    chromium_ = std::move(*started);
    auto client = CdpClient::Connect(chromium_->BrowserWsURL(), 10s);
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
  }

  // Gives the target id of the first page in Chrome's list, or "" when the call fails or no page
  // is open. A fatal ASSERT cannot be used in a function that returns a value, hence the EXPECT
  // followed by an explicit return.
  std::string firstPage() {
    auto targets = client_->Call("Target.getTargets", {}, "", soon());
    EXPECT_TRUE(targets) << targets.error().message();
    if (!targets) return "";
    for (const auto& t : (*targets)["targetInfos"]) {
      if (t["type"] == "page") return t["targetId"];
    }
    return "";
  }

  // Members are destroyed in reverse order, so the client closes its connection before the browser
  // object goes; keep client_ declared last.
  std::unique_ptr<HeadlessChromium> chromium_;
  std::unique_ptr<CdpClient> client_;
};

TEST_F(CdpClientTest, SessionsCarryPageCommandsAndRepliesMatchTheirIds) {
  const std::string target = firstPage();
  ASSERT_FALSE(target.empty());
  auto session = client_->AttachToTarget(target, soon());
  ASSERT_TRUE(session) << session.error().message();
  // The session is kept: attaching again gives the same one.
  auto again = client_->AttachToTarget(target, soon());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *session);

  // Several calls in flight at once from several threads each get their own reply.
  std::vector<std::thread> threads;
  // The worker threads only count their correct answers, and the test's own thread checks the
  // total after joining them.
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = client_->Call("Runtime.evaluate", {{"expression", std::to_string(i) + " * 10"}, {"returnByValue", true}},
                             *session, soon());
      // Each thread computes a different value, so a reply handed to the wrong caller shows:
      // thread 3 evaluates "3 * 10" and counts only 30, and receiving thread 5's 50 would leave
      // the total below 8.
      if (r && (*r)["result"]["value"] == i * 10) ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 8);

  // A browser-level command sent without the session is refused by Chrome.
  auto wrong = client_->Call("Runtime.evaluate", {{"expression", "1"}}, "", soon());
  ASSERT_FALSE(wrong);
  // -32601 is JSON-RPC's "method not found": the browser target has no Runtime domain, which
  // belongs to pages. The code is matched in the "<message> (<code>)" form of the client's errors.
  EXPECT_NE(wrong.error().message().find("(-32601)"), std::string::npos) << wrong.error().message();
}

TEST_F(CdpClientTest, ProtocolErrorsAndDeadlinesAreErrors) {
  auto missing = client_->AttachToTarget("NO-SUCH-TARGET", soon());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No target with given id"), std::string::npos) << missing.error().message();

  // The deadline has already been reached when Call receives it, so the timeout is tested without
  // waiting.
  auto late = client_->Call("Target.getTargets", {}, "", Clock::now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "DevTools call Target.getTargets timed out");
  // The client still works after a call that timed out (its late reply is dropped).
  EXPECT_TRUE(client_->Call("Target.getTargets", {}, "", soon()));
}

TEST_F(CdpClientTest, EventsReachTheHandlerAndClosedTargetsAreReported) {
  std::mutex mu;
  std::vector<std::string> created;
  client_->SetEventHandler([&](const std::string& method, const json& params, const std::string& session) {
    if (method != "Target.targetCreated" || !session.empty()) return;
    // The handler runs on the connection's thread while the test body reads the list on its own.
    std::lock_guard lock(mu);
    created.push_back(params["targetInfo"]["targetId"]);
  });
  // Chrome reports targets only once discovery is on, and then also those that already exist. The
  // handler is therefore set first, and the check below searches the list for the id instead of
  // expecting a single entry.
  ASSERT_TRUE(client_->Call("Target.setDiscoverTargets", {{"discover", true}}, "", soon()));
  auto tab = client_->Call("Target.createTarget", {{"url", "about:blank"}}, "", soon());
  ASSERT_TRUE(tab) << tab.error().message();
  const std::string id = (*tab)["targetId"];

  auto session = client_->AttachToTarget(id, soon());
  ASSERT_TRUE(session);
  ASSERT_TRUE(client_->Call("Page.close", {}, *session, soon()));
  EXPECT_TRUE(client_->WaitTargetDestroyed(id, soon()));
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(created.begin(), created.end(), id), created.end());
  }
  // The session of the destroyed target is forgotten: attaching fails now.
  EXPECT_FALSE(client_->AttachToTarget(id, soon()));
}

TEST_F(CdpClientTest, ChromeGoingAwayFailsWaitingCallsAsClosed) {
  const std::string target = firstPage();
  auto session = client_->AttachToTarget(target, soon());
  ASSERT_TRUE(session);
  // Starts as a success, so the ASSERT_FALSE below holds only if the thread really stored an
  // error.
  Result<json> waiting = json();
  std::thread caller([&] {
    // Never settles by itself: only the connection's end answers it.
    waiting = client_->Call("Runtime.evaluate", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}},
                            *session, Clock::now() + 60s);
  });
  // The call is in flight once Chrome has it; killing Chrome then ends the connection.
  std::this_thread::sleep_for(300ms);
  // The call's 60 second deadline is far off at this point, so the error has to come from the lost
  // connection and not from a timeout.
  chromium_->Kill();
  caller.join();
  ASSERT_FALSE(waiting);
  EXPECT_NE(waiting.error().message().find("DevTools connection closed"), std::string::npos)
      << waiting.error().message();
  EXPECT_TRUE(client_->Closed());
  auto after = client_->Call("Target.getTargets", {}, "", soon());
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message().find("closed"), std::string::npos);
}

TEST_F(CdpClientTest, CloseEndsTheConnectionAndIsIdempotent) {
  client_->Close();
  EXPECT_TRUE(client_->Closed());
  // The second call must return without effect; the client's destructor closes once more at the
  // end of the test.
  client_->Close();
  EXPECT_FALSE(client_->Call("Target.getTargets", {}, "", soon()));
  // Chrome still runs and accepts a new client.
  auto other = CdpClient::Connect(chromium_->BrowserWsURL(), 10s);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE((*other)->Call("Target.getTargets", {}, "", soon()));
}

// Port 1 normally has no listener, so the first address is well formed but refused. The other two
// have the wrong scheme and no port; for them only the failure is checked, not its text.
TEST(CdpClientConnectTest, RefusedAndMalformedAddressesAreErrors) {
  auto refused = CdpClient::Connect("ws://127.0.0.1:1/devtools/browser/x", 2s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("failed"), std::string::npos);
  EXPECT_FALSE(CdpClient::Connect("http://127.0.0.1:9222/", 2s));
  EXPECT_FALSE(CdpClient::Connect("ws://127.0.0.1/devtools", 2s));
}

}  // namespace
}  // namespace qmt::browser
