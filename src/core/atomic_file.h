#pragma once
// Files the program writes are replaced atomically: the data goes to a temporary file
// beside the target, is flushed to disk, and is renamed over the target. A failed write
// leaves the old file as it was.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmt {

// Writes `data` to `path` atomically with permissions `mode` (subject to the umask of
// neither: the mode is set explicitly). The parent folder must exist.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);
// Reads the whole file.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);
// Creates the folder and its missing parents with permissions 0755.
Status MakeDirs(const std::filesystem::path& path);

}  // namespace qmt
