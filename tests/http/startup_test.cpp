// Start-up of the server: the readiness probe and a taken port.
#include "http_test_util.h"
#include "support/isolated_run.h"
#include "support/private_program.h"
#include "support/temp_dir.h"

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
  EXPECT_FALSE(http::waitHTTPServer(fmt::format("http://127.0.0.1:{}", silent.port)));
}

TEST(WaitHTTPServer, ReturnsOnceTheServerAnswers) {
  TestServer s;
  EXPECT_TRUE(http::waitHTTPServer(fmt::format("http://127.0.0.1:{}", s.port())));
}

// In a network namespace of its own (so no other run or program on this machine is
// touched), the child takes 127.0.0.1:7005 with a descriptor that survives exec and
// then becomes qmt: the server's listen fails and the process ends with status 1.
TEST(Startup, PortTakenEndsTheProgramWithStatus1) {
  TempDir dir;
  testing::PrivateProgram qmt(QMT_BINARY);
  IsolatedRunResult run = RunIsolated(qmt.path(), dir.path(), {.holdPort = 7005});
  ASSERT_TRUE(run.started) << run.err;
  ASSERT_TRUE(run.exited) << "ended by a signal, status " << run.exitCode;
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("listen tcp 127.0.0.1:7005"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("port 7005 is in use: is Quillmate already running?"), std::string::npos) << run.err;
  // Ended before the settings, the key and the database were made.
  EXPECT_FALSE(fs::exists(dir.path() / "data/config"));
  EXPECT_FALSE(fs::exists(dir.path() / "data/secret.key"));
}

}  // namespace
}  // namespace qmt::testing
