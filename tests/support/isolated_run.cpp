/*
 * Runs a program in a forked child with its own network namespace and lets the caller read its
 * output, signal it, connect to its loopback ports and collect its exit status. StartIsolated
 * prepares strings and pipes before the fork; the child sets up its namespaces and execs, and an
 * error pipe tells the parent whether that worked. Two reader threads then fill out_ and err_
 * under mu_ and wake WaitForOutput through changed_. A pid_ above 0 marks a child not yet reaped,
 * which Wait or the destructor does.
 */
#include "isolated_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace qmt::testing {
namespace {

// The steps of the child, reported through the error pipe when one fails.
enum Step : int { kNamespace = 1, kLoopback, kHoldPort, kChdir, kRedirect, kExec, kPipes, kSmallFolder };

std::string StepFailure(int step) {
  switch (step) {
    case kNamespace: return "cannot create a network namespace for the program under test";
    case kLoopback: return "cannot bring up the loopback interface in the child's network namespace";
    case kHoldPort: return "cannot take the port to hold in the child's network namespace";
    case kPipes: return "cannot make the pipes for the program's output";
    case kSmallFolder: return "cannot mount the small file system in the child's mount namespace";
    // The steps without a text of their own are reported by number: a program that cannot be
    // executed gives kExec, step 6.
    default: return fmt::format("starting the program failed at step {}", step);
  }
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
  // This must come before gid_map: the kernel refuses a group map from an unprivileged process
  // until setgroups is denied.
  WriteSmallFile("/proc/self/setgroups", "deny");
  WriteSmallFile("/proc/self/uid_map", uidMap);
  WriteSmallFile("/proc/self/gid_map", gidMap);
  return true;
}

// A mount namespace whose changes stay in it, with a tmpfs of `bytes` on `path`.
bool MountSmallFolder(const char* path, const char* options) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Where "/" is a shared mount, a new mount would spread back to the parent's namespace, so the
  // whole tree is made private before the tmpfs is mounted.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mkdir(path, 0755) != 0 && errno != EEXIST) return false;
  return ::mount("qmt-small", path, "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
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

// Runs after the child has entered its namespace, so the port is taken for the program alone and
// stays free on the machine.
bool HoldPort(unsigned short port) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);  // kept across exec on purpose
  if (holder < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(holder, 4) == 0;
}

// One byte with room for one descriptor beside it (SCM_RIGHTS): what the helper sends
// over its channel and the caller receives. Not copyable: the header points into it.
struct DescriptorMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  // The buffer starts with a cmsghdr and needs its alignment. CMSG_SPACE includes the trailing
  // padding, unlike the CMSG_LEN written into the header when sending.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};

  DescriptorMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// Enters the network namespace of `pid` (and first its user namespace when it has one
// of its own), connects to 127.0.0.1:port and sends the socket over `channel`. Runs in
// a forked helper: entering a user namespace needs a single-threaded process.
[[noreturn]] void ConnectInNamespaceOf(pid_t pid, unsigned short port, int channel) {
  char path[64];
  struct stat mine {}, theirs {};
  std::snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(pid));
  // The inode numbers tell whether both processes share a user namespace. The check is needed
  // because setns refuses to re-enter the caller's current one.
  if (::stat("/proc/self/ns/user", &mine) == 0 && ::stat(path, &theirs) == 0 && mine.st_ino != theirs.st_ino) {
    int user = ::open(path, O_RDONLY | O_CLOEXEC);
    // The exit codes 1 to 4 name the failed step, and ConnectLoopback puts them in its error
    // message.
    if (user < 0 || ::setns(user, CLONE_NEWUSER) != 0) ::_exit(1);
  }
  std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid));
  int net = ::open(path, O_RDONLY | O_CLOEXEC);
  // Joining the network namespace takes privileges that the user namespace entered above may be
  // what grants, hence the order.
  if (net < 0 || ::setns(net, CLONE_NEWNET) != 0) ::_exit(2);
  // A socket belongs to the namespace it was created in, so it keeps reaching the program's
  // loopback after being passed to the caller.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
  DescriptorMessage m;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &sock, sizeof sock);
  ::_exit(::sendmsg(channel, &m.msg, 0) == 1 ? 0 : 4);
}

}  // namespace

std::unique_ptr<IsolatedProcess> StartIsolated(const std::string& program, const std::filesystem::path& dir,
                                               const IsolatedRunOptions& options) {
  std::unique_ptr<IsolatedProcess> p(new IsolatedProcess());
  // One id is mapped: for user 1000 the text is "0 1000 1", root inside and 1000 outside. These
  // strings and the arrays below are built before the fork because the child of a threaded process
  // should not allocate memory.
  const std::string uidMap = fmt::format("0 {} 1", ::getuid());
  const std::string gidMap = fmt::format("0 {} 1", ::getgid());
  const std::string dirText = dir.string();
  const std::string smallPath = options.smallFolder.empty() ? "" : (dir / options.smallFolder).string();
  const std::string smallOptions = fmt::format("size={},mode=0755", options.smallFolderBytes);
  // The argv and envp arrays only borrow pointers from program and options, so those must stay
  // unchanged until the exec.
  std::vector<const char*> argv = {program.c_str()};
  for (const auto& a : options.args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::vector<const char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
  }
  char* const* env = options.env ? const_cast<char* const*>(envp.data()) : environ;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  auto errPipe = platform::MakePipe();
  auto outPipe = platform::MakePipe();
  auto errStream = platform::MakePipe();
  if (!errPipe || !outPipe || !errStream) {
    p->startError_ = StepFailure(kPipes);
    return p;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: report a failed step through the pipe (closed by a successful exec).
    const int report = errPipe->write.get();
    auto die = [&](int step) {
      ssize_t ignored = ::write(report, &step, sizeof step);
      (void)ignored;
      ::_exit(127);
    };
    // The signal mask survives exec, so a SIGTERM sent as soon as StartIsolated returns stays
    // pending instead of ending the program.
    if (options.stopAfterStartup) ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    if (!UnshareNetwork(uidMap.c_str(), gidMap.c_str())) die(kNamespace);
    if (!LoopbackUp()) die(kLoopback);
    if (options.holdPort != 0 && !HoldPort(options.holdPort)) die(kHoldPort);
    if (!smallPath.empty() && !MountSmallFolder(smallPath.c_str(), smallOptions.c_str())) die(kSmallFolder);
    if (::chdir(dirText.c_str()) != 0) die(kChdir);
    // Descriptors made by dup2 do not carry the close-on-exec flag, so 1 and 2 stay open in the
    // program.
    if (::dup2(outPipe->write.get(), 1) < 0 || ::dup2(errStream->write.get(), 2) < 0) die(kRedirect);
    ::execve(program.c_str(), const_cast<char**>(argv.data()), env);
    // Reached only when execve returns, which it does only on failure.
    die(kExec);
  }
  // The parent's write ends must go before the read below: while one is open, the error pipe has
  // no end and the reader threads would never finish.
  errPipe->write.Reset();
  outPipe->write.Reset();
  errStream->write.Reset();
  if (pid < 0) {
    p->startError_ = "fork failed";
    return p;
  }
  int failedStep = 0;
  // This blocks until the child execs or fails. A successful exec closes the write end and read
  // gives 0; a whole int is the number of the failed step.
  if (::read(errPipe->read.get(), &failedStep, sizeof failedStep) == sizeof failedStep) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child has been reaped and pid_ is still -1, so started() is false and the destructor has
    // nothing to kill.
    p->startError_ = StepFailure(failedStep);
    return p;
  }
  p->pid_ = pid;
  // Set before the readers start, because each of them takes one off when its stream ends.
  p->openStreams_ = 2;
  p->outReader_ = std::thread(&IsolatedProcess::ReadStream, p.get(), std::move(outPipe->read), &IsolatedProcess::out_);
  p->errReader_ = std::thread(&IsolatedProcess::ReadStream, p.get(), std::move(errStream->read), &IsolatedProcess::err_);
  return p;
}

std::vector<std::string> HeadlessEnvironment(const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // No display, and no desktop folders of the user running the tests.
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("HOME=") ||
        entry.starts_with("XDG_")) {
      continue;
    }
    env.emplace_back(entry);
  }
  // The inherited HOME was left out above, so the name appears once.
  env.push_back("HOME=" + home.string());
  return env;
}

std::filesystem::path IsolatedProcess::InsideView(const std::filesystem::path& absolute) const {
  // relative_path drops the leading slash; joining an absolute path would replace the left side.
  // For pid 42, /tmp/x becomes /proc/42/root/tmp/x.
  return std::filesystem::path("/proc/" + std::to_string(pid_) + "/root") / absolute.relative_path();
}

// `into` selects out_ or err_, so one function serves both threads. The lock is taken after the
// blocking read, leaving the buffers open to other callers while the program is silent.
void IsolatedProcess::ReadStream(platform::UniqueFd fd, std::string IsolatedProcess::*into) {
  char buf[4096];
  for (;;) {
    auto n = platform::ReadSome(fd.get(), buf);
    std::lock_guard lock(mu_);
    if (!n || *n == 0) {
      --openStreams_;
      changed_.notify_all();
      return;
    }
    (this->*into).append(buf, *n);
    changed_.notify_all();
  }
}

IsolatedProcess::~IsolatedProcess() {
  // After Wait pid_ is -1, so a number the system may have given to another process is not
  // signalled.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void IsolatedProcess::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

bool IsolatedProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Giving up before the limit takes the end of both streams, not just standard output. The second
  // search tells a match from an end or a timeout.
  return changed_.wait_for(lock, limit, [&] {
    return out_.find(text) != std::string::npos || openStreams_ == 0;
  }) && out_.find(text) != std::string::npos;
}

std::string IsolatedProcess::Output() {
  std::lock_guard lock(mu_);
  return out_;
}

Result<platform::UniqueFd> IsolatedProcess::ConnectLoopback(unsigned short port) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return Fail("socketpair failed");
  platform::UniqueFd mine(pair[0]), theirs(pair[1]);
  pid_t helper = ::fork();
  if (helper == 0) ConnectInNamespaceOf(pid_, port, theirs.get());
  theirs.Reset();
  if (helper < 0) return Fail("fork failed");
  // The helper can be reaped before its message is read, since the datagram stays queued in the
  // socket pair.
  int status = 0;
  ::waitpid(helper, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail(fmt::format("connecting to 127.0.0.1:{} in the program's namespace failed (step {})", port,
                            WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  DescriptorMessage m;
  // MSG_CMSG_CLOEXEC keeps the received socket from leaking into programs this process starts
  // later.
  if (::recvmsg(mine.get(), &m.msg, MSG_CMSG_CLOEXEC) != 1 || !CMSG_FIRSTHDR(&m.msg)) {
    return Fail("no socket came back");
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m.msg)), sizeof fd);
  return platform::UniqueFd(fd);
}

IsolatedRunResult IsolatedProcess::Wait(std::chrono::milliseconds limit) {
  IsolatedRunResult r;
  if (pid_ <= 0) {
    r.err = startError_;
    return r;
  }
  // A pidfd becomes readable when its process ends, which lets poll wait for the child with a time
  // limit.
  platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  pollfd p{pidfd.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is clamped to 0 because poll takes a negative timeout as no limit. After EINTR
    // it is worked out again from the fixed deadline, so interruptions do not extend the wait.
    int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    // On a timeout the child is killed here and the waitpid below collects it like a normal end.
    if (ready <= 0) ::kill(pid_, SIGKILL);
    break;
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) {
    r.err = "waiting for the program failed";
    return r;
  }
  // From here started() is false, and Signal and the destructor leave the pid alone.
  pid_ = -1;
  // The output ends when every holder of the pipes (the program's own children too)
  // has gone.
  outReader_.join();
  errReader_.join();
  r.started = true;
  r.exited = WIFEXITED(status);
  // A program ended by SIGKILL (9) gives 137, as a shell would report it.
  r.exitCode = r.exited ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::lock_guard lock(mu_);
  r.out = out_;
  r.err = err_;
  return r;
}

IsolatedRunResult RunIsolated(const std::string& program, const std::filesystem::path& dir,
                              const IsolatedRunOptions& options) {
  auto p = StartIsolated(program, dir, options);
  if (!p->started()) {
    IsolatedRunResult r;
    r.err = p->startError();
    return r;
  }
  if (options.stopAfterStartup) p->Signal(SIGTERM);
  return p->Wait(std::chrono::minutes(4));
}

std::string IsolatedProcess::Exchange(const std::string& method, const std::string& target, const std::string& body,
                                      unsigned short port, const std::string& contentType) {
  auto sock = ConnectLoopback(port);
  if (!sock) return sock.error().message();
  // "Connection: close" makes the server end the connection after its answer, and that end is what
  // stops ReadToEnd.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  if (!body.empty()) {
    request += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  if (!platform::WriteAll(sock->get(), request)) return "write failed";
  return ReadToEnd(sock->get());
}

// A read error ends the loop like a normal end, so the caller gets the text received so far.
std::string ReadToEnd(int fd) {
  std::string text;
  char buf[16384];
  for (;;) {
    auto n = platform::ReadSome(fd, buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  return text;
}

}  // namespace qmt::testing
