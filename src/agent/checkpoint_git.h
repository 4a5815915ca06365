#pragma once
// The git program as the checkpoints use it: a shadow repository of the program's own
// (`git --git-dir=<shadow> --work-tree=<tree>`) that records a folder of the user's
// without touching the user's repository, its index, stash, refs or hooks.
//
// Every call runs git without a shell, with a deadline and the caller's token, and in
// an environment in which nothing of the user's git configuration can run a program:
// no system or global configuration file is read (the user's global excludes file is
// looked up once and passed by name), hooks point at an empty folder, fsmonitor,
// external diffs and filters are off, and pathspecs are literal, so a file name is
// never read as a pattern.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "core/error.h"

namespace qmt {

// The tree with nothing in it, which every repository knows.
inline constexpr const char* kEmptyGitTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// How long one git call may take before it is ended.
inline constexpr auto kGitCallDeadline = std::chrono::seconds(120);

struct GitCall {
  std::vector<std::string> args;  // after "git" and the safety options
  std::string input;              // written to git's standard input, then closed
  std::string workDir;
};

// Runs git; the output (standard output and error together) when it exits with 0.
// Errors: git missing ("git: No such file or directory", kUnavailable), a non-zero
// exit ("git <first arg> failed (<status>): <output>"), the deadline (kTimeout), the
// token (kCancelled). A call that is ended leaves no process behind.
Result<std::string> RunGit(const GitCall& call, CancelToken* token,
                           std::chrono::steady_clock::duration deadline = kGitCallDeadline);

// The top of the git work tree holding `dir` (the nearest folder at or above it with a
// ".git" entry), and the folder holding its info/exclude (the common git folder).
struct GitWorkTree {
  std::filesystem::path top;
  std::filesystem::path gitDir;  // empty when it cannot be read (".git" file unreadable)
};
std::optional<GitWorkTree> FindGitWorkTree(const std::filesystem::path& dir);

// A file left out of a snapshot because it is larger than the limit.
struct SkippedFile {
  std::string path;  // relative to the work tree, "/" separated
  uint64_t size = 0;
};

// What changes when a tree goes back to a snapshot.
struct TreeChange {
  enum Kind { kRestored, kRemoved, kRecreated } kind;
  std::string path;  // relative to the work tree
};

// One shadow repository for one work tree. Not thread-safe: the owner serialises calls
// (the checkpoint store holds a task's gate around them).
class ShadowRepo {
 public:
  // `leftOut`: folders never recorded nor restored when they lie inside the tree (the
  // program's own data folder: its database and the checkpoints themselves).
  ShadowRepo(std::filesystem::path gitDir, GitWorkTree tree, std::vector<std::filesystem::path> leftOut = {})
      : gitDir_(std::move(gitDir)), tree_(std::move(tree)), leftOut_(std::move(leftOut)) {}

  const std::filesystem::path& gitDir() const { return gitDir_; }
  const std::filesystem::path& workTree() const { return tree_.top; }

  // Records the tree as it is now: the commit of every file git would not ignore there
  // (.gitignore files, the user's info/exclude and global excludes honoured), files
  // larger than `maxFileBytes` left out and listed in `skipped`. With `ref` the commit
  // is kept under refs/checkpoints/<ref>.
  Result<std::string> Snapshot(uint64_t maxFileBytes, const std::string& ref, std::vector<SkippedFile>& skipped,
                               CancelToken* token);
  // What Restore(present, target) changes, `present` being a snapshot just taken.
  Result<std::vector<TreeChange>> Changes(const std::string& present, const std::string& target, CancelToken* token);
  // The paths of a snapshot.
  Result<std::vector<std::string>> Paths(const std::string& commit, CancelToken* token);
  // Brings the tree from `present` (a snapshot just taken) to `target`: changed files
  // written back with their modes, files absent then removed, files that went away
  // written again. Files git ignores are left as they are.
  Status Restore(const std::string& present, const std::string& target, CancelToken* token);
  // Drops the ref of a checkpoint and the objects only it kept.
  Status Forget(const std::string& ref, CancelToken* token);
  // How many checkpoint refs are left.
  Result<size_t> RefCount(CancelToken* token);

 private:
  Status ensureInit(CancelToken* token);
  Status writeExcludes(const std::vector<SkippedFile>& skipped);
  Result<std::string> git(std::vector<std::string> args, CancelToken* token, std::string input = {});

  std::filesystem::path gitDir_;
  GitWorkTree tree_;
  std::vector<std::filesystem::path> leftOut_;
  // The user's global excludes file, looked up at the first call.
  std::optional<std::optional<std::filesystem::path>> excludes_;
};

}  // namespace qmt
