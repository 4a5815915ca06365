// The controlled browser's routes of the settings API against the real server and a
// real headless Chromium.
#include <gtest/gtest.h>

#include <thread>

#include "core/base64.h"
#include "core/config.h"
#include "http/api_settings.h"
#include "http/http_test_util.h"
#include "llm/testing_config.h"
#include "support/free_port.h"
#include "support/headless_chromium.h"
#include "support/test_browser.h"
#include "support/test_server.h"

namespace qmt {
namespace {

using nlohmann::json;
using browser::BrowserOptions;
using browser::ControlledBrowser;
using testing::HeadlessChromium;
using testing::TestServer;

// Each test builds a ControlledBrowser, passes it to Serve and sends its requests through Call, so
// the checks cover routing, body reading and the JSON answer together. The routes work on the
// caller's object through a plain pointer: it must stay alive as long as requests are sent.
class BrowserAPITest : public ::testing::Test {
 protected:
  // Serves the route table with the browser routes on `browser` (or the process-wide
  // browser when null).
  void Serve(ControlledBrowser* browser) {
    server_ = std::make_unique<TestServer>(http::ServerOptions{}, false, [browser](http::Router& r) {
      if (browser) http::RegisterBrowserRoutes(r, *browser);
    });
    ASSERT_NE(server_->port(), 0);
  }

  // The body goes out with POST alone; a GET is sent empty whatever the default argument says.
  // Refusals are also expected with status 200, so callers tell them apart by "code" and "error"
  // in the answer.
  json Call(const std::string& method, const std::string& path, const std::string& body = "{}") {
    auto reply = testing::Call(server_->port(), method, path, method == "POST" ? body : "",
                               {{"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    return reply.json();
  }

  // Declared before server_, so it is destroyed after it: the server is gone before its
  // configuration root is.
  testing::TempConfigRoot root_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(BrowserAPITest, WithoutChromeTheRoutesSayADesktopClientIsNeeded) {
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  // Two conditions are set apart here: no Chrome is found, which gives "available" false, and
  // nothing listens on the free port, which gives "open" false.
  ControlledBrowser browser(testing::TestBrowserOptions(*port, "https://a.example/", testing::ChromeFound::No));
  Serve(&browser);
  EXPECT_EQ(Call("GET", "/api/browser/state"), json({{"available", false}, {"last_url", "https://a.example/"}, {"open", false}}));
  EXPECT_EQ(Call("POST", "/api/browser/open"), json({{"code", "unavailable"}, {"error", "需要桌面客户端"}}));
  // Tested before the body is read.
  EXPECT_EQ(Call("POST", "/api/browser/screenshot", "not json"), json({{"code", "unavailable"}, {"error", "需要桌面客户端"}}));
}

TEST_F(BrowserAPITest, StateOpenAndScreenshotsOfARunningChrome) {
  auto chromium = HeadlessChromium::Start();
  ASSERT_TRUE(chromium) << chromium.error().message();
  ControlledBrowser browser(testing::TestBrowserOptions((*chromium)->Port()));
  Serve(&browser);

  // "open" is true although no open request was made: a Chrome answering on the debug port is
  // enough.
  EXPECT_EQ(Call("GET", "/api/browser/state"), json({{"available", true}, {"last_url", ""}, {"open", true}}));
  EXPECT_EQ(Call("POST", "/api/browser/open"), json({{"code", "other"}, {"error", "浏览器已在运行，请直接使用已打开的 Chrome 窗口"}}));

  // A missing mode and a mode of the wrong type are both "invalid". An unknown string gets past
  // that check and is refused later as "other", with the mode named.
  EXPECT_EQ(Call("POST", "/api/browser/screenshot", "{}"), json({{"code", "invalid"}, {"error", "参数错误"}}));
  EXPECT_EQ(Call("POST", "/api/browser/screenshot", R"({"mode": 3})"), json({{"code", "invalid"}, {"error", "参数错误"}}));
  EXPECT_EQ(Call("POST", "/api/browser/screenshot", R"({"mode": "thumb"})"), json({{"code", "other"}, {"error", "未知截图模式: thumb"}}));

  for (const char* mode : {"viewport", "full"}) {
    json shot = Call("POST", "/api/browser/screenshot", json({{"mode", mode}}).dump());
    // Reading "ok" with a default makes an error answer fail here, before the image fields are
    // used. The dump is cut because a good answer holds a whole encoded image.
    ASSERT_EQ(shot.value("ok", false), true) << shot.dump().substr(0, 300);
    EXPECT_EQ(shot["mode"], mode);
    EXPECT_EQ(shot["mime"], "image/png");
    EXPECT_TRUE(shot["filename"].get<std::string>().starts_with(std::string("screenshot-") + mode + "-"));
    auto png = Base64Decode(shot["image_base64"].get<std::string>());
    ASSERT_TRUE(png) << png.error().message();
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
}

TEST_F(BrowserAPITest, OpenLaunchesChromeWhenNoneAnswers) {
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  testing::TempDir profile;
  // Sits between profile and browser on purpose: the callback's target outlives the browser, and
  // the process handles are released before the profile directory is.
  std::vector<platform::ChildProcess> launched;
  BrowserOptions o = testing::TestBrowserOptions(*port);
  o.profileDir = profile.path() / "chrome";
  o.onLaunched = [&](platform::ChildProcess child) { launched.push_back(std::move(child)); };
  ControlledBrowser browser(std::move(o));
  Serve(&browser);

  // The mode is valid, so this refusal comes from having no Chrome to capture, not from the
  // request.
  EXPECT_EQ(Call("POST", "/api/browser/screenshot", R"({"mode": "viewport"})"),
            json({{"code", "other"}, {"error", "请先打开浏览窗口并加载页面"}}));
  EXPECT_EQ(Call("POST", "/api/browser/open"), json({{"ok", true}}));
  ASSERT_EQ(launched.size(), 1u);
  // Opening does not wait for Chrome; its debug port has no event to wait on.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end && !browser.ChromeDebugReady();) {
    // Running out of the 30 seconds is no failure by itself; the state check after the loop then
    // reports it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Call("GET", "/api/browser/state")["open"], true);
  // Neither the polling nor the state request may start a second Chrome.
  EXPECT_EQ(launched.size(), 1u);
}

TEST_F(BrowserAPITest, TheRouteTableServesTheProcessWideBrowserWithTheLiveSettings) {
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  // The free port keeps "open" predictable: with the default port, a Chrome already running on the
  // machine could answer.
  ASSERT_TRUE(UpdateConfig([&](Config& c) {
    c.browser.debugPort = *port;
    c.browser.lastUrl = "https://last.example/";
    return Status{};
  }));
  Serve(nullptr);
  json state = Call("GET", "/api/browser/state");
  // Compared with the browser's own answer, since it depends on whether this machine has Chrome
  // installed.
  EXPECT_EQ(state["available"], browser::TheBrowser().ChromeAvailable());
  EXPECT_EQ(state["last_url"], "https://last.example/");
  EXPECT_EQ(state["open"], false);
}

}  // namespace
}  // namespace qmt
