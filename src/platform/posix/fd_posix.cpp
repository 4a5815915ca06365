// POSIX descriptors: pipes with O_CLOEXEC, full writes, interruptible reads.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/fd.h"

namespace qmt::platform {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return std::string(strerror_r(err, buf, sizeof buf));
}

Error ErrnoError(std::string_view what, int err) {
  // No room on the disk (or beyond the file-size limit or the quota) is a kind of its
  // own: the caller tells the user the disk is full rather than that the input was bad.
  const bool full = err == ENOSPC || err == EDQUOT || err == EFBIG;
  return Error(std::string(what) + ": " + ErrnoText(err), full ? ErrorCode::kDiskFull : ErrorCode::kOther);
}

Result<PipeEnds> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

namespace {

// Keeps a write to a closed pipe from raising SIGPIPE in this thread, whatever the
// process's disposition: the signal is blocked during the write and a SIGPIPE the
// write raised is taken off the pending set again. EPIPE is then reported as an error.
class ScopedNoSigpipe {
 public:
  ScopedNoSigpipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~ScopedNoSigpipe() {
    if (raised_ && !wasPending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
  bool raised_ = false;
};

}  // namespace

Status WriteAll(int fd, std::string_view data) {
  return WriteAllUntil(fd, data, std::chrono::steady_clock::time_point::max(), -1);
}

Status WriteAllUntil(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline, int wakeFd) {
  using Clock = std::chrono::steady_clock;
  ScopedNoSigpipe guard;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Wait for room, the wake event or the deadline, whichever comes first.
        int timeout = -1;
        if (deadline != Clock::time_point::max()) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
          if (left <= 0) return std::unexpected(Error::Timeout("write: timed out"));
          timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        int r = ::poll(p, wakeFd >= 0 ? 2 : 1, timeout);
        if (r < 0 && errno != EINTR) return std::unexpected(ErrnoError("poll", errno));
        if (wakeFd >= 0 && (p[1].revents & POLLIN)) return std::unexpected(Error::Cancelled("write: cancelled"));
        continue;
      }
      int err = errno;
      if (err == EPIPE) guard.raised();
      return std::unexpected(ErrnoError("write", err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> ReadSome(int fd, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(ErrnoError("read", errno));
  }
}

Result<size_t> ReadSomeAt(int fd, std::uint64_t offset, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(ErrnoError("read", errno));
  }
}

Status SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(ErrnoError("fcntl", errno));
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return std::unexpected(ErrnoError("fcntl", errno));
  return {};
}

void WidenPipe(int fd, size_t bytes) {
#ifdef F_SETPIPE_SZ
  // Pages are only taken as data is written, so an idle pipe costs nothing more.
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
#else
  (void)fd;
  (void)bytes;
#endif
}

Result<WakeEvent> WakeEvent::Create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(ErrnoError("eventfd", errno));
  return WakeEvent(UniqueFd(fd));
}

void WakeEvent::Signal() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

Result<UniqueFd> DuplicateFd(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(ErrnoError("dup", errno));
  return UniqueFd(copy);
}

Result<CancellableReader> CancellableReader::Create(UniqueFd fd) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::unexpected(ErrnoError("eventfd", errno));
  return CancellableReader(std::move(fd), UniqueFd(wake));
}

Result<size_t> CancellableReader::Read(std::span<char> buffer) {
  for (;;) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("poll", errno));
    }
    if (p[1].revents & POLLIN) return size_t{0};
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      if (p[0].revents & POLLNVAL) return std::unexpected(ErrnoError("read", EBADF));
      return ReadSome(fd_.get(), buffer);
    }
  }
}

void CancellableReader::Cancel() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

bool CancellableReader::cancelled() const {
  pollfd p{wake_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

size_t CancellableReader::Pending() const {
  int n = 0;
  return ::ioctl(fd_.get(), FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

void BlockBrokenPipeSignalOnThisThread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace qmt::platform
