#pragma once
// A built program in a folder of the test's own.
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace qmt::testing {

// Hard links (copies where linking fails) of `program` and of the loadable modules
// beside it (*.so) in a fresh folder, removed at the end of the scope. The program
// writes files beside itself (the front end it serves); started from here, it writes
// them into this folder alone, so test programs that run at once never share them.
class PrivateProgram {
 public:
  explicit PrivateProgram(const std::filesystem::path& program);
  PrivateProgram(const PrivateProgram&) = delete;
  PrivateProgram& operator=(const PrivateProgram&) = delete;

  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace qmt::testing
