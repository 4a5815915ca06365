#pragma once
// The session core every shell kind shares: the end-mark protocol over one byte stream
// in (the shell's standard input) and one out (its standard output with standard error
// merged), a background reader that collects the output, completion by the printed
// mark (which carries the command's exit status), waiting detection, keyboard input,
// time-outs with recovery (interrupt and resynchronise, else the kind's hard reset),
// and cancellation.
//
// Kinds (shell/kinds.h) derive from ShellSession, call Init with their streams, install
// their hard reset and implement Close.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "shell/output_buffer.h"
#include "shell/shell.h"

namespace qmt {

// The shell's two streams as handed to the core: it writes command lines to `input`
// and reads everything the shell prints from `output`. The core owns both.
struct ShellStreams {
  platform::UniqueFd input;
  platform::UniqueFd output;
};

// What parseOutput decides from the unread output.
struct ParsedOutput {
  std::string output;  // the command's output (cmd/PowerShell: cleaned)
  std::string prompt;  // the prompt line captured after the mark, may be empty
  bool complete = false;
  int exitCode = 0;    // the status carried by the mark line
  // The shell's folder after the command, as its mark line printed it (POSIX kinds;
  // see end_mark.h). None when the line carried no folder or an unreadable one:
  // `folderBroken` then tells the second case (the line ended before its closing
  // mark: a line break in the folder's name).
  std::optional<std::string> folder;
  bool folderBroken = false;
};

// How long one run's own work took between waits (for the benchmarks: the work per
// wake-up must stay bounded however much a command prints).
struct RunStats {
  double slowestWakeMs = 0;  // longest pass after a wake-up on new output or input
  double slowestTickMs = 0;  // longest pass that included the 100 ms tick's work
  int ticks = 0;
};

// Completion of a run of kind `typeName` from the normalised unread output:
//   "cmd", "powershell", "pwsh": after the mark line, the first line ending in ">"
//     (cmd) or "> " (PowerShell) is the prompt; the output is cleanPowerShellOutput;
//   every other kind: the first line that, trimmed, is the mark line completes it, the
//     output being every line before it; failing that, a line ending with the mark
//     (output without a final line break) followed by a non-empty line (the prompt).
//     For the kinds whose mark line carries the folder, a mark line without its
//     closing mark that is the last text of the snapshot is still arriving: not
//     complete yet.
// The exit status (and the folder) are the ones the mark line carries.
// Takes the snapshot by value: the output is cut out of it in place (it can be
// megabytes).
ParsedOutput parseMarkedOutput(std::string_view typeName, std::string snapshot, const std::string& mark);

class ShellSession : public IShell {
 public:
  ~ShellSession() override;

  std::string GetName() const override { return name_; }
  std::string GetPrompt() const override;
  std::string GetType() const override { return typeName_; }
  void Interrupt() override;
  RunResult Run(const std::string& command, const RunObserver* observer, CancelToken* token = nullptr) override;
  std::string PreparedCommand(const std::string& command) override;
  // Answers from the folder the last run's mark line printed when there is one (no
  // round trip); otherwise asks the shell with `pwd` (`cd` on cmd).
  std::string WorkingFolder(CancelToken* token = nullptr) override;
  Status SubmitStdin(const std::string& interactiveId, const std::string& line, bool isPassword) override;

  bool isRoot() const { return isRoot_.load(); }
  // The current end mark (tests and diagnostics).
  std::string promptMark() const;
  // Figures of the last completed Run.
  RunStats lastRunStats() const;

 protected:
  ShellSession() = default;

  // Stores the names and streams, takes a fresh end mark and starts the reader.
  Status Init(std::string name, std::string typeName, ShellStreams streams);
  void setHardReset(std::function<Status()> reset) { hardReset_ = std::move(reset); }
  // Before Init: every piece read that is UTF-16LE text as a whole is kept as UTF-8
  // (DecodeUtf16leChunk), for a shell whose launcher writes its own messages in UTF-16
  // into the same pipe (wsl.exe).
  void decodeUtf16Chunks() { utf16Chunks_ = true; }
  // Swaps in the streams of a restarted process or channel: the old reader is stopped
  // (it appends nothing more), the old streams are closed, the buffer emptied, a fresh
  // mark taken and a reader started on the new output.
  Status replaceIO(ShellStreams streams);
  // Writes a fresh mark command and waits up to `timeout` for the shell to print it.
  bool tryEmitMarkSync(std::chrono::milliseconds timeout);
  // Writes `text` to the shell's input (no line break added). No lock is held while
  // the shell takes it; a shell that stops reading holds the caller at most
  // kInputWriteLimit, and not at all once `token` fires.
  Status writeInput(std::string_view text, CancelToken* token = nullptr);
  // Stops the reader and closes both streams (Close of every kind).
  void stopIO();
  // Called by every interrupt before the interrupt bytes are written: a kind whose
  // pipe does not turn those bytes into a signal ends the running command here.
  virtual void interruptRunningCommand() {}
  // The process whose tree runs the commands (a local shell's own), for the look at the
  // process table that finds a command waiting silently for input; 0 where the
  // commands run elsewhere (SSH).
  virtual int commandProcessId() const { return 0; }

  std::string snapshotBuffer() const;
  ParsedOutput parseOutput() const;
  RunResult runInternal(const std::string& command, bool prepare, const RunObserver* observer,
                        CancelToken* token = nullptr);

 private:
  struct StdinSubmit {
    std::string line;
    bool isPassword = false;
  };
  struct ActiveRunState {
    std::string id;
    std::string command;
    std::deque<StdinSubmit> stdinCh;  // at most kStdinQueueSize; guarded by activeMu_
  };
  struct Reader;

  static constexpr size_t kStdinQueueSize = 8;

  void ensureUnixIdentity();
  // Whether the command's processes wait in a read of the shell's input pipe.
  bool commandReadsStdin() const;
  void interruptShell();
  // The interrupt of a cancelled run, by the run itself: interrupt, then prove the
  // shell answers again so nothing of the cancelled command reaches the next one.
  void abandonRunningCommand();
  bool waitShellReady(std::chrono::milliseconds timeout);
  Status recoverShellAfterTimeout();
  // Takes a fresh end mark, stores the input stream and starts a reader on the output.
  Status startIO(ShellStreams streams);
  bool outputPendingSince(uint64_t seen) const;
  Status startReader(platform::UniqueFd output);
  void readerLoop(std::shared_ptr<Reader> reader, uint64_t generation);
  void clearBuffer();
  void wake();
  // The folder is unknown until a run's mark line tells it again.
  void forgetFolder();
  // Keeps the folder the completed run's mark line printed, when it can be trusted.
  void keepFolder(const ParsedOutput& parsed, const std::string& mark, bool inputTyped);

  std::string name_;
  std::string typeName_;

  mutable std::mutex markMu_;
  std::string promptMark_;  // guarded by markMu_
  std::string prompt_;      // guarded by markMu_
  RunStats lastStats_;      // guarded by markMu_
  // The shell's folder as the mark line of the last completed run printed it: the
  // folder the next command starts in. None while a run is under way, after one that
  // did not complete, and after an interrupt, a resynchronisation or a restart, when
  // anything may have run in the shell without a mark line of its own.
  std::optional<std::string> folder_;  // guarded by markMu_
  // The last mark line's folder could not be read as the shell printed it (a line
  // break in the name, or bytes the output's normalisation changes): `pwd` prints it
  // no better.
  bool folderUnreadable_ = false;  // guarded by markMu_

  // The buffer, the reader generation and the wake-up sequence. The condition variable
  // wakes a running command at once on new output, submitted input or the reader's end.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  OutputBuffer buffer_;     // guarded by mu_
  uint64_t generation_ = 0; // guarded by mu_: readers append only while theirs is current
  uint64_t wakeSeq_ = 0;    // guarded by mu_

  // The current streams and reader thread. ioMu_ is held for each single write and
  // while streams are swapped; never while waiting on mu_.
  mutable std::mutex ioMu_;
  platform::UniqueFd stdin_;          // guarded by ioMu_
  std::shared_ptr<Reader> reader_;    // guarded by ioMu_
  std::thread readerThread_;          // guarded by ioMu_

  bool rootChecked_ = false;  // touched by the Run thread only
  std::atomic<bool> isRoot_{false};

  std::mutex activeMu_;
  std::shared_ptr<ActiveRunState> active_;  // guarded by activeMu_

  std::atomic<bool> readerAlive_{false};
  bool utf16Chunks_ = false;  // set before the first reader starts, read by readers only
  std::function<Status()> hardReset_;  // set by the kind before the first Run
};

}  // namespace qmt
