// Opening a link with the shell's handler for its scheme (the user's browser).
#include <windows.h>
#include <shellapi.h>

#include "platform/open_url.h"
#include "platform/win32/win32_support.h"

namespace qmt {

Status OpenURL(const std::string& url) {
  std::wstring wide = platform::win32::Widen(url);
  // The link is the file to open, never a command line: nothing in it is parsed by a
  // shell. Results above 32 are success.
  auto r = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return Fail(platform::win32::WindowsError("ShellExecute", static_cast<DWORD>(::GetLastError())));
  return {};
}

}  // namespace qmt
