// The entry: brings the parts up in their fixed order. The configuration (and the model
// capabilities that depend on it) load first, before the debug switch is read, so
// messages printed while loading never carry the debug prefixes.
#include <csignal>

#include "core/config.h"
#include "core/console.h"
#include "core/database.h"
#include "core/model_capabilities.h"
#include "http/server.h"

#include <cstdio>
#include <thread>

namespace {

// Blocks the signals that end the program on every thread (threads started later
// inherit the mask), so the main thread can wait for them with sigwait.
sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

void WaitForStopSignal(const sigset_t& stop) {
  int sig = 0;
  sigwait(&stop, &sig);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write is an error of that write, not the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t stop = BlockStopSignals();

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
  qmt::http::waitHTTPServer("http://127.0.0.1:7005");
  std::printf("Quillmate is running: open http://127.0.0.1:7005 in a browser (Ctrl+C ends it)\n");
  std::fflush(stdout);

  WaitForStopSignal(stop);
  return 0;
}
