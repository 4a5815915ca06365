// The entry: brings the parts up in their fixed order. The configuration (and the model
// capabilities that depend on it) load first, before debug mode is switched on, so
// messages printed while loading never carry the debug prefixes.
#include <csignal>

#include "app/command_line.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/console.h"
#include "core/data_folder_lock.h"
#include "core/database.h"
#include "core/model_capabilities.h"
#include "desktop/desktop.h"
#include "http/api_mcp.h"
#include "http/server.h"
#include "http/spa.h"
#include "platform/process.h"
#include "platform/self_path.h"
#include "platform/stop_signals.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// --data DIR: the program keeps its working folder in DIR, where data/ (settings,
// database, attachments, the controlled browser's profile) and html/ (the front-end
// files) live as they do in a clone's folder. Shells still open in the folder the
// program was started in.
void enterDataFolder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path started = fs::current_path(ec);
  if (auto made = qmt::MakeDirs(dir, qmt::kPrivateDirMode); !made) qmt::LogFatal(made.error().message());
  fs::current_path(dir, ec);
  if (ec) qmt::LogFatal("change into the data folder " + dir + ": " + ec.message());
  if (!started.empty()) qmt::platform::SetDefaultChildDir(started.string());
}

// Without a GPU render node WebKit's default renderer draws through software GL
// (llvmpipe), which costs the window about 90 MiB and part of its first paint; WebKit's
// own software path is smaller and faster there. Turning compositing off as well, or
// Skia's CPU painting, measured no steady gain on top of it (bench/desktop_bench), so
// the choice stays this one. A machine with a GPU, or the user's own setting of the
// variable, keeps WebKit's choice. Before any thread starts (setenv). Windows' window
// is a browser's app window, which makes its own choice.
void chooseWebRenderer() {
#ifndef _WIN32
  constexpr const char* kNoDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";
  if (std::getenv(kNoDmabuf)) return;
  std::error_code ec;
  for (const auto& node : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (node.path().filename().string().starts_with("renderD")) return;
  }
  ::setenv(kNoDmabuf, "1", 0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A peer that goes away mid-write is an error of that write, not the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  auto args = qmt::app::ParseCommandLine(qmt::platform::ProgramArguments(argc, argv));
  if (!args) {
    std::fprintf(stderr, "quillmate: %s (see --help)\n", args.error().message().c_str());
    return 1;
  }
  if (args->help) {
    std::fputs(qmt::app::HelpText(argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "quillmate").c_str(),
               stdout);
    return 0;
  }
  if (args->version) {
    std::fputs(qmt::app::VersionText().c_str(), stdout);
    return 0;
  }

  if (!args->noWindow) chooseWebRenderer();
  // Stop signals are taken by one waiter (the window's or the one below), never by a
  // handler; threads started from here on inherit the mask.
  qmt::platform::BlockStopSignals();
  if (!args->noWindow) qmt::desktop::PreloadWebView();
  if (!args->dataFolder.empty()) enterDataFolder(args->dataFolder);

  // The data folder is this process's until it ends: a second copy on the same folder
  // stops here, before it reads or writes anything in it.
  auto dataLock = qmt::LockDataFolder(".");
  if (!dataLock) qmt::LogFatal(dataLock.error().message());
  // The port next, before the settings are read or written: a taken port ends the start
  // with one line and leaves the folder as it was (but for the lock file).
  qmt::http::ServerOptions server;
  server.port = args->port;
  auto listening = qmt::http::Server::Listen(server);
  if (!listening) qmt::LogFatal(listening.error().message());
  // A data folder of its own holds the front-end files too, never the program's folder.
  if (!args->dataFolder.empty()) server.frontEndRoot = (std::filesystem::current_path() / "html/dist/spa").string();
  // The front-end files are checked, and on a first start (or after an update) written,
  // while the settings and the database sync theirs: each waits on the disk, so side by
  // side the start takes the longer of the two rather than their sum. The server's own
  // check afterwards finds them ready.
  auto frontEnd = std::async(std::launch::async, [root = server.frontEndRoot] { return qmt::http::PrepareSpa(root); });
  if (auto loaded = qmt::InitConfig("."); !loaded) qmt::LogFatal(loaded.error().message());
  if (auto models = qmt::InitModelCapabilities(); !models) qmt::LogFatal(models.error().message());

  if (args->debug) qmt::SetDebugMode();
  // The database opens (and on a first start is created) on a thread of its own while
  // the server starts: the first page needs none, and a request that does waits for it.
  // No database is not fatal: the cause is printed, and saving working database
  // settings opens one later.
  qmt::OpenDatabaseInBackground();
  // The tool servers start in the background; a slow or broken one delays nothing.
  qmt::http::StartToolServers();

  // The server runs on a thread of its own.
  const std::string address = "http://127.0.0.1:" + std::to_string(args->port);
  server.debug = qmt::IsDebugMode();
  server.allowedOrigins = qmt::GetAllowedOrigins();
  if (auto prepared = frontEnd.get(); !prepared) qmt::LogFatal("materialize spa: " + prepared.error().message());
  std::thread([server, listener = std::move(*listening)]() mutable {
    qmt::http::StartListening(std::move(listener), server);
  }).detach();
  (void)qmt::http::waitHTTPServer(address);

  if (!args->noWindow) {
    // The window runs on the main thread; closing it ends the program. With a data
    // folder of its own, the web view's storage lives there too.
    const std::string webData = args->dataFolder.empty() ? std::string() : (std::filesystem::current_path() / "data/webview").string();
    auto desktop = qmt::desktop::RunDesktop("Quillmate", address, webData);
    if (!desktop) qmt::LogFatal(desktop.error().message());
    if (*desktop == qmt::desktop::DesktopEnd::kClosed) {
      // Closing the window ends the program while the server and agent threads still
      // run: the end is immediate, without running static destructors underneath them
      // (or the toolkit's). The configuration was saved by the window's close.
      std::fflush(stdout);
      std::_Exit(0);
    }
  }

  // No window: the front end is for a browser, and the program serves until stopped.
  std::printf("Quillmate is running: open %s in a browser (Ctrl+C ends it)\n", address.c_str());
  std::fflush(stdout);
  qmt::platform::WaitForStopSignal();
  // Stop accepting, end the bots and their threads, then close the database.
  qmt::http::Shutdown();
  return 0;
}
