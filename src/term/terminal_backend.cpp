// The two far ends: a program on a local pseudo-terminal and an SSH pseudo-terminal,
// and the two ways their streams reach the terminals' loop.
#include "term/terminal_backend.h"

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fd.h"
#include "platform/pty.h"
#include "shell/ssh.h"

namespace qmt::term {
namespace {

namespace net = boost::asio;

constexpr std::string_view kClosedText = "terminal closed";

void postDone(const LoopExecutor& loop, TerminalStreams::Done done, Result<size_t> result) {
  net::post(loop, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

// One direction of ServeOnThreads: a thread that runs the blocking call asked for
// and posts its result to the loop.
class Lane {
 public:
  Lane() : thread_([this] { run(); }) {}
  ~Lane() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Run(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      job_ = std::move(job);
    }
    cv_.notify_all();
  }
  // Until the lane has no job left: the blocking call it runs has been ended (the
  // backend's Close ends them) and its result is on the loop, so nothing of the lane
  // touches the loop afterwards.
  void Quiesce() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !job_ && !running_; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || job_; });
      if (!job_) return;
      auto job = std::move(job_);
      job_ = nullptr;
      running_ = true;
      lock.unlock();
      job();
      job = nullptr;  // what the job held goes before the next wait
      lock.lock();
      running_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;  // guarded by mu_
  bool running_ = false;       // guarded by mu_
  bool stop_ = false;          // guarded by mu_
  std::thread thread_;
};

class ThreadedStreams final : public TerminalStreams {
 public:
  ThreadedStreams(TerminalBackend& backend, LoopExecutor loop) : backend_(backend), loop_(std::move(loop)) {}
  void AsyncRead(std::span<char> buffer, Done done) override {
    if (cancelled_) return postDone(loop_, std::move(done), size_t{0});
    reader_.Run([this, buffer, done = std::move(done)]() mutable {
      Result<size_t> n = cancelled_ ? Result<size_t>(size_t{0}) : backend_.Read(buffer);
      postDone(loop_, std::move(done), std::move(n));
    });
  }
  void AsyncWrite(std::string_view data, Done done) override {
    if (cancelled_) return postDone(loop_, std::move(done), Fail(std::string(kClosedText)));
    writer_.Run([this, data, done = std::move(done)]() mutable {
      Result<size_t> n = Fail(std::string(kClosedText));
      if (!cancelled_) {
        if (auto st = backend_.Write(data); st) n = data.size();
        else n = std::unexpected(st.error());
      }
      postDone(loop_, std::move(done), std::move(n));
    });
  }
  void Cancel() override {
    cancelled_ = true;
    reader_.Quiesce();
    writer_.Quiesce();
  }

 private:
  TerminalBackend& backend_;
  const LoopExecutor loop_;
  std::atomic<bool> cancelled_{false};
  Lane reader_;
  Lane writer_;
};

#ifndef _WIN32
// A pseudo-terminal's master read and written by the loop: a read is tried at once
// and waited for only when nothing is there, so a program that prints costs one call
// per read. The end of the stream is the one PtyProcess::Read gives: the program has
// ended and what it wrote has been read (what background jobs still print is not
// waited for), or every holder of the terminal has closed it.
class PtyStreams final : public TerminalStreams {
 public:
  static Result<std::unique_ptr<TerminalStreams>> Create(const LoopExecutor& loop, int masterFd, int exitFd) {
    auto io = std::make_shared<Io>(loop);
    // Descriptors of the streams' own, so the loop never closes the process's.
    int master = ::fcntl(masterFd, F_DUPFD_CLOEXEC, 0);
    if (master < 0) return std::unexpected(platform::ErrnoError("dup", errno));
    io->master.assign(master);
    if (exitFd >= 0) {
      int exited = ::fcntl(exitFd, F_DUPFD_CLOEXEC, 0);
      if (exited < 0) return std::unexpected(platform::ErrnoError("dup", errno));
      io->exited.emplace(loop, exited);
    }
    return std::unique_ptr<TerminalStreams>(new PtyStreams(loop, std::move(io)));
  }

  void AsyncRead(std::span<char> buffer, Done done) override {
    if (!watching_ && io_->exited) {
      watching_ = true;
      io_->exited->async_wait(net::posix::descriptor_base::wait_read, [io = io_](boost::system::error_code ec) {
        if (ec) return;
        io->programEnded = true;
        io->master.cancel();  // a waiting read looks once more, then ends
      });
    }
    readNow(buffer, std::move(done));
  }

  void AsyncWrite(std::string_view data, Done done) override {
    for (;;) {
      if (io_->cancelled) return postDone(loop_, std::move(done), Fail(std::string(kClosedText)));
      ssize_t n = ::write(io_->master.native_handle(), data.data(), data.size());
      if (n > 0) return postDone(loop_, std::move(done), static_cast<size_t>(n));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return postDone(loop_, std::move(done), std::unexpected(platform::ErrnoError("write", errno)));
      // The terminal's input is full: wait until the program reads (or the streams
      // are cancelled; a wait that the end of the program cancelled is taken again).
      io_->master.async_wait(net::posix::descriptor_base::wait_write,
                             [this, data, done = std::move(done)](boost::system::error_code) mutable {
                               AsyncWrite(data, std::move(done));
                             });
      return;
    }
  }

  void Cancel() override {
    io_->cancelled = true;
    net::post(loop_, [io = io_] {
      io->master.cancel();
      if (io->exited) io->exited->cancel();
    });
  }

 private:
  // What the loop's handlers share; the last of them may outlive the streams.
  struct Io {
    explicit Io(const LoopExecutor& loop) : master(loop) {}
    net::posix::stream_descriptor master;
    std::optional<net::posix::stream_descriptor> exited;
    bool programEnded = false;  // loop only
    std::atomic<bool> cancelled{false};
  };
  PtyStreams(LoopExecutor loop, std::shared_ptr<Io> io) : loop_(std::move(loop)), io_(std::move(io)) {}

  void readNow(std::span<char> buffer, Done done) {
    // A pty hands over a few KiB a read while a program prints fast: the buffer is
    // filled from as many reads as have something, so the output is handed on in
    // fewer, larger pieces.
    size_t filled = 0;
    for (;;) {
      if (io_->cancelled) return postDone(loop_, std::move(done), size_t{0});
      ssize_t n = ::read(io_->master.native_handle(), buffer.data() + filled, buffer.size() - filled);
      if (n > 0) {
        filled += static_cast<size_t>(n);
        if (filled < buffer.size()) continue;
        return postDone(loop_, std::move(done), filled);
      }
      if (n < 0 && errno == EINTR) continue;
      // What was read goes first; an end or error found after it is found again by the
      // next read.
      if (filled > 0) return postDone(loop_, std::move(done), filled);
      // EIO: every holder of the slave has closed it.
      if (n == 0 || errno == EIO) return postDone(loop_, std::move(done), size_t{0});
      if (errno != EAGAIN) return postDone(loop_, std::move(done), std::unexpected(platform::ErrnoError("read", errno)));
      if (io_->programEnded) return postDone(loop_, std::move(done), size_t{0});
      // Waited for within the handler that found nothing: the loop has not looked for
      // readiness in between, so none is missed.
      // `this` lives while `done` does: the session holding the streams holds it.
      io_->master.async_wait(net::posix::descriptor_base::wait_read,
                             [this, buffer, done = std::move(done)](boost::system::error_code) mutable {
                               readNow(buffer, std::move(done));
                             });
      return;
    }
  }

  const LoopExecutor loop_;
  std::shared_ptr<Io> io_;
  bool watching_ = false;  // loop only: the program's end is watched
};
#endif

}  // namespace

std::unique_ptr<TerminalStreams> TerminalBackend::OnLoop(const LoopExecutor&) { return nullptr; }

std::unique_ptr<TerminalStreams> ServeOnThreads(TerminalBackend& backend, const LoopExecutor& loop) {
  return std::make_unique<ThreadedStreams>(backend, loop);
}

namespace {

class LocalTerminal final : public TerminalBackend {
 public:
  explicit LocalTerminal(std::unique_ptr<platform::PtyProcess> process) : process_(std::move(process)) {}
  Result<size_t> Read(std::span<char> buffer) override { return process_->Read(buffer); }
  Status Write(std::string_view data) override { return process_->Write(data); }
  Status Resize(int columns, int rows) override { return process_->Resize(columns, rows); }
  void Close() override { process_->Close(); }
#ifndef _WIN32
  std::unique_ptr<TerminalStreams> OnLoop(const LoopExecutor& loop) override {
    auto streams = PtyStreams::Create(loop, process_->MasterFd(), process_->ExitFd());
    // Out of descriptors: the threads of the blocking calls serve instead.
    return streams ? std::move(*streams) : nullptr;
  }
#endif

 private:
  std::unique_ptr<platform::PtyProcess> process_;
};

// The channel's streams reach this side as two pipes served by the channel bridge
// (shell/ssh.h); the bridge asks for the pseudo-terminal and forwards window changes.
class SSHTerminal final : public TerminalBackend {
 public:
  SSHTerminal(std::shared_ptr<SSHConnection> conn, std::unique_ptr<SSHChannelBridge> bridge,
              platform::UniqueFd input, platform::CancellableReader output)
      : conn_(std::move(conn)), bridge_(std::move(bridge)), input_(std::move(input)), output_(std::move(output)) {}
  ~SSHTerminal() override { Close(); }

  Result<size_t> Read(std::span<char> buffer) override { return output_.Read(buffer); }
  Status Write(std::string_view data) override {
    if (closed_) return Fail("ssh: channel closed");
    // The bridge's end of the pipe goes away with the channel, so a blocked write
    // fails once the terminal is closed.
    return platform::WriteAll(input_.get(), data);
  }
  Status Resize(int columns, int rows) override { return bridge_->ResizePty(columns, rows); }
  void Close() override {
    std::lock_guard lock(closeMu_);
    if (closed_.exchange(true)) return;
    output_.Cancel();
    bridge_->Stop();
    (void)conn_->Close();
  }

 private:
  std::shared_ptr<SSHConnection> conn_;
  std::unique_ptr<SSHChannelBridge> bridge_;
  platform::UniqueFd input_;
  platform::CancellableReader output_;
  std::mutex closeMu_;  // serialises Close
  std::atomic<bool> closed_{false};
};

Result<std::unique_ptr<TerminalBackend>> startLocal(const TerminalLaunch& launch) {
  platform::PtyProcessOptions o;
  o.argv = launch.argv;
  o.env = launch.env;
  o.workDir = launch.workDir;
  o.columns = launch.columns;
  o.rows = launch.rows;
  auto process = platform::PtyProcess::Start(o);
  if (!process) return std::unexpected(Error::Wrap("failed to create console process: ", process.error()));
  return std::make_unique<LocalTerminal>(std::move(*process));
}

Result<std::unique_ptr<TerminalBackend>> startSSH(const SSHHost& host, int columns, int rows) {
  auto conn = DialSSH(host.name, host.host, host.user, host.password, host.privateKeyPath, host.fingerprint);
  if (!conn) return std::unexpected(conn.error());
  SSHPtyRequest pty;
  pty.term = "xterm-256color";
  pty.columns = columns;
  pty.rows = rows;
  ShellStreams streams;
  auto bridge = OpenSSHShellChannel(*conn, streams, &pty);
  if (!bridge) {
    (void)(*conn)->Close();
    return std::unexpected(bridge.error());
  }
  auto output = platform::CancellableReader::Create(std::move(streams.output));
  if (!output) {
    (*bridge)->Stop();
    (void)(*conn)->Close();
    return std::unexpected(output.error());
  }
  return std::make_unique<SSHTerminal>(std::move(*conn), std::move(*bridge), std::move(streams.input),
                                       std::move(*output));
}

}  // namespace

Result<std::unique_ptr<TerminalBackend>> StartTerminalBackend(const TerminalLaunch& launch) {
  if (launch.ssh) return startSSH(*launch.ssh, launch.columns, launch.rows);
  return startLocal(launch);
}

}  // namespace qmt::term
