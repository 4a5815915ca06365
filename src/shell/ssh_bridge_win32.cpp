// The SSH channel pump on Windows: one wait over the stop event, the connection's
// socket event (WSAEventSelect) and an overlapped read of the local input pipe. A
// socket cannot be waited for together with a pipe any other way: WSAPoll takes
// sockets only.
#include <winsock2.h>
#include <windows.h>

#include <libssh/libssh.h>

#include <array>

#include "platform/fd.h"
#include "platform/win32/win32_support.h"
#include "shell/ssh.h"

namespace qmt {

using platform::win32::UniqueHandle;

Result<void*> SSHConnection::SocketEvent() {
  if (socketEvent_) return socketEvent_.get();
  if (socket_ == SSH_INVALID_SOCKET) return Fail("ssh: connection closed");
  WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) return Fail(platform::win32::WindowsError("WSACreateEvent", ::WSAGetLastError()));
  std::shared_ptr<void> owned(event, [](void* e) { ::WSACloseEvent(e); });
  // The socket stays non-blocking, as libssh keeps it anyway.
  if (::WSAEventSelect(socket_, event, FD_READ | FD_CLOSE) != 0) {
    return Fail(platform::win32::WindowsError("WSAEventSelect", ::WSAGetLastError()));
  }
  socketEvent_ = std::move(owned);
  return socketEvent_.get();
}

namespace {

// One overlapped read of the local input pipe (the read end of MakePipe allows them),
// in flight while `pending`.
class InputRead {
 public:
  explicit InputRead(HANDLE pipe) : pipe_(pipe), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    ov_.hEvent = event_.get();
  }
  ~InputRead() {
    // The call writes into buf_ until it has ended.
    if (pending_ && ::CancelIoEx(pipe_, &ov_)) {
      DWORD got = 0;
      ::GetOverlappedResult(pipe_, &ov_, &got, TRUE);
    }
  }
  bool ok() const { return event_.valid(); }
  bool pending() const { return pending_; }
  HANDLE event() const { return event_.get(); }

  // Starts a read; false when the pipe has ended.
  bool Begin() {
    ::ResetEvent(event_.get());
    DWORD got = 0;
    if (!::ReadFile(pipe_, buf_.data(), static_cast<DWORD>(buf_.size()), &got, &ov_) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    // Done at once or not: the event is set when it is, and Finish collects it.
    pending_ = true;
    return true;
  }
  // The bytes of a finished read (none while it still runs); end of input as nullopt.
  std::optional<std::string_view> Finish() {
    DWORD got = 0;
    if (!::GetOverlappedResult(pipe_, &ov_, &got, FALSE)) {
      if (::GetLastError() == ERROR_IO_INCOMPLETE) return std::string_view();
      pending_ = false;
      return std::nullopt;
    }
    pending_ = false;
    if (got == 0) return std::nullopt;
    return std::string_view(buf_.data(), got);
  }

 private:
  HANDLE pipe_;
  UniqueHandle event_;
  OVERLAPPED ov_{};
  bool pending_ = false;
  std::array<char, 16384> buf_;
};

}  // namespace

void SSHChannelBridge::pump(platform::UniqueFd input, platform::UniqueFd output) {
  HANDLE socketEvent = nullptr;
  {
    std::lock_guard lock(conn_->mutex());
    if (!conn_->raw()) return;
    auto event = conn_->SocketEvent();
    if (!event) return;
    socketEvent = *event;
  }
  InputRead read(platform::win32::HandleOf(input.get()));
  if (!read.ok()) return;
  const HANDLE stop = platform::win32::WakeEventHandle(stop_->fd());
  std::array<char, 16384> buf;
  bool inputOpen = true;
  PendingInput pending;
  for (;;) {
    // Local input, taken only once the last piece is out.
    if (inputOpen && pending.drained() && !read.pending() && !read.Begin()) {
      inputOpen = false;
      pending.eofDue = true;
    }
    HANDLE waits[3] = {stop, socketEvent, read.event()};
    // The time limit is a safety net for data libssh has already taken off the socket
    // (for another channel of the connection, or while writing) and for output it still
    // holds; new data, the socket's close and input end the wait at once.
    DWORD r = ::WaitForMultipleObjects(read.pending() ? 3 : 2, waits, FALSE, 50);
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) break;
    // Set again by the next data: libssh's next receive re-arms the event.
    ::WSAResetEvent(socketEvent);

    if (!moveRemoteOutput(output.get(), buf)) break;

    if (read.pending()) {
      auto got = read.Finish();
      if (!got) {
        inputOpen = false;
        pending.eofDue = true;
      } else if (!got->empty()) {
        pending.unsent.assign(got->data(), got->size());
        pending.sent = 0;
      }
    }
    if (!sendPendingInput(pending)) break;
  }
  // Closing `output` here tells the reader the stream has ended.
}

}  // namespace qmt
