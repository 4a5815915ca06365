#pragma once
// The web-view host: one native window with its web view (web_view.h), plus the table
// of native functions that page scripts call through promises (bindings.h).
//
// Thread contract: create, Bind, Init, Navigate, Run, Close, the zoom and geometry
// calls and Destroy happen on the UI thread. Dispatch may be called from any thread
// while the host exists; bound functions run on the UI thread.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "desktop/bindings.h"
#include "desktop/web_view.h"

namespace qmt::desktop {

struct HostOptions {
  bool debug = false;      // context menu and developer tools
  std::string dataFolder;  // empty: the user's data folder joined with the program's file name
  bool autofocus = true;
  std::string title;
  int width = 0;
  int height = 0;
  bool defaultPosition = true;  // the system places the window; x and y are ignored
  int x = 0;
  int y = 0;
  std::vector<std::string> clipboardOrigins;  // pages allowed to read the clipboard
  std::function<void()> onClose;              // runs on the close request, before the window goes
};

class Host {
 public:
  // Opens the window with its web view through `backend` (whose display is open).
  static Result<std::unique_ptr<Host>> Create(const WebViewBackend& backend, HostOptions options);

  // Makes `fn` callable from every later document as window[name](...), returning a
  // promise (see bindings.h for the signatures accepted).
  template <class F>
  void Bind(const std::string& name, F fn) {
    BindFunction(name, MakeBoundFunction(std::move(fn)));
  }
  void BindFunction(const std::string& name, BoundFunction fn);
  // A script run at the creation of every later document, before the page's own.
  void Init(const std::string& script) { view_->AddInitScript(script); }
  void Navigate(const std::string& url) { view_->Navigate(url); }
  void Dispatch(std::function<void()> work) { view_->Dispatch(std::move(work)); }
  void Run() { view_->Run(); }
  void Close() { view_->Close(); }
  void Destroy() { view_.reset(); }

  double Zoom() const { return view_->Zoom(); }
  void SetZoom(double factor) { view_->SetZoom(factor); }
  std::optional<WindowRect> RestoredRect() const { return view_->RestoredRect(); }

 private:
  Host() = default;
  void OnMessage(const std::string& text);

  std::unique_ptr<WebView> view_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const BoundFunction>, std::less<>> bindings_;  // guarded by mu_
};

}  // namespace qmt::desktop
