#pragma once
// A home folder of the test process's own, made the process's HOME for its lifetime.
#include <sys/types.h>

#include <filesystem>

namespace qmt::testing {

// Makes a fresh folder under the temporary folder with empty .bashrc and .profile and
// the XDG folders (config, cache, data, state) inside, points HOME and the XDG_*_HOME
// variables at it, and unsets the variables that make shells and tools read files from
// elsewhere on the machine (BASH_ENV, ENV, ZDOTDIR, PYENV_*, ...). The destructor removes
// the folder with everything in it, but only in the process that made it (a forked child
// that exits runs no cleanup of its parent's).
class HermeticHome {
 public:
  HermeticHome();
  ~HermeticHome();
  HermeticHome(const HermeticHome&) = delete;
  HermeticHome& operator=(const HermeticHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t owner_;
};

}  // namespace qmt::testing
