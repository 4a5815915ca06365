// Child processes on POSIX: posix_spawn (exec errors come back as its result), a new
// session per child, only the given descriptors inherited, default signal handling,
// each child registered with the guardian that ends it should the program end first.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dirent.h>

#include "platform/child_guard.h"
#include "platform/find_executable.h"
#include "platform/process.h"
#include "platform/posix/proc_text.h"

extern char** environ;

namespace qmt::platform {

static_assert(kSignalKill == SIGKILL);

namespace {

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// RAII for the spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts the child with descriptors `in`, `out`, `err` as its 0, 1, 2; with a
// `terminal` path instead, the child (a new session's leader) opens it as its
// controlling terminal on all three.
Result<pid_t> Spawn(const SpawnOptions& options, int in, int out, int err, const char* terminal = nullptr) {
  if (options.argv.empty() || options.argv[0].empty()) {
    return std::unexpected(ErrnoError("spawn", ENOENT));
  }
  auto program = FindExecutable(options.argv[0]);
  if (!program) return std::unexpected(program.error());

  SpawnSetup s;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&s.attr, flags);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);

  // dup2 clears close-on-exec on the target; then everything above 2 is closed, so the
  // child holds only its three standard descriptors whatever the program has open.
  if (terminal) {
    // setsid runs before the file actions, so opening the terminal makes it the
    // session's controlling terminal.
    posix_spawn_file_actions_addopen(&s.actions, 0, terminal, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&s.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&s.actions, 0, 2);
  } else {
    posix_spawn_file_actions_adddup2(&s.actions, in, 0);
    posix_spawn_file_actions_adddup2(&s.actions, out, 1);
    posix_spawn_file_actions_adddup2(&s.actions, err, 2);
  }
  // The passed descriptors are first raised above every target number, so that moving
  // one into place never overwrites another still to be moved.
  std::vector<UniqueFd> raised;
  const int firstFree = 3 + static_cast<int>(options.passFds.size());
  for (int fd : options.passFds) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, firstFree);
    if (high < 0) return std::unexpected(ErrnoError("fcntl", errno));
    raised.emplace_back(high);
  }
  for (size_t i = 0; i < raised.size(); ++i) {
    posix_spawn_file_actions_adddup2(&s.actions, raised[i].get(), 3 + static_cast<int>(i));
  }
  posix_spawn_file_actions_addclosefrom_np(&s.actions, firstFree);
  const std::string& workDir = options.workDir.empty() ? DefaultChildDir() : options.workDir;
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, workDir.c_str());

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &s.actions, &s.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(ErrnoError(options.argv[0], rc));
  GuardChild(pid, options.newSession);
  return pid;
}

Result<UniqueFd> OpenDevNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("/dev/null", errno));
  return UniqueFd(fd);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), groupLeader_(other.groupLeader_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (running()) (void)KillGroup();
    pid_ = std::exchange(other.pid_, -1);
    groupLeader_ = other.groupLeader_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running()) (void)KillGroup();
}

Result<int> ChildProcess::Wait() {
  if (!running()) return std::unexpected(Error("no child process"));
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    int e = errno;
    reaped();
    return std::unexpected(ErrnoError("waitpid", e));
  }
  reaped();
  return DecodeStatus(status);
}

Result<std::optional<int>> ChildProcess::TryWait() {
  if (!running()) return std::unexpected(Error("no child process"));
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::optional<int>();
  if (r < 0) {
    int e = errno;
    reaped();
    return std::unexpected(ErrnoError("waitpid", e));
  }
  reaped();
  return std::optional<int>(DecodeStatus(status));
}

Result<std::optional<int>> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (!running()) return std::unexpected(Error("no child process"));
  // A pidfd turns the child's end into an event poll can wait for with a deadline.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    return TryWait();
  }
  // Kernels without pidfd: check in short slices up to the deadline.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = TryWait();
    if (!r || r->has_value()) return r;
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status ChildProcess::KillGroup() {
  if (!running()) return {};
  int rc = groupLeader_ ? ::kill(-pid_, SIGKILL) : ::kill(pid_, SIGKILL);
  int killErr = rc == 0 ? 0 : errno;
  // The leader may be gone while members live on; end the group anyway, then the child.
  if (groupLeader_ && killErr == ESRCH) ::kill(pid_, SIGKILL);
  auto waited = Wait();
  if (killErr != 0 && killErr != ESRCH) return std::unexpected(ErrnoError("kill", killErr));
  if (!waited) return std::unexpected(waited.error());
  return {};
}

void ChildProcess::reaped() {
  ReleaseChild(pid_, groupLeader_);
  pid_ = -1;
}

void ChildProcess::Detach() {
  if (!running()) return;
  // A handed-off program (a link opener, an external terminal) is the user's now.
  ReleaseChild(pid_, groupLeader_);
  pid_t pid = std::exchange(pid_, -1);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<PipedChild> SpawnPiped(const SpawnOptions& options) {
  auto in = MakePipe();
  if (!in) return std::unexpected(in.error());
  auto out = MakePipe();
  if (!out) return std::unexpected(out.error());
  std::optional<PipeEnds> err;
  if (options.separateErrors) {
    auto e = MakePipe();
    if (!e) return std::unexpected(e.error());
    err = std::move(*e);
  }
  int errWrite = err ? err->write.get() : out->write.get();
  auto pid = Spawn(options, in->read.get(), out->write.get(), errWrite);
  if (!pid) return std::unexpected(pid.error());
  PipedChild child;
  child.process = ChildProcess(*pid, options.newSession);
  child.stdinWrite = std::move(in->write);
  child.stdoutRead = std::move(out->read);
  if (err) child.stderrRead = std::move(err->read);
  return child;
}

Result<ChildProcess> SpawnDetachedIO(const SpawnOptions& options, bool quiet) {
  auto in = OpenDevNull(O_RDONLY);
  if (!in) return std::unexpected(in.error());
  UniqueFd sink;
  if (quiet) {
    auto s = OpenDevNull(O_WRONLY);
    if (!s) return std::unexpected(s.error());
    sink = std::move(*s);
  }
  int out = quiet ? sink.get() : 1;
  int err = quiet ? sink.get() : 2;
  auto pid = Spawn(options, in->get(), out, err);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid, options.newSession);
}

Result<ChildProcess> SpawnOnTerminal(const SpawnOptions& options, const std::string& slavePath) {
  SpawnOptions o = options;
  o.newSession = true;
  auto pid = Spawn(o, -1, -1, -1, slavePath.c_str());
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid, true);
}

Status SignalProcessGroup(pid_t pgid, int signal) {
  if (pgid <= 0) return {};
  if (::kill(-pgid, signal) != 0 && errno != ESRCH) return std::unexpected(ErrnoError("kill", errno));
  return {};
}

namespace {

// The parent id from the text of /proc/<pid>/stat: "pid (comm) state ppid ...", where
// comm may itself hold blanks and parentheses (so the last ')' ends it).
pid_t ParentFromStat(const std::string& text) {
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return -1;
  const char* p = text.c_str() + close + 2;  // the state letter
  if (*p == '\0' || p[1] != ' ') return -1;
  char* end = nullptr;
  long ppid = std::strtol(p + 2, &end, 10);
  if (end == p + 2) return -1;
  return static_cast<pid_t>(ppid);
}

// Every process's children, from one pass over /proc.
std::unordered_map<pid_t, std::vector<pid_t>> ChildrenByParent() {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  DIR* dir = ::opendir("/proc");
  if (!dir) return children;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long id = std::strtol(e->d_name, &end, 10);
    if (id <= 0 || *end != '\0') continue;
    // A process that ended since the listing reads as empty and is skipped.
    pid_t parent = ParentFromStat(ReadProcText(std::string("/proc/") + e->d_name + "/stat"));
    if (parent > 0) children[parent].push_back(static_cast<pid_t>(id));
  }
  ::closedir(dir);
  return children;
}

}  // namespace

std::vector<pid_t> Descendants(pid_t pid) {
  if (pid <= 0) return {};
  auto children = ChildrenByParent();
  // Breadth first: parents before their children.
  std::vector<pid_t> tree;
  std::deque<pid_t> pending{pid};
  while (!pending.empty()) {
    pid_t p = pending.front();
    pending.pop_front();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (pid_t c : it->second) {
      if (c == pid || std::find(tree.begin(), tree.end(), c) != tree.end()) continue;
      tree.push_back(c);
      pending.push_back(c);
    }
  }
  return tree;
}

Status SignalDescendants(pid_t pid, int signal) {
  // One process that may not be signalled (another user's) does not spare the rest.
  Status result;
  for (pid_t p : Descendants(pid)) {
    if (::kill(p, signal) != 0 && errno != ESRCH && result) result = std::unexpected(ErrnoError("kill", errno));
  }
  return result;
}

}  // namespace qmt::platform
