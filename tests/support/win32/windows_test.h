#pragma once
// What the Windows tests share (header only): the console program they start in place
// of sh and sleep (tests/support/win32/test_child.cpp, built beside the test program),
// and whether they run under Wine.
#include <windows.h>

#include <string>

#include "platform/self_path.h"

namespace qmt::testing {

// The full path of qmt_test_child.exe, beside the running test program.
inline std::string TestChild() { return platform::ProgramDir().value_or(".") + "\\qmt_test_child.exe"; }

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace qmt::testing
