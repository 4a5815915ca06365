#pragma once
// One interactive terminal: its far end (terminal_backend.h), an output drain that
// reads the terminal all the time, a bounded scrollback of the last 1 MiB, the
// browsers attached to it (output sinks), and the input path.
//
// The drain never waits for a browser: every read goes into the scrollback and is
// handed to each attached sink, which must not block (a WebSocket sink queues it,
// bounded, and drops its client when that bound is passed). So a program in a
// terminal with no browser, or a slow one, runs on at full speed, and a browser that
// attaches later first gets the scrollback, then the live output.
//
// Typed input is queued and written by the session's input thread, so the caller
// never blocks on a program that is not reading; the queue is bounded and tells the
// caller to pause (see Write).
//
// Lifetime: the session keeps itself alive (its threads hold it) until Close; the
// owner must Close it. Close may come from any thread, also from within the ended
// callback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "term/scrollback.h"
#include "term/terminal_backend.h"

namespace qmt::term {

// Receives a terminal's output. Called on the session's drain thread, in order,
// never concurrently for one session; must return at once (never wait for a client).
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // One read of the terminal, at most kChunkBytes.
  virtual void OnOutput(std::string_view chunk) = 0;
  // The terminal has ended; comes once, after the last output.
  virtual void OnEnd() = 0;
};

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  static constexpr size_t kScrollbackBytes = 1 << 20;
  static constexpr size_t kChunkBytes = 32768;
  // Typed input waiting for the program beyond which Write asks the caller to pause.
  static constexpr size_t kInputLimit = 1 << 20;

  // Called on the drain thread when the terminal ended by itself (not after Close).
  using EndedCallback = std::function<void(TerminalSession&)>;
  static std::shared_ptr<TerminalSession> Start(std::unique_ptr<TerminalBackend> backend, EndedCallback onEnded);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Hands `sink` the scrollback (in pieces of at most kChunkBytes), then every later
  // output; nothing is lost or repeated between the two. A session that has ended
  // gives the scrollback and OnEnd at once.
  void Attach(std::shared_ptr<OutputSink> sink);
  void Detach(const OutputSink* sink);

  // Queues typed input. True: go on. False: more than kInputLimit is waiting; the
  // caller should send nothing more until `resume` is called (once, from the input
  // thread, when half of it has been written or the session closes). Input to a closed
  // session is dropped.
  bool Write(std::string data, std::function<void()> resume = {});
  // Queues `text` as typed input once `delay` has passed (the change of directory of
  // a shell that must start first).
  void TypeAfter(std::chrono::milliseconds delay, std::string text);
  // A value below 2 is replaced by 80 columns or 24 rows; above 32767 is 32767.
  Status Resize(int columns, int rows);
  // Ends the far end, stops both threads and frees the terminal. Later calls return at
  // once.
  void Close();
  bool ended() const;
  size_t SinkCount() const;

 private:
  explicit TerminalSession(std::unique_ptr<TerminalBackend> backend, EndedCallback onEnded)
      : backend_(std::move(backend)), onEnded_(std::move(onEnded)) {}
  void drain();
  void writeInput();

  std::unique_ptr<TerminalBackend> backend_;
  EndedCallback onEnded_;
  std::mutex threadsMu_;     // held while the threads are started and while Close ends them
  std::thread drainThread_;  // guarded by threadsMu_
  std::thread inputThread_;  // guarded by threadsMu_
  std::atomic<bool> closeStarted_{false};

  mutable std::mutex outMu_;  // held while output is handed to the sinks
  Scrollback scrollback_{kScrollbackBytes};         // guarded by outMu_
  std::vector<std::shared_ptr<OutputSink>> sinks_;  // guarded by outMu_
  bool ended_ = false;                              // guarded by outMu_

  std::mutex inMu_;
  std::condition_variable inCv_;
  std::string pending_;            // guarded by inMu_: typed, not yet written
  size_t inFlight_ = 0;            // guarded by inMu_: being written now
  std::function<void()> resume_;   // guarded by inMu_
  struct Delayed {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  std::optional<Delayed> delayed_;  // guarded by inMu_
  bool closing_ = false;            // guarded by inMu_
};

}  // namespace qmt::term
