#pragma once
// The signals that ask the program to end (SIGINT, SIGTERM, SIGHUP on POSIX): blocked
// on every thread from the start and taken by one waiter, so no handler ever runs at
// an arbitrary point and the program decides on which thread the stop happens.
#include <functional>
#include <memory>

#include "core/error.h"

namespace qmt::platform {

// Blocks the stop signals on the calling thread; threads started afterwards inherit
// the mask. REQUIRES: called by the entry before any other thread exists.
void BlockStopSignals();

// Blocks the calling thread until a stop signal arrives.
// REQUIRES: BlockStopSignals was called first.
void WaitForStopSignal();

// Calls `onStop` on a thread of its own each time a stop signal arrives, until the
// watcher is destroyed (which wakes and joins that thread). A signal that arrives after
// the destruction stays pending. REQUIRES: BlockStopSignals was called first.
class StopSignalWatcher {
 public:
  static Result<std::unique_ptr<StopSignalWatcher>> Start(std::function<void()> onStop);
  virtual ~StopSignalWatcher() = default;

 protected:
  StopSignalWatcher() = default;
};

}  // namespace qmt::platform
