/*
 * Keeps each checkpoint as a folder with a JSON manifest and numbered blobs, and brings files back
 * from them. A capture stamps a record with fresh, stores the contents under the task's gate,
 * writes the manifest last, and prunes once the gate is released. A restore holds the same gate
 * while plan folds the checkpoints into one target per path, the present state is saved as an undo
 * checkpoint, and the trees and then the single files are put back. The gates are not recursive,
 * so code running under one must not call a method that takes it again.
 */
#include "agent/checkpoint.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "agent/checkpoint_manifest.h"
#include "attach/attachment_store.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/console.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/file_system.h"

namespace qmt {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kManifest = "checkpoint.json";
constexpr std::string_view kShadowDir = "shadow";

// Compares spellings only and resolves no links. Against /a/b, the path /a/b/c gives "c" and is
// inside, /a/x gives "../x" and is not, and /a/b itself gives "." and counts as inside.
bool inside(const fs::path& path, const fs::path& top) {
  auto rel = path.lexically_normal().lexically_relative(top.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

Error gateBusy() { return Error::Busy("检查点正忙，请稍后重试"); }

}  // namespace

// The checkpoints a restore applies, reduced to one target per path and per tree: the
// oldest state of each wins.
struct CheckpointStore::Plan {
  struct FileStep {
    CheckpointFile file;
    // The folder of the checkpoint that captured the file; file.blob is a name within it.
    fs::path dir;
    // Compared with a tree's seq in restoreOrPreview to settle which of the two decides the path.
    uint64_t seq = 0;
  };
  struct TreeStep {
    CheckpointTree tree;
    uint64_t seq = 0;
    std::set<std::string> skipped;  // relative to the tree: left out of its snapshot
  };
  std::map<std::string, FileStep> files;
  std::map<std::string, TreeStep> trees;
};

// mu_ is held only for the lookup, so waiting on one task's gate does not hold up other tasks.
// Entries stay in the map, which means callers for the same task share one mutex.
std::shared_ptr<std::timed_mutex> CheckpointStore::gate(const std::string& taskId) {
  std::lock_guard lock(mu_);
  auto& g = gates_[taskId];
  if (!g) g = std::make_shared<std::timed_mutex>();
  return g;
}

fs::path CheckpointStore::taskDir(const std::string& taskId) const { return root_ / taskId; }

Checkpoint CheckpointStore::fresh(const std::string& taskId, const std::string& callId, const std::string& kind,
                                  const std::string& label) {
  Checkpoint cp;
  cp.id = NewUUID();
  cp.taskId = taskId;
  cp.callId = callId;
  cp.kind = kind;
  cp.label = label;
  cp.createdAt = NowTimestamp();
  std::lock_guard lock(mu_);
  const auto micros = static_cast<uint64_t>(cp.createdAt.time_since_epoch().count());
  // Strictly rising even when the clock stands still or steps back: with lastSeq_ at 1000, a clock
  // of 990 gives 1001 and a clock of 1500 gives 1500. lastSeq_ starts at 0 with each store, so
  // across program runs the order rests on the clock.
  lastSeq_ = std::max(micros, lastSeq_ + 1);
  cp.seq = lastSeq_;
  return cp;
}

// The manifest is the last thing a capture writes. List passes over a folder without one, so a
// capture that stopped halfway never shows up as a checkpoint. The folder is created here too
// because a tree capture has not made it yet.
Status CheckpointStore::save(const Checkpoint& cp) {
  fs::path dir = taskDir(cp.taskId) / cp.id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  return WriteFileAtomic(dir / kManifest, ToJson(cp).dump(2), 0600);
}

// The caller must hold the task's gate. cp may arrive with trees and skipped entries already
// filled in, as a restore's undo does; they go into the same manifest as the files added here.
Result<Checkpoint> CheckpointStore::captureFilesLocked(Checkpoint cp, const std::vector<std::string>& paths,
                                                       const CheckpointLimits& limits) {
  fs::path dir = taskDir(cp.taskId) / cp.id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  std::set<std::string> seen;
  for (const auto& path : paths) {
    if (!seen.insert(path).second) continue;
    CheckpointFile f;
    f.path = path;
    auto st = platform::StatPath(path, platform::FollowLinks::kNo);
    // When the stat gives nothing, the entry is still recorded, with existed left false: that is
    // how the checkpoint says the file was not there before the step.
    if (st) {
      f.existed = true;
      f.mode = st->mode;
      if (st->type == platform::FileType::kSymlink) {
        f.symlink = true;
        f.linkTarget = fs::read_symlink(path, ec).string();
      } else if (st->type != platform::FileType::kRegular) {
        continue;  // a folder or a device: nothing a file tool would change
      } else if (st->size > limits.maxFileBytes) {
        // The absolute path matters: plan tells these entries from a tree's skipped files, which
        // are relative, by that alone.
        cp.skipped.push_back({path, st->size});
        continue;
      } else {
        auto data = ReadWholeFile(path);
        if (!data) return Fail(data.error());
        // Named by the entry's index, so names are unique within the folder but may have gaps: if
        // the second of three files did not exist, the blobs are "0" and "2".
        f.blob = std::to_string(cp.files.size());
        f.size = data->size();
        QMT_TRY(WriteFileAtomic(dir / f.blob, *data, 0600));
        cp.bytes += data->size();
      }
    }
    cp.files.push_back(std::move(f));
  }
  QMT_TRY(save(cp));
  return cp;
}

Result<Checkpoint> CheckpointStore::CaptureFiles(const std::string& taskId, const std::string& callId,
                                                 const std::string& label, const std::vector<std::string>& paths,
                                                 const CheckpointLimits& limits, CancelToken* token) {
  if (!IsUsableTaskDirName(taskId)) return Fail(Error::Invalid("无效的任务ID"));
  Result<Checkpoint> cp;
  {
    auto g = gate(taskId);
    std::unique_lock lock(*g, std::defer_lock);
    if (!lock.try_lock_for(kGateWait)) return Fail(gateBusy());
    cp = captureFilesLocked(fresh(taskId, callId, "step", label), paths, limits);
  }
  // Runs after the block above has released the gate, because Prune takes the gate of each task it
  // removes from, possibly this one. Its failure is ignored: the capture is already saved and
  // remains valid.
  if (cp) (void)Prune(limits, cp->id, token);
  return cp;
}

// Finds the task's shadow for this work tree, or reserves a folder for a new one. Reusing it lets
// successive snapshots share unchanged objects. The returned "git" folder may not exist yet; the
// first Snapshot initialises it.
Result<fs::path> CheckpointStore::shadowFor(const std::string& taskId, const fs::path& workTree) {
  fs::path base = taskDir(taskId) / kShadowDir;
  std::error_code ec;
  // Before the first tree capture there is no base folder; the error then goes to ec and the loop
  // runs zero times.
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    auto named = ReadWholeFile(entry.path() / "worktree");
    if (named && *named == workTree.string()) return entry.path() / "git";
  }
  fs::path dir = base / NewUUID();
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  QMT_TRY(WriteFileAtomic(dir / "worktree", workTree.string(), 0600));
  return dir / "git";
}

Result<Checkpoint> CheckpointStore::CaptureTree(const std::string& taskId, const std::string& callId,
                                                const std::string& label, const GitWorkTree& tree,
                                                const CheckpointLimits& limits, CancelToken* token) {
  if (!IsUsableTaskDirName(taskId)) return Fail(Error::Invalid("无效的任务ID"));
  Checkpoint cp = fresh(taskId, callId, "step", label);
  {
    auto g = gate(taskId);
    std::unique_lock lock(*g, std::defer_lock);
    if (!lock.try_lock_for(kGateWait)) return Fail(gateBusy());
    auto shadow = shadowFor(taskId, tree.top);
    if (!shadow) return Fail(shadow.error());
    // The program's data folder may lie inside the user's tree; without leaving it out, a snapshot
    // would take in the store and its shadow repositories.
    ShadowRepo repo(*shadow, tree, {ownFolder()});
    // The checkpoint's id doubles as the ref name, and removeCheckpoint passes the same id to
    // Forget.
    auto commit = repo.Snapshot(limits.maxFileBytes, cp.id, cp.skipped, token);
    if (!commit) return Fail(commit.error());
    cp.trees.push_back({tree.top.string(), shadow->string(), *commit});
    QMT_TRY(save(cp));
  }
  (void)Prune(limits, cp.id, token);
  return cp;
}

// Takes no gate, so it can be called with or without one held. An unusable task id gives an empty
// list rather than an error, which Prune relies on when it passes in every entry name found under
// the root.
Result<std::vector<Checkpoint>> CheckpointStore::List(const std::string& taskId) {
  std::vector<Checkpoint> list;
  if (!IsUsableTaskDirName(taskId)) return list;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(taskDir(taskId), ec)) {
    // Also passes over the "shadow" folder, which sits beside the checkpoint folders and has no
    // manifest.
    if (!fs::exists(entry.path() / kManifest)) continue;
    auto text = ReadWholeFile(entry.path() / kManifest);
    if (!text) continue;
    auto cp = CheckpointFromJson(*text);
    // One unreadable manifest is reported and left out, so it does not hide the task's other
    // checkpoints.
    if (!cp) {
      ColorPrintf(Color::kRed, "checkpoint {}: {}\n", entry.path().string(), cp.error().message());
      continue;
    }
    list.push_back(std::move(*cp));
  }
  std::sort(list.begin(), list.end(), [](const Checkpoint& a, const Checkpoint& b) { return a.seq < b.seq; });
  return list;
}

// Folds the chosen checkpoint and all later ones into one target per path. With checkpoints of seq
// 10, 20 and 30 and a restore to 20, the loop applies 30 and then 20: a file in both ends with the
// state from 20, a file only in 30 keeps that one, and 10 is not looked at. Depends on List
// returning ascending seq.
Result<CheckpointStore::Plan> CheckpointStore::plan(const std::string& taskId, const std::string& checkpointId) {
  auto list = List(taskId);
  if (!list) return Fail(list.error());
  auto from = std::find_if(list->begin(), list->end(), [&](const Checkpoint& c) { return c.id == checkpointId; });
  if (from == list->end()) return Fail(Error::NotFound("检查点不存在"));
  Plan p;
  // Newest first, so each older state replaces a newer one.
  for (auto it = list->rbegin(); it != list->rend() && it->seq >= from->seq; ++it) {
    for (const auto& f : it->files) p.files[f.path] = {f, taskDir(taskId) / it->id, it->seq};
    std::set<std::string> skipped;
    for (const auto& s : it->skipped) {
      // Relative entries come from tree snapshots; absolute ones belong to file captures and say
      // nothing about a tree.
      if (!fs::path(s.path).is_absolute()) skipped.insert(s.path);
    }
    for (const auto& t : it->trees) p.trees[t.workTree] = {t, it->seq, skipped};
  }
  return p;
}

namespace {

// One tree of a restore: its shadow, the snapshot of it as it is now, and the snapshot
// it goes back to.
struct TreeRestore {
  ShadowRepo repo;
  std::string present;
  std::string target;
};

}  // namespace

Result<std::vector<RestoreChange>> CheckpointStore::Preview(const std::string& taskId,
                                                            const std::string& checkpointId, CancelToken* token) {
  // Even a preview snapshots the present tree into the shadow, so it needs a file size limit; it
  // uses the configured one.
  auto restored = restoreOrPreview(taskId, checkpointId, CurrentCheckpointLimits(), token, /*apply=*/false);
  if (!restored) return Fail(restored.error());
  return std::move(restored->changes);
}

Result<RestoreResult> CheckpointStore::Restore(const std::string& taskId, const std::string& checkpointId,
                                               const CheckpointLimits& limits, CancelToken* token) {
  auto result = restoreOrPreview(taskId, checkpointId, limits, token, /*apply=*/true);
  // The gate was released when restoreOrPreview returned. The undo checkpoint is named as the one
  // to keep, so making room cannot delete it.
  if (result) (void)Prune(limits, result->undo.id, token);
  return result;
}

// Preview and restore share every step up to the first change of the user's files: a
// preview stops there.
Result<RestoreResult> CheckpointStore::restoreOrPreview(const std::string& taskId, const std::string& checkpointId,
                                                        const CheckpointLimits& limits, CancelToken* token,
                                                        bool apply) {
  if (!IsUsableTaskDirName(taskId)) return Fail(Error::Invalid("无效的任务ID"));
  auto g = gate(taskId);
  std::unique_lock lock(*g, std::defer_lock);
  if (!lock.try_lock_for(kGateWait)) return Fail(gateBusy());
  // Read under the gate, so that pruning cannot remove this task's checkpoints between choosing
  // them and using their blobs and commits.
  auto p = plan(taskId, checkpointId);
  if (!p) return Fail(p.error());

  RestoreResult result;
  // Created before the trees are visited because its id names the ref of each present snapshot. A
  // preview never saves it.
  result.undo = fresh(taskId, "", "restore", "restore");
  std::map<std::string, RestoreChange> changes;  // by path
  std::vector<std::string> capture;              // what the undo checkpoint keeps as files
  // Files the target snapshot left out (too big then) that git would take for removed:
  // they stay as they are.
  std::vector<std::string> keep;
  std::vector<TreeRestore> trees;
  for (auto& [top, step] : p->trees) {
    auto found = FindGitWorkTree(top);
    // The search walks upward, so when top is no longer a work tree it may find a surrounding
    // repository. Such a result is refused, and the tree is used without a git folder of its own.
    GitWorkTree tree = found && found->top == fs::path(top) ? *found : GitWorkTree{top, {}};
    ShadowRepo repo(step.tree.shadow, tree, {ownFolder()});
    std::vector<SkippedFile> skipped;
    // A tree removed whole comes back into a folder made anew; its preview starts from
    // nothing.
    std::error_code ec;
    const bool gone = !fs::is_directory(top, ec);
    if (gone && apply) fs::create_directories(top, ec);
    // Applied, the present snapshot is the undo checkpoint's own; previewed, it is kept
    // by no ref.
    auto present = gone && !apply ? Result<std::string>(kEmptyGitTree)
                                  : repo.Snapshot(limits.maxFileBytes, apply ? result.undo.id : "", skipped, token);
    if (!present) return Fail(present.error());
    if (apply) {
      // The undo points at the same shadow as the checkpoint being restored, so both commits live
      // in one repository and can be compared directly.
      result.undo.trees.push_back({top, step.tree.shadow, *present});
      for (auto& s : skipped) result.undo.skipped.push_back(std::move(s));
    }
    auto diff = repo.Changes(*present, step.tree.commit, token);
    if (!diff) return Fail(diff.error());
    for (const auto& c : *diff) {
      std::string abs = (fs::path(top) / c.path).string();
      if (c.kind == TreeChange::kRemoved && step.skipped.contains(c.path)) {
        keep.push_back(abs);
        continue;
      }
      // Indexed by the kind's value, so the names must stay in the order of TreeChange::Kind.
      static constexpr std::string_view kNames[] = {"restored", "removed", "recreated"};
      // Keyed by absolute path, so a file step applied to the same path further down replaces this
      // entry and the path is reported once.
      changes[abs] = {std::string(kNames[c.kind]), abs};
      if (c.kind == TreeChange::kRestored && StateOf(abs).exists) {
        // Written over though not in the present snapshot (ignored, or too big): kept
        // as a file so the restore can be undone.
        capture.push_back(abs);
      }
    }
    // A file step newer than this tree's snapshot gives way to it wherever git
    // records the path (then or now).
    std::set<std::string> recorded;
    for (const auto* commit : {&*present, &step.tree.commit}) {
      auto paths = repo.Paths(*commit, token);
      if (!paths) return Fail(paths.error());
      for (auto& rel : *paths) recorded.insert((fs::path(top) / rel).string());
    }
    for (auto it = p->files.begin(); it != p->files.end();) {
      // Say the tree was captured at seq 10 and a recorded file at seq 20: the file step is
      // dropped, since the tree holds the older state. A file step of seq 5 stays. On a tie it
      // stays too, because an undo checkpoint holds trees and whole files under one seq.
      bool replaced = it->second.seq > step.seq && inside(it->first, top) && recorded.contains(it->first);
      it = replaced ? p->files.erase(it) : std::next(it);
    }
    trees.push_back({std::move(repo), *present, step.tree.commit});
  }
  for (const auto& [path, step] : p->files) {
    if (auto kind = ChangeFor(step.file, step.dir)) {
      changes[path] = {*kind, path};
      capture.push_back(path);
    }
  }
  for (auto& [path, change] : changes) result.changes.push_back(std::move(change));
  if (!apply) return result;

  // The present state first, so this restore can be undone; the undo keeps every file
  // whole, whatever its size.
  CheckpointLimits whole = limits;
  // A file over the limit would land in skipped without a blob, and the files in keep are put back
  // from these blobs further down.
  whole.maxFileBytes = UINT64_MAX;
  std::vector<std::string> kept = capture;
  kept.insert(kept.end(), keep.begin(), keep.end());
  // Saves the undo's manifest, including the trees collected above, before any recorded file is
  // written over. The gate is already held, hence this method and not CaptureFiles.
  auto undo = captureFilesLocked(result.undo, kept, whole);
  if (!undo) return Fail(undo.error());
  result.undo = std::move(*undo);

  // Trees go first: the file steps still in the plan are no newer than the tree's snapshot or
  // concern paths git does not record, so they must have the last word.
  for (auto& t : trees) QMT_TRY(t.repo.Restore(t.present, t.target, token));
  const fs::path undoDir = taskDir(taskId) / result.undo.id;
  // The present snapshot can hold a keep file that the target lacks, in which case the tree
  // restore has just deleted it. It comes back from the undo's copy.
  for (const auto& f : result.undo.files) {
    if (std::find(keep.begin(), keep.end(), f.path) != keep.end()) QMT_TRY(RestoreFile(f, undoDir));
  }
  for (const auto& [path, step] : p->files) QMT_TRY(RestoreFile(step.file, step.dir));
  return result;
}

// The caller must hold the task's gate. The checkpoint's folder goes last, so if git fails the
// manifest is still there and a later prune can try again.
Status CheckpointStore::removeCheckpoint(const Checkpoint& cp, CancelToken* token) {
  for (const auto& t : cp.trees) {
    ShadowRepo repo(t.shadow, GitWorkTree{t.workTree, {}});
    if (auto forgot = repo.Forget(cp.id, token); !forgot) return forgot;
    auto left = repo.RefCount(token);
    std::error_code ec;
    // The parent folder also holds the "worktree" file, so the whole pair goes. If the refs could
    // not be counted, the shadow stays.
    if (left && *left == 0) fs::remove_all(fs::path(t.shadow).parent_path(), ec);
  }
  std::error_code ec;
  fs::remove_all(taskDir(cp.taskId) / cp.id, ec);
  if (ec) return Fail(fmt::format("remove checkpoint {}: {}", cp.id, ec.message()));
  return {};
}

// The id becomes a path that is deleted whole, so a name the check rejects returns success without
// touching the disk.
Status CheckpointStore::RemoveTask(const std::string& taskId) {
  if (!IsUsableTaskDirName(taskId)) return {};
  auto g = gate(taskId);
  std::unique_lock lock(*g, std::defer_lock);
  if (!lock.try_lock_for(kGateWait)) return Fail(gateBusy());
  std::error_code ec;
  fs::remove_all(taskDir(taskId), ec);
  if (ec) return Fail(fmt::format("remove {}: {}", taskDir(taskId).string(), ec.message()));
  return {};
}

// Walks the whole store on each call, shadow repositories included, so its cost grows with the
// number of files kept.
uint64_t CheckpointStore::TotalBytes() const {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// Must be called with no gate held, since drop locks the gate of each checkpoint's task. The first
// removal that fails ends the pruning with its error.
Status CheckpointStore::Prune(const CheckpointLimits& limits, const std::string& keepId, CancelToken* token) {
  std::vector<Checkpoint> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    auto list = List(entry.path().filename().string());
    if (list) all.insert(all.end(), list->begin(), list->end());
  }
  std::sort(all.begin(), all.end(), [](const Checkpoint& a, const Checkpoint& b) { return a.seq < b.seq; });
  // An age limit of zero or less is treated as one day.
  const Timestamp oldest = NowTimestamp() - std::chrono::days(std::max(limits.maxAgeDays, 1));
  auto drop = [&](const Checkpoint& cp) -> Status {
    auto g = gate(cp.taskId);
    std::unique_lock lock(*g, std::defer_lock);
    if (!lock.try_lock_for(kGateWait)) return Fail(gateBusy());
    return removeCheckpoint(cp, token);
  };
  size_t next = 0;
  for (; next < all.size(); ++next) {
    if (all[next].createdAt >= oldest) break;
    if (all[next].id != keepId) QMT_TRY(drop(all[next]));
  }
  // Carries on where the age pass stopped. The size is measured again each round because removing
  // a tree checkpoint frees only the objects no other snapshot shares, which cannot be known
  // beforehand.
  for (; next < all.size() && TotalBytes() > limits.maxTotalBytes; ++next) {
    if (all[next].id != keepId) QMT_TRY(drop(all[next]));
  }
  return {};
}

CheckpointLimits CurrentCheckpointLimits() {
  CheckpointConfig c = GetCheckpointConfig();
  // The shift turns megabytes into bytes, so 10 becomes 10485760. The cast comes first because
  // 4096 MB is already 2^32 and would not fit a 32-bit int.
  return {c.maxAgeDays, static_cast<uint64_t>(c.maxTotalMb) << 20, static_cast<uint64_t>(c.maxFileMb) << 20};
}

CheckpointStore& Checkpoints() {
  // One store per data folder, kept for the program's life: the folder is set once at
  // start (a test process sets one per test).
  static std::mutex mu;
  // The gates and lastSeq_ live in the store object, so two stores on one folder would neither
  // exclude each other nor agree on the order.
  static std::map<fs::path, std::unique_ptr<CheckpointStore>> stores;  // guarded by mu
  fs::path root = fs::absolute(ConfigRoot() / "data/checkpoints");
  std::lock_guard lock(mu);
  auto& store = stores[root];
  if (!store) store = std::make_unique<CheckpointStore>(root);
  return *store;
}

}  // namespace qmt
