#pragma once
// A terminal far end for the registry's and the session's tests: output the test
// feeds, input and resizes it records, an end the test decides. The real far ends
// (pseudo-terminal, SSH) have tests of their own against real programs and sshd.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "term/terminal_backend.h"
#include "term/terminal_session.h"

namespace qmt::term::testing {

struct FakeTerminal {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> output;                // guarded by mu
  bool ended = false;                            // guarded by mu
  bool closed = false;                           // guarded by mu
  bool writesBlocked = false;                    // guarded by mu: Write waits while set
  int readsWaiting = 0;                          // guarded by mu: Read calls waiting for output
  std::string input;                             // guarded by mu
  std::vector<std::pair<int, int>> resizes;      // guarded by mu

  void Emit(std::string text) {
    std::lock_guard lock(mu);
    output.push_back(std::move(text));
    cv.notify_all();
  }
  void End() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
  void BlockWrites(bool on) {
    std::lock_guard lock(mu);
    writesBlocked = on;
    cv.notify_all();
  }
  bool WaitInput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return input.find(text) != std::string::npos; });
  }
  // Until the session has read and handled every output fed so far (it waits for the
  // next one).
  void WaitDrained() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return output.empty() && readsWaiting > 0; });
  }
  bool WaitInputSize(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return input.size() >= n; });
  }
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return closed; });
  }
  std::vector<std::pair<int, int>> Resizes() {
    std::lock_guard lock(mu);
    return resizes;
  }
  bool Closed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

class FakeBackend final : public TerminalBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeTerminal> t) : t_(std::move(t)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    std::unique_lock lock(t_->mu);
    ++t_->readsWaiting;
    t_->cv.notify_all();
    t_->cv.wait(lock, [&] { return !t_->output.empty() || t_->ended || t_->closed; });
    --t_->readsWaiting;
    if (t_->output.empty()) return size_t{0};
    std::string& front = t_->output.front();
    size_t n = std::min(buffer.size(), front.size());
    std::copy_n(front.data(), n, buffer.data());
    front.erase(0, n);
    if (front.empty()) t_->output.pop_front();
    t_->cv.notify_all();
    return n;
  }
  Status Write(std::string_view data) override {
    std::unique_lock lock(t_->mu);
    t_->cv.wait(lock, [&] { return !t_->writesBlocked || t_->closed; });
    if (t_->closed) return Fail("closed");
    t_->input.append(data);
    t_->cv.notify_all();
    return {};
  }
  Status Resize(int columns, int rows) override {
    std::lock_guard lock(t_->mu);
    t_->resizes.emplace_back(columns, rows);
    return {};
  }
  void Close() override {
    std::lock_guard lock(t_->mu);
    t_->closed = true;
    t_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeTerminal> t_;
};

// Records what a session hands to an attached browser.
class RecordingSink final : public OutputSink {
 public:
  void OnOutput(std::string_view chunk) override {
    std::lock_guard lock(mu_);
    chunks_.emplace_back(chunk);
    cv_.notify_all();
  }
  void OnEnd() override {
    std::lock_guard lock(mu_);
    ++ends_;
    cv_.notify_all();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& c : chunks_) all += c;
    return all;
  }
  std::vector<std::string> Chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  bool WaitText(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::string all;
      for (const auto& c : chunks_) all += c;
      return all.find(text) != std::string::npos;
    });
  }
  bool WaitEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ends_ > 0; });
  }
  int Ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;  // guarded by mu_
  int ends_ = 0;                     // guarded by mu_
};

}  // namespace qmt::term::testing
