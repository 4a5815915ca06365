// The stdio transport on Windows, with the tests' own console program as the server:
// messages go out as lines on its standard input and come back parsed from its output,
// its standard error reaches the log line by line, and Close ends a child that would
// otherwise sleep on.
#include "mcp/stdio_transport.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/win32/windows_test.h"

namespace qmt::mcp {
namespace {

using namespace std::chrono_literals;

TEST(StdioTransportWin32Test, MessagesRoundTripAndErrorsReachTheLog) {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<nlohmann::json> messages;
  std::vector<std::string> log;
  StdioTransportOptions options;
  options.command = testing::TestChild();
  options.args = {"echo-lines"};
  auto transport = MakeStdioTransport(options);
  Transport::Handlers handlers;
  handlers.onMessage = [&](nlohmann::json m) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
    changed.notify_all();
  };
  handlers.onLog = [&](std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
    changed.notify_all();
  };
  auto started = transport->Start(handlers, nullptr);
  ASSERT_TRUE(started) << started.error().message();

  const std::vector<nlohmann::json> sent = {
      {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}},
      {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", {{"text", "中文 and \"quotes\"\n"}}}},
  };
  for (const auto& m : sent) {
    auto st = transport->Send(m, Clock::now() + 60s, nullptr);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(changed.wait_for(lock, 60s, [&] {
    return messages.size() == sent.size() &&
           std::find(log.begin(), log.end(), "seen 2") != log.end();
  })) << messages.size() << " messages, " << log.size() << " log lines";
  EXPECT_EQ(messages, sent);
  lock.unlock();

  transport->Close();
  EXPECT_FALSE(transport->Send(sent[0], Clock::now() + 60s, nullptr));
}

TEST(StdioTransportWin32Test, CloseEndsAServerThatSleepsOn) {
  StdioTransportOptions options;
  options.command = testing::TestChild();
  options.args = {"sleep", "300"};
  options.closeGrace = 100ms;
  auto transport = MakeStdioTransport(options);
  ASSERT_TRUE(transport->Start({}, nullptr));
  // Close returns once the child is gone (it joins the readers, which see the end of
  // the child's output only when the child and its tree have ended).
  transport->Close();
  EXPECT_FALSE(transport->Send({{"jsonrpc", "2.0"}, {"method", "x"}}, Clock::now() + 60s, nullptr));
}

}  // namespace
}  // namespace qmt::mcp
