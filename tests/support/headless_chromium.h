#pragma once
// A real Chromium for tests: Debian's /usr/bin/chromium, headless, with a fresh profile
// in a temporary folder and the DevTools port on 127.0.0.1, kept off the network
// (no background networking, component updates or sync). Stopped (its whole process
// group killed and reaped) and its profile removed when the object goes away.
//
// Usage:
//   auto chromium = qmt::testing::HeadlessChromium::Start();
//   ASSERT_TRUE(chromium) << chromium.error().message();
//   options.settings = [port = (*chromium)->Port()] { BrowserConfig b; b.debugPort = port; return b; };
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/process.h"

namespace qmt::testing {

inline constexpr const char* kChromiumPath = "/usr/bin/chromium";

class HeadlessChromium {
 public:
  // Starts Chromium on `port` (0: a port Chromium picks) and waits until its DevTools
  // endpoint is up. Errors: Chromium missing, or not up within 30 s (with its reason).
  static Result<std::unique_ptr<HeadlessChromium>> Start(int port = 0);
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  int Port() const { return port_; }
  // "ws://127.0.0.1:PORT/devtools/browser/ID" as Chromium announced it.
  const std::string& BrowserWsURL() const { return wsUrl_; }
  pid_t Pid() const { return process_.pid(); }
  // Ends Chromium now (its process group), as a user closing it would.
  void Kill();

  // The flags tests add to a Chromium command line: headless, no GPU, no first-run
  // page, nothing fetched from the network; --no-sandbox when running as root.
  static std::vector<std::string> TestFlags();

 private:
  HeadlessChromium() = default;

  void drain(platform::UniqueFd output);

  std::filesystem::path dir_;
  int port_ = 0;
  std::string wsUrl_;
  platform::ChildProcess process_;
  std::thread drain_;  // reads Chromium's output until it ends
  std::mutex mu_;
  std::condition_variable cv_;            // signalled on the announcement and at the end
  std::optional<std::string> announced_;  // the WebSocket address; guarded by mu_
  std::string tail_;                      // the last output, for errors; guarded by mu_
  bool ended_ = false;                    // the output ended; guarded by mu_
};

}  // namespace qmt::testing
