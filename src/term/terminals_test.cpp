// The terminal registry: the kind rules, one terminal per task with serialised
// connects, removal when a terminal ends by itself, and the size resync on attach.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/test_helpers.h"
#include "shell/kinds.h"
#include "term/fake_backend_test.h"
#include "term/terminals.h"

namespace qmt::term {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::FakeBackend;
using testing::FakeTerminal;
using testing::RecordingSink;

// A configuration with one SSH host and one user terminal.
class TerminalConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qmt::testing::WriteFileText(dir_.path() / "data/config/config.json", R"({
      "ssh_list": [{"name": "web", "host": "10.0.0.5:22", "user": "root", "password": "pw"}],
      "user_terminals": [{"name": "MSYS2", "executable": "/usr/bin/bash", "args": ["--login", "two words"],
                          "extra_env": ["FOO=bar", "TERM=vt100"], "type_name": "bash"}]})");
    ASSERT_TRUE(InitConfig(dir_.path()));
  }
  qmt::testing::TempDir dir_;
};

TEST_F(TerminalConfigTest, KindRules) {
  struct Case {
    std::string kind;
    int sshIndex;
    std::string error;                // "" = success
    std::vector<std::string> argv = {};  // local program
    std::string workDir = "";
    bool ssh = false;
  } cases[] = {
      {"CMD", -1, "", {"cmd.exe"}, "/work"},
      {" PowerShell ", -1, "", {"powershell.exe"}, "/work"},
      {"pwsh", -1, "", {"pwsh.exe"}, "/work"},
      {"wsl", -1, "", {"wsl.exe"}, ""},  // reached by a typed cd instead
      {"msys2", -1, "", {"/usr/bin/bash", "--login", "two words"}, "/work"},
      {"bash", -1, "", {BuiltinBashTerminal().executable}, "/work"},
      {"ssh", 0, "", {}, "", true},
      {"ssh", 1, "ssh 索引越界"},
      {"ssh", -1, "ssh 索引越界"},
      {"fish9", -1, "不支持的 shell 类型: fish9"},
      {"  ", -1, "shell 类型不能为空"},
  };
  for (const auto& c : cases) {
    auto launch = ResolveTerminalLaunch(c.kind, c.sshIndex, " /work ");
    if (!c.error.empty()) {
      ASSERT_FALSE(launch) << c.kind;
      EXPECT_EQ(launch.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(launch) << c.kind << ": " << launch.error().message();
    EXPECT_EQ(launch->columns, 120);
    EXPECT_EQ(launch->rows, 32);
    EXPECT_EQ(launch->ssh.has_value(), c.ssh) << c.kind;
    if (c.ssh) {
      EXPECT_EQ(launch->ssh->host, "10.0.0.5:22");
      continue;
    }
    EXPECT_EQ(launch->argv, c.argv) << c.kind;
    EXPECT_EQ(launch->workDir, c.workDir) << c.kind;
  }
  // The terminal's own environment is added, and its TERM wins over the default.
  auto msys = ResolveTerminalLaunch("MSYS2", -1, "");
  ASSERT_TRUE(msys);
  EXPECT_THAT(msys->env, Contains("FOO=bar"));
  EXPECT_THAT(msys->env, Contains("TERM=vt100"));
  EXPECT_THAT(msys->env, ::testing::Not(Contains("TERM=xterm-256color")));
  auto cmd = ResolveTerminalLaunch("cmd", -1, "");
  EXPECT_THAT(cmd->env, Contains("TERM=xterm-256color"));

  EXPECT_EQ(ptyShellName("ssh", 0), "web(10.0.0.5:22) root");
  EXPECT_EQ(ptyShellName("ssh", 5), "ssh");
  EXPECT_EQ(ptyShellName("msys2", -1), "MSYS2");
  EXPECT_EQ(ptyShellName("zsh", -1), "zsh");
}

// A registry whose terminals are fakes, one per Connect, kept for the test.
class FakeRegistry {
 public:
  FakeRegistry()
      : registry([this](const TerminalLaunch& launch) -> Result<std::unique_ptr<TerminalBackend>> {
          std::lock_guard lock(mu);
          specs.push_back(launch);
          if (!startError.empty()) return Fail(startError);
          terminals.push_back(std::make_shared<FakeTerminal>());
          return std::make_unique<FakeBackend>(terminals.back());
        }) {}
  std::shared_ptr<FakeTerminal> Terminal(size_t i) {
    std::lock_guard lock(mu);
    return terminals.at(i);
  }
  std::mutex mu;
  std::vector<TerminalLaunch> specs;                       // guarded by mu
  std::vector<std::shared_ptr<FakeTerminal>> terminals;  // guarded by mu
  std::string startError;                                // guarded by mu
  TerminalRegistry registry;
};

TEST_F(TerminalConfigTest, ConnectListsReplacesAndRemovesEndedTerminals) {
  FakeRegistry f;
  std::mutex exitMu;
  std::condition_variable exitCv;
  std::vector<std::string> exits;
  f.registry.SetProcessExitCallback([&](const std::string& id) {
    std::lock_guard lock(exitMu);
    exits.push_back(id);
    exitCv.notify_all();
  });
  ASSERT_TRUE(f.registry.Connect("t1", "MSYS2", -1, ""));
  ASSERT_TRUE(f.registry.Connect("t2", "ssh", 0, " /srv/app "));
  auto list = f.registry.ListSessions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(ToJson(list[0]), nlohmann::json({{"task_id", "t1"}, {"name", "MSYS2"}, {"type", "msys2"}, {"ssh_index", -1}}));
  EXPECT_EQ(ToJson(list[1]), nlohmann::json({{"task_id", "t2"}, {"name", "web(10.0.0.5:22) root"}, {"type", "ssh"}}));
  // The SSH shell is taken to its directory by typed input.
  EXPECT_TRUE(f.Terminal(1)->WaitInput("cd '/srv/app'\r\n"));

  // A second connect for t1 closes the first terminal and keeps only the new one.
  ASSERT_TRUE(f.registry.Connect("t1", "bash", -1, ""));
  EXPECT_TRUE(f.Terminal(0)->Closed());
  EXPECT_EQ(f.registry.ListSessions().size(), 2u);
  EXPECT_EQ(f.registry.Get("t1")->SinkCount(), 0u);

  // The new terminal of t1 ends by itself: removed, and the exit notice names t1.
  f.Terminal(2)->End();
  {
    std::unique_lock lock(exitMu);
    ASSERT_TRUE(exitCv.wait_for(lock, std::chrono::seconds(10), [&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector<std::string>{"t1"});
  }
  EXPECT_TRUE(f.Terminal(2)->Closed());
  EXPECT_EQ(f.registry.Get("t1"), nullptr);

  // Failures: nothing registered, and a connect that fails still ended the old terminal.
  EXPECT_EQ(f.registry.Connect("", "bash", -1, "").error().message(), "task_id 不能为空");
  EXPECT_EQ(f.registry.Connect("t2", "", -1, "").error().message(), "shell 类型不能为空");
  EXPECT_TRUE(f.Terminal(1)->Closed());
  {
    std::lock_guard lock(f.mu);
    f.startError = "failed to create console process: cmd.exe: No such file or directory";
  }
  EXPECT_EQ(f.registry.Connect("t3", "cmd", -1, "").error().message(),
            "failed to create console process: cmd.exe: No such file or directory");
  EXPECT_TRUE(f.registry.ListSessions().empty());
  f.registry.Close("nobody");  // nothing happens
}

TEST_F(TerminalConfigTest, TheNumberOfTerminalsIsBounded) {
  FakeRegistry f;
  for (std::size_t i = 0; i < kMaxTerminals; ++i) ASSERT_TRUE(f.registry.Connect("t" + std::to_string(i), "bash", -1, ""));
  auto refused = f.registry.Connect("one-more", "bash", -1, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorCode::kBusy));
  EXPECT_EQ(refused.error().message(), "终端数量已达上限（32），请先关闭不用的终端");
  EXPECT_EQ(f.registry.Get("one-more"), nullptr);
  // A task that has one may replace it, and a closed one makes room.
  EXPECT_TRUE(f.registry.Connect("t0", "bash", -1, ""));
  f.registry.Close("t1");
  EXPECT_TRUE(f.registry.Connect("one-more", "bash", -1, ""));
  EXPECT_EQ(f.registry.ListSessions().size(), kMaxTerminals);
}

TEST(TerminalRegistryTest, ConnectsOfOneTaskNeverOverlap) {
  std::atomic<int> active{0}, most{0}, started{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<FakeTerminal>> terminals;
  TerminalRegistry registry([&](const TerminalLaunch&) -> Result<std::unique_ptr<TerminalBackend>> {
    int now = ++active;
    most = std::max(most.load(), now);
    ++started;
    cv.notify_all();
    {
      // Give a second, overlapping start the chance to show itself.
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return started.load() >= 2; });
      terminals.push_back(std::make_shared<FakeTerminal>());
    }
    --active;
    return std::make_unique<FakeBackend>(terminals.back());
  });
  std::thread a([&] { EXPECT_TRUE(registry.Connect("t", "bash", -1, "")); });
  std::thread b([&] { EXPECT_TRUE(registry.Connect("t", "bash", -1, "")); });
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
  ASSERT_EQ(terminals.size(), 2u);
  // The terminal started first was displaced and closed; the task has exactly one.
  EXPECT_TRUE(terminals[0]->Closed());
  EXPECT_FALSE(terminals[1]->Closed());
  EXPECT_EQ(registry.ListSessions().size(), 1u);
}

TEST(TerminalRegistryTest, AttachReplaysThenResyncsTheRememberedSize) {
  FakeRegistry f;
  ASSERT_TRUE(f.registry.Connect("t", "bash", -1, ""));
  auto t = f.Terminal(0);
  t->Emit("before attach\r\n");
  t->WaitDrained();
  auto first = std::make_shared<RecordingSink>();
  auto session = f.registry.Attach("t", first);
  ASSERT_TRUE(session);
  EXPECT_THAT(first->Text(), HasSubstr("before attach"));
  EXPECT_TRUE(t->Resizes().empty());  // no size remembered yet

  f.registry.ResizeFromBrowser("t", *session, 1, 1);  // passed on as 80x24, not remembered
  f.registry.ResizeFromBrowser("t", *session, 100, 30);
  session->Detach(first.get());
  auto second = std::make_shared<RecordingSink>();
  ASSERT_TRUE(f.registry.Attach("t", second));
  EXPECT_THAT(second->Text(), HasSubstr("before attach"));
  EXPECT_EQ(t->Resizes(), (std::vector<std::pair<int, int>>{{80, 24}, {100, 30}, {100, 30}, {100, 29}, {100, 30}}));

  // Four rows or fewer: no smaller step in between.
  f.registry.ResizeFromBrowser("t", *session, 50, 4);
  ASSERT_TRUE(f.registry.Attach("t", std::make_shared<RecordingSink>()));
  auto r = t->Resizes();
  using Sizes = std::vector<std::pair<int, int>>;
  EXPECT_EQ(Sizes(r.end() - 3, r.end()), (Sizes{{50, 4}, {50, 4}, {50, 4}}));
  EXPECT_EQ(f.registry.Attach("other", second), nullptr);

  // Closing forgets the size: a new terminal of the task starts without one.
  f.registry.Close("t");
  ASSERT_TRUE(f.registry.Connect("t", "bash", -1, ""));
  ASSERT_TRUE(f.registry.Attach("t", std::make_shared<RecordingSink>()));
  EXPECT_TRUE(f.Terminal(1)->Resizes().empty());
}

}  // namespace
}  // namespace qmt::term
