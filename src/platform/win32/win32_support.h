#pragma once
// What every Win32 source of the platform layer shares: the program keeps text in
// UTF-8 and the system takes UTF-16, so every path and argument is converted at the
// call; a handle owner; and the system's error codes turned into the texts the POSIX
// side gives, so callers and tests see "No such file or directory" on both systems.
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/fd.h"

namespace qmt::platform::win32 {

// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD (the system's own rule),
// so a conversion never fails.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// The errno value that corresponds to a system error code, or 0 when none does.
int ErrnoFromWindows(DWORD code);
// The text of a system error code: the errno text where one corresponds, so the two
// sides agree, otherwise the system's own message.
std::string WindowsErrorText(DWORD code);
// "<what>: <WindowsErrorText(code)>".
Error WindowsError(std::string_view what, DWORD code);
// The same for GetLastError().
Error LastError(std::string_view what);

// Owns one handle; closes it on destruction. INVALID_HANDLE_VALUE and null both mean
// "none", since the system uses both.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE Release() { return std::exchange(h_, nullptr); }
  void Reset(HANDLE h = nullptr) {
    if (valid() && h != h_) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The system handle behind a descriptor of fd.h, or INVALID_HANDLE_VALUE.
HANDLE HandleOf(int fd);
// The system handle behind `fd`, now the caller's to close: for code that hands
// handles to the system's own owners (Asio's stream_handle). INVALID_HANDLE_VALUE
// when `fd` has none.
HANDLE TakeHandle(UniqueFd fd);
// A descriptor owning `h` (which it closes); -1 when the runtime has no slot left, in
// which case `h` is closed here.
int AdoptHandle(HANDLE h);

// The event a wait can use for a WakeEvent's descriptor (WaitForMultipleObjects beside
// other handles), or null when `fd` is none.
HANDLE WakeEventHandle(int fd);

// A pipe for a child to read with plain calls while the program writes it through the
// system's completion port: the read end synchronous, the write end overlapped.
Result<PipeEnds> OverlappedWritePipe();

// A pipe whose both ends are synchronous: the kind a child reads its standard input
// from, and a pseudo console its input from. Neither end is inherited.
Result<PipeEnds> SynchronousPipe();

// The environment block CreateProcessW takes: each "NAME=value" followed by a zero
// character, then one more zero (two zeros for an empty list).
std::wstring EnvironmentBlock(const std::vector<std::string>& env);

}  // namespace qmt::platform::win32
