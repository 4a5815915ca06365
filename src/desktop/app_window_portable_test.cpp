/*
 * Checks the browser path list and the app window's command line as exact string vectors, so a
 * changed order or an extra argument fails. Both functions only build strings, so made-up Windows
 * folders are enough and no browser is needed.
 */
#include "desktop/app_window.h"

#include <gtest/gtest.h>

namespace qmt::desktop {
namespace {

TEST(AppWindowTest, EdgeFirstThenChromeSkippingUnsetFolders) {
  // Three distinct folders show where each path came from: the x86 folder leads for Edge but
  // follows for Chrome.
  EXPECT_EQ(appWindowBrowserCandidates(R"(C:\PF)", R"(C:\PF86)", R"(C:\L)"),
            (std::vector<std::string>{R"(C:\PF86\Microsoft\Edge\Application\msedge.exe)",
                                      R"(C:\PF\Microsoft\Edge\Application\msedge.exe)",
                                      R"(C:\PF\Google\Chrome\Application\chrome.exe)",
                                      R"(C:\PF86\Google\Chrome\Application\chrome.exe)",
                                      R"(C:\L\Google\Chrome\Application\chrome.exe)"}));
  // Edge is not looked for under the per-user folder, so only Chrome's path remains.
  EXPECT_EQ(appWindowBrowserCandidates("", "", R"(C:\L)"),
            (std::vector<std::string>{R"(C:\L\Google\Chrome\Application\chrome.exe)"}));
  EXPECT_TRUE(appWindowBrowserCandidates("", "", "").empty());
}

// A 1100x750 window at (30, 40), placed there or left to the system.
WebViewOptions sizedAt30x40(bool defaultPosition) {
  // x and y are set in both cases, so the command line without a position shows that
  // defaultPosition alone drops it.
  WebViewOptions options;
  options.width = 1100;
  options.height = 750;
  options.defaultPosition = defaultPosition;
  options.x = 30;
  options.y = 40;
  return options;
}

TEST(AppWindowTest, CommandLineCarriesTheAddressProfileSizeAndPlacedPosition) {
  // Only the arguments that vary between rows are in `tail`. The "no size" row passes default
  // options, which must give the fallback size and no position.
  struct Case {
    const char* what;
    WebViewOptions options;
    std::vector<std::string> tail;
  } cases[] = {
      {"placed", sizedAt30x40(false),
       {"--window-size=1100,750", "--window-position=30,40"}},
      {"system places it", sizedAt30x40(true),
       {"--window-size=1100,750"}},
      {"no size", {}, {"--window-size=640,480"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = {R"(C:\e\msedge.exe)", "--app=http://127.0.0.1:7005/",
                                     R"(--user-data-dir=C:\L\Quillmate\app-window)", "--no-first-run",
                                     "--no-default-browser-check"};
    // The tail goes last because the comparison is order-sensitive and the size and position end
    // the command line.
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(appWindowArgs(R"(C:\e\msedge.exe)", "http://127.0.0.1:7005/", R"(C:\L\Quillmate\app-window)", c.options),
              want)
        << c.what;
  }
}

}  // namespace
}  // namespace qmt::desktop
