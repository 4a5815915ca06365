#pragma once
// A real OpenSSH server for tests: /usr/sbin/sshd on a free loopback port with its own
// sshd_config, a generated host key and a generated client key in a fresh temporary
// folder, run in the foreground (-D -e) and stopped (its process group killed and
// reaped) when the object goes away.
//
// Logins: "root" with the client key (PermitRootLogin yes); a throw-away local user
// (PasswordUser, created once with a known password when missing) for password
// authentication. Both read the same authorized_keys file, and both get the server's
// own folder Home() as HOME, so no login reads the machine's rc files.
//
// A missing sshd or ssh-keygen, or a server that does not come up, is an error whose
// text says what is wrong; tests fail with it.
//
// Usage:
//   auto sshd = qmt::testing::SshdServer::Start();
//   ASSERT_TRUE(sshd) << sshd.error().message();
//   DialSSH("", (*sshd)->Address(), "root", "", (*sshd)->ClientKeyPath(), "");
#include <memory>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/error.h"
#include "platform/process.h"

namespace qmt::testing {

class SshdServer {
 public:
  static Result<std::unique_ptr<SshdServer>> Start();
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // HOME of every login (the passwd file's home is not used): empty rc files.
  const std::string& Home() const { return home_; }
  const std::string& ClientKeyPath() const { return clientKey_; }
  // The host key's fingerprint as `ssh-keygen -lf -E sha256` prints it.
  const std::string& HostKeyFingerprint() const { return hostFingerprint_; }
  // The host record of a key login as "root" to this server, its host key pinned.
  SSHHost RootHost(std::string name) const {
    SSHHost host;
    host.name = std::move(name);
    host.host = Address();
    host.user = "root";
    host.privateKeyPath = clientKey_;
    host.fingerprint = hostFingerprint_;
    return host;
  }
  static std::string PasswordUser() { return "qmtsshtest"; }
  static std::string Password() { return "Pw-for tests 42"; }
  // What sshd printed so far (for failure messages).
  std::string Log() const;

 private:
  SshdServer() = default;
  Status start();

  std::string dir_;
  std::string home_;
  std::string clientKey_;
  std::string hostFingerprint_;
  int port_ = 0;
  platform::ChildProcess process_;
  std::thread drain_;
  std::shared_ptr<std::string> log_;
  std::shared_ptr<std::mutex> logMu_;
};

// Runs a program (no shell) to its end, feeding `input` to its standard input; the
// exit status must be 0. Returns what it printed (output and error merged).
Result<std::string> RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace qmt::testing
