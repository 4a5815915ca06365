#include "mcp/stdio_transport.h"

#include <signal.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/fd.h"
#include "platform/process.h"

namespace qmt::mcp {
namespace {

// A diagnostics line longer than this is cut; the rest up to its newline is dropped.
constexpr std::size_t kMaxLogLine = 4096;
// Messages queued for a child that does not read them: past this, Send refuses.
constexpr std::size_t kMaxQueuedBytes = 8u << 20;

// Splits a byte stream into lines, none longer than `max` (the newline not counted).
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max) : max_(max) {}
  // Feeds bytes; `line` for each complete line; false when a line grew past the cap
  // and `cutInstead` is false.
  template <class Fn>
  bool Feed(std::string_view bytes, bool cutInstead, Fn&& line) {
    while (!bytes.empty()) {
      auto nl = bytes.find('\n');
      std::string_view part = bytes.substr(0, nl);
      if (!skipping_) {
        std::size_t room = max_ - std::min(max_, buf_.size());
        if (part.size() > room) {
          if (!cutInstead) return false;
          buf_.append(part.substr(0, room));
          skipping_ = true;
        } else {
          buf_.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
      line(std::move(buf_));
      buf_.clear();
      skipping_ = false;
      bytes.remove_prefix(nl + 1);
    }
    return true;
  }

 private:
  std::size_t max_;
  std::string buf_;
  bool skipping_ = false;  // the current line was cut; drop the rest of it
};

class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(StdioTransportOptions options) : options_(std::move(options)) {}
  ~StdioTransport() override { Close(); }

  Status Start(Handlers handlers, CancelToken* token) override {
    if (token && token->Cancelled()) return std::unexpected(*token->Err());
    handlers_ = std::move(handlers);
    platform::SpawnOptions spawn;
    spawn.argv.push_back(options_.command);
    spawn.argv.insert(spawn.argv.end(), options_.args.begin(), options_.args.end());
    if (!options_.env.empty()) {
      spawn.env = platform::MergeEnvironment(platform::CurrentEnvironment(), options_.env,
                                             platform::EnvNamesIgnoreCase());
    }
    spawn.workDir = options_.cwd;
    spawn.separateErrors = true;
    auto child = platform::SpawnPiped(spawn);
    if (!child) return std::unexpected(child.error());
    auto out = platform::CancellableReader::Create(std::move(child->stdoutRead));
    if (!out) return std::unexpected(out.error());
    auto err = platform::CancellableReader::Create(std::move(child->stderrRead));
    if (!err) return std::unexpected(err.error());
    auto wake = platform::WakeEvent::Create();
    if (!wake) return std::unexpected(wake.error());
    if (auto s = platform::SetNonBlocking(child->stdinWrite.get(), true); !s) return s;
    child_ = std::move(child->process);
    stdin_ = std::move(child->stdinWrite);
    stdout_.emplace(std::move(*out));
    stderr_.emplace(std::move(*err));
    closeWake_.emplace(std::move(*wake));
    started_ = true;
    outThread_ = std::thread([this] { readOutput(); });
    errThread_ = std::thread([this] { readErrors(); });
    writeThread_ = std::thread([this] { writeLoop(); });
    return {};
  }

  Status Send(const nlohmann::json& message, Clock::time_point deadline, CancelToken* token) override {
    std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    // Registered before the lock is taken: a token that has already fired runs the
    // callback at once, on this thread.
    CancelCallbackGuard onCancel(token, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    if (!started_ || closing_) return std::unexpected(notRunning());
    if (queuedBytes_ + line.size() > kMaxQueuedBytes) {
      return std::unexpected(Error::Busy("the server is not reading its input"));
    }
    std::uint64_t mine = ++queuedSeq_;
    queuedBytes_ += line.size();
    queue_.push_back(std::move(line));
    cv_.notify_all();
    for (;;) {
      if (writtenSeq_ >= mine) return {};
      if (writeError_) return std::unexpected(*writeError_);
      if (closing_) return std::unexpected(notRunning());
      if (token && token->Cancelled()) return std::unexpected(*token->Err());
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && writtenSeq_ < mine) {
        return std::unexpected(Error::Timeout("the server did not read its input in time"));
      }
    }
  }

  void Negotiated(const std::string&) override {}

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (!started_ || closing_) return;
      closing_ = true;
    }
    cv_.notify_all();
    closeWake_->Signal();
    if (writeThread_.joinable()) writeThread_.join();
    stdout_->Cancel();
    stderr_->Cancel();
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    // The polite end first: input closed and SIGTERM to the group, then the group
    // killed when the child has not left within the grace time.
    stdin_.Reset();
    if (child_.running()) {
      platform::SignalProcessGroup(child_.pid(), SIGTERM);
      auto left = child_.WaitFor(options_.closeGrace);
      if (!left || !left->has_value()) child_.KillGroup();
      else platform::SignalProcessGroup(child_.pid(), platform::kSignalKill);  // what it left behind
    }
  }

 private:
  // The error of a send the transport cannot make. REQUIRES: mu_ held.
  Error notRunning() const { return ended_ ? *ended_ : Error::Unavailable("the server is not running"); }

  bool closing() {
    std::lock_guard lock(mu_);
    return closing_;
  }

  void writeLoop() {
    platform::BlockBrokenPipeSignalOnThisThread();
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (closing_) return;
        line = std::move(queue_.front());
        queue_.pop_front();
      }
      // Written whole or not at all as far as the reader is concerned: a cut message
      // would corrupt every later one, so the write waits only for Close.
      auto s = platform::WriteAllUntil(stdin_.get(), line, Clock::time_point::max(), closeWake_->fd());
      std::lock_guard lock(mu_);
      queuedBytes_ -= line.size();
      if (!s) {
        writeError_ = Error::Unavailable("cannot write to the server: " + s.error().message());
        cv_.notify_all();
        return;
      }
      ++writtenSeq_;
      cv_.notify_all();
    }
  }

  void readOutput() {
    LineSplitter lines(options_.maxMessageBytes);
    std::array<char, 65536> buf;
    std::optional<Error> why;
    for (;;) {
      auto n = stdout_->Read(buf);
      if (!n) {
        why = n.error();
        break;
      }
      if (*n == 0) break;
      bool ok = lines.Feed(std::string_view(buf.data(), *n), false, [&](std::string line) {
        if (line.find_first_not_of(" \t") == std::string::npos) return;
        auto message = nlohmann::json::parse(line, nullptr, false);
        if (message.is_discarded()) {
          log("not JSON on standard output: " + line.substr(0, 200));
          return;
        }
        if (handlers_.onMessage) handlers_.onMessage(std::move(message));
      });
      if (!ok) {
        why = Error::Invalid(fmt::format("the server sent a message longer than {} bytes", options_.maxMessageBytes));
        break;
      }
    }
    if (closing()) return;
    if (!why) why = Error::Unavailable(exitText());
    {
      // A send that the close of the connection ends says why the server went away.
      std::lock_guard lock(mu_);
      ended_ = *why;
    }
    if (!closing() && handlers_.onClosed) handlers_.onClosed(*why);
  }

  // "the server exited with status N" once the child is gone (waited for briefly:
  // its output can end a moment before it does).
  std::string exitText() {
    auto status = child_.WaitFor(std::chrono::milliseconds(2000));
    if (status && status->has_value()) return fmt::format("the server exited with status {}", **status);
    return "the server closed its output";
  }

  void readErrors() {
    LineSplitter lines(kMaxLogLine);
    std::array<char, 8192> buf;
    for (;;) {
      auto n = stderr_->Read(buf);
      if (!n || *n == 0) return;
      lines.Feed(std::string_view(buf.data(), *n), true, [&](std::string line) { log(std::move(line)); });
    }
  }

  void log(std::string line) {
    if (handlers_.onLog) handlers_.onLog(std::move(line));
  }

  const StdioTransportOptions options_;
  Handlers handlers_;  // set by Start before any thread runs; read-only afterwards
  // The output reader's after end of output; Close's once that reader is joined.
  platform::ChildProcess child_;
  platform::UniqueFd stdin_;      // the writer thread's until Close has joined it
  std::optional<platform::CancellableReader> stdout_;
  std::optional<platform::CancellableReader> stderr_;
  std::optional<platform::WakeEvent> closeWake_;  // signalled once by Close
  std::thread outThread_, errThread_, writeThread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;               // guarded by mu_
  bool closing_ = false;               // guarded by mu_
  std::optional<Error> ended_;         // guarded by mu_: why the server's output ended
  std::deque<std::string> queue_;      // guarded by mu_: lines not yet written
  std::size_t queuedBytes_ = 0;        // guarded by mu_
  std::uint64_t queuedSeq_ = 0;        // guarded by mu_: the last message queued
  std::uint64_t writtenSeq_ = 0;       // guarded by mu_: the last message written
  std::optional<Error> writeError_;    // guarded by mu_: the write that failed
};

}  // namespace

std::unique_ptr<Transport> MakeStdioTransport(StdioTransportOptions options) {
  return std::make_unique<StdioTransport>(std::move(options));
}

}  // namespace qmt::mcp
