/*
 * Opens the web-view module in the program's directory and returns the table its exported function
 * hands back; the error of a failing step is passed on as it is.
 */
#include "desktop/web_view_loader.h"

#include <mutex>

#include "platform/environment.h"
#include "platform/self_path.h"
#include "platform/shared_library.h"

namespace qmt::desktop {
namespace {

constexpr const char* kModuleName = "libqmt_web_view_gtk.so";

Result<const WebViewBackend*> LoadOnce() {
  auto dir = platform::ProgramDir();
  if (!dir) return Fail(dir.error());
  auto library = platform::SharedLibrary::Open(*dir + "/" + kModuleName);
  if (!library) return Fail(library.error());
  auto symbol = library->Symbol(kWebViewBackendSymbol);
  if (!symbol) return Fail(symbol.error());
  auto entry = reinterpret_cast<const WebViewBackend* (*)()>(*symbol);
  return entry();
}

}  // namespace

bool DisplayConfigured() {
  const auto env = platform::CurrentEnvironment();
  // An empty value counts as unset: DISPLAY="" with WAYLAND_DISPLAY=wayland-0 still gives true
  // through the second name.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    auto value = platform::FindEnv(env, name, platform::EnvNamesIgnoreCase());
    if (value && !value->empty()) return true;
  }
  return false;
}

Result<const WebViewBackend*> LoadWebViewBackend() {
  // Initialised once even when threads race here. A failure is kept as well, so later calls get
  // the same error without a retry.
  static const Result<const WebViewBackend*> loaded = LoadOnce();
  return loaded;
}

}  // namespace qmt::desktop
