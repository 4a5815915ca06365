#include "isolated_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "temp_dir.h"

extern char** environ;

namespace qmt::testing {
namespace {

// The steps of the child, reported through the error pipe when one fails.
enum Step : int { kNamespace = 1, kLoopback, kHoldPort, kChdir, kRedirect, kExec };

std::string StepFailure(int step) {
  switch (step) {
    case kNamespace: return "cannot create a network namespace for the program under test";
    case kLoopback: return "cannot bring up the loopback interface in the child's network namespace";
    case kHoldPort: return "cannot take the port to hold in the child's network namespace";
    default: return fmt::format("starting the program failed at step {}", step);
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only system calls from here on: these run between fork and exec.

void WriteSmallFile(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text, std::strlen(text));
  (void)ignored;
  ::close(fd);
}

// A new network namespace; when that needs privileges, a user namespace mapping the
// caller to root inside it as well.
bool UnshareNetwork(const char* uidMap, const char* gidMap) {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  WriteSmallFile("/proc/self/setgroups", "deny");
  WriteSmallFile("/proc/self/uid_map", uidMap);
  WriteSmallFile("/proc/self/gid_map", gidMap);
  return true;
}

bool LoopbackUp() {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  struct ifreq ifr {};
  std::memcpy(ifr.ifr_name, "lo", 3);
  bool up = ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
  ::close(sock);
  return up;
}

bool HoldPort(unsigned short port) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);  // kept across exec on purpose
  if (holder < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(holder, 4) == 0;
}

}  // namespace

IsolatedRunResult RunIsolated(const std::string& program, const std::filesystem::path& dir,
                              const IsolatedRunOptions& options) {
  TempDir logs;
  const std::string outPath = (logs.path() / "out").string();
  const std::string errPath = (logs.path() / "err").string();
  const std::string uidMap = fmt::format("0 {} 1", ::getuid());
  const std::string gidMap = fmt::format("0 {} 1", ::getgid());
  const std::string dirText = dir.string();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  IsolatedRunResult r;
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    r.err = "pipe failed";
    return r;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: report a failed step through the pipe (closed by a successful exec).
    auto die = [&](int step) {
      ssize_t ignored = ::write(errPipe[1], &step, sizeof step);
      (void)ignored;
      ::_exit(127);
    };
    if (options.stopAfterStartup) ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    if (!UnshareNetwork(uidMap.c_str(), gidMap.c_str())) die(kNamespace);
    if (!LoopbackUp()) die(kLoopback);
    if (options.holdPort != 0 && !HoldPort(options.holdPort)) die(kHoldPort);
    if (::chdir(dirText.c_str()) != 0) die(kChdir);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) die(kRedirect);
    const char* argv[] = {program.c_str(), nullptr};
    ::execve(program.c_str(), const_cast<char**>(argv), environ);
    die(kExec);
  }
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    r.err = "fork failed";
    return r;
  }
  int failedStep = 0;
  bool childFailed = ::read(errPipe[0], &failedStep, sizeof failedStep) == sizeof failedStep;
  ::close(errPipe[0]);
  if (!childFailed && options.stopAfterStartup) ::kill(pid, SIGTERM);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    r.err = "waiting for the program failed";
    return r;
  }
  if (childFailed) {
    r.err = StepFailure(failedStep);
    return r;
  }
  r.started = true;
  r.exited = WIFEXITED(status);
  r.exitCode = r.exited ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadAll(outPath);
  r.err = ReadAll(errPath);
  return r;
}

}  // namespace qmt::testing
