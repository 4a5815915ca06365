// The Linux web view: a GTK 3 window holding a WebKitGTK 4.1 WebKitWebView. Built as
// a loadable module (libqmt_web_view_gtk.so) that the program loads only when a
// display exists, so a program that only serves never maps GTK and WebKit.
//
// How the operations of the window's contract are met here:
// - document scripts are WebKitUserScripts injected at document start, top frame only;
// - the page-to-native path is the script-message handler "external"
//   (window.webkit.messageHandlers.external.postMessage), behind window.external.invoke;
// - Dispatch queues under a mutex and wakes the GLib main loop with one idle source;
// - zoom is the view's zoom level; WebKitGTK has no zoom or reload shortcuts of its own,
//   so Ctrl+wheel, Ctrl+plus/minus/0, F5 and Ctrl+R are added for keys and wheel turns
//   the page itself did not take;
// - new-window requests load their address in this same view;
// - the restored rectangle is tracked from configure events while the window is
//   neither maximised, tiled nor fullscreen (Wayland reveals no position: x, y are 0).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "desktop/web_view.h"
#include "desktop/zoom_steps.h"

namespace qmt::desktop {
namespace {

constexpr const char* kMessageHandler = "external";
constexpr const char* kExternalScript =
    "window.external={invoke:s=>window.webkit.messageHandlers.external.postMessage(s)}";
constexpr GdkWindowState kUnrestoredStates = static_cast<GdkWindowState>(
    GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED);

class GtkWebView final : public WebView {
 public:
  explicit GtkWebView(WebViewOptions options) : options_(std::move(options)) {}
  ~GtkWebView() override;

  Status Build();

  void AddInitScript(const std::string& script) override;
  void Navigate(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
  void Eval(const std::string& script) override;
  void Dispatch(std::function<void()> work) override;
  void Run() override;
  void Close() override;
  double Zoom() const override { return webkit_web_view_get_zoom_level(view_); }
  void SetZoom(double factor) override { webkit_web_view_set_zoom_level(view_, factor); }
  std::optional<WindowRect> RestoredRect() const override { return restored_; }

 private:
  static gboolean OnDrain(gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer self);
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self);

  void TrackGeometry();
  void StepZoom(ZoomStep step) { SetZoom(NextZoomLevel(Zoom(), step)); }
  bool PageMayReadClipboard() const;

  const WebViewOptions options_;
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;  // null once destroyed
  WebKitWebView* view_ = nullptr;  // owned by window_
  WebKitUserContentManager* content_ = nullptr;  // owned by view_
  bool onWayland_ = false;
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
  std::optional<WindowRect> restored_;

  std::mutex mu_;
  std::vector<std::function<void()>> queue_;  // guarded by mu_
  guint drainSource_ = 0;                     // guarded by mu_; the pending wake-up, 0 = none
  bool gone_ = false;                         // guarded by mu_; window destroyed: drop new work
};

GtkWebView::~GtkWebView() {
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    if (drainSource_ != 0) g_source_remove(drainSource_);
    drainSource_ = 0;
  }
  if (window_) gtk_widget_destroy(window_);
  if (loop_) g_main_loop_unref(loop_);
}

Status GtkWebView::Build() {
  onWayland_ = std::string_view(G_OBJECT_TYPE_NAME(gdk_display_get_default())) == "GdkWaylandDisplay";
  loop_ = g_main_loop_new(nullptr, FALSE);

  // One data folder holds the local storage, cookies and cache, and survives restarts.
  const std::string cache = options_.dataFolder + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options_.dataFolder.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // One application page that never navigates away: no back-and-forward page cache and
  // small memory caches (its files come from the program on this machine), which keeps
  // the web process's memory near what the page itself needs.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string cookies = options_.dataFolder + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  content_ = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content_, nullptr));
  g_object_unref(context);
  g_object_unref(data);
  if (!view_) return Fail("the web view could not be created");

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, options_.debug);
  // Scripts may ask for a new window; the request is shown in this same view.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  g_signal_connect(content_, "script-message-received::external", G_CALLBACK(OnScriptMessage), this);
  if (!webkit_user_content_manager_register_script_message_handler(content_, kMessageHandler))
    return Fail("the page-to-native message handler could not be registered");
  AddInitScript(kExternalScript);

  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(OnPermission), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
  // After the view's own handler: only keys and wheel turns the page left unhandled
  // come back here, so a page (a terminal taking Ctrl+R) keeps its shortcuts.
  g_signal_connect_after(view_, "key-press-event", G_CALLBACK(OnKey), this);
  g_signal_connect(view_, "scroll-event", G_CALLBACK(OnScroll), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width > 0 ? options_.width : 640,
                              options_.height > 0 ? options_.height : 480);
  if (!options_.defaultPosition) gtk_window_move(GTK_WINDOW(window_), options_.x, options_.y);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(OnConfigure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnWindowState), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(OnFocusIn), this);

  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

void GtkWebView::AddInitScript(const std::string& script) {
  WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, user);
  webkit_user_script_unref(user);
}

void GtkWebView::Eval(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkWebView::Dispatch(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (gone_) return;
  queue_.push_back(std::move(work));
  // g_idle_add is safe from any thread; one pending wake-up drains everything queued.
  if (drainSource_ == 0) drainSource_ = g_idle_add(OnDrain, this);
}

gboolean GtkWebView::OnDrain(gpointer self) {
  auto* w = static_cast<GtkWebView*>(self);
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(w->mu_);
    work.swap(w->queue_);
    w->drainSource_ = 0;
  }
  for (auto& fn : work) fn();
  return G_SOURCE_REMOVE;
}

void GtkWebView::Run() {
  if (window_) g_main_loop_run(loop_);
}

void GtkWebView::Close() {
  if (window_) gtk_window_close(GTK_WINDOW(window_));
}

gboolean GtkWebView::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebView*>(self);
  if (w->options_.onClose) w->options_.onClose();
  return FALSE;  // the default handler destroys the window
}

void GtkWebView::OnDestroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWebView*>(self);
  w->window_ = nullptr;
  {
    std::lock_guard lock(w->mu_);
    w->gone_ = true;
  }
  g_main_loop_quit(w->loop_);
}

void GtkWebView::TrackGeometry() {
  if (state_ & kUnrestoredStates) return;
  WindowRect r;
  if (!onWayland_) gtk_window_get_position(GTK_WINDOW(window_), &r.x, &r.y);
  gtk_window_get_size(GTK_WINDOW(window_), &r.width, &r.height);
  restored_ = r;
}

gboolean GtkWebView::OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  static_cast<GtkWebView*>(self)->TrackGeometry();
  return FALSE;
}

gboolean GtkWebView::OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<GtkWebView*>(self);
  w->state_ = event->new_window_state;
  return FALSE;
}

gboolean GtkWebView::OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* w = static_cast<GtkWebView*>(self);
  if (w->options_.autofocus) gtk_widget_grab_focus(GTK_WIDGET(w->view_));
  return FALSE;
}

gboolean GtkWebView::OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* w = static_cast<GtkWebView*>(self);
  const GdkModifierType mods = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  const bool ctrl = mods & GDK_CONTROL_MASK;
  const bool shift = mods & GDK_SHIFT_MASK;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      if (!ctrl) return FALSE;
      w->StepZoom(ZoomStep::kIn);
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      if (!ctrl) return FALSE;
      w->StepZoom(ZoomStep::kOut);
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
      if (!ctrl) return FALSE;
      w->SetZoom(1.0);
      return TRUE;
    case GDK_KEY_F5:
    case GDK_KEY_r:
    case GDK_KEY_R:
      if (event->keyval != GDK_KEY_F5 && !ctrl) return FALSE;
      if (shift) {
        webkit_web_view_reload_bypass_cache(w->view_);
      } else {
        webkit_web_view_reload(w->view_);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean GtkWebView::OnScroll(GtkWidget*, GdkEventScroll* event, gpointer self) {
  auto* w = static_cast<GtkWebView*>(self);
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  double dy = 0;
  if (event->direction == GDK_SCROLL_UP) {
    dy = -1;
  } else if (event->direction == GDK_SCROLL_DOWN) {
    dy = 1;
  } else if (event->direction == GDK_SCROLL_SMOOTH) {
    double dx = 0;
    gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy);
  }
  if (dy == 0) return FALSE;
  w->StepZoom(dy < 0 ? ZoomStep::kIn : ZoomStep::kOut);
  return TRUE;
}

void GtkWebView::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<GtkWebView*>(self);
  if (!w->options_.onMessage) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  w->options_.onMessage(text ? text : "");
  g_free(text);
}

GtkWidget* GtkWebView::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* w = static_cast<GtkWebView*>(self);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && uri[0] != '\0') w->Navigate(uri);
  return nullptr;  // no second window ever opens
}

bool GtkWebView::PageMayReadClipboard() const {
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri) return false;
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  char* text = webkit_security_origin_to_string(origin);
  const bool allowed = text && std::ranges::find(options_.clipboardOrigins, std::string_view(text)) !=
                                   options_.clipboardOrigins.end();
  g_free(text);
  webkit_security_origin_unref(origin);
  return allowed;
}

gboolean GtkWebView::OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
  auto* w = static_cast<GtkWebView*>(self);
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && w->PageMayReadClipboard()) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  return FALSE;  // the web view's default: refused
}

gboolean GtkWebView::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                   gpointer self) {
  return !static_cast<GtkWebView*>(self)->options_.debug;  // TRUE suppresses the menu
}

bool OpenDisplay(std::string* why) {
  // Keep the program's C locale: numbers in its files and logs must not follow the
  // user's locale. GTK handles text as UTF-8 either way.
  gtk_disable_setlocale();
  if (gtk_init_check(nullptr, nullptr)) return true;
  const char* name = g_getenv("WAYLAND_DISPLAY");
  if (!name || !name[0]) name = g_getenv("DISPLAY");
  *why = std::string("cannot open display ") + (name ? name : "");
  return false;
}

Result<std::unique_ptr<WebView>> Create(const WebViewOptions& options) {
  auto view = std::make_unique<GtkWebView>(options);
  if (auto built = view->Build(); !built) return Fail(built.error());
  return std::unique_ptr<WebView>(std::move(view));
}

constexpr WebViewBackend kBackend = {OpenDisplay, Create};

}  // namespace
}  // namespace qmt::desktop

extern "C" __attribute__((visibility("default"))) const qmt::desktop::WebViewBackend* qmt_web_view_backend() {
  return &qmt::desktop::kBackend;
}
