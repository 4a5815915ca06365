// The SSH channel bridge's threads on Windows. A pipe cannot be waited on beside a socket there, so
// two threads share the work: one reads the local input pipe (a read the stop can end)
// and hands each piece over, the other moves the channel's output into the local pipe
// and the handed-over input into the channel. The second waits for the stop, for input
// or for a short time-out after which it looks at the channel again: the connection's
// socket is libssh's and may serve other channels, so no event is tied to it here.
#include <windows.h>

#include <libssh/libssh.h>

#include <array>
#include <condition_variable>
#include <mutex>

#include "core/thread_entry.h"
#include "platform/fd.h"
#include "platform/win32/win32_support.h"
#include "shell/ssh.h"
#include "shell/ssh_bridge_steps.h"

namespace qmt {
namespace {

// How long the pump waits before it looks at the channel again when nothing woke it.
constexpr DWORD kChannelLook = 20;  // milliseconds

// The local input, one piece at a time: the reader waits until the pump has taken the
// last piece, so a writer of the pipe waits on the pipe, not on the connection.
struct InputHandOver {
  std::mutex mu;
  std::condition_variable taken;
  std::string piece;      // guarded by mu; empty once taken
  bool ended = false;     // guarded by mu: the local input reached its end
  bool stopping = false;  // guarded by mu
  platform::win32::UniqueHandle ready{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // a piece or the end
};

}  // namespace

void SSHChannelBridge::pump(platform::UniqueFd input, platform::UniqueFd output) {
  InputHandOver hand;
  auto reader = platform::CancellableReader::Create(std::move(input));
  if (!hand.ready || !reader) return;
  std::thread inputThread([&] {
    (void)GuardUnit("SSH 通道输入", [&] {
      std::array<char, 16384> buf;
      for (;;) {
        auto n = reader->Read(buf);
        std::unique_lock lock(hand.mu);
        if (!n || *n == 0) {
          hand.ended = true;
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

  ssh_bridge::PendingInput pending;
  bool inputEnded = false;
  HANDLE waits[2] = {platform::win32::WakeEventHandle(stop_->fd()), hand.ready.get()};
  for (;;) {
    DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, kChannelLook);
    if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
    // Remote output, both streams, into the one local pipe.
    if (!ssh_bridge::ForwardChannelOutput(*conn_, channel_, output.get(), stop_->fd())) break;
    // Local input, taken only once the last piece is out.
    if (pending.idle() && !inputEnded) {
      std::lock_guard lock(hand.mu);
      if (!hand.piece.empty()) {
        pending.unsent = std::move(hand.piece);
        pending.sent = 0;
        hand.piece.clear();
        hand.taken.notify_all();
      } else if (hand.ended) {
        inputEnded = true;
        pending.eofDue = true;
      }
    }
    if (!ssh_bridge::SendToChannel(*conn_, channel_, pending)) break;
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
