// Programs on a Windows pseudo console. The console functions are looked up in
// kernel32 at run time, so the program still starts on Windows versions without them
// (IsConPtyAvailable says whether they are there).
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/pty.h"
#include "platform/win32/spawn_win32.h"
#include "platform/win32/win32_support.h"

namespace qmt::platform {
namespace {

constexpr std::string_view kClosedText = "pty closed";
// How long Close lets the programs react to the console's close event before it ends
// them.
constexpr DWORD kHangupGraceMs = 1000;
// The status KillGroup ends a tree with: 128 + SIGKILL, as a POSIX shell reports it.
constexpr int kKilledStatus = 128 + 9;

struct ConsoleCalls {
  HRESULT(WINAPI* create)(COORD, HANDLE, HANDLE, DWORD, HPCON*) = nullptr;
  HRESULT(WINAPI* resize)(HPCON, COORD) = nullptr;
  void(WINAPI* close)(HPCON) = nullptr;
  bool threadAttributes = false;
  bool available() const { return create && resize && close && threadAttributes; }
};

// The address of kernel32's `name` as a function of type F; null when missing.
template <class F>
F Function(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

const ConsoleCalls& Console() {
  static const ConsoleCalls calls = [] {
    ConsoleCalls c;
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return c;
    c.create = Function<decltype(c.create)>(kernel, "CreatePseudoConsole");
    c.resize = Function<decltype(c.resize)>(kernel, "ResizePseudoConsole");
    c.close = Function<decltype(c.close)>(kernel, "ClosePseudoConsole");
    c.threadAttributes = ::GetProcAddress(kernel, "InitializeProcThreadAttributeList") &&
                         ::GetProcAddress(kernel, "UpdateProcThreadAttribute");
    return c;
  }();
  return calls;
}

COORD SizeOf(int columns, int rows) {
  return COORD{static_cast<SHORT>(std::clamp(columns, 1, 32767)), static_cast<SHORT>(std::clamp(rows, 1, 32767))};
}

std::string StatusText(std::string_view call, HRESULT hr) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(hr));
  return std::string(call) + " failed with status 0x" + hex;
}

Error NoTerminals(std::string_view call) { return ErrnoError(call, ENOSYS); }

std::shared_ptr<void> SharedHandle(HANDLE h) {
  return std::shared_ptr<void>(h, [](void* p) { ::CloseHandle(p); });
}

}  // namespace

Result<PtyPair> OpenPty(int, int) { return Fail(NoTerminals("posix_openpt")); }

Status SetPtySize(int, int, int) { return Fail(NoTerminals("TIOCSWINSZ")); }

Result<ChildProcess> SpawnOnTerminal(const SpawnOptions&, const std::string&) {
  return Fail(NoTerminals("SpawnOnTerminal"));
}

bool IsConPtyAvailable() { return Console().available(); }

Result<std::unique_ptr<PtyProcess>> PtyProcess::Start(const PtyProcessOptions& options) {
  if (!IsConPtyAvailable()) return Fail("ConPty is not available on this version of Windows");
  // The process start reports a folder it cannot enter under the program's name; name
  // the folder instead.
  if (!options.workDir.empty()) {
    DWORD attributes = ::GetFileAttributesW(win32::Widen(options.workDir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(win32::LastError("chdir " + options.workDir));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(ErrnoError("chdir " + options.workDir, ENOTDIR));
  }
  // The console reads its input with plain calls; its output is read here with
  // overlapped ones, so Close can end a pending read.
  auto in = win32::SynchronousPipe();
  if (!in) return Fail(in.error());
  auto out = MakePipe();
  if (!out) return Fail(out.error());
  HPCON console = nullptr;
  HRESULT hr = Console().create(SizeOf(options.columns, options.rows), win32::HandleOf(in->read.get()),
                                win32::HandleOf(out->write.get()), 0, &console);
  if (FAILED(hr)) return Fail(StatusText("CreatePseudoConsole()", hr));
  // The console holds its own copies of its ends. Without the program's, the output
  // ends when the console closes.
  in->read.Reset();
  out->write.Reset();

  SpawnOptions spawn;
  spawn.argv = options.argv;
  spawn.env = options.env;
  spawn.workDir = options.workDir;
  win32::ChildStreams streams;
  streams.pseudoConsole = console;
  auto child = win32::Spawn(spawn, streams);
  if (!child) {
    Console().close(console);
    return Fail(child.error());
  }
  HANDLE exited = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child->pid()));
  if (!exited) {
    Error e = win32::LastError("OpenProcess");
    Console().close(console);
    return Fail(std::move(e));
  }
  auto reader = CancellableReader::Create(std::move(out->read));
  if (!reader) {
    ::CloseHandle(exited);
    Console().close(console);
    return Fail(reader.error());
  }

  std::unique_ptr<PtyProcess> p(new PtyProcess());
  p->pid_ = child->pid();
  p->child_ = std::move(*child);
  p->console_ = console;
  p->input_ = std::move(in->write);
  p->output_.emplace(std::move(*reader));
  p->exited_ = SharedHandle(exited);
  // The console is closed when the program ends, on a thread of the system's pool:
  // that is what ends the output stream after the program's last bytes.
  HANDLE wait = nullptr;
  auto onExit = [](void* self, BOOLEAN) { static_cast<PtyProcess*>(self)->releaseConsole(); };
  if (!::RegisterWaitForSingleObject(&wait, exited, onExit, p.get(), INFINITE,
                                     WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION)) {
    Error e = win32::LastError("RegisterWaitForSingleObject");
    p->Close();
    return Fail(std::move(e));
  }
  // Unregistering waits for a callback that is running, so none outlives the object.
  p->exitWait_ = std::shared_ptr<void>(wait, [](void* w) { ::UnregisterWaitEx(w, INVALID_HANDLE_VALUE); });
  return p;
}

PtyProcess::~PtyProcess() {
  Close();
  exitWait_.reset();
}

void PtyProcess::releaseConsole() {
  HPCON console = nullptr;
  {
    std::lock_guard lock(procMu_);
    console = static_cast<HPCON>(std::exchange(console_, nullptr));
  }
  // Outside the lock: closing waits for the console to hand over its last output.
  if (console) Console().close(console);
}

Result<size_t> PtyProcess::Read(std::span<char> buffer) {
  if (released_.load()) return size_t{0};
  auto n = output_->Read(buffer);
  if (released_.load()) return size_t{0};
  return n;
}

Status PtyProcess::Write(std::string_view data) {
  if (released_.load()) return Fail(std::string(kClosedText));
  auto written = WriteAll(input_.get(), data);
  // A console that has closed meanwhile reads nothing more.
  if (!written && (released_.load() || ::WaitForSingleObject(exited_.get(), 0) == WAIT_OBJECT_0)) {
    return Fail(std::string(kClosedText));
  }
  return written;
}

Status PtyProcess::Resize(int columns, int rows) {
  std::lock_guard lock(procMu_);
  if (closed_ || !console_) return Fail(std::string(kClosedText));
  HRESULT hr = Console().resize(static_cast<HPCON>(console_), SizeOf(columns, rows));
  if (FAILED(hr)) return Fail(StatusText("ResizePseudoConsole", hr));
  return {};
}

Result<int> PtyProcess::Wait() {
  // Close always ends the program, so its end is the one thing to wait for.
  ::WaitForSingleObject(exited_.get(), INFINITE);
  std::lock_guard lock(procMu_);
  if (!exitCode_ && child_.running()) {
    if (auto code = child_.Wait(); code) exitCode_ = *code;
  }
  if (exitCode_) return *exitCode_;
  return Fail("waitpid: no exit status");
}

void PtyProcess::Close() {
  {
    std::lock_guard lock(procMu_);
    if (closed_) return;
    closed_ = true;
  }
  // First the console's close event, as when a console window closes: the programs may
  // clean up. Then whatever is left of the tree ends with the job.
  releaseConsole();
  ::WaitForSingleObject(exited_.get(), kHangupGraceMs);
  {
    std::lock_guard lock(procMu_);
    if (child_.running()) {
      if (auto done = child_.TryWait(); done && *done) {
        exitCode_ = **done;
      } else {
        // The job ends the tree with the status of a POSIX SIGKILL.
        (void)child_.KillGroup();
        exitCode_ = kKilledStatus;
      }
    }
  }
  released_ = true;
  output_->Cancel();
}

}  // namespace qmt::platform
