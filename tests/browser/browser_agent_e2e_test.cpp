// The browser tools through the agent: the real HTTP API and push channel, the fake
// model provider asking for the tools, a real bash session, and the process-wide
// controlled browser pointed at a headless Chromium on loopback.
#include <gtest/gtest.h>

#include "agent/agent_harness.h"
#include "agent/tools/browser_tools.h"
#include "browser/controlled_browser.h"
#include "core/base64.h"
#include "support/test_browser.h"

namespace qmt::testing {
namespace {

// Width and height from a PNG's IHDR chunk; zero when the bytes are no PNG.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  // The signature takes bytes 0 to 7, the chunk length 8 to 11, the type 12 to 15, width 16 to 19
  // and height 20 to 23. Requiring 24 bytes first keeps the reads below inside the string.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    // Each char goes through uint8_t before widening, since a signed char of 0x80 or above would
    // smear ones over the higher bytes. The bytes 00 00 05 00 give 1280.
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

// Adds a Chromium and test pages to the agent fixture, and points the controlled browser at them
// through the configuration.
class BrowserAgentE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the browser would still be started on a half-built fixture.
    if (HasFatalFailure()) return;
    auto peers = StartBrowserPeers();
    ASSERT_TRUE(peers) << peers.error().message();
    peers_ = std::move(*peers);
    // The port is known only once Chromium has started, so the setting is written after the peers
    // are held.
    ASSERT_TRUE(UpdateConfig([&](Config& c) -> Status {
      c.browser.debugPort = peers_.chromium->Port();
      return {};
    }));
  }
  void TearDown() override {
    // The agent side is torn down first, while the browser and pages it may still use exist.
    AgentE2E::TearDown();
    peers_ = {};
  }

  std::string url(const std::string& path) { return peers_.pages->URL(path); }

  // Filled by SetUp and emptied by TearDown; url() must not be called outside that span.
  BrowserPeers peers_;
};

TEST_P(BrowserAgentE2E, TheModelDrivesTheBrowserThroughItsTools) {
  ASSERT_TRUE(browser::TheBrowser().ChromeAvailable()) << "chromium is not installed: run scripts/setup.sh";
  // Order matters: the checks below find each result by its position here. Calls 1 to 4 act on the
  // form tab opened by call 0, call 5 opens a second tab, and call 7 returns to the first so that
  // call 8 closes it.
  const json calls[] = {
      {"browser_open_tab", {{"url", url("/form.html")}}},
      {"browser_input_text", {{"selector", "#name"}, {"text", "Ada"}}},
      {"browser_click_element", {{"selector", "#go"}}},
      {"browser_get_page_markdown", json::object()},
      {"browser_take_screenshot", json::object()},
      {"browser_open_tab", {{"url", url("/long.html")}}},
      {"browser_list_tabs", json::object()},
      {"browser_switch_tab", {{"url_contains", "FORM.HTML"}}},
      {"browser_close_tab", json::object()},
  };
  int n = 0;
  for (const json& c : calls) {
    // One scripted answer per model request, with ids call_1 to call_9; the plain answer queued
    // after them ends the run.
    fake_->OnChat(fake::ToolCallAnswer({{"call_" + std::to_string(++n), c[0], c[1].dump()}}));
  }
  fake_->OnChat(fake::ChatAnswer("The form greets Ada."));

  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("greet Ada on the form page"), json::object());
  ASSERT_TRUE(push_->WaitDone(1, std::chrono::seconds(120))) << json(push_->Events()).dump().substr(0, 2000);

  std::vector<json> results;
  for (const json& e : push_->Events()) {
    if (e.value("msg_type", "") == "command_result") results.push_back(e);
  }
  // Fatal, because content(i) indexes this vector without a bounds check.
  ASSERT_EQ(results.size(), std::size(calls)) << json(push_->Events()).dump().substr(0, 2000);
  auto content = [&](size_t i) { return results[i]["content"].get<std::string>(); };

  const std::string opened = "已新开标签页\nTarget: ";
  ASSERT_TRUE(content(0).starts_with(opened)) << content(0);
  // The tab's id lies between the prefix and the URL line. The prefix is 27 bytes in UTF-8, so a
  // URL line found at byte 59 would give a 32-byte id.
  const std::string formTab = content(0).substr(opened.size(), content(0).find("\nURL: ") - opened.size());
  EXPECT_EQ(content(1), "输入成功");
  EXPECT_TRUE(content(2).starts_with("点击完成\nURL: " + url("/form.html") + "\n标题: Form page")) << content(2);
  EXPECT_TRUE(content(3).starts_with("# Form page\n\nURL: " + url("/form.html") + "\n\n")) << content(3);
  EXPECT_NE(content(3).find("Hello, Ada!"), std::string::npos) << content(3);

  // The screenshot travels with its tool result as a Base64 PNG of the viewport.
  EXPECT_EQ(content(4), "已截取当前视口截图。\nURL: " + url("/form.html") + "\n标题: Form page\n（PNG 已附加，供视觉模型查看）");
  const json& meta = results[4]["ai_meta"];
  ASSERT_EQ(meta["images"].size(), 1u) << meta.dump().substr(0, 300);
  EXPECT_EQ(meta["image_mimes"], json::array({"image/png"}));
  auto png = Base64Decode(meta["images"][0].get<std::string>());
  ASSERT_TRUE(png) << png.error().message();
  // Every tab of the headless window has the same viewport.
  auto dpr = browser::TheBrowser().CDPExecuteJavaScript("Math.round(window.devicePixelRatio)");
  auto width = browser::TheBrowser().CDPExecuteJavaScript("window.innerWidth");
  auto height = browser::TheBrowser().CDPExecuteJavaScript("window.innerHeight");
  ASSERT_TRUE(dpr && width && height);
  // The window reports CSS pixels while the image has device pixels: 1280 by 720 at ratio 2 must
  // give 2560 by 1440.
  EXPECT_EQ(pngSize(*png), std::make_pair(uint32_t(std::stoul(*width) * std::stoul(*dpr)),
                                          uint32_t(std::stoul(*height) * std::stoul(*dpr))));

  EXPECT_TRUE(content(5).starts_with("已新开标签页\nTarget: ")) << content(5);
  EXPECT_NE(content(6).find(url("/form.html")), std::string::npos) << content(6);
  EXPECT_NE(content(6).find(url("/long.html")), std::string::npos) << content(6);
  EXPECT_TRUE(content(6).starts_with("1. ")) << content(6);
  // The upper-case text must match the lower-case URL, and the id must equal the one from call 0,
  // which shows the existing tab was reused.
  EXPECT_TRUE(content(7).starts_with("按 URL/标题匹配 \"FORM.HTML\": " + url("/form.html") +
                                     "\n已切换到标签页\nTarget: " + formTab + "\n"))
      << content(7);
  EXPECT_TRUE(content(8).starts_with("已关闭当前操作的标签页\n\n【当前标签页】\n")) << content(8);
  EXPECT_EQ(content(8).find(url("/form.html")), std::string::npos) << content(8);
  EXPECT_NE(content(8).find(url("/long.html")), std::string::npos) << content(8);

  // The model was offered the browser tools after run_command and saw the open tabs in
  // its system text.
  auto first = fake_->Requests()[0].Json();
  std::vector<std::string> names;
  for (const auto& t : first["tools"]) names.push_back(t["function"]["name"]);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "run_command");
  for (const std::string& tool : BrowserToolNames()) {
    EXPECT_NE(std::find(names.begin(), names.end(), tool), names.end()) << tool;
  }
  const std::string system = first["messages"][0]["content"];
  EXPECT_NE(system.find("\n\n【浏览器】AI 专用 Chrome。已打开标签如下"), std::string::npos) << system;
  // The screenshot reached the text-only model as a note, not as an image.
  EXPECT_EQ(fake_->Requests()[5].body.find(meta["images"][0].get<std::string>().substr(0, 64)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, BrowserAgentE2E, ::testing::Values(Engine::kSqlite), EngineName);

}  // namespace
}  // namespace qmt::testing
