#pragma once
// The far end of an interactive terminal: a console program on a local
// pseudo-terminal, or a login shell on an SSH connection with a pseudo-terminal. A
// backend is the raw VT byte stream both ways plus the window size; the terminal
// session (terminal_session.h) drives it.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/config.h"
#include "core/error.h"

namespace qmt::term {

// The event loop the terminals run on (terminal_loop.h).
using LoopExecutor = boost::asio::any_io_executor;

// A far end's two byte streams driven by an event loop. Every call is made on the
// loop's thread, at most one read and one write at a time; each handler runs later on
// the loop, never within the call that started it. The buffers stay with the caller
// until the handler has run.
class TerminalStreams {
 public:
  using Done = std::function<void(Result<size_t>)>;
  virtual ~TerminalStreams() = default;
  // Some output into `buffer`; 0 once the far end has ended or the streams were
  // cancelled.
  virtual void AsyncRead(std::span<char> buffer, Done done) = 0;
  // Some of `data` (at least one byte) as typed input; an error once the far end has
  // ended or the streams were cancelled.
  virtual void AsyncWrite(std::string_view data, Done done) = 0;
  // From any thread, after the backend's Close: the pending calls end as said above,
  // and once it returns no other thread of the streams touches the loop.
  virtual void Cancel() = 0;
};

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
  // The far end's streams on the loop itself, with no thread of their own (a local
  // pseudo-terminal on POSIX); none when the far end only has the blocking calls above.
  // The streams are valid while the backend is.
  virtual std::unique_ptr<TerminalStreams> OnLoop(const LoopExecutor& loop);
};

// The far end's streams for the loop through its blocking Read and Write, each served
// by a thread of the streams' own (a Windows pseudo console, whose anonymous pipes
// cannot be waited on by the loop, and the SSH channel's pipes). `backend` outlives the
// streams.
std::unique_ptr<TerminalStreams> ServeOnThreads(TerminalBackend& backend, const LoopExecutor& loop);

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
