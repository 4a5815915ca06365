#pragma once
// Pseudo-terminals for the interactive terminals: a master/slave pair, window sizes,
// starting a program with the slave as its controlling terminal, and PtyProcess, one
// program hosted on a terminal of its own (the counterpart of a Windows pseudo
// console: the raw VT byte stream both ways, resizing, waiting, closing).
//
// Windows has PtyProcess only, on a pseudo console (ConPTY); the master/slave calls
// answer that the system has no such terminals. The hang-up of Close is the console's
// close event, which ClosePseudoConsole sends to the programs attached to it.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/fd.h"
#include "platform/process.h"

namespace qmt::platform {

struct PtyPair {
  UniqueFd master;        // read the terminal's output, write its input
  std::string slavePath;  // e.g. /dev/pts/3
};

// A new pseudo-terminal (master close-on-exec) with the given window size.
Result<PtyPair> OpenPty(int columns, int rows);

// Sets the window size seen by the program on the terminal (it gets SIGWINCH).
Status SetPtySize(int masterFd, int columns, int rows);

// Starts `options.argv` in a new session whose controlling terminal is the slave
// `slavePath`, with standard input, output and error on it. The child has no other
// descriptor of the program. Errors as for SpawnPiped.
Result<ChildProcess> SpawnOnTerminal(const SpawnOptions& options, const std::string& slavePath);

// Whether this system can host a program on a pseudo-terminal (a pseudo-terminal can
// be opened). The Windows counterpart asks whether the pseudo-console functions exist.
bool IsConPtyAvailable();

struct PtyProcessOptions {
  std::vector<std::string> argv;  // the program and its arguments, never through a shell
  int columns = 80;
  int rows = 40;
  std::string workDir;                            // empty: the program's own
  std::optional<std::vector<std::string>> env;    // none: the program's own
};

// One program on a pseudo-terminal of its own: the child leads a new session whose
// controlling terminal is the slave, and the master is the byte stream both ways.
//
// The end of the stream is the end of the program: Read answers 0 once the child has
// exited and everything it wrote has been read (or once every holder of the slave
// has closed it). Close ends the whole process tree (the child's descendants and its
// process group): a hang-up first, as when a terminal window closes, and what is
// still there a second later is killed; it reaps the child and makes every pending
// and later Read, Write and Wait return at once. The descriptors are closed when the
// object is destroyed.
//
// Thread contract: one thread may Read, one may Write and one may Wait at the same
// time; Resize and Close may be called from any thread. Destroy the object only after
// those calls have returned.
class PtyProcess {
 public:
  // Errors: the pseudo-terminal's, or the program's start error with the system's text
  // ("<program>: No such file or directory", a working directory that cannot be entered).
  static Result<std::unique_ptr<PtyProcess>> Start(const PtyProcessOptions& options);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Blocks until output arrives; the count read, 0 at the end of the stream or after
  // Close.
  Result<size_t> Read(std::span<char> buffer);
  // Writes all of `data` as typed input; blocks while the terminal's input is full.
  // After Close: "pty closed".
  Status Write(std::string_view data);
  Status Resize(int columns, int rows);
  // Blocks until the program has ended; its exit status (128 + signal number when a
  // signal ended it).
  Result<int> Wait();
  int Pid() const { return pid_; }
#ifndef _WIN32
  // For an event loop that reads and writes the terminal itself: the master
  // (non-blocking) and a descriptor readable once the program has ended (-1 when the
  // kernel has none). Both stay the object's.
  int MasterFd() const { return master_.get(); }
  int ExitFd() const { return exited_.get(); }
#endif
  // Ends the process tree and reaps the child; waits at most about a second for
  // programs that ignore the hang-up. Later calls do nothing.
  void Close();

 private:
  PtyProcess() = default;
#ifdef _WIN32
  // Closes the pseudo console once: the programs still on it get the console's close
  // event (the hang-up), and the output ends after the last of what they wrote. Run
  // when the program ends and by Close.
  void releaseConsole();

  UniqueFd input_;                           // typed into the console
  std::optional<CancellableReader> output_;  // the console's output
  std::shared_ptr<void> exited_;             // a process handle: signalled once it ends
  std::shared_ptr<void> exitWait_;           // the system's wait on exited_
  void* console_ = nullptr;                  // the pseudo console; guarded by procMu_
#else
  // Reaps the child once; REQUIRES: procMu_ held.
  void reapLocked(bool kill);

  UniqueFd master_;  // non-blocking
  UniqueFd wake_;    // eventfd: readable once closed
  UniqueFd exited_;  // pidfd: readable once the child has exited (-1 when unsupported)
#endif
  int pid_ = 0;
  std::atomic<bool> released_{false};  // set by Close before it wakes the callers

  std::mutex procMu_;
  ChildProcess child_;            // guarded by procMu_
  std::optional<int> exitCode_;   // guarded by procMu_
  bool closed_ = false;           // guarded by procMu_
};

}  // namespace qmt::platform
