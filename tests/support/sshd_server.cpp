// The test sshd: keys with ssh-keygen, a config of its own, readiness by its log line.
#include "sshd_server.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "free_port.h"
#include "platform/find_executable.h"

namespace qmt::testing {
namespace {

Status WriteText(const std::string& path, const std::string& text, std::filesystem::perms perms) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) return Fail("cannot write " + path);
  std::error_code ec;
  std::filesystem::permissions(path, perms, ec);
  return {};
}

// Starts sshd in a session of its own with its output and error on `out`, tied to the
// calling thread: PR_SET_PDEATHSIG kills it when the test program dies without running
// the destructor (a crash, a time-out kill), so no server outlives its test. posix_spawn
// cannot set that, hence fork with a close-on-exec pipe that carries exec's errno.
Result<pid_t> SpawnTied(const std::vector<std::string>& argv, int out) {
  auto err = platform::MakePipe();
  if (!err) return std::unexpected(err.error());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(platform::ErrnoError("fork", errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(args[0], args.data());
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(err->write.get(), &e, sizeof e);
    ::_exit(127);
  }
  err->write.Reset();
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(err->read.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n == sizeof childErr) {
    int status;
    ::waitpid(pid, &status, 0);
    return std::unexpected(platform::ErrnoError(argv[0], childErr));
  }
  return pid;
}

}  // namespace

Result<std::string> RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  platform::SpawnOptions options;
  options.argv = argv;
  auto child = platform::SpawnPiped(options);
  if (!child) return std::unexpected(child.error());
  if (!input.empty()) (void)platform::WriteAll(child->stdinWrite.get(), input);
  child->stdinWrite.Reset();
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = platform::ReadSome(child->stdoutRead.get(), buf);
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  auto status = child->process.Wait();
  if (!status) return std::unexpected(status.error());
  if (*status != 0) return Fail(argv[0] + " exited with " + std::to_string(*status) + ": " + out);
  return out;
}

Result<std::unique_ptr<SshdServer>> SshdServer::Start() {
  std::unique_ptr<SshdServer> server(new SshdServer());
  if (auto s = server->start(); !s) return std::unexpected(s.error());
  return server;
}

Status SshdServer::start() {
  if (::access("/usr/sbin/sshd", X_OK) != 0) {
    return Fail("/usr/sbin/sshd is missing: install openssh-server (scripts/setup.sh does)");
  }
  if (!platform::FindExecutable("ssh-keygen")) return Fail("ssh-keygen is missing: install openssh-client");

  char tmpl[] = "/tmp/qmt-sshd-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::unexpected(platform::ErrnoError("mkdtemp", errno));
  dir_ = tmpl;
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  std::string hostKey = dir_ + "/host_key";
  clientKey_ = dir_ + "/client_key";
  if (auto r = RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey}); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", clientKey_}); !r) {
    return std::unexpected(r.error());
  }
  auto fp = RunProgram({"ssh-keygen", "-l", "-E", "sha256", "-f", hostKey + ".pub"});
  if (!fp) return std::unexpected(fp.error());
  // "256 SHA256:abc... comment (ED25519)"
  size_t at = fp->find("SHA256:");
  if (at == std::string::npos) return Fail("unexpected ssh-keygen output: " + *fp);
  hostFingerprint_ = fp->substr(at, fp->find(' ', at) - at);

  std::ifstream pub(clientKey_ + ".pub");
  std::string pubKey((std::istreambuf_iterator<char>(pub)), std::istreambuf_iterator<char>());
  if (auto s = WriteText(dir_ + "/authorized_keys", pubKey, std::filesystem::perms(0644)); !s) return s;

  // The password user: created once, its password (re)set every time.
  if (::getuid() == 0) {
    if (!RunProgram({"id", "-u", PasswordUser()})) {
      if (auto r = RunProgram({"useradd", "-m", "-s", "/bin/bash", PasswordUser()}); !r) {
        return std::unexpected(r.error());
      }
    }
    if (auto r = RunProgram({"chpasswd"}, PasswordUser() + ":" + Password() + "\n"); !r) {
      return std::unexpected(r.error());
    }
    std::filesystem::create_directories("/run/sshd");
  }

  // The home of every login: empty rc files, readable by the password user.
  home_ = dir_ + "/home";
  std::error_code ec;
  std::filesystem::create_directory(home_, ec);
  if (ec) return Fail("cannot create " + home_ + ": " + ec.message());
  std::filesystem::permissions(home_, std::filesystem::perms(0755), ec);
  for (const char* rc : {"/.bashrc", "/.profile"}) {
    if (auto s = WriteText(home_ + rc, "", std::filesystem::perms(0644)); !s) return s;
  }

  auto port = FreeLoopbackPort();
  if (!port) return std::unexpected(port.error());
  port_ = *port;
  std::string config =
      "Port " + std::to_string(port_) + "\n" +
      "ListenAddress 127.0.0.1\n"
      "HostKey " + hostKey + "\n" +
      "PidFile " + dir_ + "/sshd.pid\n" +
      "AuthorizedKeysFile " + dir_ + "/authorized_keys\n" +
      "PermitRootLogin yes\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication yes\n"
      "KbdInteractiveAuthentication no\n"
      "UsePAM no\n"
      "StrictModes no\n"
      "PrintMotd no\n"
      // Logins take their home from the passwd file; this gives them the server's
      // own, so the machine's login scripts never run in a test.
      "SetEnv HOME=" + home_ + "\n" +
      "LogLevel INFO\n";
  if (auto s = WriteText(dir_ + "/sshd_config", config, std::filesystem::perms(0644)); !s) return s;

  auto outPipe = platform::MakePipe();
  if (!outPipe) return std::unexpected(outPipe.error());
  auto pid = SpawnTied({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"}, outPipe->write.get());
  if (!pid) return std::unexpected(pid.error());
  outPipe->write.Reset();
  process_ = platform::ChildProcess(*pid, /*groupLeader=*/true);
  log_ = std::make_shared<std::string>();
  logMu_ = std::make_shared<std::mutex>();

  // Ready once sshd says it listens; everything it prints is kept for diagnostics.
  auto ready = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto state = std::make_shared<int>(0);  // 0 waiting, 1 listening, 2 ended; guarded by ready->first
  int fd = outPipe->read.Release();
  drain_ = std::thread([fd, log = log_, mu = logMu_, ready, state] {
    platform::UniqueFd out(fd);
    std::array<char, 4096> buf;
    for (;;) {
      auto n = platform::ReadSome(out.get(), buf);
      if (!n || *n == 0) break;
      std::lock_guard lock(*mu);
      log->append(buf.data(), *n);
      if (log->find("Server listening") != std::string::npos) {
        std::lock_guard r(ready->first);
        if (*state == 0) *state = 1;
        ready->second.notify_all();
      }
    }
    std::lock_guard r(ready->first);
    *state = 2;
    ready->second.notify_all();
  });
  std::unique_lock lock(ready->first);
  ready->second.wait_for(lock, std::chrono::seconds(10), [&] { return *state != 0; });
  if (*state != 1) return Fail("sshd did not start: " + Log());
  return {};
}

std::string SshdServer::Log() const {
  if (!logMu_) return "";
  std::lock_guard lock(*logMu_);
  return *log_;
}

SshdServer::~SshdServer() {
  // sshd serves each connection in a process that leads a session of its own, so the
  // group kill alone would leave connections (and their hold on the log pipe, which
  // the drain thread reads to its end) behind: stopping the server ends them too.
  (void)platform::SignalDescendants(process_.pid(), SIGKILL);
  (void)process_.KillGroup();
  if (drain_.joinable()) drain_.join();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace qmt::testing
