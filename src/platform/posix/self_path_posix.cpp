// The program's own location from /proc/self/exe.
#include <errno.h>
#include <unistd.h>

#include <string>

#include "platform/fd.h"
#include "platform/self_path.h"

namespace qmt::platform {

Result<std::string> ProgramPath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(ErrnoError("/proc/self/exe", errno));
  // readlink adds no terminator and returns the byte count, so the zero padding is cut off here.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<std::string> ProgramDir() {
  auto path = ProgramPath();
  if (!path) return path;
  size_t slash = path->rfind('/');
  if (slash == std::string::npos) return std::string(".");
  // For "/qmt" the slash is at 0, and substr(0, 0) would give an empty string instead of the root.
  if (slash == 0) return std::string("/");
  return path->substr(0, slash);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // With argc 0 the range is empty rather than starting past its end.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace qmt::platform
