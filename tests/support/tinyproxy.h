#pragma once
// A real HTTP proxy for tests: Debian's tinyproxy on a free loopback port, with a
// generated configuration in a temporary folder, optionally with basic
// authentication. Started in the foreground (-d); readiness is its own log line
// "Accepting connections" on the merged output pipe. Stopped (process group killed and
// reaped) and its folder removed when the object goes away.
//
// tinyproxy adds "Via: 1.1 tinyproxy (...)" to each forwarded request, so the peer
// behind it can tell whether a request came through the proxy.
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "platform/process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace qmt::testing {

class Tinyproxy {
 public:
  static Result<std::unique_ptr<Tinyproxy>> Start(const std::string& user = "", const std::string& password = "") {
    const char* bin = "/usr/bin/tinyproxy";
    if (::access(bin, X_OK) != 0) return Fail("tinyproxy is not installed (/usr/bin/tinyproxy); run scripts/setup.sh");
    std::unique_ptr<Tinyproxy> tp(new Tinyproxy());
    auto port = FreeLoopbackPort();
    if (!port) return std::unexpected(port.error());
    tp->port_ = *port;
    {
      std::ofstream conf(tp->dir_.path() / "tinyproxy.conf");
      conf << "Port " << tp->port_ << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 50\n"
           << "Allow 127.0.0.1\n";
      if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
    }
    platform::SpawnOptions opts;
    opts.argv = {bin, "-d", "-c", (tp->dir_.path() / "tinyproxy.conf").string()};
    auto child = platform::SpawnPiped(opts);
    if (!child) return Fail("tinyproxy: " + child.error().message());
    tp->child_ = std::move(*child);
    Tinyproxy* self = tp.get();
    tp->reader_ = std::thread([self] { self->readOutput(); });
    std::unique_lock lock(tp->mu_);
    bool settled = tp->cv_.wait_for(lock, std::chrono::seconds(10), [&] { return tp->ready_ || tp->ended_; });
    if (!settled || !tp->ready_) return Fail("tinyproxy did not start:\n" + tp->log_);
    return tp;
  }

  ~Tinyproxy() {
    (void)child_.process.KillGroup();
    if (reader_.joinable()) reader_.join();
  }

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  Tinyproxy() = default;

  void readOutput() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(child_.stdoutRead.get(), buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      log_.append(buf, static_cast<std::size_t>(n));
      if (!ready_ && log_.find("Accepting connections") != std::string::npos) {
        ready_ = true;
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  TempDir dir_;
  int port_ = 0;
  platform::PipedChild child_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;     // guarded by mu_
  bool ready_ = false;  // guarded by mu_
  bool ended_ = false;  // guarded by mu_
};

}  // namespace qmt::testing
