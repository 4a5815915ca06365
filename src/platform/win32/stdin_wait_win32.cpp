// Windows does not show which handle a thread is blocked reading: a thread's wait
// reason says only that it waits, not on what, and no documented call links a waiting
// read to the pipe it reads. So a silent wait for input is not seen here; callers fall
// back to what the command's output shows.
#include "platform/stdin_wait.h"

namespace qmt::platform {

std::optional<std::uint64_t> PipeIdentity(int) { return std::nullopt; }

bool ProcessTreeReadsPipe(pid_t, std::uint64_t) { return false; }

}  // namespace qmt::platform
