#pragma once
// Starting child processes without a shell, owning them until they are reaped, and
// ending their whole process group.
//
// A child is started in a session and process group of its own (setsid on POSIX; a
// new process group on Windows), with only the descriptors given to it: standard
// input, output and error as requested, nothing else (every other descriptor is closed
// in the child). Signal dispositions and the signal mask are reset to the defaults,
// so a child does not inherit the program's ignored SIGPIPE.
//
// POSIX: every child ends with the program, even when the program is killed: its group
// is registered with the guardian of platform/child_guard.h until it is reaped.
//
// Windows: the child starts with its console window hidden, inside a job object of its
// own that every process it starts joins as well. The job stands in for the process
// group: KillGroup ends everything in it, and when the owner lets go of the child (or
// the program itself ends, whatever the way) the system ends what is left of the tree.
// Windows has no signals: the signal functions below end the processes they name, with
// the exit status 128 + the signal's number, the status a POSIX shell would report.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/fd.h"

namespace qmt::platform {

struct SpawnOptions {
  // argv[0] is the program: a path containing "/" is used as given, a bare name is
  // looked up with FindExecutable. argv[0] is also passed as the child's argv[0].
  std::vector<std::string> argv;
  // The child's whole environment ("NAME=value" entries); none = inherit the program's.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty = DefaultChildDir().
  std::string workDir;
  // New session (and process group) led by the child. On by default: a child's whole
  // group can then be ended with KillProcessGroup.
  bool newSession = true;
  // Descriptors passed on beyond the standard three: they become the child's 3, 4, …
  // in this order (Chrome's --remote-debugging-pipe reads 3 and writes 4). Every other
  // descriptor is closed in the child. Windows has no descriptors to hand over: there
  // the child inherits the handles behind these at the values PassedHandleValue gives,
  // and is told them on its command line.
  std::vector<int> passFds;
  // SpawnPiped only: standard error on a pipe of its own (PipedChild::stderrRead)
  // instead of merged into standard output, for children whose output is a protocol.
  bool separateErrors = false;
};

// The folder a child starts in when its options name none: the program's current
// directory until set. A program that keeps its working directory in its data folder
// sets the folder it was started in, so shells open where the user is, not among the
// program's files. Set once at start, before any thread.
void SetDefaultChildDir(std::string dir);
const std::string& DefaultChildDir();

// Owns one child process: its id until it has been reaped. Destroying an unreaped
// child ends its process group (SIGKILL) and reaps it, so no child outlives its
// owner unnoticed. Moveable, not copyable. Thread contract: Wait/TryWait/Kill from one
// owner thread at a time.
class ChildProcess {
 public:
  ChildProcess() = default;
#ifdef _WIN32
  // Takes the process handle and the handle of its job object (Windows handles).
  ChildProcess(pid_t pid, bool groupLeader, void* process, void* job)
      : pid_(pid), groupLeader_(groupLeader), process_(process), job_(job) {}
#else
  explicit ChildProcess(pid_t pid, bool groupLeader) : pid_(pid), groupLeader_(groupLeader) {}
#endif
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Blocks until the child exits; reaps it. The exit status, or 128 + signal number
  // for a child ended by a signal (the shell convention).
  Result<int> Wait();
  // Reaps the child if it has exited; none while it still runs.
  Result<std::optional<int>> TryWait();
  // Waits at most `timeout`; none when it still runs afterwards.
  Result<std::optional<int>> WaitFor(std::chrono::milliseconds timeout);
  // SIGKILL to the child's whole process group (the child alone when it does not lead
  // one), then reaps it. No error when there is no child.
  Status KillGroup();
  // Hands the child to a background reaper thread (for programs such as xdg-open
  // whose end nobody waits for). The object no longer owns it.
  void Detach();

 private:
  void reaped();  // forgets the reaped child and releases it from the guardian

  pid_t pid_ = -1;
  bool groupLeader_ = false;
#ifdef _WIN32
  // Reaps the child: its exit status, then the process handle closed.
  Result<int> reap();
  void* process_ = nullptr;  // the process handle, until reaped
  void* job_ = nullptr;      // the job holding the tree, until the owner lets go
#endif
};

// A started child with its standard input and output pipes; standard error is the
// same pipe as standard output unless the options asked for it apart.
struct PipedChild {
  ChildProcess process;
  UniqueFd stdinWrite;   // the child's standard input
  UniqueFd stdoutRead;   // the child's standard output (and error, unless separate)
  UniqueFd stderrRead;   // the child's standard error when separateErrors, else none
};

// Starts `options.argv` with piped standard streams. Errors: the program not found
// ("<name>: No such file or directory" for a missing program), pipe or process
// creation failures, each with the system's text. Nothing is left running on error.
Result<PipedChild> SpawnPiped(const SpawnOptions& options);

// Starts a child whose standard input is /dev/null and whose output and error go to
// the program's own (or /dev/null when `quiet`).
Result<ChildProcess> SpawnDetachedIO(const SpawnOptions& options, bool quiet);

#ifdef _WIN32
// The value, in decimal, at which a child inherits the handle behind `fd` when `fd` is
// in its SpawnOptions::passFds.
std::string PassedHandleValue(int fd);
#endif

// SIGKILL's number, which Windows' headers do not define; the signal functions below
// take POSIX numbers on both systems.
inline constexpr int kSignalKill = 9;

// Sends `signal` to the process group `pgid`. ESRCH (nothing left) is not an error.
Status SignalProcessGroup(pid_t pgid, int signal);

// Sends `signal` to every descendant of `pid` (its children, their children and so on)
// but not to `pid` itself: the way to interrupt what a shell is running without
// touching the shell. The tree is taken once, then signalled from the top down; a
// process that has ended meanwhile is no error. No error when there are none.
Status SignalDescendants(pid_t pid, int signal);

// Every descendant of `pid` (not `pid` itself), parents before their children, from one
// look at the process table.
std::vector<pid_t> Descendants(pid_t pid);

}  // namespace qmt::platform
