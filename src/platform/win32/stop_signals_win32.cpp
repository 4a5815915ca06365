// The stop requests of a Windows console program (Ctrl+C, Ctrl+Break, the console
// window closing, log-off, shut-down) come to a handler the system calls on a thread
// of its own. The handler only counts them; the program takes them where it chooses,
// as the POSIX side takes its blocked signals.
#include <thread>

#include "platform/stop_signals.h"
#include "platform/win32/win32_support.h"

namespace qmt::platform {
namespace {

// One count per stop request not yet taken.
HANDLE StopRequests() {
  static HANDLE requests = ::CreateSemaphoreW(nullptr, 0, 1 << 20, nullptr);
  return requests;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::ReleaseSemaphore(StopRequests(), 1, nullptr);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::ReleaseSemaphore(StopRequests(), 1, nullptr);
      // The system ends the process as soon as this returns: wait here so the program
      // can stop in order. Its exit ends this thread; the system's own grace period
      // (a few seconds) bounds the wait.
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

class EventWatcher final : public StopSignalWatcher {
 public:
  EventWatcher(win32::UniqueHandle wake, std::function<void()> onStop)
      : wake_(std::move(wake)), onStop_(std::move(onStop)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~EventWatcher() override {
    ::SetEvent(wake_.get());
    thread_.join();
  }

 private:
  void Loop() {
    HANDLE both[2] = {StopRequests(), wake_.get()};
    while (::WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) onStop_();
  }

  win32::UniqueHandle wake_;
  std::function<void()> onStop_;  // called on thread_ only
  std::thread thread_;
};

}  // namespace

void BlockStopSignals() {
  (void)StopRequests();
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void WaitForStopSignal() { ::WaitForSingleObject(StopRequests(), INFINITE); }

Result<std::unique_ptr<StopSignalWatcher>> StopSignalWatcher::Start(std::function<void()> onStop) {
  win32::UniqueHandle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake) return Fail(win32::LastError("CreateEvent"));
  return std::unique_ptr<StopSignalWatcher>(new EventWatcher(std::move(wake), std::move(onStop)));
}

}  // namespace qmt::platform
