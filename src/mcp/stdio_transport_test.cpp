// The stdio transport's own guarantees: a child that stops reading holds no sender past
// its deadline, and Close ends the child's whole process group.
#include "mcp/stdio_transport.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/process_wait.h"
#include "support/temp_dir.h"

namespace qmt::mcp {
namespace {

using namespace std::chrono_literals;

StdioTransportOptions Shell(const std::string& script, const testing::TempDir& dir) {
  StdioTransportOptions o;
  o.command = "sh";
  o.args = {"-c", script};
  o.cwd = dir.path().string();
  return o;
}

TEST(StdioTransportTest, ChildThatDoesNotReadCannotHoldTheSender) {
  testing::TempDir dir;
  auto transport = MakeStdioTransport(Shell("exec sleep 600", dir));
  ASSERT_TRUE(transport->Start({}, nullptr));
  // Far more than a pipe holds: the writer blocks, each Send gives up at its deadline.
  nlohmann::json big = {{"jsonrpc", "2.0"}, {"method", "x"}, {"params", {{"pad", std::string(1 << 20, 'a')}}}};
  Status last;
  for (int i = 0; i < 16 && last; ++i) last = transport->Send(big, Clock::now() + 200ms, nullptr);
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().Is(ErrorCode::kTimeout) || last.error().Is(ErrorCode::kBusy)) << last.error().message();
  // The token ends a wait too.
  auto token = CancelToken::Create();
  token->Cancel();
  auto cancelled = transport->Send(big, Clock::now() + 60s, token.get());
  ASSERT_FALSE(cancelled);
  // Close does not wait for the blocked write.
  transport->Close();
  EXPECT_FALSE(transport->Send(big, Clock::now() + 60s, nullptr));
}

TEST(StdioTransportTest, CloseEndsTheChildAndWhatItStarted) {
  testing::TempDir dir;
  // The child starts a grandchild in its group and ignores the polite SIGTERM.
  auto options = Shell("trap '' TERM; sleep 600 & echo $! > grandchild; wait", dir);
  options.closeGrace = 100ms;
  auto transport = MakeStdioTransport(options);
  ASSERT_TRUE(transport->Start({}, nullptr));
  const auto pidFile = dir.path() / "grandchild";
  pid_t grandchild = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (grandchild == 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(pidFile);
    in >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(10ms);  // the shell writes it on its own time
  }
  ASSERT_GT(grandchild, 0);
  transport->Close();
  EXPECT_TRUE(testing::ProcessEndedWithin(grandchild, 60s));
}

}  // namespace
}  // namespace qmt::mcp
