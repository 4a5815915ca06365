#pragma once
// Owned file descriptors and the small descriptor operations the rest of the program
// needs. Every descriptor made here is close-on-exec, so a child started by process.h
// gets only the descriptors meant for it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace qmt::platform {

// Owns one descriptor; closes it on destruction. Moveable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (if any) and takes `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};
// A pipe with both ends close-on-exec. On Windows a descriptor is one of the C
// runtime's over a system handle that children do not inherit; the read end of a
// pipe made here allows overlapped reads, which is what lets CancellableReader end a
// blocked read there.
Result<PipeEnds> MakePipe();

// Makes a write to a pipe whose reader is gone fail with EPIPE on the calling thread
// instead of raising SIGPIPE, whatever the process does with that signal (for threads
// that write to pipes of other programs, such as a DevTools pipe).
void BlockBrokenPipeSignalOnThisThread();

// Writes all of `data`, retrying on EINTR and short writes. A closed reader gives the
// EPIPE error (SIGPIPE is ignored by the program's entry).
Status WriteAll(int fd, std::string_view data);

// WriteAll with an end: a non-blocking `fd` is written while it takes data, and the
// wait for room stops at `deadline` ("write: timed out", kTimeout) or once `wakeFd`
// (an event such as WakeEvent's; -1 for none) is readable ("write: cancelled",
// kCancelled). What was written before stays written. A reader that stopped reading
// cannot hold the caller beyond either.
Status WriteAllUntil(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline, int wakeFd);

// A one-shot event a poll can wait for: after Signal() its fd() stays readable.
class WakeEvent {
 public:
  static Result<WakeEvent> Create();
  WakeEvent(WakeEvent&&) = default;
  WakeEvent& operator=(WakeEvent&&) = default;
  void Signal();
  int fd() const { return fd_.get(); }

 private:
  explicit WakeEvent(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A second descriptor for the same open file (close-on-exec), so a write can go on
// after the lock that guards the original has been let go.
Result<UniqueFd> DuplicateFd(int fd);

// Reads up to `buffer.size()` bytes; 0 means end of stream. Retries on EINTR.
Result<size_t> ReadSome(int fd, std::span<char> buffer);
// Reads up to `buffer.size()` bytes of a regular file at `offset`; 0 at the end of the
// file. Readers that use only this call never depend on the file's position, so one
// open file may serve several answers at once.
Result<size_t> ReadSomeAt(int fd, std::uint64_t offset, std::span<char> buffer);

Status SetNonBlocking(int fd, bool on);

// Asks for a pipe that holds at least `bytes`, so a child that prints a lot is read in
// fewer, larger pieces. Best effort: the pipe keeps its size where the system refuses
// (or, on Windows, where the size was fixed when the pipe was made).
void WidenPipe(int fd, size_t bytes);

// The text of an errno value, "No such file or directory" for ENOENT.
std::string ErrnoText(int err);
// "<what>: <ErrnoText(err)>" as an Error.
Error ErrnoError(std::string_view what, int err);

// A reader of one descriptor whose blocking Read can be ended from another thread:
// Cancel() makes a pending or later Read return end of stream. The descriptor is
// closed when the reader is destroyed. Thread contract: one thread reads; any thread
// may Cancel. On Windows a pipe read can be ended only when the pipe allows overlapped
// reads: give it the read end of MakePipe.
class CancellableReader {
 public:
  static Result<CancellableReader> Create(UniqueFd fd);
  CancellableReader(CancellableReader&&) = default;
  CancellableReader& operator=(CancellableReader&&) = default;

  // Blocks until bytes arrive, end of stream, an error, or Cancel. 0 = end of stream
  // or cancelled.
  Result<size_t> Read(std::span<char> buffer);
  void Cancel();
  bool cancelled() const;
  // The bytes that can be read now without waiting; 0 when none, or when the system
  // cannot tell.
  size_t Pending() const;

 private:
#ifdef _WIN32
  // An event, set once cancelled; a Windows handle is no descriptor.
  using Wake = std::shared_ptr<void>;
#else
  using Wake = UniqueFd;  // eventfd: readable once cancelled
#endif
  CancellableReader(UniqueFd fd, Wake wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  UniqueFd fd_;
  Wake wake_;
};

}  // namespace qmt::platform
