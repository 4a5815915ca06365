#pragma once
// Helpers shared by the unit tests of the core and the modules above it (header only;
// not part of the library).
#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace qmt::testing {

inline std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFileText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Redirects standard output (file descriptor 1) into a file for the scope; Text()
// returns what was written so far.
class CaptureStdout {
 public:
  CaptureStdout() {
    saved_ = ::dup(STDOUT_FILENO);
#ifdef _WIN32
    int fd = ::_wopen(file_.path().c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, 0600);
#else
    int fd = ::open(file_.path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CaptureStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  std::string Text() const { return ReadFileText(file_.path()); }

 private:
  struct File {
    TempDir dir;
    std::filesystem::path path() const { return dir.path() / "stdout"; }
  } file_;
  int saved_ = -1;
};

}  // namespace qmt::testing
