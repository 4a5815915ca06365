#pragma once
// Loading a shared library at run time and looking up its entry points. The desktop
// window's web-view layer is such a library, so a program that only serves never loads
// the toolkit behind it.
#include <string>

#include "core/error.h"

namespace qmt::platform {

// A library loaded for the rest of the process: GUI toolkits start threads and install
// handlers that cannot be undone, so it is never unloaded. Copyable handle.
class SharedLibrary {
 public:
  // Loads `path` with every symbol resolved at once (a missing dependency fails here,
  // not at the first call). Error: the loader's own text ("libx.so: cannot open shared
  // object file: No such file or directory").
  static Result<SharedLibrary> Open(const std::string& path);

  // The address of the exported symbol `name`. Error: the loader's text.
  Result<void*> Symbol(const std::string& name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace qmt::platform
