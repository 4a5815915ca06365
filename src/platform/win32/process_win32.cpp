// Child processes on Windows: CreateProcessW with the argument list quoted for the
// child's own splitting, an explicit list of the handles it inherits, a hidden console
// window, and a job object per child that holds its whole tree.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/command_line.h"
#include "platform/find_executable.h"
#include "platform/process.h"
#include "platform/win32/spawn_win32.h"
#include "platform/win32/win32_support.h"

namespace qmt::platform {

using win32::UniqueHandle;

namespace {

// The status a POSIX shell reports for a process ended by `signal`.
UINT KilledStatus(int signal) { return static_cast<UINT>(128 + signal); }
// SIGKILL's number; Windows' headers have no SIGKILL.
constexpr int kKillSignal = 9;

// A job whose processes all end when its last handle is closed.
Result<UniqueHandle> MakeJob() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return Fail(win32::LastError("CreateJobObject"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return Fail(win32::LastError("SetInformationJobObject"));
  }
  return job;
}

// A thread-attribute list of up to two entries, freed with the object.
class AttributeList {
 public:
  bool Init(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buffer_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), count, 0, &size)) return false;
    ready_ = true;
    return true;
  }
  ~AttributeList() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()); }

 private:
  std::vector<char> buffer_;
  bool ready_ = false;
};

// An inheritable copy of `h` for the child, closed here once the child has its own.
Result<UniqueHandle> InheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Fail(win32::LastError("DuplicateHandle"));
  }
  return UniqueHandle(copy);
}

Result<UniqueHandle> OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  UniqueHandle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) return Fail(win32::LastError("NUL"));
  return h;
}

}  // namespace

namespace win32 {

Result<ChildProcess> Spawn(const SpawnOptions& options, const ChildStreams& streams) {
  if (options.argv.empty() || options.argv[0].empty()) return Fail(ErrnoError("spawn", ENOENT));
  auto program = FindExecutable(options.argv[0]);
  if (!program) return Fail(program.error());
  const std::string& name = options.argv[0];

  std::wstring application = Widen(*program);
  std::wstring commandLine = Widen(JoinWindowsCommandLine(options.argv));
  std::wstring workDir = Widen(options.workDir.empty() ? DefaultChildDir() : options.workDir);
  std::wstring environment;
  if (options.env) environment = EnvironmentBlock(*options.env);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  AttributeList attributes;
  if (!attributes.Init(1)) return Fail(LastError("InitializeProcThreadAttributeList"));
  info.lpAttributeList = attributes.list();

  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (options.newSession) flags |= CREATE_NEW_PROCESS_GROUP;
  BOOL inherit = FALSE;
  std::vector<UniqueHandle> copies;
  std::vector<HANDLE> inherited;
  // The passed handles are inheritable only while the child is made; the list above
  // keeps other children started meanwhile from getting them.
  std::vector<HANDLE> passed;
  struct NotInheritable {
    std::vector<HANDLE>& handles;
    ~NotInheritable() {
      for (HANDLE h : handles) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }
  } restore{passed};
  HPCON console = static_cast<HPCON>(streams.pseudoConsole);
  if (console) {
    // No standard handles given: the child's are the pseudo console's, not the program's.
    if (!::UpdateProcThreadAttribute(info.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console,
                                     sizeof console, nullptr, nullptr)) {
      return Fail(LastError("UpdateProcThreadAttribute"));
    }
  } else {
    // The console the child gets has no window.
    flags |= CREATE_NO_WINDOW;
    HANDLE* slots[3] = {&info.StartupInfo.hStdInput, &info.StartupInfo.hStdOutput, &info.StartupInfo.hStdError};
    HANDLE given[3] = {streams.input, streams.output, streams.error};
    for (int i = 0; i < 3; ++i) {
      // The same handle given twice (output and error) is inherited once.
      auto same = std::find(given, given + i, given[i]);
      if (same != given + i) {
        *slots[i] = *slots[same - given];
        continue;
      }
      auto copy = InheritableCopy(given[i]);
      if (!copy) return Fail(copy.error());
      *slots[i] = copy->get();
      inherited.push_back(copy->get());
      copies.push_back(std::move(*copy));
    }
    // Handles passed on beyond the standard three keep their values in the child,
    // which is told them on its command line (PassedHandleValue).
    for (int fd : options.passFds) {
      HANDLE h = HandleOf(fd);
      if (h == INVALID_HANDLE_VALUE) return Fail(ErrnoError("spawn", EBADF));
      if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return Fail(LastError("SetHandleInformation"));
      }
      passed.push_back(h);
      inherited.push_back(h);
    }
    // Only these handles reach the child, even while another thread starts a child of
    // its own with inheritable copies of other handles.
    if (!::UpdateProcThreadAttribute(info.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return Fail(LastError("UpdateProcThreadAttribute"));
    }
    inherit = TRUE;
  }

  auto job = MakeJob();
  if (!job) return Fail(job.error());
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, inherit, flags,
                        options.env ? environment.data() : nullptr, workDir.empty() ? nullptr : workDir.c_str(),
                        &info.StartupInfo, &pi)) {
    return Fail(LastError(name));
  }
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  // Joined while suspended: nothing the child starts can be outside the job.
  if (!::AssignProcessToJobObject(job->get(), process.get())) {
    Error e = LastError(name);
    ::TerminateProcess(process.get(), KilledStatus(kKillSignal));
    return Fail(std::move(e));
  }
  ::ResumeThread(thread.get());
  return ChildProcess(static_cast<pid_t>(pi.dwProcessId), options.newSession, process.Release(), job->Release());
}

}  // namespace win32

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      groupLeader_(other.groupLeader_),
      process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (running()) (void)KillGroup();
    if (job_) ::CloseHandle(job_);
    pid_ = std::exchange(other.pid_, -1);
    groupLeader_ = other.groupLeader_;
    process_ = std::exchange(other.process_, nullptr);
    job_ = std::exchange(other.job_, nullptr);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running()) (void)KillGroup();
  // Kill-on-close: what the child started and left running ends with its owner.
  if (job_) ::CloseHandle(job_);
}

Result<int> ChildProcess::reap() {
  DWORD code = 0;
  bool ok = ::GetExitCodeProcess(process_, &code);
  Error e = ok ? Error() : win32::LastError("GetExitCodeProcess");
  ::CloseHandle(process_);
  process_ = nullptr;
  pid_ = -1;
  if (!ok) return Fail(std::move(e));
  return static_cast<int>(code);
}

Result<int> ChildProcess::Wait() {
  if (!running()) return Fail("no child process");
  if (::WaitForSingleObject(process_, INFINITE) == WAIT_FAILED) {
    Error e = win32::LastError("waitpid");
    (void)reap();
    return Fail(std::move(e));
  }
  return reap();
}

Result<std::optional<int>> ChildProcess::TryWait() { return WaitFor(std::chrono::milliseconds(0)); }

Result<std::optional<int>> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (!running()) return Fail("no child process");
  DWORD limit = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
  DWORD r = ::WaitForSingleObject(process_, limit);
  if (r == WAIT_TIMEOUT) return std::optional<int>();
  if (r == WAIT_FAILED) {
    Error e = win32::LastError("waitpid");
    (void)reap();
    return Fail(std::move(e));
  }
  auto code = reap();
  if (!code) return Fail(code.error());
  return std::optional<int>(*code);
}

Status ChildProcess::KillGroup() {
  if (!running()) return {};
  // The job is the group: everything the child started ends with it.
  bool ok = groupLeader_ && job_ ? ::TerminateJobObject(job_, KilledStatus(kKillSignal))
                                 : ::TerminateProcess(process_, KilledStatus(kKillSignal));
  // A process that has already ended cannot be terminated; that is no failure.
  DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  auto waited = Wait();
  if (err != ERROR_SUCCESS && err != ERROR_ACCESS_DENIED) return Fail(win32::WindowsError("kill", err));
  if (!waited) return Fail(waited.error());
  return {};
}

void ChildProcess::Detach() {
  if (!running()) return;
  // A detached child's tree is left to run: the job no longer ends it when closed.
  if (job_) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    ::CloseHandle(std::exchange(job_, nullptr));
  }
  // Nothing to reap on Windows: closing the handle lets the system forget the process.
  ::CloseHandle(std::exchange(process_, nullptr));
  pid_ = -1;
}

Result<PipedChild> SpawnPiped(const SpawnOptions& options) {
  // The child's ends are synchronous, as a console program expects; the program's end
  // of the output can be read with overlapped calls (MakePipe).
  auto in = win32::SynchronousPipe();
  if (!in) return Fail(in.error());
  auto out = MakePipe();
  if (!out) return Fail(out.error());
  std::optional<PipeEnds> err;
  if (options.separateErrors) {
    auto e = MakePipe();
    if (!e) return Fail(e.error());
    err = std::move(*e);
  }
  win32::ChildStreams streams;
  streams.input = win32::HandleOf(in->read.get());
  streams.output = win32::HandleOf(out->write.get());
  streams.error = err ? win32::HandleOf(err->write.get()) : streams.output;
  auto process = win32::Spawn(options, streams);
  if (!process) return Fail(process.error());
  PipedChild child;
  child.process = std::move(*process);
  child.stdinWrite = std::move(in->write);
  child.stdoutRead = std::move(out->read);
  if (err) child.stderrRead = std::move(err->read);
  return child;
}

Result<ChildProcess> SpawnDetachedIO(const SpawnOptions& options, bool quiet) {
  auto in = OpenNul(GENERIC_READ);
  if (!in) return Fail(in.error());
  auto sink = OpenNul(GENERIC_WRITE);
  if (!sink) return Fail(sink.error());
  win32::ChildStreams streams;
  streams.input = in->get();
  streams.output = streams.error = sink->get();
  if (!quiet) {
    // The program's own, where it has them (a program without a console has none).
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (out && out != INVALID_HANDLE_VALUE) streams.output = out;
    if (err && err != INVALID_HANDLE_VALUE) streams.error = err;
  }
  return win32::Spawn(options, streams);
}

namespace {

struct ProcessEntry {
  pid_t pid;
  pid_t parent;
};

// The console host the system starts for a console program appears as that program's
// child; it is the program's console, not something the program runs.
bool IsConsoleHost(const wchar_t* exe) { return ::_wcsicmp(exe, L"conhost.exe") == 0; }

std::vector<ProcessEntry> ProcessTable() {
  std::vector<ProcessEntry> table;
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return table;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &e); more; more = ::Process32NextW(snapshot.get(), &e)) {
    if (IsConsoleHost(e.szExeFile)) continue;
    table.push_back({static_cast<pid_t>(e.th32ProcessID), static_cast<pid_t>(e.th32ParentProcessID)});
  }
  return table;
}

// When the process started, or 0 when it cannot be asked.
ULONGLONG StartTime(pid_t pid) {
  UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h) return 0;
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return 0;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

Status Terminate(pid_t pid, int signal) {
  UniqueHandle h(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  // Gone meanwhile (its id no longer names a process): no error, as ESRCH on POSIX.
  if (!h) return ::GetLastError() == ERROR_INVALID_PARAMETER ? Status() : Fail(win32::LastError("kill"));
  if (!::TerminateProcess(h.get(), KilledStatus(signal)) && ::GetLastError() != ERROR_ACCESS_DENIED) {
    return Fail(win32::LastError("kill"));
  }
  return {};
}

}  // namespace

std::vector<pid_t> Descendants(pid_t pid) {
  if (pid <= 0) return {};
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : ProcessTable()) {
    if (e.pid != e.parent) children[e.parent].push_back(e.pid);
  }
  // Windows keeps the id of a parent that has ended, and ids are reused: a process is
  // a child only when it started after its parent did.
  std::unordered_map<pid_t, ULONGLONG> started;
  auto startOf = [&](pid_t p) {
    auto it = started.find(p);
    return it != started.end() ? it->second : started[p] = StartTime(p);
  };
  std::vector<pid_t> tree;
  std::deque<pid_t> pending{pid};
  while (!pending.empty()) {
    pid_t p = pending.front();
    pending.pop_front();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (pid_t c : it->second) {
      if (c == pid || std::find(tree.begin(), tree.end(), c) != tree.end()) continue;
      ULONGLONG parentStart = startOf(p), childStart = startOf(c);
      if (parentStart && childStart && childStart < parentStart) continue;
      tree.push_back(c);
      pending.push_back(c);
    }
  }
  return tree;
}

Status SignalProcessGroup(pid_t pgid, int signal) {
  if (pgid <= 0) return {};
  // The group is the leader's tree.
  Status result = SignalDescendants(pgid, signal);
  if (auto s = Terminate(pgid, signal); !s && result) result = s;
  return result;
}

Status SignalDescendants(pid_t pid, int signal) {
  Status result;
  for (pid_t p : Descendants(pid)) {
    if (auto s = Terminate(p, signal); !s && result) result = s;
  }
  return result;
}

}  // namespace qmt::platform
