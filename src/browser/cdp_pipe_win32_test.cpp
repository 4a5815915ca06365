// The DevTools pipe on Windows: a child given the two pipe handles (inherited, named on
// its command line as Chrome's --remote-debugging-io-pipes takes them) answers calls
// over them, and the connection's end follows the child's.
#include <gtest/gtest.h>

#include <chrono>

#include "browser/cdp_client.h"
#include "browser/chrome_launch.h"
#include "platform/process.h"
#include "platform/win32/win32_support.h"
#include "support/win32/windows_test.h"

namespace qmt::browser {
namespace {

using namespace std::chrono_literals;

TEST(DevToolsPipeWin32Test, CallsGoThroughTheHandlesTheChildInherits) {
  auto toChrome = platform::win32::OverlappedWritePipe();
  auto fromChrome = platform::MakePipe();
  ASSERT_TRUE(toChrome && fromChrome);
  platform::SpawnOptions spawn;
  spawn.argv = {testing::TestChild(), "devtools-pipe", "--remote-debugging-pipe",
                chromeIoPipesArg(platform::PassedHandleValue(toChrome->read.get()),
                                 platform::PassedHandleValue(fromChrome->write.get()))};
  spawn.passFds = {toChrome->read.get(), fromChrome->write.get()};
  auto child = platform::SpawnDetachedIO(spawn, /*quiet=*/true);
  ASSERT_TRUE(child) << child.error().message();
  // The child's ends alone: its exit is then the pipe's end.
  toChrome->read.Reset();
  fromChrome->write.Reset();

  auto client = CdpClient::ConnectPipe(std::move(toChrome->write), std::move(fromChrome->read));
  for (const char* method : {"Browser.getVersion", "Target.getTargets", "Browser.getVersion"}) {
    auto reply = client->Call(method, nlohmann::json::object(), "", Clock::now() + 60s);
    ASSERT_TRUE(reply) << method << ": " << reply.error().message();
    EXPECT_EQ(reply->value("method", ""), method);
  }
  // Closing the connection ends the child's input: it leaves with 0.
  client->Close();
  auto status = child->WaitFor(60s);
  ASSERT_TRUE(status && status->has_value()) << "the child did not end";
  EXPECT_EQ(**status, 0);
}

}  // namespace
}  // namespace qmt::browser
