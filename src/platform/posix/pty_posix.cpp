// Pseudo-terminals through posix_openpt, and programs hosted on them.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "platform/pty.h"

namespace qmt::platform {

Result<PtyPair> OpenPty(int columns, int rows) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(ErrnoError("posix_openpt", errno));
  if (::grantpt(master.get()) != 0) return std::unexpected(ErrnoError("grantpt", errno));
  if (::unlockpt(master.get()) != 0) return std::unexpected(ErrnoError("unlockpt", errno));
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return std::unexpected(ErrnoError("ptsname", errno));
  if (auto s = SetPtySize(master.get(), columns, rows); !s) return std::unexpected(s.error());
  return PtyPair{std::move(master), name};
}

Status SetPtySize(int masterFd, int columns, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(masterFd, TIOCSWINSZ, &ws) != 0) return std::unexpected(ErrnoError("TIOCSWINSZ", errno));
  return {};
}

bool IsConPtyAvailable() {
  UniqueFd probe(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  return probe.valid();
}

namespace {

constexpr std::string_view kClosedText = "pty closed";
// How long Close lets the programs react to the hang-up before it ends them.
constexpr std::chrono::milliseconds kHangupGrace{1000};

// Waits for `events` on `fd` or for `wake` to become readable. 1: fd ready, 0: woken,
// -1: poll failed (errno set).
int WaitFdOrWake(int fd, short events, int wake) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (p[1].revents & POLLIN) return 0;
    if (p[0].revents) return 1;
  }
}

}  // namespace

Result<std::unique_ptr<PtyProcess>> PtyProcess::Start(const PtyProcessOptions& options) {
  // The spawn reports a directory it cannot enter under the program's name; name the
  // directory instead.
  if (!options.workDir.empty()) {
    struct stat st {};
    if (::stat(options.workDir.c_str(), &st) != 0) return std::unexpected(ErrnoError("chdir " + options.workDir, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ErrnoError("chdir " + options.workDir, ENOTDIR));
  }
  auto pty = OpenPty(options.columns, options.rows);
  if (!pty) return std::unexpected(pty.error());
  // The slave stays open here until the child holds it, so the master never sees a
  // hang-up before the program has even started.
  UniqueFd slave(::open(pty->slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return std::unexpected(ErrnoError(pty->slavePath, errno));

  std::unique_ptr<PtyProcess> p(new PtyProcess());
  p->wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!p->wake_) return std::unexpected(ErrnoError("eventfd", errno));
  if (auto s = SetNonBlocking(pty->master.get(), true); !s) return std::unexpected(s.error());

  SpawnOptions spawn;
  spawn.argv = options.argv;
  spawn.env = options.env;
  spawn.workDir = options.workDir;
  auto child = SpawnOnTerminal(spawn, pty->slavePath);
  if (!child) return std::unexpected(child.error());
  slave.Reset();

  p->pid_ = child->pid();
  // pidfd_open has no close-on-exec flag to ask for: its descriptors always have it.
  p->exited_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, p->pid_, 0)));
  p->master_ = std::move(pty->master);
  p->child_ = std::move(*child);
  return p;
}

PtyProcess::~PtyProcess() { Close(); }

Result<size_t> PtyProcess::Read(std::span<char> buffer) {
  bool programEnded = false;
  for (;;) {
    if (released_.load()) return size_t{0};
    // Read first and wait only when nothing is there: one call per read while a
    // program prints.
    ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
    if (n > 0) return static_cast<size_t>(n);
    // EIO: every holder of the slave has closed it.
    if (n == 0 || errno == EIO) return size_t{0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(ErrnoError("read", errno));
    // Nothing left to read from a program that has ended: what background jobs still
    // print on its terminal is not waited for.
    if (programEnded) return size_t{0};
    pollfd p[3] = {{master_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {exited_.get(), POLLIN, 0}};
    int r = ::poll(p, exited_ ? 3 : 2, -1);
    if (r < 0 && errno != EINTR) return std::unexpected(ErrnoError("poll", errno));
    if (r > 0 && (p[1].revents & POLLIN)) return size_t{0};
    // The program has ended: take what it wrote before, then end.
    if (r > 0 && exited_ && (p[2].revents & POLLIN)) programEnded = true;
  }
}

Status PtyProcess::Write(std::string_view data) {
  if (released_.load()) return Fail(std::string(kClosedText));
  while (!data.empty()) {
    ssize_t n = ::write(master_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      int w = WaitFdOrWake(master_.get(), POLLOUT, wake_.get());
      if (w == 0) return Fail(std::string(kClosedText));
      if (w < 0) return std::unexpected(ErrnoError("poll", errno));
      continue;
    }
    return std::unexpected(ErrnoError("write", errno));
  }
  return {};
}

Status PtyProcess::Resize(int columns, int rows) {
  {
    std::lock_guard lock(procMu_);
    if (closed_) return Fail(std::string(kClosedText));
  }
  return SetPtySize(master_.get(), columns, rows);
}

Result<int> PtyProcess::Wait() {
  if (exited_) {
    pollfd p[2] = {{exited_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(procMu_);
    reapLocked(false);
    if (exitCode_) return *exitCode_;
    return Fail("waitpid: no exit status");
  }
  // Kernels without pidfd: look in short slices, ending at once on Close.
  for (;;) {
    {
      std::lock_guard lock(procMu_);
      if (!exitCode_ && child_.running()) {
        if (auto done = child_.TryWait(); done && *done) exitCode_ = **done;
      }
      if (exitCode_) return *exitCode_;
      if (!child_.running()) return Fail("waitpid: no exit status");
    }
    pollfd p{wake_.get(), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

void PtyProcess::reapLocked(bool kill) {
  if (!child_.running()) return;
  if (!kill) {
    auto done = child_.TryWait();
    if (done && *done) exitCode_ = **done;
    return;  // still running: woken by Close, which reaps it
  }
  // First the hang-up a closed terminal window gives: the programs may clean up (a
  // shell removes its lock files, an editor keeps its swap file). Stopped jobs are
  // continued so they see it.
  for (int sig : {SIGHUP, SIGCONT}) {
    (void)SignalDescendants(pid_, sig);
    (void)SignalProcessGroup(pid_, sig);
  }
  if (exited_) {
    pollfd p{exited_.get(), POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(kHangupGrace.count())) < 0 && errno == EINTR) {
    }
  }
  // Then whatever is left. The child, if it still runs, is stopped first so that it
  // neither reaps nor reacts while its tree is taken down; it is reaped last, so its
  // id (and its group's) cannot be reused by another process meanwhile.
  ::kill(pid_, SIGSTOP);
  (void)SignalDescendants(pid_, SIGKILL);
  (void)SignalProcessGroup(pid_, SIGKILL);
  if (auto code = child_.Wait(); code) exitCode_ = *code;
}

void PtyProcess::Close() {
  std::lock_guard lock(procMu_);
  if (closed_) return;
  closed_ = true;
  reapLocked(true);
  released_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace qmt::platform
