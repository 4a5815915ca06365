#pragma once
// Pseudo-terminals for the interactive terminals: a master/slave pair, window sizes,
// and starting a program with the slave as its controlling terminal.
#include <string>

#include "core/error.h"
#include "platform/fd.h"
#include "platform/process.h"

namespace qmt::platform {

struct PtyPair {
  UniqueFd master;        // read the terminal's output, write its input
  std::string slavePath;  // e.g. /dev/pts/3
};

// A new pseudo-terminal (master close-on-exec) with the given window size.
Result<PtyPair> OpenPty(int columns, int rows);

// Sets the window size seen by the program on the terminal (it gets SIGWINCH).
Status SetPtySize(int masterFd, int columns, int rows);

// Starts `options.argv` in a new session whose controlling terminal is the slave
// `slavePath`, with standard input, output and error on it. The child has no other
// descriptor of the program. Errors as for SpawnPiped.
Result<ChildProcess> SpawnOnTerminal(const SpawnOptions& options, const std::string& slavePath);

}  // namespace qmt::platform
