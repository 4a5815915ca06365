// Controlled-browser benchmarks, against a headless Chromium and the test pages on
// loopback:
//  BM_CdpRoundTrip: Runtime.evaluate of 1+1 through the DevTools client (browser-level
//    connection, flattened session of the page), call to decoded reply.
//  BM_BareRoundTrip: the baseline, the same command written by a bare synchronous
//    WebSocket to the page's own endpoint and its reply read on the same thread; what
//    remains is Chrome's own time and the loopback. The client's cost is the difference.
//  BM_PageMarkdownTool / BM_ScreenshotTool: the browser_get_page_markdown and
//    browser_take_screenshot tools on the form page, arguments to result.
//  BM_ViewportCapture: Page.captureScreenshot of the viewport alone, on the same session.
//
// Usage: browser_bench [--screenshot=FILE.png] [benchmark flags]; with --screenshot the
// viewport of the form page is also written to FILE.png.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "agent/tools/browser_tools.h"
#include "browser/cdp_client.h"
#include "browser/controlled_browser.h"
#include "core/base64.h"
#include "support/test_browser.h"

namespace qmt {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using browser::Clock;

struct World {
  std::unique_ptr<testing::HeadlessChromium> chromium;
  std::unique_ptr<testing::FakeProvider> pages;
  std::unique_ptr<browser::ControlledBrowser> browser;
  std::unique_ptr<browser::CdpClient> client;
  std::string target;
  std::string session;
};

World& world() {
  static World w = [] {
    World w;
    auto peers = testing::StartBrowserPeers();
    if (!peers) throw std::runtime_error(peers.error().message());
    w.chromium = std::move(peers->chromium);
    w.pages = std::move(peers->pages);
    w.browser = std::make_unique<browser::ControlledBrowser>(testing::TestBrowserOptions(w.chromium->Port()));
    auto tab = w.browser->CDPOpenTab(w.pages->URL("/form.html"));
    if (!tab || !w.browser->CDPWaitUntilVisible("#go")) throw std::runtime_error("the form page did not load");
    w.target = *tab;
    auto client = browser::CdpClient::Connect(w.chromium->BrowserWsURL(), 10s);
    if (!client) throw std::runtime_error(client.error().message());
    w.client = std::move(*client);
    auto session = w.client->AttachToTarget(w.target, Clock::now() + 10s);
    if (!session) throw std::runtime_error(session.error().message());
    w.session = *session;
    return w;
  }();
  return w;
}

void BM_CdpRoundTrip(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto r = w.client->Call("Runtime.evaluate", {{"expression", "1+1"}, {"returnByValue", true}}, w.session,
                            Clock::now() + 10s);
    if (!r || (*r)["result"]["value"] != 2) state.SkipWithError("evaluate failed");
  }
}
BENCHMARK(BM_CdpRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareRoundTrip(benchmark::State& state) {
  namespace beast = boost::beast;
  namespace asio = boost::asio;
  World& w = world();
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(w.chromium->Port()));
  ws.next_layer().connect(ep);
  ws.handshake("127.0.0.1:" + std::to_string(w.chromium->Port()), "/devtools/page/" + w.target);
  ws.text(true);
  beast::flat_buffer buffer;
  int64_t id = 0;
  for (auto _ : state) {
    std::string message = json{{"id", ++id}, {"method", "Runtime.evaluate"},
                               {"params", {{"expression", "1+1"}, {"returnByValue", true}}}}.dump();
    ws.write(asio::buffer(message));
    for (;;) {  // events may come first
      buffer.clear();
      ws.read(buffer);
      auto reply = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (reply.value("id", int64_t(0)) == id) break;
    }
  }
  ws.close(beast::websocket::close_code::normal);
}
BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PageMarkdownTool(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto out = handleBrowserTool(*w.browser, "browser_get_page_markdown", "{}", false);
    if (out.error) state.SkipWithError(out.error->message().c_str());
  }
}
BENCHMARK(BM_PageMarkdownTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScreenshotTool(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto out = handleBrowserTool(*w.browser, "browser_take_screenshot", "{}", false);
    if (out.error) state.SkipWithError(out.error->message().c_str());
  }
}
BENCHMARK(BM_ScreenshotTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ViewportCapture(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto r = w.client->Call("Page.captureScreenshot", {{"format", "png"}}, w.session, Clock::now() + 10s);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_ViewportCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qmt

int main(int argc, char** argv) {
  std::vector<char*> args;
  std::string screenshot;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--screenshot=")) {
      screenshot = std::string(a.substr(13));
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!screenshot.empty()) {
    auto out = qmt::handleBrowserTool(*qmt::world().browser, "browser_take_screenshot", "{}", false);
    auto png = out.images.empty() ? qmt::Result<std::string>(qmt::Fail("no image")) : qmt::Base64Decode(out.images[0]);
    if (!png) {
      std::fprintf(stderr, "screenshot: %s\n", out.error ? out.error->message().c_str() : png.error().message().c_str());
      return 1;
    }
    std::ofstream(screenshot, std::ios::binary) << *png;
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
