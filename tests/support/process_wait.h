#pragma once
// Waiting in tests for a process that is no child of the test (a grandchild, a job of
// a shell under test) to end.
#include <sys/types.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"

namespace qmt::testing {

#ifdef _WIN32
// True once the process has ended, within `limit`. Windows lets any process wait for
// another's end.
inline bool ProcessEndedWithin(pid_t pid, std::chrono::milliseconds limit) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;  // no such process any more
  DWORD r = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
  ::CloseHandle(h);
  return r == WAIT_OBJECT_0;
}
#else
// True once /proc shows the process gone or a zombie, within `limit`. Such a process
// cannot be waited for, so /proc is looked at every 20 ms.
inline bool ProcessEndedWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // getline, not istreambuf_iterator: reading the file of a process that ends
    // meanwhile fails, and only the stream (not the iterator) turns that into a state.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t close = text.rfind(')');
    if (text.empty() || close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
#endif

// The first descendant of `pid` once one shows up (a command a shell under test starts
// on a thread of its own, with no event to wait on), looked for every 10 ms; 0 when
// none does within `limit`.
inline pid_t DescendantWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto children = platform::Descendants(pid);
    if (!children.empty()) return children.front();
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qmt::testing
