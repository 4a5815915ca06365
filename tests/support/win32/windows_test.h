#pragma once
// What the Windows tests share (header only): the console program they start in place
// of sh and sleep (tests/support/win32/test_child.cpp, built beside the test program),
// a variable of the environment set for one scope, and whether they run under Wine.
#include <windows.h>

#include <optional>
#include <string>

#include "platform/self_path.h"
#include "platform/win32/win32_support.h"

namespace qmt::testing {

// The full path of qmt_test_child.exe, beside the running test program.
inline std::string TestChild() { return platform::ProgramDir().value_or(".") + "\\qmt_test_child.exe"; }

// A variable of the program's environment set for one scope, then restored.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::string& value) : name_(name) {
    wchar_t old[32768];
    DWORD n = ::GetEnvironmentVariableW(name, old, 32768);
    if (n > 0) old_ = std::wstring(old, n);
    ::SetEnvironmentVariableW(name, platform::win32::Widen(value).c_str());
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace qmt::testing
