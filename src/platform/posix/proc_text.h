#pragma once
// Small texts of /proc (a process's stat, syscall, wchan), read without exceptions.
//
// A process may end between listing it and reading one of its files: the open then
// fails, or the read fails with ESRCH. Either way the text is empty, and callers treat
// an empty text as a process that is no longer there.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/fd.h"

namespace qmt::platform {

// The text behind an open /proc file; empty when the read fails.
inline std::string ReadProcText(const UniqueFd& fd) {
  constexpr size_t kLimit = 64 * 1024;  // far above any stat line
  if (!fd) return {};
  std::string text;
  char buf[4096];
  while (text.size() < kLimit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

inline std::string ReadProcText(const std::string& path) {
  return ReadProcText(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)));
}

}  // namespace qmt::platform
