// The host with the real web view (the WebKitGTK module) on an Xvfb display started by
// the test, showing pages from the program's own HTTP server on loopback.
#include "desktop/host.h"

#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/web_view_loader.h"
#include "http/server.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// GTK and WebKit keep their allocations to the end of the process, and their threads
// make the leak checker's final stop of the world fail; the window's memory is not what
// this program checks.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace qmt::desktop {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kTitle = "host test window";

// One X server and one opened display for the whole test program: GTK binds to the
// first display it opens.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto xvfb = testing::XvfbServer::Start();
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::move(*xvfb);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to look for
    auto backend = LoadWebViewBackend();
    ASSERT_TRUE(backend) << backend.error().message();
    std::string why;
    ASSERT_TRUE((*backend)->openDisplay(&why)) << why;
    backend_ = *backend;
  }
  void TearDown() override { xvfb_.reset(); }

  static const WebViewBackend* backend() { return backend_; }
  static const std::string& display() { return xvfb_->display(); }

 private:
  static inline std::unique_ptr<testing::XvfbServer> xvfb_;
  static inline const WebViewBackend* backend_ = nullptr;
};
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// Pages by path, served on a free loopback port.
class PageServer {
 public:
  explicit PageServer(std::initializer_list<std::pair<const char*, std::string>> pages) {
    http::ServerOptions options;
    options.port = 0;
    options.frontEnd = false;
    auto s = http::Server::Listen(options);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    server_ = std::move(*s);
    for (const auto& [path, html] : pages) {
      server_->router().Handle("GET", path, [html](http::Request&) {
        http::Response r;
        r.body = html;
        r.Header("Content-Type", "text/html; charset=utf-8");
        return r;
      });
    }
    thread_ = std::thread([this] { server_->Serve(); });
  }
  PageServer(const PageServer&) = delete;
  ~PageServer() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(server_ ? server_->port() : 0) + path;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// A host on the test display, with a data folder of its own.
class HostTest : public ::testing::Test {
 protected:
  std::unique_ptr<Host> Open(HostOptions options = {}) {
    options.title = kTitle;
    options.dataFolder = (data_.path() / "webview").string();
    if (options.width == 0) options.width = 800;
    if (options.height == 0) options.height = 600;
    auto host = Host::Create(*DisplayEnvironment::backend(), std::move(options));
    if (!host) {
      ADD_FAILURE() << host.error().message();
      return nullptr;
    }
    return std::move(*host);
  }

  // Runs the loop until the test closes the window; a test that never gets there is
  // stopped after `limit` and fails.
  void RunUntilClosed(Host& host, std::chrono::seconds limit = 60s) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread guard([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, limit, [&] { return done; })) {
        ADD_FAILURE() << "the window was not closed within " << limit.count() << " s";
        host.Dispatch([&host] { host.Close(); });
      }
    });
    host.Run();
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    guard.join();
  }

  // Runs xdotool against the test display (synthetic input through XTEST).
  static void Xdotool(const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.argv = {"xdotool"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto child = platform::SpawnDetachedIO(options, /*quiet=*/true);
    ASSERT_TRUE(child) << child.error().message();
    auto status = child->Wait();
    ASSERT_TRUE(status && *status == 0) << "xdotool failed";
  }

  testing::TempDir data_;
};

constexpr const char* kRpcPage = R"(<!doctype html><html><body><script>
const rawCall = (method, params) => {
  const seq = window._rpc.nextSeq++;
  const p = new Promise((resolve, reject) => { window._rpc[seq] = {resolve, reject}; });
  window.external.invoke(JSON.stringify({id: seq, method, params}));
  return p;
};
const calls = {
  add: () => add(2, 3),
  addFew: () => add(1),
  addMany: () => add(1, 2, 3),
  addWrongType: () => add("x", 2),
  joinNone: () => join(),
  joinOne: () => join("+"),
  joinRest: () => join("-", "a", "b", "c"),
  fails: () => fails(),
  maybeYes: () => maybe(true),
  maybeNo: () => maybe(false),
  notText: () => notText(),
  unknown: () => rawCall("nope", [1]),
};
window.external.invoke("not json");
for (const [name, call] of Object.entries(calls))
  call().then(v => report(name, {ok: v}), e => report(name, {err: e}));
</script></body></html>)";

TEST_F(HostTest, PageCallsToBoundFunctionsResolveOrRejectWithTheirTexts) {
  PageServer pages({{"/rpc", kRpcPage}});
  auto host = Open();
  ASSERT_TRUE(host);
  std::map<std::string, json> results;
  host->Bind("add", [](int a, int b) { return a + b; });
  host->Bind("join", [](std::string sep, Variadic<std::string> parts) {
    std::string joined;
    for (size_t i = 0; i < parts.values.size(); ++i) joined += (i ? sep : "") + parts.values[i];
    return joined;
  });
  host->Bind("fails", []() -> Status { return Fail("boom"); });
  host->Bind("maybe", [](bool yes) -> Result<std::string> {
    if (yes) return std::string("yes");
    return Fail("不");
  });
  host->Bind("notText", [] { return std::string("\xff"); });
  Host* h = host.get();
  host->Bind("report", [&results, h](std::string name, json outcome) {
    results[name] = outcome;
    if (results.size() == 12) h->Close();
  });
  ::testing::internal::CaptureStdout();
  host->Navigate(pages.Url("/rpc"));
  RunUntilClosed(*host);
  const std::string log = ::testing::internal::GetCapturedStdout();

  const json mismatch = {{"err", "function arguments mismatch"}};
  const std::map<std::string, json> expected = {
      {"add", {{"ok", 5}}},          {"addFew", mismatch},           {"addMany", mismatch},
      {"joinNone", mismatch},        {"joinOne", {{"ok", ""}}},       {"joinRest", {{"ok", "a-b-c"}}},
      {"fails", {{"err", "boom"}}},  {"maybeYes", {{"ok", "yes"}}},   {"maybeNo", {{"err", "不"}}},
      {"unknown", {{"ok", nullptr}}},
  };
  for (const auto& [name, outcome] : expected) EXPECT_EQ(results[name], outcome) << name;
  EXPECT_THAT(results["addWrongType"]["err"].get<std::string>(), HasSubstr("type must be number, but is string"));
  EXPECT_THAT(results["notText"]["err"].get<std::string>(), StartsWith("[json.exception.type_error.316]"));
  EXPECT_THAT(log, HasSubstr("invalid RPC message: "));
}

TEST_F(HostTest, NewWindowRequestsLoadInTheSameWindow) {
  // /a is covered by a link opening /b in a new window; /b opens /c from a script.
  PageServer pages({
      {"/a", R"(<!doctype html><html><body style="margin:0">
<a href="/b" target="_blank" style="display:block;width:100vw;height:100vh">link</a>
<script>window.addEventListener('load', () => loaded(location.href));</script></body></html>)"},
      {"/b", R"(<!doctype html><html><body><script>
window.addEventListener('load', () => { loaded(location.href); window.open('/c'); });</script></body></html>)"},
      {"/c", R"(<!doctype html><html><body><script>
window.addEventListener('load', () => loaded(location.href));</script></body></html>)"},
  });
  HostOptions options;
  options.defaultPosition = false;  // at 0,0, so the click below lands on the link
  auto host = Open(options);
  ASSERT_TRUE(host);
  auto x = testing::XClient::Open(DisplayEnvironment::display());
  ASSERT_TRUE(x);
  std::vector<std::string> loads;
  size_t windows = 0;
  Host* h = host.get();
  host->Bind("loaded", [&, h](std::string url) {
    loads.push_back(url);
    if (loads.size() == 1) Xdotool({"mousemove", "200", "200", "click", "1"});
    if (loads.size() == 3) {
      windows = (*x)->WindowsTitled(kTitle).size();
      h->Close();
    }
  });
  host->Navigate(pages.Url("/a"));
  RunUntilClosed(*host);
  EXPECT_EQ(loads, (std::vector<std::string>{pages.Url("/a"), pages.Url("/b"), pages.Url("/c")}));
  EXPECT_EQ(windows, 1u);
}

TEST_F(HostTest, ZoomAndReloadShortcutsActOnlyWhereThePageLeavesTheKeys) {
  // The page keeps Ctrl+minus for itself; "x" marks the end of each batch of input:
  // keys are handled in order, so when the page sees it the batch before is done.
  PageServer pages({{"/keys", R"(<!doctype html><html><body><script>
document.addEventListener('keydown', e => {
  if (e.ctrlKey && e.key === '-') e.preventDefault();
  if (e.key === 'x') batchDone();
});
window.addEventListener('load', () => loaded());
</script><p>keys</p></body></html>)"}});
  HostOptions options;
  options.defaultPosition = false;
  auto host = Open(options);
  ASSERT_TRUE(host);
  Host* h = host.get();
  std::vector<double> zoomAfterBatch;
  int loads = 0;
  host->Bind("loaded", [&, h] {
    if (++loads == 1) {
      Xdotool({"mousemove", "300", "300", "key", "ctrl+plus", "ctrl+plus", "ctrl+minus", "x"});
    } else {
      h->Close();  // F5 reloaded the page
    }
  });
  host->Bind("batchDone", [&, h] {
    zoomAfterBatch.push_back(h->Zoom());
    switch (zoomAfterBatch.size()) {
      case 1: return Xdotool({"key", "ctrl+0", "x"});
      case 2: return Xdotool({"keydown", "ctrl", "click", "4", "click", "4", "click", "5", "keyup", "ctrl", "key", "x"});
      default: return Xdotool({"key", "F5"});
    }
  });
  host->Navigate(pages.Url("/keys"));
  RunUntilClosed(*host);
  EXPECT_EQ(zoomAfterBatch, (std::vector<double>{
                                1.25,  // two steps in; the page's own Ctrl+minus left alone
                                1.0,   // reset
                                1.1,   // two wheel turns up, one down
                            }));
  EXPECT_EQ(loads, 2);
}

TEST_F(HostTest, OnlyTheAllowedOriginReadsTheClipboardWithoutAsking) {
  // Text copied in another program; a click (a user gesture) asks the page to read it.
  auto clipboard = testing::ClipboardOwner::Start(DisplayEnvironment::display(), "copied 文本");
  ASSERT_TRUE(clipboard) << clipboard.error().message();
  PageServer pages({{"/read", R"(<!doctype html><html><body style="margin:0">
<div style="width:100vw;height:100vh"></div><script>
document.addEventListener('click', () => navigator.clipboard.readText().then(
  t => read({ok: t}), e => read({err: e.name})));
window.addEventListener('load', () => loaded());
</script></body></html>)"}});
  // The same server under two origins: 127.0.0.1 is allowed, localhost is not.
  const std::vector<std::string> urls = {pages.Url("/read"), pages.Url("/read", "localhost")};
  HostOptions options;
  options.defaultPosition = false;
  options.clipboardOrigins = {pages.Url("")};
  auto host = Open(options);
  ASSERT_TRUE(host);
  Host* h = host.get();
  std::vector<json> reads;
  host->Bind("loaded", [] { Xdotool({"mousemove", "200", "200", "click", "1"}); });
  host->Bind("read", [&, h](json outcome) {
    reads.push_back(outcome);
    if (reads.size() < urls.size()) {
      h->Navigate(urls[reads.size()]);
    } else {
      h->Close();
    }
  });
  host->Navigate(urls[0]);
  RunUntilClosed(*host);
  EXPECT_EQ(reads, (std::vector<json>{{{"ok", "copied 文本"}}, {{"err", "NotAllowedError"}}}));
}

TEST_F(HostTest, CloseRequestRunsTheCloseCallbackWithTheRestoredRectangle) {
  PageServer pages({{"/", "<!doctype html><p>close me</p>"}});
  auto x = testing::XClient::Open(DisplayEnvironment::display());
  ASSERT_TRUE(x);
  std::optional<WindowRect> atClose;
  Host* h = nullptr;
  HostOptions options;
  options.defaultPosition = false;
  options.x = 20;
  options.y = 40;
  options.width = 700;
  options.height = 500;
  options.onClose = [&] { atClose = h->RestoredRect(); };
  auto host = Open(options);
  ASSERT_TRUE(host);
  h = host.get();
  // The window reaches the X server once the loop runs: the checks happen in the page's
  // load callback. Moved and resized from outside, as a user would, then closed.
  std::optional<testing::XRect> opened;
  host->Bind("loaded", [&] {
    auto window = (*x)->WaitForWindow(kTitle, 30s);
    ASSERT_TRUE(window);
    opened = (*x)->Geometry(*window);
    (*x)->MoveResize(*window, {110, 90, 640, 420});
    (*x)->RequestClose(*window);
  });
  host->Init("window.addEventListener('load', () => loaded())");
  host->Navigate(pages.Url("/"));
  RunUntilClosed(*host);
  EXPECT_EQ(opened, (testing::XRect{20, 40, 700, 500}));
  ASSERT_TRUE(atClose);
  EXPECT_EQ(*atClose, (WindowRect{110, 90, 640, 420}));
}

TEST_F(HostTest, LocalStorageLastsInTheDataFolderAcrossWindows) {
  PageServer pages({{"/store", R"(<!doctype html><html><body><script>
const before = localStorage.getItem('k');
localStorage.setItem('k', 'kept');
window.addEventListener('load', () => seen(before));
</script></body></html>)"}});
  std::vector<json> seen;
  for (int run = 0; run < 2; ++run) {
    auto host = Open();
    ASSERT_TRUE(host);
    Host* h = host.get();
    host->Bind("seen", [&, h](json value) {
      seen.push_back(value);
      h->Close();
    });
    host->Navigate(pages.Url("/store"));
    RunUntilClosed(*host);
    host->Destroy();
  }
  EXPECT_EQ(seen, (std::vector<json>{nullptr, "kept"}));
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "webview"));
}

TEST_F(HostTest, DispatchRunsWorkFromAnyThreadOnTheUIThreadInOrder) {
  auto host = Open();
  ASSERT_TRUE(host);
  constexpr int kThreads = 4, kEach = 200;
  const auto ui = std::this_thread::get_id();
  std::vector<std::vector<int>> seen(kThreads);
  int offThread = 0, total = 0;
  Host* h = host.get();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        h->Dispatch([&, t, i] {
          if (std::this_thread::get_id() != ui) ++offThread;
          seen[t].push_back(i);
          if (++total == kThreads * kEach) h->Close();
        });
      }
    });
  }
  RunUntilClosed(*host);
  for (auto& t : threads) t.join();
  EXPECT_EQ(offThread, 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end())) << "thread " << t;
  }
  // After the window has gone, work is dropped rather than run on a dead window.
  bool ran = false;
  host->Dispatch([&] { ran = true; });
  host->Destroy();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qmt::desktop
