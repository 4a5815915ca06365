#pragma once
// SSH connections on libssh: dialling with the host-key check by SHA-256 fingerprint,
// key-file then password authentication, and bridging a channel's streams to pipes.
//
// libssh is not thread-safe per session: every libssh call on one connection holds its
// mutex. A channel's streams are served by one bridge thread, so the rest of the
// program sees a channel as two descriptors, like a local process.
#include <libssh/libssh.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "platform/fd.h"
#include "shell/kinds.h"
#include "shell/session.h"

namespace qmt {

// One SSH connection (authenticated). Destroying it disconnects.
class SSHConnection {
 public:
  explicit SSHConnection(ssh_session session) : session_(session), fd_(ssh_get_fd(session)) {}
  ~SSHConnection();
  SSHConnection(const SSHConnection&) = delete;
  SSHConnection& operator=(const SSHConnection&) = delete;

  // Every use of raw() holds mutex().
  ssh_session raw() const { return session_; }
  std::mutex& mutex() const { return mu_; }
  // Disconnects; later calls do nothing. When another thread is inside a blocking
  // libssh call on the connection (a peer that stopped answering), the socket is shut
  // down first so that call fails at once instead of holding the connection.
  Status Close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  ssh_session session_;  // guarded by mu_; null once closed
  // The socket, for shutting it down without mu_; libssh owns it until ssh_free.
  const int fd_;
  std::atomic<bool> closing_{false};
};

// The fingerprint text OpenSSH prints: "SHA256:" + unpadded standard Base64 of the
// SHA-256 digest of the key's wire encoding.
std::string FingerprintSHA256(std::string_view keyBlob);
// The same text from an already computed SHA-256 digest.
std::string FingerprintFromDigest(std::string_view digest);

// Remembered host-key fingerprints of addresses dialled without a configured one,
// kept in a JSON file (address -> fingerprint) beside config.json so they survive a
// restart. The file is replaced atomically on every change.
class KnownHosts {
 public:
  static KnownHosts& Instance();
  // The file used (data/config/ssh_known_hosts.json under the configuration root by
  // default). Tests point it elsewhere.
  void SetPath(std::filesystem::path path);
  // Accepts `fingerprint` for `address`: remembered on first sight; afterwards it must
  // equal the remembered one ("fingerprint mismatch: got %s, want %s").
  Status Check(const std::string& address, const std::string& fingerprint);

 private:
  std::filesystem::path pathLocked();
  std::mutex mu_;
  std::filesystem::path path_;  // guarded by mu_
};

// Opens an authenticated connection to `host` ("host:port"). `name` is not used for
// the connection. Errors: "必须至少提供私钥或密码中的一种认证方式", "读取私钥失败: %w",
// "解析私钥失败: %w", "fingerprint mismatch: got %s, want %s", a missing port, and
// libssh's own texts for network and authentication failures.
Result<std::shared_ptr<SSHConnection>> DialSSH(const std::string& name, const std::string& host,
                                               const std::string& user, const std::string& password,
                                               const std::string& privateKeyPath, const std::string& fingerprint);

// A channel whose standard output and error arrive merged on one pipe and whose
// standard input is fed from another: the counterpart of merging the channel's two
// output readers into one stream (chunks interleave in the order they arrive; the
// local end reports end of stream once the channel has ended). The bridge
// owns the channel; Stop (or destruction) ends the thread and closes the channel.
class SSHChannelBridge {
 public:
  // Takes ownership of `channel` (an open channel on `conn`). `streams` receives the
  // local ends: write to input, read from output (end of stream once the channel ends).
  static Result<std::unique_ptr<SSHChannelBridge>> Start(std::shared_ptr<SSHConnection> conn, ssh_channel channel,
                                                         ShellStreams& streams);
  ~SSHChannelBridge();
  void Stop();
  // The window-change request of a channel opened with a pseudo-terminal.
  Status ResizePty(int columns, int rows);
  // Runs `fn(channel)` under the connection's lock (window-change and the like).
  template <class F>
  auto WithChannel(F fn) {
    std::lock_guard lock(conn_->mutex());
    return fn(channel_);
  }

 private:
  SSHChannelBridge(std::shared_ptr<SSHConnection> conn, ssh_channel channel) : conn_(std::move(conn)), channel_(channel) {}
  void pump(platform::UniqueFd input, platform::UniqueFd output);

  std::shared_ptr<SSHConnection> conn_;
  ssh_channel channel_;  // used under conn_->mutex()
  std::optional<platform::WakeEvent> stop_;  // signalled by Stop
  std::thread thread_;
};

// A pseudo-terminal for an interactive channel.
struct SSHPtyRequest {
  std::string term = "xterm-256color";
  int columns = 80;
  int rows = 24;
};

// Opens a session channel with the remote login shell and bridges it: without `pty`
// (the shell sessions) no pseudo-terminal is requested, so the shell reads a script
// with no prompt and no echo; with one (interactive terminals) the channel gets a
// terminal of that size first. Errors are libssh's texts.
Result<std::unique_ptr<SSHChannelBridge>> OpenSSHShellChannel(std::shared_ptr<SSHConnection> conn,
                                                               ShellStreams& streams,
                                                               const SSHPtyRequest* pty = nullptr);

class SSHShell : public ShellSession {
 public:
  ~SSHShell() override;
  // Closes the channel, then the connection. A second Close does nothing.
  Status Close() override;

 private:
  friend Result<StartedShell> StartSSHShell(const std::string&, const std::string&, const std::string&,
                                            const std::string&, const std::string&, const std::string&);
  SSHShell() = default;
  Status hardReset();

  std::mutex stateMu_;
  std::shared_ptr<SSHConnection> client_;      // guarded by stateMu_
  std::unique_ptr<SSHChannelBridge> session_;  // guarded by stateMu_
};

// Dials, opens the login shell, runs the pager settings. The arguments are the fields of
// one SSHHost as stored: `name` is the record's own (possibly empty) name, not its
// display name; the session's GetName is built from it as "name(host) user", or the
// host alone when the name is empty. The start-up transcript is always empty.
Result<StartedShell> StartSSHShell(const std::string& name, const std::string& host, const std::string& user,
                                   const std::string& password, const std::string& privateKeyPath,
                                   const std::string& fingerprint);

}  // namespace qmt
