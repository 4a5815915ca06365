// The guardian process that ends the program's children after the program has ended.
#include "platform/child_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace qmt::platform {
namespace {

// One registration: kill(target, SIGKILL) when the program has ended; a negative
// target names a process group.
struct Message {
  std::int32_t add;  // 1 registers, 0 releases
  std::int32_t target;
};

constexpr int kMaxTargets = 16384;

// The guardian's table: static storage, so the forked child never allocates.
pid_t g_targets[kMaxTargets];

// Runs in the child of fork() of a threaded program: only async-signal-safe calls.
[[noreturn]] void guardianMain(int channel) {
  // Ctrl+C, a terminal hang-up or a stop signal meant for the program must not end
  // the guardian first: it ends when the program's end of the channel closes.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(s, &ignore, nullptr);
  // Hold none of the program's descriptors (its listening socket, its files) and no
  // folder, so nothing of the program stays busy because of the guardian.
  if (channel != 3) {
    ::dup2(channel, 3);
    channel = 3;
  }
  ::close_range(4, ~0U, 0);
  ::close(0);
  ::close(1);
  ::close(2);
  if (::chdir("/") != 0) {
    // Staying in the program's folder holds nothing open that matters.
  }

  int count = 0;
  for (;;) {
    Message m{};
    ssize_t n = ::recv(channel, &m, sizeof m, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof m)) break;  // 0: the program has ended
    if (m.add) {
      if (count < kMaxTargets) g_targets[count++] = m.target;
      continue;
    }
    for (int i = 0; i < count; ++i) {
      if (g_targets[i] == m.target) {
        g_targets[i] = g_targets[--count];
        break;
      }
    }
  }
  for (int i = 0; i < count; ++i) ::kill(g_targets[i], SIGKILL);
  ::_exit(0);
}

// The program's end of the channel, made with the guardian on first use; -1 when the
// guardian could not be started (children then end only with a clean exit).
int guardianChannel() {
  static std::once_flag once;
  static int channel = -1;
  std::call_once(once, [] {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pair[0]);
      guardianMain(pair[1]);
    }
    ::close(pair[1]);
    if (pid < 0) {
      ::close(pair[0]);
      return;
    }
    channel = pair[0];
  });
  return channel;
}

void send(bool add, pid_t pid, bool groupLeader) {
  if (pid <= 0) return;
  int channel = guardianChannel();
  if (channel < 0) return;
  Message m{add ? 1 : 0, groupLeader ? -pid : pid};
  // Records of a few bytes to our own helper, which only ever reads: this send does not
  // wait on anyone else. A guardian that is gone (killed by hand) is no error here.
  while (::send(channel, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace

void GuardChild(pid_t pid, bool groupLeader) { send(true, pid, groupLeader); }
void ReleaseChild(pid_t pid, bool groupLeader) { send(false, pid, groupLeader); }

}  // namespace qmt::platform
