// Start-up of the server: the readiness probe and a taken port.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>

#include "http_test_util.h"

extern char** environ;

namespace qmt::testing {
namespace {

// A listener that accepts connections and never answers.
struct SilentListener {
  SilentListener() {
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd.get(), 16);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  platform::UniqueFd fd;
  unsigned short port = 0;
};

TEST(WaitHTTPServer, ReturnsAtTheDeadlineWhenThePeerNeverAnswers) {
  SilentListener silent;  // the kernel completes the handshakes; nothing is ever sent
  // Coming back at all is the point: a probe without a time-out blocks here for ever
  // (and the test then fails on its time-out).
  http::waitHTTPServer(fmt::format("http://127.0.0.1:{}", silent.port));
  SUCCEED();
}

TEST(WaitHTTPServer, ReturnsOnceTheServerAnswers) {
  TestServer s;
  http::waitHTTPServer(fmt::format("http://127.0.0.1:{}", s.port()));
  SUCCEED();
}

// In a network namespace of its own (so no other run or program on this machine is
// touched), the child takes 127.0.0.1:7005 with a descriptor that survives exec and
// then becomes qmt: the server's listen fails and the process ends with status 1.
TEST(Startup, PortTakenEndsTheProgramWithStatus1) {
  TempCwd cwd;
  const std::string errPath = (cwd.path() / "stderr.txt").string();
  const std::string uidMap = fmt::format("0 {} 1", ::getuid());
  const std::string gidMap = fmt::format("0 {} 1", ::getgid());
  int errPipe[2];
  ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls between fork and exec.
    auto die = [&](int step) {
      ssize_t ignored = ::write(errPipe[1], &step, sizeof step);
      (void)ignored;
      ::_exit(127);
    };
    if (::unshare(CLONE_NEWNET) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) die(1);
      auto writeFile = [](const char* path, const char* text) {
        int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        ssize_t ignored = ::write(fd, text, std::strlen(text));
        (void)ignored;
        ::close(fd);
      };
      writeFile("/proc/self/setgroups", "deny");
      writeFile("/proc/self/uid_map", uidMap.c_str());
      writeFile("/proc/self/gid_map", gidMap.c_str());
    }
    int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr {};
    std::memcpy(ifr.ifr_name, "lo", 3);
    if (ctl < 0 || ::ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) die(2);
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) die(2);
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);  // kept across exec on purpose
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7005);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (holder < 0 || ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(holder, 4) != 0) {
      die(3);
    }
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || ::dup2(err, 2) < 0) die(4);
    const char* argv[] = {QMT_BINARY, nullptr};
    ::execve(QMT_BINARY, const_cast<char**>(argv), environ);
    die(5);
  }
  ::close(errPipe[1]);
  ASSERT_GT(pid, 0);
  int failedStep = 0;
  bool childFailed = ::read(errPipe[0], &failedStep, sizeof failedStep) == sizeof failedStep;
  ::close(errPipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(childFailed) << "setting up the child failed at step " << failedStep
                            << (failedStep == 1 ? " (no network namespace)" : "");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(errPath);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("listen tcp 127.0.0.1:7005"), std::string::npos) << text;
}

}  // namespace
}  // namespace qmt::testing
