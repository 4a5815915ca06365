#pragma once
// Helpers shared by the core's unit tests (header only; not part of the library).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qmt::testing {

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmt-core-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
    int fd = ::open(file_.path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
