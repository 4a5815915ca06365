// Stop signals taken with sigwait (the serving program's main thread) or read from a
// signalfd by a watcher thread (the desktop window, whose main thread runs the UI loop).
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "platform/fd.h"
#include "platform/stop_signals.h"

namespace qmt::platform {
namespace {

sigset_t StopSet() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  return stop;
}

class SignalFdWatcher final : public StopSignalWatcher {
 public:
  SignalFdWatcher(UniqueFd signals, UniqueFd wake, std::function<void()> onStop)
      : signals_(std::move(signals)), wake_(std::move(wake)), onStop_(std::move(onStop)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~SignalFdWatcher() override {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
    thread_.join();
  }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (::read(signals_.get(), &info, sizeof info) != sizeof info) continue;
      // A throwing callback must not end the program from this thread; the watcher
      // keeps serving the next signal.
      try {
        onStop_();
      } catch (...) {
        static constexpr char kText[] = "stop signal handler failed\n";
        [[maybe_unused]] ssize_t n = ::write(2, kText, sizeof kText - 1);
      }
    }
  }

  UniqueFd signals_;
  UniqueFd wake_;
  std::function<void()> onStop_;  // called on thread_ only
  std::thread thread_;
};

}  // namespace

void BlockStopSignals() {
  const sigset_t stop = StopSet();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void WaitForStopSignal() {
  const sigset_t stop = StopSet();
  int sig = 0;
  while (::sigwait(&stop, &sig) != 0) {
  }
}

Result<std::unique_ptr<StopSignalWatcher>> StopSignalWatcher::Start(std::function<void()> onStop) {
  const sigset_t stop = StopSet();
  UniqueFd signals(::signalfd(-1, &stop, SFD_CLOEXEC));
  if (!signals) return Fail(ErrnoError("signalfd", errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return Fail(ErrnoError("eventfd", errno));
  return std::unique_ptr<StopSignalWatcher>(
      new SignalFdWatcher(std::move(signals), std::move(wake), std::move(onStop)));
}

}  // namespace qmt::platform
