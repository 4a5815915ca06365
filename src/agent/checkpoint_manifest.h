#pragma once
// What the checkpoint store keeps on disk and compares with the disk: the JSON of a
// checkpoint's manifest, and one kept file set against the path as it is now.
#include <filesystem>
#include <optional>
#include <string>

#include "agent/checkpoint.h"

namespace qmt {

// The manifest's text read back; an error when it is no checkpoint.
Result<Checkpoint> CheckpointFromJson(const std::string& text);

// The state of one path now (the link itself for a symlink).
struct PathState {
  bool exists = false;
  bool symlink = false;
  bool directory = false;
  unsigned mode = 0;
  std::string linkTarget;
  uint64_t size = 0;
};
PathState StateOf(const std::string& path);

// What restoring `f` (its bytes under `dir`) would do to the path as it is now:
// "restored", "removed", "recreated", or none when it is as kept.
std::optional<std::string> ChangeFor(const CheckpointFile& f, const std::filesystem::path& dir);
// Puts the path back as `f` keeps it: bytes and mode, a link, or no file.
Status RestoreFile(const CheckpointFile& f, const std::filesystem::path& dir);

}  // namespace qmt
