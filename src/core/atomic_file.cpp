// What the atomic writes of every system share: the names of their temporaries and the
// clean-up of the ones a dead writer left.
#include "core/atomic_file.h"

#include <unistd.h>

#include <charconv>

#include "platform/file_lock.h"

namespace qmt {

void RemoveStaleTemporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".tmp-";
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    auto owner = TemporaryOwner(std::string_view(name).substr(prefix.size()));
    if (!owner) continue;
    // A live writer is about to rename its temporary; this process has written none yet.
    if (*owner != 0 && *owner != ::getpid() && platform::ProcessExists(*owner)) continue;
    std::error_code kindEc;
    if (!entry.is_regular_file(kindEc)) continue;
    std::filesystem::remove(entry.path(), kindEc);
  }
}

std::optional<pid_t> TemporaryOwner(std::string_view suffix) {
  // mkostemp's six characters, after "<pid>-" in the names written since writers were
  // named; older names carry no pid (0: no known owner).
  constexpr size_t kRandom = 6;
  if (suffix.size() == kRandom) return 0;
  if (suffix.size() < kRandom + 2 || suffix[suffix.size() - kRandom - 1] != '-') return std::nullopt;
  std::string_view digits = suffix.substr(0, suffix.size() - kRandom - 1);
  pid_t pid = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace qmt
