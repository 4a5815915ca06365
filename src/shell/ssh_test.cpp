// SSH sessions against a real sshd on loopback: authentication, the host-key check,
// remembered fingerprints, merged output, exit statuses and the hard reset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/ssh.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace qmt {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class SSHTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::SshdServer::Start();
    ASSERT_TRUE(started) << started.error().message();
    sshd_ = started->release();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sshd_, nullptr);
    known_ = dir_ + "/ssh_known_hosts.json";
    KnownHosts::Instance().SetPath(known_);
    SetShellTimingsSource([] { return ShellTimings{20, 3}; });
  }
  void TearDown() override { SetShellTimingsSource(nullptr); }

  static std::string Output(const std::string& transcript) {
    size_t start = transcript.find("\n\n");
    size_t end = transcript.rfind("\n\n");
    if (start == std::string::npos || end == start) return "";
    return transcript.substr(start + 2, end - start - 2);
  }

  static testing::SshdServer* sshd_;
  testing::TempDir tmp_;
  std::string dir_ = tmp_.path().string();
  std::string known_;
};
testing::SshdServer* SSHTest::sshd_ = nullptr;

TEST_F(SSHTest, KeyLoginRunsCommandsWithMergedOutputAndStatus) {
  auto started = StartSSHShell("web", sshd_->Address(), "root", "", sshd_->ClientKeyPath(),
                               sshd_->HostKeyFingerprint());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->transcript, "");
  auto& shell = started->shell;
  EXPECT_EQ(shell->GetName(), "web(" + sshd_->Address() + ") root");
  EXPECT_EQ(shell->GetType(), "ssh");
  struct Case {
    std::string command;
    int exitCode;
    std::string output;
  } cases[] = {
      {"echo out; echo err >&2", 0, "out\nerr"},
      {"id -un", 0, "root"},
      {"false", 1, ""},
      {"echo \"$PAGER$GIT_PAGER\"", 0, "catcat"},
  };
  for (const auto& c : cases) {
    RunResult r = shell->Run(c.command, nullptr);
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error->message();
    EXPECT_EQ(r.exitCode, c.exitCode) << c.command;
    EXPECT_EQ(Output(r.transcript), c.output) << r.transcript;
  }
  EXPECT_TRUE(dynamic_cast<ShellSession*>(shell.get())->isRoot());
  EXPECT_TRUE(shell->Close());
  EXPECT_TRUE(shell->Close());
}

TEST_F(SSHTest, PasswordLoginAndKeyOfferedFirst) {
  // Password only.
  auto byPassword = StartSSHShell("", sshd_->Address(), testing::SshdServer::PasswordUser(),
                                  testing::SshdServer::Password(), "", sshd_->HostKeyFingerprint());
  ASSERT_TRUE(byPassword) << byPassword.error().message();
  EXPECT_EQ(byPassword->shell->GetName(), sshd_->Address());
  RunResult r = byPassword->shell->Run("id -un", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Output(r.transcript), testing::SshdServer::PasswordUser());
  EXPECT_FALSE(dynamic_cast<ShellSession*>(byPassword->shell.get())->isRoot());

  // A wrong password does not matter when the key, offered first, is accepted.
  auto byKey = DialSSH("", sshd_->Address(), testing::SshdServer::PasswordUser(), "wrong password",
                       sshd_->ClientKeyPath(), sshd_->HostKeyFingerprint());
  ASSERT_TRUE(byKey) << byKey.error().message();

  auto bad = DialSSH("", sshd_->Address(), testing::SshdServer::PasswordUser(), "wrong password", "",
                     sshd_->HostKeyFingerprint());
  ASSERT_FALSE(bad);
}

TEST_F(SSHTest, DialErrors) {
  std::string garbage = dir_ + "/garbage_key";
  std::ofstream(garbage) << "not a key\n";
  struct Case {
    std::string host, password, key, fingerprint;
    std::string wantPrefix;
  } cases[] = {
      {sshd_->Address(), "", "", "", "必须至少提供私钥或密码中的一种认证方式"},
      {sshd_->Address(), "", dir_ + "/missing_key", "", "读取私钥失败: "},
      {sshd_->Address(), "", garbage, "", "解析私钥失败: "},
      {"127.0.0.1", "pw", "", "", "address 127.0.0.1: missing port in address"},
      {sshd_->Address(), "", sshd_->ClientKeyPath(), "SHA256:AAAA",
       "fingerprint mismatch: got " + sshd_->HostKeyFingerprint() + ", want SHA256:AAAA"},
  };
  for (const auto& c : cases) {
    auto conn = DialSSH("n", c.host, "root", c.password, c.key, c.fingerprint);
    ASSERT_FALSE(conn) << c.wantPrefix;
    EXPECT_THAT(conn.error().message(), StartsWith(c.wantPrefix));
  }
}

TEST_F(SSHTest, FingerprintIsRememberedAndEnforced) {
  auto first = DialSSH("", sshd_->Address(), "root", "", sshd_->ClientKeyPath(), "");
  ASSERT_TRUE(first) << first.error().message();
  // Remembered in the file (which is what survives a restart of the program).
  std::ifstream f(known_);
  nlohmann::json known = nlohmann::json::parse(f);
  EXPECT_EQ(known.value(sshd_->Address(), ""), sshd_->HostKeyFingerprint());
  EXPECT_EQ(std::filesystem::status(known_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));

  ASSERT_TRUE(DialSSH("", sshd_->Address(), "root", "", sshd_->ClientKeyPath(), ""));

  // Another key remembered for the address: refused, the presented one named first.
  known[sshd_->Address()] = "SHA256:remembered";
  std::ofstream(known_) << known.dump();
  auto refused = DialSSH("", sshd_->Address(), "root", "", sshd_->ClientKeyPath(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "fingerprint mismatch: got " + sshd_->HostKeyFingerprint() + ", want SHA256:remembered");
}

TEST_F(SSHTest, TimeOutRecoversThroughANewChannel) {
  SetShellTimingsSource([] { return ShellTimings{1, 3}; });
  auto started = StartSSHShell("", sshd_->Address(), "root", "", sshd_->ClientKeyPath(),
                               sshd_->HostKeyFingerprint());
  ASSERT_TRUE(started) << started.error().message();
  auto& shell = started->shell;
  RunResult r = shell->Run("while true; do echo noise; sleep 0.2; done", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "命令超时（1s）");
  EXPECT_EQ(r.exitCode, -1);
  RunResult next = shell->Run("echo fresh", nullptr);
  ASSERT_TRUE(next.ok()) << next.error->message();
  EXPECT_EQ(Output(next.transcript), "fresh");
  EXPECT_EQ(shell->GetType(), "ssh");
  EXPECT_TRUE(dynamic_cast<ShellSession*>(shell.get())->isRoot());
}

}  // namespace
}  // namespace qmt

namespace qmt {
namespace {

TEST_F(SSHTest, InteractiveChannelWithAPseudoTerminal) {
  auto conn = DialSSH("", sshd_->Address(), "root", "", sshd_->ClientKeyPath(), sshd_->HostKeyFingerprint());
  ASSERT_TRUE(conn) << conn.error().message();
  ShellStreams streams;
  SSHPtyRequest pty;
  pty.columns = 120;
  pty.rows = 40;
  auto bridge = OpenSSHShellChannel(*conn, streams, &pty);
  ASSERT_TRUE(bridge) << bridge.error().message();
  ASSERT_TRUE((*bridge)->ResizePty(132, 43));
  ASSERT_TRUE(platform::WriteAll(streams.input.get(), "stty size; tty -s && echo on-tty; exit\n"));
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = platform::ReadSome(streams.output.get(), buf);
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  EXPECT_THAT(out, HasSubstr("43 132"));
  EXPECT_THAT(out, HasSubstr("on-tty"));
}

}  // namespace
}  // namespace qmt

namespace qmt {
namespace {

// A server of the test's own that goes away under an open session: stopped (every
// process of it killed), the connection dropped (its server processes killed from
// inside the remote shell), or frozen (those processes stopped: the peer is there but
// never answers). Runs then fail (a frozen peer first through the time-out, whose hard
// reset cannot open a channel) and Close returns.
TEST(SSHPeerLossTest, LostServerEndsTheSessionAndCloseReturns) {
  testing::TempDir tmp;
  KnownHosts::Instance().SetPath(tmp.path() / "ssh_known_hosts.json");
  SetShellTimingsSource([] { return ShellTimings{2, 3}; });
  struct Reset {
    ~Reset() { SetShellTimingsSource(nullptr); }
  } reset;
  const std::string kServerProcesses = "$PPID $(ps -o ppid= -p $PPID)";
  struct Case {
    const char* name;
    std::string action;       // run in the remote shell; empty: stop the server
    std::string actionError;  // prefix of the action's own error
  } cases[] = {
      {"sshd stopped", "", ""},
      {"connection dropped", "kill -9 " + kServerProcesses, "终端输出读取已断开"},
      {"server frozen", "kill -STOP " + kServerProcesses, "命令超时（2s）；超时后 shell 硬重置失败: ssh: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = testing::SshdServer::Start();
    ASSERT_TRUE(server) << server.error().message();
    auto started = StartSSHShell("", (*server)->Address(), "root", "", (*server)->ClientKeyPath(),
                                 (*server)->HostKeyFingerprint());
    ASSERT_TRUE(started) << started.error().message();
    auto& shell = started->shell;
    ASSERT_TRUE(shell->Run("echo up", nullptr).ok());
    if (c.action.empty()) {
      server->reset();
    } else {
      RunResult r = shell->Run(c.action, nullptr);
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error->message(), StartsWith(c.actionError));
    }
    RunResult r = shell->Run("echo hi", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), "终端输出读取已断开");
    EXPECT_TRUE(shell->Close());
    EXPECT_TRUE(shell->Close());
  }
}

}  // namespace
}  // namespace qmt

namespace qmt {
namespace {

// Remote commands that stop reading their input while a large input is written to
// them: the writes wait for the peer's window without holding the connection, so a
// second channel of the same connection works meanwhile, stopping a stuck channel ends
// it at once, and a peer that reads again later gets every byte.
TEST_F(SSHTest, APeerThatStopsReadingHoldsNoOtherChannel) {
  auto conn = DialSSH("", sshd_->Address(), "root", "", sshd_->ClientKeyPath(), sshd_->HostKeyFingerprint());
  ASSERT_TRUE(conn) << conn.error().message();
  auto readAll = [](int fd) {
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
      auto n = platform::ReadSome(fd, buf);
      if (!n || *n == 0) break;
      out.append(buf.data(), *n);
    }
    return out;
  };
  // Far beyond the peer's channel window and its pipe, so the bridge is left waiting
  // for room with input still to write.
  constexpr int kBlocks = 16;
  const std::string block(1 << 20, 'x');
  auto writeBlocks = [&](int fd, int stopFd) {
    for (int i = 0; i < kBlocks; ++i) {
      if (!platform::WriteAllUntil(fd, block, std::chrono::steady_clock::time_point::max(), stopFd)) return;
    }
  };

  // One peer reads nothing until the test opens its gate, then counts what it gets.
  const std::string gate = dir_ + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ShellStreams later;
  auto slow = OpenSSHShellChannel(*conn, later);
  ASSERT_TRUE(slow) << slow.error().message();
  ASSERT_TRUE(platform::WriteAll(later.input.get(), "exec sh -c 'cat " + gate + " >/dev/null; exec wc -c'\n"));
  std::thread slowWriter([&] { writeBlocks(later.input.get(), -1); });
  // Another never reads at all.
  ShellStreams stuck;
  auto deaf = OpenSSHShellChannel(*conn, stuck);
  ASSERT_TRUE(deaf) << deaf.error().message();
  ASSERT_TRUE(platform::WriteAll(stuck.input.get(), "exec sleep 600\n"));
  auto stopWriting = platform::WakeEvent::Create();
  ASSERT_TRUE(stopWriting);
  ASSERT_TRUE(platform::SetNonBlocking(stuck.input.get(), true));
  std::thread deafWriter([&] { writeBlocks(stuck.input.get(), stopWriting->fd()); });

  // Other channels of the same connection run commands to their end meanwhile.
  for (int round = 0; round < 3; ++round) {
    ShellStreams other;
    auto second = OpenSSHShellChannel(*conn, other);
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_TRUE(platform::WriteAll(other.input.get(), "echo alive " + std::to_string(round) + "; exit\n"));
    EXPECT_THAT(readAll(other.output.get()), HasSubstr("alive " + std::to_string(round) + "\n"));
  }

  (*deaf)->Stop();
  stopWriting->Signal();
  deafWriter.join();

  // The slow peer reads again: every byte written while it did not arrives.
  {
    platform::UniqueFd opened(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);
  }
  slowWriter.join();
  later.input.Reset();
  EXPECT_EQ(readAll(later.output.get()), std::to_string(kBlocks * block.size()) + "\n");

  // The connection is still usable.
  ShellStreams after;
  auto third = OpenSSHShellChannel(*conn, after);
  ASSERT_TRUE(third) << third.error().message();
  ASSERT_TRUE(platform::WriteAll(after.input.get(), "echo still; exit\n"));
  EXPECT_THAT(readAll(after.output.get()), HasSubstr("still\n"));
}

}  // namespace
}  // namespace qmt
