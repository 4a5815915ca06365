/*
 * Tells whether a process or one of its descendants is asleep reading a given pipe, judged from
 * /proc. PipeIdentity turns a descriptor into the pipe's inode number, which ProcessTreeReadsPipe
 * then looks for process by process and thread by thread. The answer is a snapshot, and a process
 * or thread whose entries cannot be read counts as not reading.
 */
#include "platform/stdin_wait.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/posix/proc_text.h"

namespace qmt::platform {
namespace {

bool linksToPipe(const std::string& fdPath, std::uint64_t pipe) {
  char target[64];
  ssize_t n = ::readlink(fdPath.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  return std::string_view(target, static_cast<std::size_t>(n)) == "pipe:[" + std::to_string(pipe) + "]";
}

// The state letter of a /proc stat line: the field after the command name, which is in
// parentheses and may itself hold spaces and parentheses.
char stateOf(const std::string& stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  // In "7 (a) b) S 1" the last parenthesis is at 7, so the state is at 9.
  return stat[close + 2];
}

bool isReadCall(long nr) {
  return nr == SYS_read || nr == SYS_readv || nr == SYS_pread64 || nr == SYS_preadv;
}

// One thread of a process: /proc/<pid>/task/<tid>.
bool threadReadsPipe(const std::string& process, const std::string& thread, std::uint64_t pipe) {
  if (stateOf(ReadProcText(thread + "/stat")) != 'S') return false;
  // "<nr> <arg0> ..." in hexadecimal after the number; "running" or empty when unknown.
  std::string call = ReadProcText(thread + "/syscall");
  char* end = nullptr;
  long nr = std::strtol(call.c_str(), &end, 10);
  // "running" or empty text leaves end at the start and falls through to wchan.
  if (end != call.c_str() && *end == ' ') {
    if (!isReadCall(nr)) return false;
    // Base 16 accepts the 0x prefix: "0 0x3 ..." gives descriptor 3.
    long fd = std::strtol(end + 1, nullptr, 16);
    return fd >= 0 && linksToPipe(process + "/fd/" + std::to_string(fd), pipe);
  }
  // wchan names a kernel function but no descriptor, so only standard input is checked.
  std::string wchan = ReadProcText(thread + "/wchan");
  return (wchan.find("pipe_read") != std::string::npos || wchan.find("pipe_wait") != std::string::npos) &&
         linksToPipe(process + "/fd/0", pipe);
}

bool processReadsPipe(pid_t pid, std::uint64_t pipe) {
  const std::string process = "/proc/" + std::to_string(pid);
  DIR* tasks = ::opendir((process + "/task").c_str());
  if (!tasks) return false;
  bool reads = false;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    if (threadReadsPipe(process, process + "/task/" + e->d_name, pipe)) {
      reads = true;
      break;
    }
  }
  ::closedir(tasks);
  return reads;
}

}  // namespace

std::optional<std::uint64_t> PipeIdentity(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  // Both ends of a pipe share one inode, so the writer's descriptor also identifies what a child
  // reads.
  return static_cast<std::uint64_t>(st.st_ino);
}

bool ProcessTreeReadsPipe(pid_t root, std::uint64_t pipe) {
  if (root <= 0) return false;
  // Descendants leaves out the root itself, so it is checked separately.
  if (processReadsPipe(root, pipe)) return true;
  for (pid_t p : Descendants(root)) {
    if (processReadsPipe(p, pipe)) return true;
  }
  return false;
}

}  // namespace qmt::platform
