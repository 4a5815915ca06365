#pragma once
// The far end of an interactive terminal: a console program on a local
// pseudo-terminal, or a login shell on an SSH connection with a pseudo-terminal. A
// backend is the raw VT byte stream both ways plus the window size; the terminal
// session (terminal_session.h) drives it.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/error.h"

namespace qmt::term {

// Thread contract: one thread reads, one writes; Resize and Close from any thread.
// Close makes a pending or later Read answer 0 and a pending or later Write fail; the
// object may be destroyed once those calls have returned.
class TerminalBackend {
 public:
  virtual ~TerminalBackend() = default;
  // Blocks for output; 0 once the terminal has ended (the program or the remote shell
  // exited, after its last output) or was closed.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
  // Typed input, all of it; blocks while the far end takes no input.
  virtual Status Write(std::string_view data) = 0;
  virtual Status Resize(int columns, int rows) = 0;
  // Ends the far end (the local process tree, or the channel and the connection).
  // Later calls do nothing.
  virtual void Close() = 0;
};

// What to start for one terminal, as the kind rules decided it.
struct TerminalLaunch {
  std::string kind;  // lower-cased
  int columns = 120;
  int rows = 32;
  // A local program: the argument vector (never a shell command line), the whole
  // environment, and the starting directory (empty: the program's own).
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string workDir;
  // An SSH login shell on this host.
  std::optional<SSHHost> ssh;
};

// Starts the launch's far end. Errors: "failed to create console process: " with the
// system's text for a local program; DialSSH's and libssh's texts for SSH.
Result<std::unique_ptr<TerminalBackend>> StartTerminalBackend(const TerminalLaunch& launch);

}  // namespace qmt::term
