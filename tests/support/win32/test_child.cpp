// The console program the Windows tests start where the POSIX tests start sh or sleep.
// Each mode does one thing a test needs to see from a child:
//   args A B ...     prints each argument as "[A]" on a line of its own
//   exit N           ends with status N
//   out-err          writes "out" to standard output, then "err" to standard error
//   sleep S          sleeps S seconds
//   read-exit N      reads standard input to its end, then ends with status N
//   cwd-env NAME     prints the current folder and the value of NAME, a line each
//   handle-open H    prints "open" or "closed": whether H is a handle in this process
//   nest D           prints its id; with D > 0 starts "nest D-1" and waits for it, then
//                    prints "carried-on D"; with D = 0 sleeps five minutes
//   leave-sleeper    starts "sleep 300", prints its id and ends at once
//   on-close MARK    creates the file MARK when its console closes, then ends with 7;
//                    with MARK "-" it ignores the close and sleeps on
//   echo-lines       copies each line of standard input to standard output, and
//                    writes "seen <n>" to standard error after the n-th, until the end
//   devtools-pipe ARG...  a DevTools peer as Chrome is one on Windows: reads the
//                    handles of --remote-debugging-io-pipes=<read>,<write> among its
//                    arguments, answers each NUL-ended message with
//                    {"id":<its id>,"result":{"method":"<its method>"}} and a NUL,
//                    and ends with 0 once its input ends
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Narrow(const wchar_t* text) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void Write(DWORD which, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void Print(const std::string& text) { Write(STD_OUTPUT_HANDLE, text); }

// Starts this program again with `arguments`, on the same standard handles.
HANDLE StartSelf(const std::wstring& arguments) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" " + arguments;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) std::exit(90);
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

// The number after "key": in a message; -1 when there is none.
long long NumberAfter(const std::string& message, const std::string& key) {
  size_t at = message.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtoll(message.c_str() + at + key.size() + 3, nullptr, 10);
}

// The text of the string after "key": in a message (no escapes in what the tests send).
std::string StringAfter(const std::string& message, const std::string& key) {
  size_t at = message.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  at += key.size() + 4;
  return message.substr(at, message.find('"', at) - at);
}

int DevToolsPipe(int argc, wchar_t** argv) {
  const std::wstring flag = L"--remote-debugging-io-pipes=";
  HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE;
  for (int i = 2; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (arg.rfind(flag, 0) != 0) continue;
    wchar_t* end = nullptr;
    in = reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::wcstoll(arg.c_str() + flag.size(), &end, 10)));
    if (end && *end == L',') out = reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::wcstoll(end + 1, nullptr, 10)));
  }
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return 65;
  std::string pending;
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    pending.append(buf, got);
    size_t end;
    while ((end = pending.find('\0')) != std::string::npos) {
      const std::string message = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::string reply = "{\"id\":" + std::to_string(NumberAfter(message, "id")) + ",\"result\":{\"method\":\"" +
                          StringAfter(message, "method") + "\"}}";
      reply.push_back('\0');
      DWORD written = 0;
      if (!::WriteFile(out, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr)) return 66;
    }
  }
  return 0;
}

std::wstring g_mark;

BOOL WINAPI OnClose(DWORD event) {
  if (event != CTRL_CLOSE_EVENT) return FALSE;
  if (g_mark == L"-") {
    ::Sleep(INFINITE);
  } else {
    HANDLE f = ::CreateFileW(g_mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ::CloseHandle(f);
    ::ExitProcess(7);
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 64;
  std::wstring mode = argv[1];
  auto number = [&](int i) { return i < argc ? std::wcstol(argv[i], nullptr, 10) : 0; };
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) {
      std::string line = "[";
      line += Narrow(argv[i]);
      line += "]\n";
      Print(line);
    }
    return 0;
  }
  if (mode == L"exit") return static_cast<int>(number(2));
  if (mode == L"out-err") {
    Print("out\n");
    Write(STD_ERROR_HANDLE, "err\n");
    return 0;
  }
  if (mode == L"sleep") {
    ::Sleep(static_cast<DWORD>(number(2)) * 1000);
    return 0;
  }
  if (mode == L"read-exit") {
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
    }
    return static_cast<int>(number(2));
  }
  if (mode == L"cwd-env") {
    wchar_t cwd[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, cwd);
    wchar_t value[1024] = L"";
    ::GetEnvironmentVariableW(argc > 2 ? argv[2] : L"", value, 1024);
    Print(Narrow(cwd) + "\n" + Narrow(value) + "\n");
    return 0;
  }
  if (mode == L"handle-open") {
    auto h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::wcstoll(argv[2], nullptr, 10)));
    DWORD flags = 0;
    Print(::GetHandleInformation(h, &flags) ? "open\n" : "closed\n");
    return 0;
  }
  if (mode == L"nest") {
    long depth = number(2);
    Print(std::to_string(::GetCurrentProcessId()) + "\n");
    if (depth == 0) {
      ::Sleep(300 * 1000);
      return 0;
    }
    HANDLE child = StartSelf(L"nest " + std::to_wstring(depth - 1));
    ::WaitForSingleObject(child, INFINITE);
    Print("carried-on " + std::to_string(depth) + "\n");
    return 0;
  }
  if (mode == L"leave-sleeper") {
    HANDLE sleeper = StartSelf(L"sleep 300");
    Print(std::to_string(::GetProcessId(sleeper)) + "\n");
    ::CloseHandle(sleeper);
    return 0;
  }
  if (mode == L"devtools-pipe") return DevToolsPipe(argc, argv);
  if (mode == L"echo-lines") {
    std::string pending;
    char buf[4096];
    DWORD got = 0;
    int lines = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
      pending.append(buf, got);
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        Print(pending.substr(0, end + 1));
        pending.erase(0, end + 1);
        Write(STD_ERROR_HANDLE, "seen " + std::to_string(++lines) + "\n");
      }
    }
    return 0;
  }
  if (mode == L"on-close") {
    g_mark = argc > 2 ? argv[2] : L"-";
    ::SetConsoleCtrlHandler(OnClose, TRUE);
    Print("armed\n");
    ::Sleep(300 * 1000);
    return 0;
  }
  return 64;
}
