#pragma once
// Whether a command waits for keyboard input without showing it. A shell session's
// commands read the shell's standard input pipe; some ask for input without printing
// anything there (bash's `read -s -p` prints its prompt only to a terminal, `cat`
// prints nothing), so the output gives no sign of the wait. The process table does.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace qmt::platform {

// The identity of the pipe behind descriptor fd (both ends share it); none when fd is
// not a pipe.
std::optional<std::uint64_t> PipeIdentity(int fd);

// True when `root` or one of its descendants has a thread asleep in a read of a
// descriptor that is the pipe `pipe`.
//
// Linux: from /proc: the thread's state is S (sleeping), and its current system call
// is a read (read, readv, pread64, preadv) on a descriptor linked to that pipe; where
// the system call cannot be read, its wait channel names a pipe read and its fd 0 is
// that pipe. Windows shows no thread's read as waiting on a given pipe: there
// PipeIdentity answers none and this is always false, so a silent wait is seen only by
// what the command's output shows.
bool ProcessTreeReadsPipe(pid_t root, std::uint64_t pipe);

}  // namespace qmt::platform
