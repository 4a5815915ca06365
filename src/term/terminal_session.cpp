#include "term/terminal_session.h"

#include <algorithm>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "core/thread_entry.h"

namespace qmt::term {
namespace {

namespace net = boost::asio;

constexpr int kMaxDimension = 32767;
// The most typed input handed to the far end in one write: a paste goes out in
// pieces, so what waits behind a program that stopped reading stays in the queue,
// where it is bounded and can be dropped.
constexpr size_t kWriteBytes = 65536;

int clampDimension(int value, int fallback) {
  if (value < 2) return fallback;
  return std::min(value, kMaxDimension);
}

}  // namespace

TerminalSession::TerminalSession(const LoopExecutor& loop, std::unique_ptr<TerminalBackend> backend,
                                 EndedCallback onEnded, std::chrono::milliseconds inputStall)
    : loop_(loop),
      backend_(std::move(backend)),
      onEnded_(std::move(onEnded)),
      inputStall_(inputStall),
      readBuf_(kChunkBytes),
      pauseTimer_(loop),
      delayTimer_(loop),
      stallTimer_(loop) {
  streams_ = backend_->OnLoop(loop_);
  if (!streams_) streams_ = ServeOnThreads(*backend_, loop_);
}

std::shared_ptr<TerminalSession> TerminalSession::Start(const LoopExecutor& loop,
                                                        std::unique_ptr<TerminalBackend> backend,
                                                        EndedCallback onEnded, std::chrono::milliseconds inputStall) {
  std::shared_ptr<TerminalSession> s(new TerminalSession(loop, std::move(backend), std::move(onEnded), inputStall));
  net::post(loop, [s] { s->readMore(); });
  return s;
}

TerminalSession::~TerminalSession() {
  // Only reached once no handler holds the session. A session its owner never closed
  // still ends its far end, so no program or thread of the streams is left behind.
  if (!closeStarted_.load()) {
    backend_->Close();
    streams_->Cancel();
  }
}

void TerminalSession::readMore() {
  streams_->AsyncRead(readBuf_, [self = shared_from_this()](Result<size_t> n) { self->onOutput(n); });
}

void TerminalSession::onOutput(const Result<size_t>& n) {
  if (!n || *n == 0) return endOutput();
  // An exception while handing out output ends the terminal the same way its end of
  // output does.
  bool behind = false;
  auto handed = GuardUnit("终端输出", [&] {
    std::string_view chunk(readBuf_.data(), *n);
    std::lock_guard lock(outMu_);
    scrollback_.Append(chunk);
    for (const auto& sink : sinks_) {
      sink->OnOutput(chunk);
      behind = behind || sink->Behind();
    }
  });
  if (!handed) return endOutput();
  if (!behind || !patient_) return readMore();
  outputPaused_ = true;
  pauseTimer_.expires_after(kOutputPatience);
  pauseTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!self->outputPaused_) return;
    // Not caught up in time (or the session is closing): the program goes on, and a
    // client still behind is not waited for again until one catches up.
    if (!ec) self->patient_ = false;
    self->outputPaused_ = false;
    self->readMore();
  });
}

void TerminalSession::OutputDrained() {
  patient_ = true;
  if (!outputPaused_) return;
  outputPaused_ = false;
  pauseTimer_.cancel();
  readMore();
}

void TerminalSession::endOutput() {
  std::vector<std::shared_ptr<OutputSink>> sinks;
  {
    std::lock_guard lock(outMu_);
    if (ended_) return;
    ended_ = true;
    sinks.swap(sinks_);
  }
  for (const auto& sink : sinks) sink->OnEnd();
  sinks.clear();  // the browsers are let go before anyone hears of the end
  if (!closeStarted_.load() && onEnded_) (void)GuardUnit("终端输出", [&] { onEnded_(*this); });
}

void TerminalSession::Attach(std::shared_ptr<OutputSink> sink) {
  std::unique_lock lock(outMu_);
  std::string kept = scrollback_.Snapshot();
  for (size_t at = 0; at < kept.size(); at += kChunkBytes) {
    sink->OnOutput(std::string_view(kept).substr(at, kChunkBytes));
  }
  if (ended_) {
    lock.unlock();
    sink->OnEnd();
    return;
  }
  sinks_.push_back(std::move(sink));
}

void TerminalSession::Detach(const OutputSink* sink) {
  std::shared_ptr<OutputSink> gone;  // released after the lock
  std::lock_guard lock(outMu_);
  auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.get() == sink; });
  if (it == sinks_.end()) return;
  gone = std::move(*it);
  sinks_.erase(it);
}

bool TerminalSession::Write(std::string data, ResumeCallback resume) {
  bool start = false;
  bool full = false;
  {
    std::lock_guard lock(inMu_);
    if (closing_ || data.empty()) return true;
    pending_ += data;
    if (!writing_) writing_ = start = true;
    full = pending_.size() + inFlightBytes_ > kInputLimit;
    if (full) {
      resume_ = std::move(resume);
      lastTaken_ = std::chrono::steady_clock::now();
    }
  }
  // On the loop's own thread the input is written now, within this call.
  if (start) net::dispatch(loop_, [self = shared_from_this()] { self->writeMore(); });
  if (full) net::post(loop_, [self = shared_from_this()] { self->watchStall(); });
  return !full;
}

void TerminalSession::writeMore() {
  ResumeCallback resume;
  {
    std::lock_guard lock(inMu_);
    if (closing_ || pending_.empty()) {
      writing_ = false;
      inFlightBytes_ = 0;
      return;
    }
    size_t n = std::min(pending_.size(), kWriteBytes);
    inFlight_.assign(pending_, 0, n);
    pending_.erase(0, n);
    inFlightBytes_ = n;
    if (resume_ && pending_.size() + inFlightBytes_ <= kInputLimit / 2) resume = std::move(resume_), resume_ = nullptr;
  }
  if (resume) resume(true);
  streams_->AsyncWrite(inFlight_, [self = shared_from_this()](Result<size_t> n) { self->onWritten(n); });
}

void TerminalSession::onWritten(const Result<size_t>& n) {
  if (!n) {
    // The far end has ended or was closed: what was typed is dropped, and a paused
    // caller goes on (its input is dropped from now on).
    ResumeCallback resume;
    {
      std::lock_guard lock(inMu_);
      pending_.clear();
      inFlight_.clear();
      inFlightBytes_ = 0;
      writing_ = false;
      closing_ = true;
      resume = std::move(resume_);
      resume_ = nullptr;
    }
    if (resume) resume(true);
    return;
  }
  inFlight_.erase(0, *n);
  {
    std::lock_guard lock(inMu_);
    inFlightBytes_ = inFlight_.size();
    lastTaken_ = std::chrono::steady_clock::now();
  }
  if (!inFlight_.empty()) {
    streams_->AsyncWrite(inFlight_, [self = shared_from_this()](Result<size_t> m) { self->onWritten(m); });
    return;
  }
  writeMore();
}

void TerminalSession::watchStall() {
  if (stallWatched_) return;
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(inMu_);
    if (!resume_) return;
    at = lastTaken_ + inputStall_;
  }
  stallWatched_ = true;
  stallTimer_.expires_at(at);
  stallTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->stallWatched_ = false;
    if (ec) return;
    ResumeCallback resume;
    {
      std::lock_guard lock(self->inMu_);
      if (!self->resume_) return;
      if (std::chrono::steady_clock::now() < self->lastTaken_ + self->inputStall_) {
        // Input was taken meanwhile: watch on from then.
        net::post(self->loop_, [self] { self->watchStall(); });
        return;
      }
      // The program takes nothing: what waits is dropped (the piece being written
      // stays with the far end) and the caller hears of it.
      self->pending_.clear();
      resume = std::move(self->resume_);
      self->resume_ = nullptr;
    }
    resume(false);
  });
}

void TerminalSession::TypeAfter(std::chrono::milliseconds delay, std::string text) {
  net::post(loop_, [self = shared_from_this(), delay, text = std::move(text)]() mutable {
    {
      std::lock_guard lock(self->inMu_);
      if (self->closing_) return;
    }
    self->delayTimer_.expires_after(delay);
    self->delayTimer_.async_wait([self, text = std::move(text)](boost::system::error_code ec) mutable {
      if (!ec) self->Write(std::move(text));
    });
  });
}

Status TerminalSession::Resize(int columns, int rows) {
  return backend_->Resize(clampDimension(columns, 80), clampDimension(rows, 24));
}

void TerminalSession::Close() {
  if (closeStarted_.exchange(true)) return;
  ResumeCallback resume;
  {
    std::lock_guard lock(inMu_);
    closing_ = true;
    resume = std::move(resume_);
    resume_ = nullptr;
  }
  backend_->Close();
  streams_->Cancel();
  net::post(loop_, [self = shared_from_this()] {
    self->delayTimer_.cancel();
    self->stallTimer_.cancel();
    self->pauseTimer_.cancel();  // a paused read goes on and finds the end
  });
  // A caller paused on a full queue is let go: its input is dropped from now on.
  if (resume) resume(true);
}

bool TerminalSession::ended() const {
  std::lock_guard lock(outMu_);
  return ended_;
}

size_t TerminalSession::SinkCount() const {
  std::lock_guard lock(outMu_);
  return sinks_.size();
}

}  // namespace qmt::term
