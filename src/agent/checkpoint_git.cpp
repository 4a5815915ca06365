/*
 * Records and restores a work tree through a bare repository separate from the user's own, so the
 * user's index and refs are not involved. Snapshot rewrites the shadow's ignore file, finds
 * oversized files, brings the shadow's index in line with the tree and commits it. Changes
 * compares two such commits and Restore moves the tree from one to the other, relying on the index
 * the latest Snapshot left. Apart from init, the shadow's commands run through one helper that
 * adds its folder, the tree and the user's excludes.
 */
#include "agent/checkpoint_git.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/text.h"
#include "platform/file_system.h"

namespace qmt {

namespace fs = std::filesystem;

namespace {

// Splits the output of git's -z options, where names arrive unquoted and may contain newlines.
// Empty pieces are dropped, and a last piece without a terminator is kept.
std::vector<std::string> splitNul(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A file that cannot be opened reads as empty text; writeExcludes relies on this when the user's
// repository has no info/exclude.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A gitignore line that matches exactly this path from the top of the tree: every
// character a pattern gives meaning to is escaped.
std::string literalPattern(std::string_view path) {
  std::string line = "/";
  for (char c : path) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' || c == '!' || c == '#' || c == ' ') line += '\\';
    line += c;
  }
  return line;
}

// The user's global excludes file, as git itself would find it: core.excludesFile of
// the user's global configuration, else $XDG_CONFIG_HOME/git/ignore or
// ~/.config/git/ignore. Only read from the configuration, never run.
std::optional<fs::path> userExcludesFile(CancelToken* token) {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Git reads the XDG file first and ~/.gitconfig after it: the later value wins.
  std::vector<fs::path> globalConfigs;
  if (xdg && *xdg) {
    globalConfigs.push_back(fs::path(xdg) / "git/config");
  } else if (home && *home) {
    globalConfigs.push_back(fs::path(home) / ".config/git/config");
  }
  if (home && *home) globalConfigs.push_back(fs::path(home) / ".gitconfig");
  std::optional<fs::path> configured;
  for (const auto& file : globalConfigs) {
    if (!fs::exists(file)) continue;
    // With --type=path git expands a leading ~/ itself. A file that lacks the key yields no value,
    // so one found earlier stands.
    auto value = RunGit({{"config", "--file", file.string(), "--type=path", "--get", "core.excludesFile"}, {}, {}},
                        token, std::chrono::seconds(20));
    if (value && !TrimSpace(*value).empty()) configured = fs::path(TrimSpace(*value));
  }
  if (configured) return configured;
  fs::path fallback;
  if (xdg && *xdg) {
    fallback = fs::path(xdg) / "git/ignore";
  } else if (home && *home) {
    fallback = fs::path(home) / ".config/git/ignore";
  }
  if (!fallback.empty() && fs::exists(fallback)) return fallback;
  return std::nullopt;
}

}  // namespace

// Walks up from dir to the nearest folder with a .git entry, so /r/src/lib gives /r when only /r
// has one. dir need not exist, which lets a restore ask about a deleted tree.
std::optional<GitWorkTree> FindGitWorkTree(const fs::path& dir) {
  std::error_code ec;
  fs::path at = fs::weakly_canonical(dir, ec);
  if (ec) return std::nullopt;
  for (;;) {
    fs::path dotGit = at / ".git";
    auto status = fs::symlink_status(dotGit, ec);
    if (!ec && fs::exists(status)) {
      GitWorkTree tree{at, {}};
      if (fs::is_directory(status)) {
        tree.gitDir = dotGit;
      } else if (fs::is_regular_file(status)) {
        // A linked work tree or a submodule: "gitdir: <path>", and its commondir.
        std::string text = TrimSpace(readText(dotGit));
        if (text.starts_with("gitdir:")) {
          fs::path gitDir = TrimSpace(text.substr(7));
          if (gitDir.is_relative()) gitDir = at / gitDir;
          fs::path common = gitDir;
          // info/exclude lives in the folder shared by all linked work trees. With gitdir
          // /r/.git/worktrees/w and a commondir of "../..", the result is /r/.git.
          if (fs::exists(gitDir / "commondir")) {
            fs::path c = TrimSpace(readText(gitDir / "commondir"));
            common = c.is_relative() ? gitDir / c : c;
          }
          tree.gitDir = fs::weakly_canonical(common, ec);
        }
      }
      // Reached even when .git could not be interpreted; gitDir is then empty and only the
      // repository's own exclude file goes unread.
      return tree;
    }
    // The parent of the root is the root itself, which ends the walk.
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
}

Result<std::string> ShadowRepo::git(std::vector<std::string> args, CancelToken* token, std::string input) {
  std::vector<std::string> full = {"--git-dir=" + gitDir_.string(), "--work-tree=" + tree_.top.string()};
  // Looked up once per ShadowRepo: the outer optional says whether the search was made, the inner
  // one whether a file was found.
  if (!excludes_) excludes_ = userExcludesFile(token);
  // Goes to the front because -c is an option of git itself and must come before the subcommand.
  if (*excludes_) full.insert(full.begin(), {"-c", "core.excludesFile=" + (*excludes_)->string()});
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // A tree removed whole is still named by --work-tree; git then runs in the shadow.
  std::error_code ec;
  const fs::path where = fs::is_directory(tree_.top, ec) ? tree_.top : gitDir_;
  return RunGit({std::move(full), std::move(input), where.string()}, token);
}

Status ShadowRepo::ensureInit(CancelToken* token) {
  // HEAD is the sign that the shadow exists; Forget and RefCount use the same test.
  if (fs::exists(gitDir_ / "HEAD")) return {};
  std::error_code ec;
  fs::create_directories(gitDir_, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", gitDir_.string(), ec.message()));
  auto made = RunGit({{"init", "-q", "--bare", gitDir_.string()}, {}, gitDir_.string()}, token);
  if (!made) return Fail(made.error());
  return {};
}

// Writes the file anew each time from the user's own lines, the oversized files and the left-out
// folders. Snapshot's first call passes no oversized files, which clears the previous ones, so a
// file that has shrunk since is picked up again.
Status ShadowRepo::writeExcludes(const std::vector<SkippedFile>& skipped) {
  std::string text;
  if (!tree_.gitDir.empty()) {
    text = readText(tree_.gitDir / "info/exclude");
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
  }
  for (const auto& s : skipped) text += literalPattern(s.path) + "\n";
  for (const auto& folder : leftOut_) {
    auto rel = fs::weakly_canonical(folder).lexically_relative(tree_.top);
    // With the tree at /r and the folder at /r/data the line is "/data/". A folder outside the
    // tree gives a path starting with ".." and needs no line.
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") text += literalPattern(rel.generic_string()) + "/\n";
  }
  std::error_code ec;
  fs::create_directories(gitDir_ / "info", ec);
  return WriteFileAtomic(gitDir_ / "info/exclude", text);
}

// Returns the id of a commit of the tree as it is now, and replaces the contents of skipped. With
// an empty ref nothing keeps the commit alive, so a later prune may drop it.
Result<std::string> ShadowRepo::Snapshot(uint64_t maxFileBytes, const std::string& ref,
                                         std::vector<SkippedFile>& skipped, CancelToken* token) {
  skipped.clear();
  QMT_TRY(ensureInit(token));
  QMT_TRY(writeExcludes({}));
  // Tracked and untracked files together, minus the ignored ones: what the add below could take
  // in. Oversized files must be known before it runs, or their contents would be stored.
  auto listed = git({"ls-files", "-z", "--cached", "--others", "--exclude-standard"}, token);
  if (!listed) return Fail(listed.error());
  for (auto& path : splitNul(*listed)) {
    auto st = platform::StatPath((tree_.top / path).string(), platform::FollowLinks::kNo);
    if (st && st->type == platform::FileType::kRegular && st->size > maxFileBytes) {
      skipped.push_back({std::move(path), st->size});
    }
  }
  if (!skipped.empty()) QMT_TRY(writeExcludes(skipped));
  // Files the shadow recorded before that are ignored now (a new .gitignore line, a
  // file grown past the limit) leave its index, so they are not carried on.
  auto ignored = git({"ls-files", "-z", "--cached", "--ignored", "--exclude-standard"}, token);
  if (!ignored) return Fail(ignored.error());
  // git rm reports an error when it is given no path at all.
  if (!ignored->empty()) {
    auto removed = git({"rm", "--cached", "-q", "--ignore-unmatch", "--pathspec-from-file=-", "--pathspec-file-nul"},
                       token, *ignored);
    if (!removed) return Fail(removed.error());
  }
  // -A also stages deletions, so the index ends up matching the tree.
  if (auto added = git({"add", "-A"}, token); !added) return Fail(added.error());
  auto tree = git({"write-tree"}, token);
  if (!tree) return Fail(tree.error());
  // The commit has no parent. Each snapshot stands alone, so dropping one ref frees its objects
  // without another checkpoint's history holding on to them.
  auto commit = git({"commit-tree", TrimSpace(*tree), "-m", "checkpoint " + ref}, token);
  if (!commit) return Fail(commit.error());
  std::string id = TrimSpace(*commit);
  if (!ref.empty()) {
    if (auto kept = git({"update-ref", "refs/checkpoints/" + ref, id}, token); !kept) return Fail(kept.error());
  }
  return id;
}

Result<std::vector<TreeChange>> ShadowRepo::Changes(const std::string& present, const std::string& target,
                                                    CancelToken* token) {
  // --no-renames keeps each record to a status and one path, as the loop's step of two needs; a
  // rename record would carry two paths. The parts M, a.txt, D, b.txt give a.txt restored and
  // b.txt removed.
  auto diff = git({"diff-tree", "-r", "-z", "--no-renames", "--name-status", present, target}, token);
  if (!diff) return Fail(diff.error());
  auto parts = splitNul(*diff);
  std::vector<TreeChange> changes;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    const char status = parts[i].empty() ? '?' : parts[i][0];
    const std::string& path = parts[i + 1];
    TreeChange::Kind kind = TreeChange::kRestored;
    if (status == 'D') {
      kind = TreeChange::kRemoved;
    } else if (status == 'A') {
      // Absent from the present snapshot; on disk it may still be (ignored or too big).
      std::error_code ec;
      kind = fs::exists(fs::symlink_status(tree_.top / path, ec)) ? TreeChange::kRestored : TreeChange::kRecreated;
    }
    changes.push_back({kind, path});
  }
  return changes;
}

Result<std::vector<std::string>> ShadowRepo::Paths(const std::string& commit, CancelToken* token) {
  auto listed = git({"ls-tree", "-r", "-z", "--name-only", commit}, token);
  if (!listed) return Fail(listed.error());
  return splitNul(*listed);
}

// The shadow's index must still match present, as it does right after the Snapshot that produced
// it.
Status ShadowRepo::Restore(const std::string& present, const std::string& target, CancelToken* token) {
  // A two-tree read: only what differs between the two is written or removed.
  auto moved = git({"read-tree", "--reset", "-u", present, target}, token);
  if (!moved) return Fail(moved.error());
  return {};
}

Status ShadowRepo::Forget(const std::string& ref, CancelToken* token) {
  if (!fs::exists(gitDir_ / "HEAD")) return {};
  if (auto dropped = git({"update-ref", "-d", "refs/checkpoints/" + ref}, token); !dropped) return Fail(dropped.error());
  // Deleting the ref only makes the commit unreachable; prune is what frees the disk space,
  // keeping objects that other refs still use.
  if (auto pruned = git({"prune", "--expire=now"}, token); !pruned) return Fail(pruned.error());
  return {};
}

Result<size_t> ShadowRepo::RefCount(CancelToken* token) {
  if (!fs::exists(gitDir_ / "HEAD")) return 0;
  // Prints one line per ref whatever its name, so counting newlines counts the refs.
  // removeCheckpoint deletes the shadow when this reaches zero.
  auto refs = git({"for-each-ref", "--format=x", "refs/checkpoints/"}, token);
  if (!refs) return Fail(refs.error());
  return static_cast<size_t>(std::count(refs->begin(), refs->end(), '\n'));
}

}  // namespace qmt
