// The SSH channel bridge on Windows. Pipes cannot be waited on beside a socket there, so
// two threads share the work: one reads the local input pipe (a read the stop can end)
// and hands each piece over, the other moves the channel's output into the local pipe
// and the handed-over input into the channel. The second waits for the stop, for input
// or for a short time-out after which it looks at the channel again: the connection's
// socket is libssh's, and may serve other channels, so no event is tied to it here.
#include <windows.h>

#include <libssh/libssh.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/thread_entry.h"
#include "platform/fd.h"
#include "platform/win32/win32_support.h"
#include "shell/ssh.h"

namespace qmt {
namespace {

// How long the pump waits before it looks at the channel again when nothing woke it.
constexpr DWORD kChannelLook = 20;  // milliseconds

// The local input, one piece at a time: the reader waits until the pump has sent the
// last piece, so a writer of the pipe waits on the pipe, not on the connection.
struct InputHandOver {
  std::mutex mu;
  std::condition_variable taken;
  std::string piece;  // guarded by mu; empty once taken
  bool ended = false;  // guarded by mu: the local input reached its end
  bool stopping = false;  // guarded by mu
  platform::win32::UniqueHandle ready{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // set on a new piece or end
};

}  // namespace

Result<std::unique_ptr<SSHChannelBridge>> SSHChannelBridge::Start(std::shared_ptr<SSHConnection> conn,
                                                                  ssh_channel channel, ShellStreams& streams) {
  std::unique_ptr<SSHChannelBridge> bridge(new SSHChannelBridge(conn, channel));
  auto in = platform::MakePipe();
  if (!in) return std::unexpected(in.error());
  auto out = platform::MakePipe();
  if (!out) return std::unexpected(out.error());
  // The stop event, kept as a descriptor over its handle (the field the POSIX side keeps
  // its eventfd in).
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop) return std::unexpected(platform::win32::LastError("CreateEvent"));
  int stopFd = platform::win32::AdoptHandle(stop);
  if (stopFd < 0) return std::unexpected(platform::ErrnoError("CreateEvent", EMFILE));
  bridge->stop_.Reset(stopFd);
  streams.input = std::move(in->write);
  streams.output = std::move(out->read);
  bridge->thread_ = std::thread([self = bridge.get(), input = std::move(in->read), output = std::move(out->write)]() mutable {
    (void)GuardUnit("SSH 通道", [&] { self->pump(std::move(input), std::move(output)); });
  });
  return bridge;
}

SSHChannelBridge::~SSHChannelBridge() { Stop(); }

void SSHChannelBridge::Stop() {
  if (thread_.joinable()) {
    ::SetEvent(platform::win32::HandleOf(stop_.get()));
    thread_.join();
  }
  std::lock_guard lock(conn_->mutex());
  if (channel_) {
    if (conn_->raw()) {
      ssh_channel_send_eof(channel_);
      ssh_channel_close(channel_);
    }
    ssh_channel_free(channel_);
    channel_ = nullptr;
  }
}

void SSHChannelBridge::pump(platform::UniqueFd input, platform::UniqueFd output) {
  HANDLE stop = platform::win32::HandleOf(stop_.get());
  InputHandOver hand;
  if (!hand.ready) return;
  auto reader = platform::CancellableReader::Create(std::move(input));
  if (!reader) return;
  std::thread inputThread([&] {
    (void)GuardUnit("SSH 通道输入", [&] {
      std::array<char, 16384> buf;
      for (;;) {
        auto n = reader->Read(buf);
        std::unique_lock lock(hand.mu);
        if (!n || *n == 0) {
          hand.ended = !hand.stopping;
          ::SetEvent(hand.ready.get());
          return;
        }
        hand.piece.assign(buf.data(), *n);
        ::SetEvent(hand.ready.get());
        hand.taken.wait(lock, [&] { return hand.piece.empty() || hand.stopping; });
        if (hand.stopping) return;
      }
    });
  });

  std::array<char, 16384> buf;
  std::string unsent;
  size_t sent = 0;
  bool eofDue = false;
  bool inputEnded = false;
  for (;;) {
    HANDLE waits[2] = {stop, hand.ready.get()};
    DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, kChannelLook);
    if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;

    // Remote output, both streams, into the one local pipe.
    bool ended = false;
    for (;;) {
      std::string chunk;
      {
        std::lock_guard lock(conn_->mutex());
        if (!conn_->raw()) {
          ended = true;
          break;
        }
        for (int isStderr = 0; isStderr <= 1; ++isStderr) {
          int n = ssh_channel_read_nonblocking(channel_, buf.data(), buf.size(), isStderr);
          if (n == SSH_ERROR) {
            ended = true;
            break;
          }
          if (n > 0) chunk.append(buf.data(), static_cast<size_t>(n));
        }
        if (chunk.empty() && (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))) ended = true;
      }
      if (chunk.empty()) break;
      if (!platform::WriteAllUntil(output.get(), chunk, std::chrono::steady_clock::time_point::max(), -1)) {
        ended = true;
        break;
      }
    }
    if (ended) break;

    // Local input, taken only once the last piece is out.
    if (sent == unsent.size() && !inputEnded) {
      std::lock_guard lock(hand.mu);
      if (!hand.piece.empty()) {
        unsent = std::move(hand.piece);
        hand.piece.clear();
        sent = 0;
        hand.taken.notify_all();
      } else if (hand.ended) {
        inputEnded = true;
        eofDue = true;
      }
    }
    // To the channel as far as its window goes, without waiting for it to grow.
    if (sent < unsent.size() || eofDue) {
      std::lock_guard lock(conn_->mutex());
      if (!conn_->raw()) break;
      if (sent < unsent.size()) {
        ssh_set_blocking(conn_->raw(), 0);
        int w = ssh_channel_write(channel_, unsent.data() + sent, static_cast<uint32_t>(unsent.size() - sent));
        ssh_set_blocking(conn_->raw(), 1);
        if (w == SSH_ERROR) break;
        if (w > 0) sent += static_cast<size_t>(w);
      }
      if (eofDue && sent == unsent.size()) {
        ssh_channel_send_eof(channel_);
        eofDue = false;
      }
    }
  }
  {
    std::lock_guard lock(hand.mu);
    hand.stopping = true;
  }
  hand.taken.notify_all();
  reader->Cancel();
  inputThread.join();
  // Closing `output` here tells the reader the stream has ended.
}

}  // namespace qmt
