// Run-time loading with dlopen. RTLD_LOCAL keeps the library's symbols out of the
// program's global namespace, so its dependencies cannot shadow the program's own.
#include <dlfcn.h>

#include "platform/shared_library.h"

namespace qmt::platform {
namespace {

std::string LoaderError(const std::string& fallback) {
  const char* text = ::dlerror();
  return text ? std::string(text) : fallback;
}

}  // namespace

Result<SharedLibrary> SharedLibrary::Open(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(LoaderError(path + ": cannot be loaded"));
  return SharedLibrary(handle);
}

Result<void*> SharedLibrary::Symbol(const std::string& name) const {
  ::dlerror();  // clear a stale error: a symbol may legitimately be null
  void* address = ::dlsym(handle_, name.c_str());
  if (!address) return Fail(LoaderError(name + ": undefined symbol"));
  return address;
}

}  // namespace qmt::platform
