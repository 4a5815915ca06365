#pragma once
// Children end with the program, however it ends.
//
// A child the program owns (an agent shell, a terminal's shell, the controlled Chrome)
// must not outlive it: after a crash or a SIGKILL, a shell left running keeps its
// command running and its files open through the restart. The program's own clean-up
// cannot run then, so something outside it must do the work.
//
// Linux: a small guardian process, forked once, holds one end of a socket pair; the
// program registers each child's process group (or the child itself when it leads
// none) as it starts and releases it once reaped. When the program ends in any way the
// kernel closes its end, and the guardian kills every group still registered, then
// ends. A parent-death signal on each child would not do: it follows the thread that
// started the child, not the process, and it reaches only the child, not the command
// the shell is running. Windows: a job object set to kill on close.
//
// Process ids are reused only once a process and its whole group are gone; a group is
// released right after its leader is reaped, so the guardian never signals a stranger.
#include <sys/types.h>

namespace qmt::platform {

// Registers a started child: `groupLeader` true ends its whole process group.
void GuardChild(pid_t pid, bool groupLeader);
// Releases a child that has been reaped or handed off (Detach).
void ReleaseChild(pid_t pid, bool groupLeader);

}  // namespace qmt::platform
