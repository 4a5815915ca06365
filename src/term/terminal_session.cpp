#include "term/terminal_session.h"

#include <algorithm>

#include "core/thread_entry.h"

namespace qmt::term {
namespace {

constexpr int kMaxDimension = 32767;

int clampDimension(int value, int fallback) {
  if (value < 2) return fallback;
  return std::min(value, kMaxDimension);
}

// Joins a thread of the session, or detaches it when it is the calling thread.
void finishThread(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) t.detach();
  else t.join();
}

}  // namespace

std::shared_ptr<TerminalSession> TerminalSession::Start(std::unique_ptr<TerminalBackend> backend,
                                                        EndedCallback onEnded) {
  std::shared_ptr<TerminalSession> s(new TerminalSession(std::move(backend), std::move(onEnded)));
  std::lock_guard lock(s->threadsMu_);
  s->drainThread_ = std::thread([self = s] { self->drain(); });
  s->inputThread_ = std::thread([self = s] { (void)GuardUnit("终端输入", [&] { self->writeInput(); }); });
  return s;
}

TerminalSession::~TerminalSession() {
  // Only reached once both threads hold the session no longer, so they have ended or
  // are ending on this very thread.
  finishThread(drainThread_);
  finishThread(inputThread_);
}

void TerminalSession::drain() {
  // An exception while reading ends the terminal the same way its end of output does.
  (void)GuardUnit("终端输出", [&] {
    std::vector<char> buf(kChunkBytes);
    for (;;) {
      auto n = backend_->Read(buf);
      if (!n || *n == 0) break;
      std::string_view chunk(buf.data(), *n);
      std::lock_guard lock(outMu_);
      scrollback_.Append(chunk);
      for (const auto& sink : sinks_) sink->OnOutput(chunk);
    }
  });
  std::vector<std::shared_ptr<OutputSink>> sinks;
  {
    std::lock_guard lock(outMu_);
    ended_ = true;
    sinks.swap(sinks_);
  }
  for (const auto& sink : sinks) sink->OnEnd();
  sinks.clear();  // the browsers are let go before anyone hears of the end
  if (!closeStarted_.load() && onEnded_) onEnded_(*this);
}

void TerminalSession::writeInput() {
  std::unique_lock lock(inMu_);
  while (!closing_) {
    if (!pending_.empty()) {
      std::string data;
      data.swap(pending_);
      inFlight_ = data.size();
      lock.unlock();
      // A failed write means the terminal has ended; what was typed is dropped.
      (void)backend_->Write(data);
      lock.lock();
      inFlight_ = 0;
      if (resume_ && pending_.size() <= kInputLimit / 2) {
        auto resume = std::move(resume_);
        resume_ = nullptr;
        lock.unlock();
        resume();
        lock.lock();
      }
      continue;
    }
    if (delayed_) {
      if (std::chrono::steady_clock::now() >= delayed_->at) {
        pending_ += delayed_->text;
        delayed_.reset();
      } else {
        inCv_.wait_until(lock, delayed_->at);
      }
      continue;
    }
    inCv_.wait(lock);
  }
  // A caller paused on a full queue is let go: its input is dropped from now on.
  auto resume = std::move(resume_);
  resume_ = nullptr;
  lock.unlock();
  if (resume) resume();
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

bool TerminalSession::Write(std::string data, std::function<void()> resume) {
  std::lock_guard lock(inMu_);
  if (closing_ || data.empty()) return true;
  pending_ += data;
  inCv_.notify_one();
  if (pending_.size() + inFlight_ <= kInputLimit) return true;
  resume_ = std::move(resume);
  return false;
}

void TerminalSession::TypeAfter(std::chrono::milliseconds delay, std::string text) {
  std::lock_guard lock(inMu_);
  if (closing_) return;
  delayed_ = Delayed{std::chrono::steady_clock::now() + delay, std::move(text)};
  inCv_.notify_one();
}

Status TerminalSession::Resize(int columns, int rows) {
  return backend_->Resize(clampDimension(columns, 80), clampDimension(rows, 24));
}

void TerminalSession::Close() {
  if (closeStarted_.exchange(true)) return;
  {
    std::lock_guard lock(inMu_);
    closing_ = true;
  }
  inCv_.notify_all();
  backend_->Close();
  std::lock_guard lock(threadsMu_);
  finishThread(drainThread_);
  finishThread(inputThread_);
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
