// Descriptors on Windows: C runtime descriptors over system handles. Pipes are named
// pipes with a unique name, so the read end can be read with overlapped calls and a
// read can be ended from another thread; the handles themselves are read and written
// directly, never through the runtime's text translation.
#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fd.h"
#include "platform/process.h"
#include "platform/win32/win32_support.h"

namespace qmt::platform {

using win32::HandleOf;
using win32::UniqueHandle;

// A wake event's descriptor is one of the runtime's over the NUL device (a number no
// other open descriptor has while it lives); the event a wait can use is found by that
// number here. An event handle itself cannot be a runtime descriptor.
namespace {

std::mutex gWakeMu;
std::map<int, UniqueHandle>& WakeEvents() {
  static std::map<int, UniqueHandle> events;
  return events;
}

// Called as a descriptor closes: its number may next name something else.
void ForgetWakeEvent(int fd) {
  std::lock_guard lock(gWakeMu);
  WakeEvents().erase(fd);
}

// The event behind a wake descriptor, or null.
HANDLE WakeEventOf(int fd) {
  std::lock_guard lock(gWakeMu);
  auto it = WakeEvents().find(fd);
  return it == WakeEvents().end() ? nullptr : it->second.get();
}

}  // namespace

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    ForgetWakeEvent(fd_);
    ::_close(fd_);
  }
  fd_ = fd;
}

std::string ErrnoText(int err) {
  char buf[256];
  if (::strerror_s(buf, sizeof buf, err) != 0) return "Unknown error " + std::to_string(err);
  return buf;
}

Error ErrnoError(std::string_view what, int err) { return Error(std::string(what) + ": " + ErrnoText(err)); }

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

bool IsPipe(HANDLE h) { return ::GetFileType(h) == FILE_TYPE_PIPE; }

// One read or write of a pipe handle whether or not it was opened for overlapped
// calls: with an OVERLAPPED the call either completes at once (a synchronous handle,
// where a pipe ignores the offset) or is pending and waited for here.
class PipeCall {
 public:
  PipeCall() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) { ov_.hEvent = event_.get(); }
  bool ok() const { return event_.valid(); }
  OVERLAPPED* ov() { return &ov_; }
  HANDLE event() const { return event_.get(); }

 private:
  UniqueHandle event_;
  OVERLAPPED ov_{};
};

// The end of a started call: the bytes moved, or the error code.
DWORD Finish(HANDLE h, PipeCall& call, BOOL started, DWORD* moved) {
  if (started) return GetOverlappedResult(h, call.ov(), moved, FALSE) ? ERROR_SUCCESS : ::GetLastError();
  DWORD err = ::GetLastError();
  if (err != ERROR_IO_PENDING) return err;
  return ::GetOverlappedResult(h, call.ov(), moved, TRUE) ? ERROR_SUCCESS : ::GetLastError();
}

}  // namespace

namespace {

// A named pipe of a name no other pipe has, read end and write end; either end is
// opened for overlapped calls when asked. The read end is the client's: a client's
// handle can be given the right to change its own mode (SetNonBlocking), which the
// server's handle cannot.
Result<PipeEnds> NamedPipe(bool overlappedRead, bool overlappedWrite = false) {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\qmt-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  const DWORD openMode =
      PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | (overlappedWrite ? FILE_FLAG_OVERLAPPED : 0);
  UniqueHandle write(::CreateNamedPipeW(name.c_str(), openMode,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                        1, kPipeBuffer, kPipeBuffer, 0, nullptr));
  if (!write) return Fail(win32::LastError("pipe"));
  UniqueHandle read(::CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                  overlappedRead ? FILE_FLAG_OVERLAPPED : FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!read) return Fail(win32::LastError("pipe"));
  int readFd = win32::AdoptHandle(read.Release());
  if (readFd < 0) return Fail(ErrnoError("pipe", EMFILE));
  UniqueFd readEnd(readFd);
  int writeFd = win32::AdoptHandle(write.Release());
  if (writeFd < 0) return Fail(ErrnoError("pipe", EMFILE));
  return PipeEnds{std::move(readEnd), UniqueFd(writeFd)};
}

}  // namespace

std::string PassedHandleValue(int fd) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(win32::HandleOf(fd)));
}

// The write end is synchronous: a child given it writes with plain calls.
Result<PipeEnds> MakePipe() { return NamedPipe(true); }

namespace win32 {
HANDLE WakeEventHandle(int fd) { return WakeEventOf(fd); }
Result<PipeEnds> SynchronousPipe() { return NamedPipe(false); }
Result<PipeEnds> OverlappedWritePipe() { return NamedPipe(false, true); }
}  // namespace win32

// Windows has no SIGPIPE: a write to a pipe whose reader is gone fails (EPIPE) anyway.
void BlockBrokenPipeSignalOnThisThread() {}

Status WriteAll(int fd, std::string_view data) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(ErrnoError("write", EBADF));
  const bool pipe = IsPipe(h);
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    DWORD err = ERROR_SUCCESS;
    if (pipe) {
      PipeCall call;
      if (!call.ok()) return Fail(win32::LastError("write"));
      err = Finish(h, call, ::WriteFile(h, data.data(), chunk, &written, call.ov()), &written);
    } else if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      err = ::GetLastError();
    }
    if (err != ERROR_SUCCESS) return Fail(win32::WindowsError("write", err));
    data.remove_prefix(written);
  }
  return {};
}

namespace {

// What ends a write that WriteAllUntil waits on.
enum class WriteEnd { kNone, kTimedOut, kWoken };

// Ends the calling thread's blocked write when the wake event is set or the deadline
// passes: a thread-pool wait cancels the thread's synchronous I/O, and keeps doing so
// until the writer has seen it (the writer may be between two calls when it fires).
class WriteWatch {
 public:
  WriteWatch(HANDLE wake, std::chrono::steady_clock::time_point deadline) {
    HANDLE self = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                           THREAD_TERMINATE, FALSE, 0)) {
      return;
    }
    thread_ = UniqueHandle(self);
    if (wake == nullptr) {
      never_ = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      wake = never_.get();
    }
    DWORD timeout = INFINITE;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      timeout = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
    }
    if (wake == nullptr || !::RegisterWaitForSingleObject(&wait_, wake, &WriteWatch::Fired, this, timeout,
                                                          WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION)) {
      wait_ = nullptr;
    }
  }
  ~WriteWatch() {
    done_ = true;
    // Waits for a running callback, so none touches this object afterwards.
    if (wait_ != nullptr) ::UnregisterWaitEx(wait_, INVALID_HANDLE_VALUE);
  }
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  bool ok() const { return wait_ != nullptr; }
  WriteEnd end() const { return end_.load(); }

 private:
  static void CALLBACK Fired(void* self, BOOLEAN timedOut) {
    auto* watch = static_cast<WriteWatch*>(self);
    watch->end_ = timedOut ? WriteEnd::kTimedOut : WriteEnd::kWoken;
    while (!watch->done_) {
      ::CancelSynchronousIo(watch->thread_.get());
      ::Sleep(1);
    }
  }

  UniqueHandle thread_;
  UniqueHandle never_;
  HANDLE wait_ = nullptr;
  std::atomic<WriteEnd> end_{WriteEnd::kNone};
  std::atomic<bool> done_{false};
};

}  // namespace

Status WriteAllUntil(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline, int wakeFd) {
  if (deadline == std::chrono::steady_clock::time_point::max() && wakeFd < 0) return WriteAll(fd, data);
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(ErrnoError("write", EBADF));
  if (deadline <= std::chrono::steady_clock::now()) return Fail(Error::Timeout("write: timed out"));
  WriteWatch watch(wakeFd >= 0 ? WakeEventOf(wakeFd) : nullptr, deadline);
  if (!watch.ok()) return Fail(win32::LastError("write"));
  while (!data.empty()) {
    if (watch.end() == WriteEnd::kTimedOut) return Fail(Error::Timeout("write: timed out"));
    if (watch.end() == WriteEnd::kWoken) return Fail(Error::Cancelled("write: cancelled"));
    // Chunks no larger than the pipe's buffer, so a cancelled call loses no more than
    // what it had not yet moved.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), kPipeBuffer));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_OPERATION_ABORTED) continue;  // the watch fired: said at the top
      return Fail(win32::WindowsError("write", err));
    }
    // A pipe in no-wait mode (SetNonBlocking) takes nothing while it is full and says
    // so at once; the reader is given a moment instead of being asked again at once.
    if (written == 0) ::Sleep(5);
    data.remove_prefix(written);
  }
  return {};
}

Result<WakeEvent> WakeEvent::Create() {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return Fail(win32::LastError("event"));
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return Fail(win32::LastError("event"));
  int fd = win32::AdoptHandle(nul);
  if (fd < 0) return Fail(ErrnoError("event", EMFILE));
  std::lock_guard lock(gWakeMu);
  WakeEvents()[fd] = std::move(event);
  return WakeEvent(UniqueFd(fd));
}

void WakeEvent::Signal() {
  if (HANDLE event = WakeEventOf(fd_.get())) ::SetEvent(event);
}

Result<UniqueFd> DuplicateFd(int fd) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(ErrnoError("dup", EBADF));
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return Fail(win32::LastError("dup"));
  }
  int copyFd = win32::AdoptHandle(copy);
  if (copyFd < 0) return Fail(ErrnoError("dup", EMFILE));
  return UniqueFd(copyFd);
}

Result<size_t> ReadSome(int fd, std::span<char> buffer) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(ErrnoError("read", EBADF));
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
  DWORD got = 0;
  DWORD err = ERROR_SUCCESS;
  if (IsPipe(h)) {
    PipeCall call;
    if (!call.ok()) return Fail(win32::LastError("read"));
    err = Finish(h, call, ::ReadFile(h, buffer.data(), chunk, &got, call.ov()), &got);
  } else if (!::ReadFile(h, buffer.data(), chunk, &got, nullptr)) {
    err = ::GetLastError();
  }
  // A pipe whose writers have all gone is the end of the stream.
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_PIPE_NOT_CONNECTED) return size_t{0};
  // A pipe in no-wait mode with nothing in it.
  if (err == ERROR_NO_DATA) return Fail(ErrnoError("read", EAGAIN));
  if (err != ERROR_SUCCESS) return Fail(win32::WindowsError("read", err));
  return static_cast<size_t>(got);
}

// A pipe's buffer is given when it is made (kPipeBuffer); it does not change after.
void WidenPipe(int, size_t) {}

Result<size_t> ReadSomeAt(int fd, std::uint64_t offset, std::span<char> buffer) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(ErrnoError("read", EBADF));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(h, buffer.data(), chunk, &got, &at)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(win32::WindowsError("read", err));
  }
  return static_cast<size_t>(got);
}

Status SetNonBlocking(int fd, bool on) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(ErrnoError("fcntl", EBADF));
  // Only pipes have a no-wait mode; files and consoles never block on Windows the way a
  // POSIX FIFO does.
  if (!IsPipe(h)) return {};
  DWORD mode = PIPE_READMODE_BYTE | (on ? PIPE_NOWAIT : PIPE_WAIT);
  if (!::SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) return Fail(win32::LastError("fcntl"));
  return {};
}

Result<CancellableReader> CancellableReader::Create(UniqueFd fd) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return Fail(win32::LastError("CreateEvent"));
  return CancellableReader(std::move(fd), Wake(event, [](void* h) { ::CloseHandle(h); }));
}

Result<size_t> CancellableReader::Read(std::span<char> buffer) {
  if (cancelled()) return size_t{0};
  HANDLE h = HandleOf(fd_.get());
  if (h == INVALID_HANDLE_VALUE) return Fail(ErrnoError("read", EBADF));
  if (!IsPipe(h)) return ReadSome(fd_.get(), buffer);
  PipeCall call;
  if (!call.ok()) return Fail(win32::LastError("read"));
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
  DWORD got = 0;
  DWORD err = ERROR_SUCCESS;
  if (!::ReadFile(h, buffer.data(), chunk, &got, call.ov())) {
    err = ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      // The read end of MakePipe is overlapped, so the read is pending here and the
      // wait can end on either the data or the cancel.
      HANDLE both[2] = {call.event(), wake_.get()};
      DWORD which = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
      if (which == WAIT_OBJECT_0 + 1) ::CancelIoEx(h, call.ov());
      // Waited for in every case: the call writes into `buffer` until it has ended.
      err = ::GetOverlappedResult(h, call.ov(), &got, TRUE) ? ERROR_SUCCESS : ::GetLastError();
      if (err == ERROR_OPERATION_ABORTED) return size_t{0};
    }
  }
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_PIPE_NOT_CONNECTED) return size_t{0};
  if (err != ERROR_SUCCESS) return Fail(win32::WindowsError("read", err));
  return static_cast<size_t>(got);
}

void CancellableReader::Cancel() { ::SetEvent(wake_.get()); }

bool CancellableReader::cancelled() const { return ::WaitForSingleObject(wake_.get(), 0) == WAIT_OBJECT_0; }

size_t CancellableReader::Pending() const {
  DWORD available = 0;
  HANDLE h = HandleOf(fd_.get());
  if (h == INVALID_HANDLE_VALUE || !::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) return 0;
  return available;
}

}  // namespace qmt::platform
