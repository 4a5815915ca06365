// The entry: brings the parts up in their fixed order. The configuration (and the model
// capabilities that depend on it) load first, before the debug switch is read, so
// messages printed while loading never carry the debug prefixes.
#include <csignal>

#include "core/config.h"
#include "core/console.h"
#include "core/database.h"
#include "core/model_capabilities.h"
#include "desktop/desktop.h"
#include "http/server.h"
#include "platform/stop_signals.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  // A peer that goes away mid-write is an error of that write, not the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Stop signals are taken by one waiter (the window's or the one below), never by a
  // handler; threads started from here on inherit the mask.
  qmt::platform::BlockStopSignals();

  if (auto loaded = qmt::InitConfig("."); !loaded) qmt::LogFatal(loaded.error().message());
  if (auto models = qmt::InitModelCapabilities(); !models) qmt::LogFatal(models.error().message());

  qmt::InitDebugFromArgs(argc, argv);
  // No database is not fatal: the cause is printed, and saving working database
  // settings opens one later.
  (void)qmt::InitDatabase();

  // The server runs on a thread of its own; a listen failure ends the process there.
  qmt::http::ServerOptions server;
  server.debug = qmt::IsDebugMode();
  server.allowedOrigins = qmt::GetAllowedOrigins();
  std::thread([server] { qmt::http::Start(server); }).detach();
  (void)qmt::http::waitHTTPServer("http://127.0.0.1:7005");

  // The window runs on the main thread; closing it ends the program.
  auto desktop = qmt::desktop::RunDesktop("Quillmate");
  if (!desktop) qmt::LogFatal(desktop.error().message());
  if (*desktop == qmt::desktop::DesktopEnd::kClosed) {
    // Closing the window ends the program while the server and agent threads still run:
    // the end is immediate, without running static destructors underneath them (or the
    // toolkit's). The configuration was saved by the window's close.
    std::fflush(stdout);
    std::_Exit(0);
  }

  // No display: the front end is for a browser, and the program serves until stopped.
  std::printf("Quillmate is running: open http://127.0.0.1:7005 in a browser (Ctrl+C ends it)\n");
  std::fflush(stdout);
  qmt::platform::WaitForStopSignal();
  // Stop accepting, end the bots and their threads, then close the database.
  qmt::http::Shutdown();
  return 0;
}
