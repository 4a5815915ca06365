// The user's folders: the variables when set (so a test or a portable setup can move
// them), otherwise the known folders the variables normally point to.
#include <windows.h>
#include <shlobj.h>

#include "platform/user_dirs.h"
#include "platform/win32/win32_support.h"

namespace qmt::platform {
namespace {

Result<std::string> UserFolder(const wchar_t* variable, const KNOWNFOLDERID& known, std::string_view name) {
  wchar_t value[32768];
  DWORD n = ::GetEnvironmentVariableW(variable, value, static_cast<DWORD>(std::size(value)));
  if (n > 0 && n < std::size(value)) return win32::Narrow(std::wstring_view(value, n));
  wchar_t* path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(known, KF_FLAG_DEFAULT, nullptr, &path);
  std::string folder = SUCCEEDED(hr) && path ? win32::Narrow(path) : std::string();
  ::CoTaskMemFree(path);
  if (folder.empty()) return Fail(std::string(name) + " is not set");
  return folder;
}

}  // namespace

Result<std::string> UserDataDir() { return UserFolder(L"APPDATA", FOLDERID_RoamingAppData, "APPDATA"); }

Result<std::string> UserLocalDataDir() {
  return UserFolder(L"LOCALAPPDATA", FOLDERID_LocalAppData, "LOCALAPPDATA");
}

}  // namespace qmt::platform
