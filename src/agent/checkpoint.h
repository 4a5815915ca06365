#pragma once
// Checkpoints: what the files of a task looked like before one of its agent steps
// changed them, so the step can be undone.
//
// Two kinds of capture, both kept under <data>/checkpoints/<task id>/:
//   - files: the previous bytes and mode of each named file, or that it did not exist
//     (the file tools' writes); a file larger than the size limit is skipped and listed;
//   - tree: a commit of a whole git work tree into a shadow repository of the
//     program's own (see checkpoint_git.h), made before a command runs in a local shell.
//
// "Restore to before" a checkpoint undoes that step and every later one: of all the
// checkpoints of the task from that one on, the oldest state of each file wins. A
// restore first captures the present state of everything it is about to change as a
// checkpoint of its own, so a restore can be undone the same way.
//
// Checkpoints are bounded by age and total size (CheckpointLimits, from config.json);
// the oldest go first. A task's checkpoints go with the task.
//
// Threads: any thread. The operations of one task are serialised by the task's gate;
// a call that cannot have it within kGateWait fails with kBusy.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/checkpoint_git.h"
#include "core/cancel_token.h"
#include "core/error.h"
#include "core/records.h"

namespace qmt {

struct CheckpointLimits {
  int maxAgeDays = 7;
  uint64_t maxTotalBytes = uint64_t{1024} << 20;
  uint64_t maxFileBytes = uint64_t{10} << 20;
};

// Why a step's changes are not (wholly) covered by a checkpoint
// (AiMeta::NotCovered; empty when they are).
namespace NotCovered {
inline constexpr std::string_view kSsh = "ssh";                      // a command on an SSH host
inline constexpr std::string_view kOutsideGit = "outside_git";       // a local folder outside any git work tree
inline constexpr std::string_view kOutsideFolder = "outside_folder"; // the command may act beyond its folder
inline constexpr std::string_view kTooLarge = "too_large";           // a file over the size limit was skipped
inline constexpr std::string_view kFailed = "failed";                // the capture itself failed
}  // namespace NotCovered

struct CheckpointFile {
  std::string path;  // absolute
  bool existed = false;
  bool symlink = false;
  unsigned mode = 0;
  std::string linkTarget;  // of a symlink
  std::string blob;        // file name under the checkpoint's folder (regular files)
  uint64_t size = 0;
};

struct CheckpointTree {
  std::string workTree;  // absolute
  std::string shadow;    // the shadow repository's folder
  std::string commit;
};

struct Checkpoint {
  std::string id;
  std::string taskId;
  std::string callId;  // the step's tool call; empty for the checkpoint of a restore
  std::string kind;    // "step" or "restore"
  std::string label;   // the tool's name, or "restore"
  uint64_t seq = 0;    // creation order within the program's data folder
  Timestamp createdAt = kZeroTime;
  std::vector<CheckpointFile> files;
  std::vector<CheckpointTree> trees;
  std::vector<SkippedFile> skipped;  // paths absolute for files, relative to the tree for trees
  uint64_t bytes = 0;                // the bytes of the files it keeps itself
};
nlohmann::json ToJson(const Checkpoint& c);

// What a restore changes, one path at a time.
struct RestoreChange {
  std::string kind;  // "restored", "removed" or "recreated"
  std::string path;  // absolute
  bool operator==(const RestoreChange&) const = default;
};
nlohmann::json ToJson(const std::vector<RestoreChange>& changes);

struct RestoreResult {
  std::vector<RestoreChange> changes;
  Checkpoint undo;  // the present state as it was before the restore
};

class CheckpointStore {
 public:
  static constexpr auto kGateWait = std::chrono::seconds(60);

  explicit CheckpointStore(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // The previous state of `paths` (absolute) before a file tool changes them.
  Result<Checkpoint> CaptureFiles(const std::string& taskId, const std::string& callId, const std::string& label,
                                  const std::vector<std::string>& paths, const CheckpointLimits& limits,
                                  CancelToken* token);
  // A snapshot of the git work tree `tree` before a command runs there.
  Result<Checkpoint> CaptureTree(const std::string& taskId, const std::string& callId, const std::string& label,
                                 const GitWorkTree& tree, const CheckpointLimits& limits, CancelToken* token);

  // The task's checkpoints, oldest first.
  Result<std::vector<Checkpoint>> List(const std::string& taskId);
  // What restoring to before `checkpointId` would change; changes nothing of the user's.
  Result<std::vector<RestoreChange>> Preview(const std::string& taskId, const std::string& checkpointId,
                                             CancelToken* token);
  Result<RestoreResult> Restore(const std::string& taskId, const std::string& checkpointId,
                                const CheckpointLimits& limits, CancelToken* token);

  // Removes every checkpoint of the task and its shadow repositories.
  Status RemoveTask(const std::string& taskId);
  // Removes checkpoints older than the age limit, then the oldest while the whole store
  // is larger than the size limit; `keepId` (the one just made) stays.
  Status Prune(const CheckpointLimits& limits, const std::string& keepId, CancelToken* token);
  // The bytes the store takes on disk.
  uint64_t TotalBytes() const;

 private:
  struct Plan;
  std::shared_ptr<std::timed_mutex> gate(const std::string& taskId);
  std::filesystem::path taskDir(const std::string& taskId) const;
  // The folder holding the store (the program's data folder): left out of every tree.
  std::filesystem::path ownFolder() const { return root_.parent_path(); }
  Result<Checkpoint> captureFilesLocked(Checkpoint cp, const std::vector<std::string>& paths,
                                        const CheckpointLimits& limits);
  Result<std::filesystem::path> shadowFor(const std::string& taskId, const std::filesystem::path& workTree);
  Status save(const Checkpoint& cp);
  Result<Plan> plan(const std::string& taskId, const std::string& checkpointId);
  Result<RestoreResult> restoreOrPreview(const std::string& taskId, const std::string& checkpointId,
                                         const CheckpointLimits& limits, CancelToken* token, bool apply);
  Status removeCheckpoint(const Checkpoint& cp, CancelToken* token);
  Checkpoint fresh(const std::string& taskId, const std::string& callId, const std::string& kind,
                   const std::string& label);

  std::filesystem::path root_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::timed_mutex>> gates_;  // guarded by mu_
  uint64_t lastSeq_ = 0;                                            // guarded by mu_
};

// The store of the data folder in use, under <data folder>/data/checkpoints.
CheckpointStore& Checkpoints();
// The limits of config.json (defaults where unset).
CheckpointLimits CurrentCheckpointLimits();

}  // namespace qmt
