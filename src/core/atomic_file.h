#pragma once
// Files the program writes are replaced atomically: the data goes to a temporary file
// beside the target, is flushed to disk, and is renamed over the target. A failed write
// leaves the old file as it was.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmt {

// The installation's data folder holds the conversation history, settings and the key
// to their secrets: what the program creates under it is for the user alone.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// When a write reaches the disk. kDurable: the file is synced before the rename and its
// folder after it, so the new text survives a power loss once the call returns.
// kDeferred: the rename is just as atomic (a reader, or a process killed at any moment,
// sees the old text or the new), but the syncs are left to SyncWrittenFile; only for
// text that the program can write again as it was (a first start's defaults).
enum class WriteSync { kDurable, kDeferred };

// Writes `data` to `path` atomically. A new file gets permissions `mode` (set
// explicitly, whatever the umask); a file that exists keeps its own, which the user
// may have chosen. The parent folder must exist.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644,
                       WriteSync sync = WriteSync::kDurable);
// Makes a kDeferred write of `path` durable: the file's data, then its folder's entry.
Status SyncWrittenFile(const std::filesystem::path& path);
// Removes the temporary files that writes of `path` left beside it when their writer
// died between creating and renaming them ("<name>.tmp-<pid>-XXXXXX"). A temporary
// whose writer still runs (another copy of the program) is left to it. Called at start,
// before anything writes the file.
void RemoveStaleTemporaries(const std::filesystem::path& path);
// The writer's pid named by a temporary's suffix (what follows "<name>.tmp-"): 0 for the
// older names without one, none when the suffix is not a temporary's.
std::optional<pid_t> TemporaryOwner(std::string_view suffix);
// Creates an empty file with permissions `mode` (set explicitly) when there is none at
// `path`; an existing file is left as it is.
Status CreateFileIfMissing(const std::filesystem::path& path, unsigned mode);
// Reads the whole file.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);
// Creates the folder and its missing parents; the folders it creates get permissions
// `mode` (less the umask), folders that exist are left as they are.
Status MakeDirs(const std::filesystem::path& path, unsigned mode = 0755);

}  // namespace qmt
