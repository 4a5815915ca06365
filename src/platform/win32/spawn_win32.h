#pragma once
// The one way the Win32 side starts a process (CreateProcessW), shared by the piped
// children of process.h and the pseudo-console programs of pty.h.
#include <windows.h>

#include "core/error.h"
#include "platform/process.h"

namespace qmt::platform::win32 {

// What the child's standard handles are: three handles it inherits (and nothing else),
// or a pseudo console it is attached to.
struct ChildStreams {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
  void* pseudoConsole = nullptr;  // an HPCON; the three handles are then unused
};

// Starts `options.argv` (argv[0] looked up with FindExecutable, every argument quoted
// for the child's splitting) in a new job object with kill-on-close, suspended until
// it has joined the job so that nothing it starts escapes. Errors name argv[0] with the
// system's text; nothing is left running on error.
Result<ChildProcess> Spawn(const SpawnOptions& options, const ChildStreams& streams);

}  // namespace qmt::platform::win32
