// The two far ends: a program on a local pseudo-terminal and an SSH pseudo-terminal.
#include "term/terminal_backend.h"

#include <atomic>
#include <mutex>

#include "platform/fd.h"
#include "platform/pty.h"
#include "shell/ssh.h"

namespace qmt::term {
namespace {

class LocalTerminal final : public TerminalBackend {
 public:
  explicit LocalTerminal(std::unique_ptr<platform::PtyProcess> process) : process_(std::move(process)) {}
  Result<size_t> Read(std::span<char> buffer) override { return process_->Read(buffer); }
  Status Write(std::string_view data) override { return process_->Write(data); }
  Status Resize(int columns, int rows) override { return process_->Resize(columns, rows); }
  void Close() override { process_->Close(); }

 private:
  std::unique_ptr<platform::PtyProcess> process_;
};

// The channel's streams reach this side as two pipes served by the channel bridge
// (shell/ssh.h); the bridge asks for the pseudo-terminal and forwards window changes.
class SSHTerminal final : public TerminalBackend {
 public:
  SSHTerminal(std::shared_ptr<SSHConnection> conn, std::unique_ptr<SSHChannelBridge> bridge,
              platform::UniqueFd input, platform::CancellableReader output)
      : conn_(std::move(conn)), bridge_(std::move(bridge)), input_(std::move(input)), output_(std::move(output)) {}
  ~SSHTerminal() override { Close(); }

  Result<size_t> Read(std::span<char> buffer) override { return output_.Read(buffer); }
  Status Write(std::string_view data) override {
    if (closed_) return Fail("ssh: channel closed");
    // The bridge's end of the pipe goes away with the channel, so a blocked write
    // fails once the terminal is closed.
    return platform::WriteAll(input_.get(), data);
  }
  Status Resize(int columns, int rows) override { return bridge_->ResizePty(columns, rows); }
  void Close() override {
    std::lock_guard lock(closeMu_);
    if (closed_.exchange(true)) return;
    output_.Cancel();
    bridge_->Stop();
    (void)conn_->Close();
  }

 private:
  std::shared_ptr<SSHConnection> conn_;
  std::unique_ptr<SSHChannelBridge> bridge_;
  platform::UniqueFd input_;
  platform::CancellableReader output_;
  std::mutex closeMu_;  // serialises Close
  std::atomic<bool> closed_{false};
};

Result<std::unique_ptr<TerminalBackend>> startLocal(const TerminalLaunch& launch) {
  platform::PtyProcessOptions o;
  o.argv = launch.argv;
  o.env = launch.env;
  o.workDir = launch.workDir;
  o.columns = launch.columns;
  o.rows = launch.rows;
  auto process = platform::PtyProcess::Start(o);
  if (!process) return std::unexpected(Error::Wrap("failed to create console process: ", process.error()));
  return std::make_unique<LocalTerminal>(std::move(*process));
}

Result<std::unique_ptr<TerminalBackend>> startSSH(const SSHHost& host, int columns, int rows) {
  auto conn = DialSSH(host.name, host.host, host.user, host.password, host.privateKeyPath, host.fingerprint);
  if (!conn) return std::unexpected(conn.error());
  SSHPtyRequest pty;
  pty.term = "xterm-256color";
  pty.columns = columns;
  pty.rows = rows;
  ShellStreams streams;
  auto bridge = OpenSSHShellChannel(*conn, streams, &pty);
  if (!bridge) {
    (void)(*conn)->Close();
    return std::unexpected(bridge.error());
  }
  auto output = platform::CancellableReader::Create(std::move(streams.output));
  if (!output) {
    (*bridge)->Stop();
    (void)(*conn)->Close();
    return std::unexpected(output.error());
  }
  return std::make_unique<SSHTerminal>(std::move(*conn), std::move(*bridge), std::move(streams.input),
                                       std::move(*output));
}

}  // namespace

Result<std::unique_ptr<TerminalBackend>> StartTerminalBackend(const TerminalLaunch& launch) {
  if (launch.ssh) return startSSH(*launch.ssh, launch.columns, launch.rows);
  return startLocal(launch);
}

}  // namespace qmt::term
