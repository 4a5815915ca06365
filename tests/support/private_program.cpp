/*
 * Fills a temporary folder with a program and its neighbouring modules, hard-linked or else
 * copied.
 */
#include "private_program.h"

#include <stdexcept>

namespace qmt::testing {
namespace {

namespace fs = std::filesystem;

void LinkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (!ec) return;
  // This overwrites the link's error, so only a failed copy throws.
  fs::copy_file(from, to, ec);
  if (ec) throw std::runtime_error("cannot place " + from.string() + " in " + to.string() + ": " + ec.message());
  fs::permissions(to, fs::status(from).permissions(), ec);
}

}  // namespace

PrivateProgram::PrivateProgram(const fs::path& program) {
  const fs::path target = dir_.path() / program.filename();
  LinkOrCopy(program, target);
  std::error_code ec;
  // Passing ec makes a folder that cannot be opened an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(program.parent_path(), ec)) {
    if (entry.path().extension() == ".so" && entry.is_regular_file(ec)) {
      LinkOrCopy(entry.path(), dir_.path() / entry.path().filename());
    }
  }
  path_ = target.string();
}

}  // namespace qmt::testing
