// Run-time loading with LoadLibraryExW. A library named by a full path has its own
// dependencies looked up beside it first, as dlopen does with its RPATH.
#include "platform/shared_library.h"
#include "platform/win32/win32_support.h"

namespace qmt::platform {

Result<SharedLibrary> SharedLibrary::Open(const std::string& path) {
  std::wstring wide = win32::Widen(path);
  bool absolute = path.size() > 2 && (path[1] == ':' || (path[0] == '\\' && path[1] == '\\'));
  HMODULE module = ::LoadLibraryExW(wide.c_str(), nullptr, absolute ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (!module) return Fail(win32::LastError(path));
  return SharedLibrary(reinterpret_cast<void*>(module));
}

Result<void*> SharedLibrary::Symbol(const std::string& name) const {
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name.c_str());
  if (!address) return Fail(win32::LastError(name));
  return reinterpret_cast<void*>(address);
}

}  // namespace qmt::platform
