// Start-up of the server: the readiness probe and a taken port.
#include <spawn.h>
#include <sys/wait.h>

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

TEST(Startup, PortTakenEndsTheProgramWithStatus1) {
  TempCwd cwd;
  // Take the product's port (if another program already holds it, it is taken too).
  platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7005);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::listen(holder.get(), 4);

  const char* argv[] = {QMT_BINARY, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, QMT_BINARY, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace qmt::testing
