#pragma once
// Runs a built program as a child in a network namespace of its own, in a given folder.
#include <filesystem>
#include <string>

namespace qmt::testing {

struct IsolatedRunOptions {
  // Block SIGINT and SIGTERM in the child from birth and send it SIGTERM once it has
  // started: the signal stays pending until the program has finished its start-up and
  // waits for it, so the run ends exactly after start-up, without polling.
  bool stopAfterStartup = false;
  // When not 0, the child listens on 127.0.0.1:holdPort with a descriptor kept across
  // exec, so the program finds that port taken.
  unsigned short holdPort = 0;
};

struct IsolatedRunResult {
  bool started = false;  // false: setting up or starting the child failed, `err` says why
  bool exited = false;   // ended by exit rather than by a signal
  int exitCode = -1;     // the exit status; 128 + the signal number when killed
  std::string out;       // standard output
  std::string err;       // standard error
};

// Starts `program` (no arguments, this process's environment) with `dir` as its working
// folder. The child gets a network namespace of its own with the loopback interface
// up, so each run has its own 127.0.0.1 ports and never collides with another run or a
// program on this machine. Waits for the child to end.
IsolatedRunResult RunIsolated(const std::string& program, const std::filesystem::path& dir,
                              const IsolatedRunOptions& options = {});

}  // namespace qmt::testing
