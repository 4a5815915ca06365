// The Windows window: an app window of Microsoft Edge or Google Chrome (app_window.h)
// behind the web-view interface, until the program hosts WebView2 itself. The browser
// is an outside program, so what only an embedded view can do is not available here:
// scripts cannot be run in its page and the page cannot call the program (AddInitScript
// and Eval do nothing); its zoom and window placement are the browser's own, kept in
// its profile (RestoredRect is none, so the stored ones stay as they were).
#include "desktop/web_view_loader.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <deque>
#include <mutex>

#include "core/atomic_file.h"
#include "desktop/app_window.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/user_dirs.h"

namespace qmt::desktop {
namespace {

std::string FindBrowser() {
  const auto env = platform::CurrentEnvironment();
  auto value = [&](std::string_view name) {
    return platform::FindEnv(env, name, platform::EnvNamesIgnoreCase()).value_or("");
  };
  for (const auto& candidate :
       appWindowBrowserCandidates(value("ProgramFiles"), value("ProgramFiles(x86)"), value("LOCALAPPDATA"))) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::path(candidate), ec)) return candidate;
  }
  return {};
}

std::string& Browser() {
  static std::string browser;
  return browser;
}

class AppWindow : public WebView {
 public:
  AppWindow(WebViewOptions options, std::string profileDir)
      : options_(std::move(options)), profileDir_(std::move(profileDir)) {}
  ~AppWindow() override { EndBrowser(); }

  void AddInitScript(const std::string&) override {}
  void Eval(const std::string&) override {}
  void Navigate(const std::string& url) override {
    // The window opens on the first address; a browser already showing it keeps its page.
    if (!child_.running()) url_ = url;
  }
  void Dispatch(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    if (!ended_) queue_.push_back(std::move(work));
  }
  void Run() override {
    platform::SpawnOptions spawn;
    spawn.argv = appWindowArgs(Browser(), url_, profileDir_, options_);
    auto child = platform::SpawnDetachedIO(spawn, /*quiet=*/true);
    if (!child) {
      std::fprintf(stderr, "Error starting the app window: %s\n", child.error().message().c_str());
      Finish();
      return;
    }
    child_ = std::move(*child);
    // The loop's beat: how soon queued work (a stop signal's close) runs; the browser's
    // end is seen by the same wait.
    constexpr auto kBeat = std::chrono::milliseconds(50);
    while (!closed_) {
      auto ended = child_.WaitFor(kBeat);
      if (!ended || *ended) {
        // The user closed the app window: the same close as the program's own.
        Close();
        break;
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mu_);
        work.swap(queue_);
      }
      for (auto& w : work) w();
    }
    Finish();
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (options_.onClose) options_.onClose();
    EndBrowser();
  }
  double Zoom() const override { return zoom_; }
  void SetZoom(double factor) override { zoom_ = factor; }
  std::optional<WindowRect> RestoredRect() const override { return std::nullopt; }

 private:
  void EndBrowser() {
    // The profile is the program's own, so this browser process shows nothing else.
    if (child_.running()) {
      (void)child_.KillGroup();
      (void)child_.Wait();
    }
  }
  void Finish() {
    std::lock_guard lock(mu_);
    ended_ = true;
    queue_.clear();
  }

  WebViewOptions options_;
  std::string profileDir_;
  std::string url_;
  double zoom_ = 1;
  bool closed_ = false;
  platform::ChildProcess child_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool ended_ = false;                       // guarded by mu_
};

bool OpenDisplay(std::string* why) {
  Browser() = FindBrowser();
  if (Browser().empty()) {
    *why = "neither Microsoft Edge nor Google Chrome is installed";
    return false;
  }
  return true;
}

Result<std::unique_ptr<WebView>> Create(const WebViewOptions& options) {
  auto local = platform::UserLocalDataDir();
  if (!local) return Fail(local.error());
  const std::filesystem::path profile = std::filesystem::path(*local) / "Quillmate" / "app-window";
  if (auto made = MakeDirs(profile, kPrivateDirMode); !made) return Fail(made.error());
  return std::unique_ptr<WebView>(std::make_unique<AppWindow>(options, profile.string()));
}

const WebViewBackend kBackend = {&OpenDisplay, &Create};

}  // namespace

// Windows always has a desktop; whether a window can be shown is the browser's look-up.
bool DisplayConfigured() { return true; }

Result<const WebViewBackend*> LoadWebViewBackend() { return &kBackend; }

}  // namespace qmt::desktop
