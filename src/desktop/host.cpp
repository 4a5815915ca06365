#include "desktop/host.h"

#include "core/console.h"
#include "platform/self_path.h"
#include "platform/user_dirs.h"

namespace qmt::desktop {
namespace {

// The user's data folder joined with the program's file name: the web view's storage
// is the user's, kept across runs wherever the program is started.
Result<std::string> DefaultDataFolder() {
  auto base = platform::UserDataDir();
  if (!base) return base;
  auto program = platform::ProgramPath();
  if (!program) return program;
  return *base + "/" + program->substr(program->rfind('/') + 1);
}

}  // namespace

Result<std::unique_ptr<Host>> Host::Create(const WebViewBackend& backend, HostOptions options) {
  std::unique_ptr<Host> host(new Host());
  WebViewOptions view;
  view.debug = options.debug;
  view.dataFolder = std::move(options.dataFolder);
  if (view.dataFolder.empty()) {
    auto folder = DefaultDataFolder();
    if (!folder) return Fail(folder.error());
    view.dataFolder = std::move(*folder);
  }
  view.autofocus = options.autofocus;
  view.title = std::move(options.title);
  view.width = options.width;
  view.height = options.height;
  view.defaultPosition = options.defaultPosition;
  view.x = options.x;
  view.y = options.y;
  view.clipboardOrigins = std::move(options.clipboardOrigins);
  view.onClose = std::move(options.onClose);
  view.onMessage = [h = host.get()](const std::string& text) { h->OnMessage(text); };
  auto created = backend.create(view);
  if (!created) return Fail(created.error());
  host->view_ = std::move(*created);
  return host;
}

void Host::BindFunction(const std::string& name, BoundFunction fn) {
  {
    std::lock_guard lock(mu_);
    bindings_[name] = std::make_shared<const BoundFunction>(std::move(fn));
  }
  view_->AddInitScript(BindingScript(name));
}

void Host::OnMessage(const std::string& text) {
  auto call = ParseRpcMessage(text);
  if (!call) {
    ColorPrintf(Color::kRed, "invalid RPC message: {}\n", call.error().message());
    return;
  }
  std::shared_ptr<const BoundFunction> fn;
  {
    std::lock_guard lock(mu_);
    if (auto it = bindings_.find(call->method); it != bindings_.end()) fn = it->second;
  }
  // The function runs here, on the UI thread; the promise is settled in a later turn.
  std::string settle = SettleScript(call->id, Invoke(fn.get(), call->params));
  view_->Dispatch([this, settle = std::move(settle)] { view_->Eval(settle); });
}

}  // namespace qmt::desktop
