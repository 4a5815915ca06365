#pragma once
// A controlled browser for tests (header only: it needs the browser module, which only
// the tests above it link): the settings name the test's debug port, Chrome is
// Debian's chromium (or reported missing), and whatever it launches runs headless and
// off the network.
#include <memory>
#include <string>

#include "browser/controlled_browser.h"
#include "browser_pages.h"
#include "headless_chromium.h"

namespace qmt::testing {

enum class ChromeFound { Yes, No };

inline browser::BrowserOptions TestBrowserOptions(int port, std::string lastUrl = "", ChromeFound found = ChromeFound::Yes) {
  browser::BrowserOptions o;
  o.settings = [port, lastUrl] {
    BrowserConfig b;
    b.debugPort = port;
    b.lastUrl = lastUrl;
    return b;
  };
  o.resolveChrome = [found]() -> Result<std::string> {
    if (found == ChromeFound::No) return Fail("未找到 Google Chrome，请安装后重试");
    return std::string(kChromiumPath);
  };
  o.extraLaunchArgs = HeadlessChromium::TestFlags();
  return o;
}

// A headless Chromium and the server of the test pages, started together.
struct BrowserPeers {
  std::unique_ptr<HeadlessChromium> chromium;
  std::unique_ptr<FakeProvider> pages;
};

inline Result<BrowserPeers> StartBrowserPeers() {
  auto chromium = HeadlessChromium::Start();
  if (!chromium) return std::unexpected(chromium.error());
  auto pages = StartPageServer();
  if (!pages) return std::unexpected(pages.error());
  return BrowserPeers{std::move(*chromium), std::move(*pages)};
}

}  // namespace qmt::testing
