// Runs the built program in empty folders and checks what its start-up leaves on disk.
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/test_helpers.h"

extern char** environ;

namespace qmt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

struct RunResult {
  int exitCode = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Gives the child a network namespace of its own with the loopback interface up, so
// each run has its own 127.0.0.1:7005 and runs never collide with each other or with a
// Quillmate running on this machine. Only system calls here: it runs between fork and
// exec. Returns false when namespaces are not available.
bool IsolateNetwork(const char* uidMap, const char* gidMap) {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    auto writeFile = [](const char* path, const char* text) {
      int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      ssize_t ignored = ::write(fd, text, std::strlen(text));
      (void)ignored;
      ::close(fd);
    };
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", uidMap);
    writeFile("/proc/self/gid_map", gidMap);
  }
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

// Starts qmt in `dir` with SIGINT and SIGTERM blocked from birth and sends SIGTERM at
// once: the signal stays pending until the program has finished its start-up and
// waits for it, so the run ends exactly after start-up, without polling.
RunResult RunQmt(const std::filesystem::path& dir) {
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
  int errPipe[2];
  RunResult r;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    r.err = "pipe failed";
    return r;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: report a failed step through the pipe (closed by a successful exec).
    auto die = [&](int code) {
      ssize_t ignored = ::write(errPipe[1], &code, sizeof code);
      (void)ignored;
      ::_exit(127);
    };
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    if (!IsolateNetwork(uidMap.c_str(), gidMap.c_str())) die(1);
    if (::chdir(dirText.c_str()) != 0) die(2);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) die(3);
    const char* argv[] = {QMT_BINARY, nullptr};
    ::execve(QMT_BINARY, const_cast<char**>(argv), environ);
    die(4);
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
  if (!childFailed) ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (childFailed) {
    r.err = failedStep == 1 ? "cannot create a network namespace for the program under test"
                            : fmt::format("starting the program failed at step {}", failedStep);
    return r;
  }
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFileText(outPath);
  r.err = ReadFileText(errPath);
  return r;
}

TEST(StartupTest, EmptyFolderGetsConfigurationKeyFileAndDatabase) {
  TempDir dir;
  RunResult run = RunQmt(dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;

  auto config = nlohmann::ordered_json::parse(ReadFileText(dir.path() / "data/config/config.json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : config.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"command_timeout", "command_idle_hint", "ai_max_step", "selected_model",
                                            "db_type", "lang", "sqlite", "postgresql", "ssh_list", "llm_list",
                                            "user_terminals", "desktop", "browser", "proxy"}));
  EXPECT_EQ(config["command_timeout"], 30);
  EXPECT_EQ(config["db_type"], "sqlite3");
  EXPECT_EQ(config["sqlite"]["path"], "data/db/ai.sqlite3");
  EXPECT_TRUE(config["ssh_list"].is_null());
  EXPECT_EQ(config["browser"]["debug_port"], 9222);

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "data/secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/db/ai.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/config/models.json"));
}

TEST(StartupTest, HandWrittenProxyPasswordIsSealedAtNextStartAndStillOpens) {
  TempDir dir;
  ASSERT_EQ(RunQmt(dir.path()).exitCode, 0);
  const auto configPath = dir.path() / "data/config/config.json";
  auto config = nlohmann::ordered_json::parse(ReadFileText(configPath));
  config["proxy"]["url"] = "http://127.0.0.1:3128";
  config["proxy"]["password"] = "hand-written-pw";
  WriteFileText(configPath, config.dump(2));

  RunResult run = RunQmt(dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string file = ReadFileText(configPath);
  EXPECT_THAT(file, Not(HasSubstr("hand-written-pw")));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("hand-written-pw")));
  auto sealed = nlohmann::json::parse(file)["proxy"]["password"].get<std::string>();
  EXPECT_EQ(sealed.rfind("enc:", 0), 0u) << sealed;

  // The same installation (its key file) opens it.
  ASSERT_TRUE(InitConfig(dir.path()));
  EXPECT_EQ(GetProxyConfig().password, "hand-written-pw");
}

TEST(StartupTest, CorruptFilesEndStartUpWithOneLoggedLine) {
  struct Case {
    const char* file;
    const char* text;
    const char* message;
  } cases[] = {
      {"data/config/config.json", "{\"lang\": ", "解析配置文件错误："},
      {"data/config/models.json", "{oops", "解析 models.json 错误："},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFileText(dir.path() / c.file, c.text);
    RunResult run = RunQmt(dir.path());
    EXPECT_EQ(run.exitCode, 1) << c.file;
    const std::regex line(std::string(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )") + c.message + ".+\n");
    EXPECT_TRUE(std::regex_match(run.err, line)) << run.err;
    EXPECT_EQ(ReadFileText(dir.path() / c.file), c.text);
  }
}

}  // namespace
}  // namespace qmt
