#pragma once
// One interactive terminal: its far end (terminal_backend.h), whose output the
// terminals' event loop reads all the time, a bounded scrollback of the last 1 MiB, the
// browsers attached to it (output sinks), and the input path.
//
// The loop never blocks on a browser: every read goes into the scrollback and is
// handed to each attached sink, which must not block (a WebSocket sink queues it,
// bounded, and drops its client when that bound is passed). While a browser that
// reads is far behind, the next read waits for it a little (the program then writes
// at the pace the browser takes, as on a real terminal); one that stops reading is not
// waited for. So a program in a terminal with no browser, or a stuck one, runs on at
// full speed, and a browser that attaches later first gets the scrollback, then the
// live output.
//
// Typed input is queued and written by the loop as the program takes it, so no caller
// and no thread ever blocks on a program that is not reading; the queue is bounded and
// tells the caller to pause (see Write), and a program that takes nothing for a while
// has what waits dropped.
//
// A local pseudo-terminal is read and written by the loop itself; far ends with only
// blocking calls are served by two threads of their streams (ServeOnThreads).
//
// Lifetime: the session keeps itself alive (its pending reads hold it) until Close; the
// owner must Close it. Close may come from any thread, also from within the ended
// callback.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/error.h"
#include "term/scrollback.h"
#include "term/terminal_backend.h"

namespace qmt::term {

// Receives a terminal's output. Called on the loop's thread (Attach's scrollback on
// the caller's), in order, never concurrently for one session; must return at once
// (never wait for a client).
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // One read of the terminal, at most kChunkBytes.
  virtual void OnOutput(std::string_view chunk) = 0;
  // The terminal has ended; comes once, after the last output.
  virtual void OnEnd() = 0;
  // Whether the sink's client is far behind the output (a WebSocket with much still to
  // send). The session then reads no more until the sink calls OutputDrained, or for at
  // most kOutputPatience, so the program's output goes at the pace the client takes it.
  virtual bool Behind() const { return false; }
};

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  static constexpr size_t kScrollbackBytes = 1 << 20;
  static constexpr size_t kChunkBytes = 32768;
  // Typed input waiting for the program beyond which Write asks the caller to pause.
  static constexpr size_t kInputLimit = 1 << 20;
  // How long the reading waits for a client that is behind (Behind) before the
  // program goes on at full speed (the client is then dropped if it falls far behind).
  static constexpr std::chrono::milliseconds kOutputPatience{2000};
  // How long a paused caller waits for a program that takes none of its input before
  // what waits is dropped and the caller is told so.
  static constexpr std::chrono::milliseconds kInputStall{30000};

  // Called on the loop when the terminal ended by itself (not after Close).
  using EndedCallback = std::function<void(TerminalSession&)>;
  // Told whether the paused input went on to the program (true; also when the session
  // closes, after which input is dropped) or was dropped because the program took
  // none of it for the stall time (false).
  using ResumeCallback = std::function<void(bool taken)>;
  static std::shared_ptr<TerminalSession> Start(const LoopExecutor& loop, std::unique_ptr<TerminalBackend> backend,
                                                EndedCallback onEnded,
                                                std::chrono::milliseconds inputStall = kInputStall);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // The loop the terminal runs on; its sinks may serve their clients there.
  const LoopExecutor& loop() const { return loop_; }

  // Hands `sink` the scrollback (in pieces of at most kChunkBytes), then every later
  // output; nothing is lost or repeated between the two. A session that has ended
  // gives the scrollback and OnEnd at once.
  void Attach(std::shared_ptr<OutputSink> sink);
  void Detach(const OutputSink* sink);
  // On the loop: a sink that was behind has caught up; reading goes on.
  void OutputDrained();

  // Queues typed input; from any thread (on the loop's thread it is written at once).
  // True: go on. False: more than kInputLimit is waiting; the caller should send
  // nothing more until `resume` is called (once, on the loop or the closing thread).
  // Input to a closed session is dropped.
  bool Write(std::string data, ResumeCallback resume = {});
  // Queues `text` as typed input once `delay` has passed (the change of directory of
  // a shell that must start first).
  void TypeAfter(std::chrono::milliseconds delay, std::string text);
  // A value below 2 is replaced by 80 columns or 24 rows; above 32767 is 32767.
  Status Resize(int columns, int rows);
  // Ends the far end and frees the terminal; the attached sinks get OnEnd on the loop.
  // Never waits for the loop. Later calls return at once.
  void Close();
  bool ended() const;
  size_t SinkCount() const;

 private:
  TerminalSession(const LoopExecutor& loop, std::unique_ptr<TerminalBackend> backend, EndedCallback onEnded,
                  std::chrono::milliseconds inputStall);
  // The loop's side.
  void readMore();
  void onOutput(const Result<size_t>& n);
  void endOutput();
  void writeMore();
  void onWritten(const Result<size_t>& n);
  void watchStall();

  const LoopExecutor loop_;
  std::unique_ptr<TerminalBackend> backend_;
  std::unique_ptr<TerminalStreams> streams_;  // after backend_: goes first
  EndedCallback onEnded_;
  const std::chrono::milliseconds inputStall_;
  std::atomic<bool> closeStarted_{false};

  std::vector<char> readBuf_;  // loop only: the read in flight
  bool outputPaused_ = false;  // loop only: no read in flight, waiting for a sink
  bool patient_ = true;        // loop only: a sink that is behind is waited for
  boost::asio::steady_timer pauseTimer_;  // loop only

  mutable std::mutex outMu_;  // held while output is handed to the sinks
  Scrollback scrollback_{kScrollbackBytes};         // guarded by outMu_
  std::vector<std::shared_ptr<OutputSink>> sinks_;  // guarded by outMu_
  bool ended_ = false;                              // guarded by outMu_

  std::mutex inMu_;
  std::string pending_;        // guarded by inMu_: typed, not yet handed to the far end
  size_t inFlightBytes_ = 0;   // guarded by inMu_: the size of inFlight_
  bool writing_ = false;       // guarded by inMu_: the loop writes (or is about to)
  ResumeCallback resume_;      // guarded by inMu_
  std::chrono::steady_clock::time_point lastTaken_;  // guarded by inMu_: input last taken, or the pause began
  bool closing_ = false;       // guarded by inMu_

  std::string inFlight_;                  // loop only: being written now
  boost::asio::steady_timer delayTimer_;  // loop only
  boost::asio::steady_timer stallTimer_;  // loop only
  bool stallWatched_ = false;             // loop only
};

}  // namespace qmt::term
