/*
 * Exercises the checkpoint store from capture through preview, restore and undo to pruning, on
 * real files in temporary folders. Single-file tests work on plain paths; the CheckpointTree
 * fixture builds a git repository whose configuration would leave a marker file if any of its
 * programs ran. Tree tests compare the user's .git folder with a copy taken at the end of the
 * set-up, so a stray write by the store shows up. The last test checks the command-line estimate
 * alone and touches no files.
 */
#include "agent/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "agent/checkpoint_step.h"
#include "core/test_helpers.h"

namespace qmt {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

// The store uses the task id as a folder name below its root, as the pruning test relies on.
const std::string kTask = "3f1c7a52-6a43-4c39-9d43-0d1f3c0e9b11";

// Uses lstat, so a link is not followed, and gives 0 for a missing path, which differs from every
// mode expected here.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A shell line in `dir`, as the user would type it (sets up their repository).
void sh(const fs::path& dir, const std::string& script) {
  // Output is thrown away, so a failure shows the script alone. The assertion ends this helper,
  // not the test that called it.
  std::string line = "cd '" + dir.string() + "' && (" + script + ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << script;
}

// Every file under a folder with its bytes: the whole state of a user's .git.
std::map<std::string, std::string> snapshotOf(const fs::path& dir) {
  // Comparing two of these maps finds files added, removed or rewritten. Empty folders and file
  // modes are not part of the comparison.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadFileText(e.path());
  }
  return files;
}

// Keys the changes by path relative to the tree, so expectations need neither the temporary
// folder's name nor the order in which the store lists them.
std::map<std::string, std::string> changesOf(const std::vector<RestoreChange>& changes, const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& c : changes) out[fs::relative(c.path, top).string()] = c.kind;
  return out;
}

CheckpointLimits smallFiles(uint64_t maxFileBytes) {
  CheckpointLimits l;
  l.maxFileBytes = maxFileBytes;
  return l;
}

// Walks each case through a full circle: capture, change, preview, restore, then restore of the
// undo checkpoint. The preview has to name the kind of change before anything is written.
TEST(CheckpointFiles, RestoreGivesBackBytesAndModeAndCanBeUndone) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: the file did not exist
    unsigned mode;
    bool deleteAfter;  // the step removed the file instead of changing it
    const char* expectedKind;
  };
  // The binary case passes its length, 5, because a plain C string would end at the zero byte. The
  // modes differ from the 0666 set by the step, so a restore that forgot the mode would fail.
  const Case cases[] = {
      {"edited text", std::string("line 1\nline 2\n"), 0644, false, "restored"},
      {"script", std::string("#!/bin/sh\necho hi\n"), 0755, false, "restored"},
      {"binary", std::string("a\0b\xff\xfe", 5), 0600, false, "restored"},
      {"new file", std::nullopt, 0, false, "removed"},
      {"deleted", std::string("gone soon\n"), 0640, true, "recreated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CheckpointStore store(dir.path() / "checkpoints");
    const fs::path file = dir.path() / "work" / "f";
    // The new-file case writes nothing here, so the capture records an absent path and the restore
    // has to delete what the step creates.
    if (c.before) {
      WriteFileText(file, *c.before);
      fs::permissions(file, static_cast<fs::perms>(c.mode), fs::perm_options::replace);
    }
    auto cp = store.CaptureFiles(kTask, "call-1", "write_file", {file.string()}, {}, nullptr);
    ASSERT_TRUE(cp) << cp.error().message();

    if (c.deleteAfter) {
      fs::remove(file);
    } else {
      WriteFileText(file, "changed by the step");
      // Set explicitly, since the mode of a newly written file depends on the umask.
      fs::permissions(file, fs::perms(0666), fs::perm_options::replace);
    }
    auto preview = store.Preview(kTask, cp->id, nullptr);
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(*preview, (std::vector<RestoreChange>{{c.expectedKind, file.string()}}));

    auto restored = store.Restore(kTask, cp->id, {}, nullptr);
    ASSERT_TRUE(restored) << restored.error().message();
    if (c.before) {
      EXPECT_EQ(ReadFileText(file), *c.before);
      EXPECT_EQ(modeOf(file), c.mode);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }

    // The restore kept what it replaced.
    ASSERT_TRUE(store.Restore(kTask, restored->undo.id, {}, nullptr));
    if (c.deleteAfter) {
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_EQ(ReadFileText(file), "changed by the step");
      EXPECT_EQ(modeOf(file), 0666u);
    }
  }
}

// At 4096 bytes against a limit of 1024 the capture still succeeds; the file is listed with its
// real size, and neither a file entry nor any bytes are counted.
TEST(CheckpointFiles, AFileOverTheLimitIsSkippedAndListed) {
  TempDir dir;
  CheckpointStore store(dir.path() / "checkpoints");
  const fs::path big = dir.path() / "big.log";
  WriteFileText(big, std::string(4096, 'x'));
  auto cp = store.CaptureFiles(kTask, "c", "write_file", {big.string()}, smallFiles(1024), nullptr);
  ASSERT_TRUE(cp) << cp.error().message();
  ASSERT_EQ(cp->skipped.size(), 1u);
  EXPECT_EQ(cp->skipped[0].path, big.string());
  EXPECT_EQ(cp->skipped[0].size, 4096u);
  EXPECT_TRUE(cp->files.empty());
  EXPECT_EQ(cp->bytes, 0u);
}

// The file is changed after the capture, so a wrongly accepted restore would turn "now" back into
// "kept".
TEST(CheckpointFiles, AnUnknownCheckpointOrABadTaskIdChangesNothing) {
  TempDir dir;
  CheckpointStore store(dir.path() / "checkpoints");
  const fs::path file = dir.path() / "f";
  WriteFileText(file, "kept");
  auto cp = store.CaptureFiles(kTask, "c", "write_file", {file.string()}, {}, nullptr);
  ASSERT_TRUE(cp);
  WriteFileText(file, "now");
  auto missing = store.Restore(kTask, "no-such-checkpoint", {}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
  // Each of these would make a bad folder name: nothing at all, the parent folder, or a path of
  // several parts. Capture and restore both have to turn them down.
  for (const std::string bad : {"", "..", "../x", "a/b"}) {
    auto refused = store.CaptureFiles(bad, "c", "write_file", {file.string()}, {}, nullptr);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().Is(ErrorCode::kInvalid)) << bad;
    EXPECT_FALSE(store.Restore(bad, cp->id, {}, nullptr)) << bad;
  }
  EXPECT_EQ(ReadFileText(file), "now");
  // The one checkpoint from the start is still the only one: the refused calls left no record
  // behind.
  ASSERT_EQ(store.List(kTask)->size(), 1u);
}

// A user's repository with tracked, untracked, ignored, excluded and big files, a
// stash, and git configuration (theirs and the repository's) that would run programs
// if the checkpoints let it.
class CheckpointTree : public ::testing::Test {
 protected:
  // The order matters: the commit and the stash are made before the hostile configuration exists,
  // so the set-up's own git calls cannot trip the marker. The copy of .git comes last and is the
  // baseline for later comparisons.
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    marker_ = dir_.path() / "ran";
    fs::create_directories(repo_ / "sub");
    sh(repo_, "git init -q -b main");
    WriteFileText(repo_ / "tracked.txt", "tracked\n");
    WriteFileText(repo_ / "sub/tracked2.txt", "deep\n");
    WriteFileText(repo_ / "exec.sh", "#!/bin/sh\necho run\n");
    fs::permissions(repo_ / "exec.sh", fs::perms(0755), fs::perm_options::replace);
    // Three rules hide files here, each from its own place: .gitignore covers *.log, info/exclude
    // covers *.tmp, and the global excludes file covers *.secret. A snapshot has to honour all
    // three.
    WriteFileText(repo_ / ".gitignore", "*.log\n");
    sh(repo_, "git add -A && git -c user.name=u -c user.email=u@example.invalid commit -qm first");
    // A stash of the user's own.
    WriteFileText(repo_ / "tracked.txt", "stashed change\n");
    // Stashing puts tracked.txt back to "tracked\n", the text the later tests expect, and gives
    // the repository a stash ref that must survive.
    sh(repo_, "git -c user.name=u -c user.email=u@example.invalid stash -q");
    WriteFileText(repo_ / "untracked.txt", "not committed\n");
    WriteFileText(repo_ / "ignored.log", "ignored\n");
    WriteFileText(repo_ / "excluded.tmp", "excluded\n");
    WriteFileText(repo_ / "global.secret", "global\n");
    // At 8192 bytes this is over the 4096 limit the tree tests use, while the other files are well
    // below it.
    WriteFileText(repo_ / "big.bin", std::string(8192, 'b'));
    WriteFileText(repo_ / ".git/info/exclude", "*.tmp\n");

    // Programs the user's configuration names; none may ever run.
    const fs::path hostile = dir_.path() / "hostile.sh";
    // The script leaves the marker and then copies its input through, so as a filter it would not
    // alter any file; the marker is the evidence that it ran.
    WriteFileText(hostile, "#!/bin/sh\ntouch '" + marker_.string() + "'\ncat\n");
    fs::permissions(hostile, fs::perms(0755), fs::perm_options::replace);
    const fs::path home = std::getenv("HOME");
    WriteFileText(dir_.path() / "global-ignore", "*.secret\n");
    const std::string config = "[core]\n\tfsmonitor = " + hostile.string() + "\n\thooksPath = " +
                               (dir_.path() / "hooks").string() + "\n\texcludesFile = " +
                               (dir_.path() / "global-ignore").string() + "\n[filter \"evil\"]\n\tclean = " +
                               hostile.string() + "\n\tsmudge = " + hostile.string() + "\n";
    WriteFileText(home / ".gitconfig", config);
    // Hooks are planted both in the configured hooks folder and in the repository's own, so either
    // place would betray a hook that ran.
    for (const char* hook : {"pre-commit", "post-commit", "post-checkout", "post-index-change"}) {
      for (const fs::path& hooks : {dir_.path() / "hooks", repo_ / ".git/hooks"}) {
        fs::create_directories(hooks);
        fs::copy_file(hostile, hooks / hook, fs::copy_options::overwrite_existing);
      }
    }
    // Sends every path through the filter, whose commands are defined only in the user's
    // .gitconfig. A git call that read that file would run the script when adding or checking out
    // files.
    WriteFileText(repo_ / ".gitattributes", "* filter=evil\n");
    std::ofstream(repo_ / ".git/config", std::ios::app) << "[core]\n\tfsmonitor = " << hostile.string() << "\n";
    // No test runs the user's git after this point, so any later difference in .git comes from the
    // store.
    userGit_ = snapshotOf(repo_ / ".git");
  }
  // Takes the hostile configuration away again, so git calls in later tests do not read it.
  void TearDown() override { fs::remove(fs::path(std::getenv("HOME")) / ".gitconfig"); }

  TempDir dir_;
  fs::path repo_, marker_;
  std::map<std::string, std::string> userGit_;
};

// Covers a whole command step: files removed, added, changed and given another mode, beside files
// the snapshot must not touch.
TEST_F(CheckpointTree, RestoreBringsBackRemovedFilesAndLeavesTheUsersRepositoryAlone) {
  CheckpointStore store(dir_.path() / "checkpoints");
  // Starts from a subfolder, so the search has to climb to the folder that holds .git.
  auto tree = FindGitWorkTree(repo_ / "sub");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->top, fs::canonical(repo_));
  auto cp = store.CaptureTree(kTask, "call-1", "run_command", *tree, smallFiles(4096), nullptr);
  ASSERT_TRUE(cp) << cp.error().message();
  // Only big.bin is reported as skipped. Ignored files are not listed, though they are missing
  // from the snapshot too.
  ASSERT_EQ(cp->skipped.size(), 1u);
  EXPECT_EQ(cp->skipped[0].path, "big.bin");

  // What a command of the agent does.
  sh(repo_, "rm tracked.txt untracked.txt sub/tracked2.txt && echo new > new.txt && echo changed > exec.sh && "
            "chmod 644 exec.sh && echo changed > ignored.log && echo changed > excluded.tmp && "
            "echo changed > global.secret && echo changed > big.bin");

  auto preview = store.Preview(kTask, cp->id, nullptr);
  ASSERT_TRUE(preview) << preview.error().message();
  // big.bin is down to 8 bytes and under the limit by now, yet it must not appear as "removed":
  // the checkpoint never held it, so a restore has no say over it.
  EXPECT_EQ(changesOf(*preview, tree->top), (std::map<std::string, std::string>{{"exec.sh", "restored"},
                                                                               {"new.txt", "removed"},
                                                                               {"sub/tracked2.txt", "recreated"},
                                                                               {"tracked.txt", "recreated"},
                                                                               {"untracked.txt", "recreated"}}));
  auto restored = store.Restore(kTask, cp->id, smallFiles(4096), nullptr);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(ReadFileText(repo_ / "tracked.txt"), "tracked\n");
  EXPECT_EQ(ReadFileText(repo_ / "sub/tracked2.txt"), "deep\n");
  EXPECT_EQ(ReadFileText(repo_ / "untracked.txt"), "not committed\n");
  EXPECT_EQ(ReadFileText(repo_ / "exec.sh"), "#!/bin/sh\necho run\n");
  // The command took the execute bits away, so the mode has to come back along with the bytes.
  EXPECT_EQ(modeOf(repo_ / "exec.sh"), 0755u);
  EXPECT_FALSE(fs::exists(repo_ / "new.txt"));
  // Ignored, excluded and skipped files were never captured: as the command left them.
  for (const char* name : {"ignored.log", "excluded.tmp", "global.secret", "big.bin"}) {
    EXPECT_EQ(ReadFileText(repo_ / name), "changed\n") << name;
  }
  // Index, refs, stash and objects are unchanged byte for byte, which shows that the snapshot and
  // the restore worked in the shadow repository.
  EXPECT_EQ(snapshotOf(repo_ / ".git"), userGit_);
  EXPECT_FALSE(fs::exists(marker_)) << "a program of the user's git configuration ran";

  // And the restore itself is undone.
  ASSERT_TRUE(store.Restore(kTask, restored->undo.id, smallFiles(4096), nullptr));
  // The undo goes back to the state after the command: removed files vanish again, new.txt
  // returns, and exec.sh has its changed text and 0644.
  EXPECT_FALSE(fs::exists(repo_ / "tracked.txt"));
  EXPECT_FALSE(fs::exists(repo_ / "untracked.txt"));
  EXPECT_EQ(ReadFileText(repo_ / "new.txt"), "new\n");
  EXPECT_EQ(ReadFileText(repo_ / "exec.sh"), "changed\n");
  EXPECT_EQ(modeOf(repo_ / "exec.sh"), 0644u);
  EXPECT_EQ(snapshotOf(repo_ / ".git"), userGit_);
  EXPECT_FALSE(fs::exists(marker_));
}

// Mixes file and tree checkpoints within one task. The contents of `a` run from "tracked" through
// "edited" to removed; those of `b` from absent through "b0" to "b1".
TEST_F(CheckpointTree, RestoringAnEarlierStepUndoesTheLaterOnesAndTheOldestStateWins) {
  CheckpointStore store(dir_.path() / "checkpoints");
  auto tree = FindGitWorkTree(repo_);
  ASSERT_TRUE(tree);
  const fs::path a = tree->top / "tracked.txt";
  const fs::path b = tree->top / "b.txt";
  // Step 1: a file tool edits a; step 2: a command removes it and makes b; step 3: a
  // file tool edits b.
  auto s1 = store.CaptureFiles(kTask, "c1", "write_file", {a.string()}, {}, nullptr);
  ASSERT_TRUE(s1);
  WriteFileText(a, "edited\n");
  auto s2 = store.CaptureTree(kTask, "c2", "run_command", *tree, smallFiles(4096), nullptr);
  ASSERT_TRUE(s2) << s2.error().message();
  sh(repo_, "rm tracked.txt && echo b0 > b.txt");
  auto s3 = store.CaptureFiles(kTask, "c3", "write_file", {b.string()}, {}, nullptr);
  ASSERT_TRUE(s3);
  WriteFileText(b, "b1\n");

  // The newest step is undone alone: `b` goes back to "b0", and `a` stays removed because that
  // happened in step 2.
  ASSERT_TRUE(store.Restore(kTask, s3->id, {}, nullptr));
  EXPECT_EQ(ReadFileText(b), "b0\n");
  EXPECT_FALSE(fs::exists(a));

  // The snapshot of step 2 was taken after the edit and before the command, so `a` returns as
  // "edited" and `b`, which it does not hold, is deleted.
  ASSERT_TRUE(store.Restore(kTask, s2->id, smallFiles(4096), nullptr));
  EXPECT_EQ(ReadFileText(a), "edited\n");
  EXPECT_FALSE(fs::exists(b));

  // `b` is made again so that the restore of step 1 has a later change to clear away.
  WriteFileText(b, "again\n");
  auto preview = store.Preview(kTask, s1->id, nullptr);
  ASSERT_TRUE(preview);
  // Step 1 kept only `a`, so the removal of `b` has to come from the tree snapshot of step 2. For
  // `a` both have a version, and the older one, "tracked", must win over "edited".
  EXPECT_EQ(changesOf(*preview, tree->top),
            (std::map<std::string, std::string>{{"b.txt", "removed"}, {"tracked.txt", "restored"}}));
  ASSERT_TRUE(store.Restore(kTask, s1->id, smallFiles(4096), nullptr));
  EXPECT_EQ(ReadFileText(a), "tracked\n");
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(snapshotOf(repo_ / ".git"), userGit_);
}

// The command deletes the work tree together with its .git, so everything has to come from the
// shadow repository, which lies outside the tree.
TEST_F(CheckpointTree, ATreeRemovedWholeComesBack) {
  CheckpointStore store(dir_.path() / "checkpoints");
  auto tree = FindGitWorkTree(repo_ / "sub");
  ASSERT_TRUE(tree);
  auto cp = store.CaptureTree(kTask, "c1", "run_command", *tree, smallFiles(4096), nullptr);
  ASSERT_TRUE(cp) << cp.error().message();
  fs::remove_all(repo_);

  auto preview = store.Preview(kTask, cp->id, nullptr);
  ASSERT_TRUE(preview) << preview.error().message();
  auto changes = changesOf(*preview, tree->top);
  // Indexing the map adds an empty entry for a missing path, so an absent change fails the
  // comparison instead of crashing the test.
  EXPECT_EQ(changes["tracked.txt"], "recreated");
  EXPECT_EQ(changes["sub/tracked2.txt"], "recreated");
  EXPECT_FALSE(changes.contains("ignored.log"));
  // The preview needs the present state of a tree that is gone, and must not create its folder to
  // get it.
  EXPECT_FALSE(fs::exists(repo_)) << "a preview changes nothing";
  ASSERT_TRUE(store.Restore(kTask, cp->id, smallFiles(4096), nullptr));
  EXPECT_EQ(ReadFileText(repo_ / "tracked.txt"), "tracked\n");
  EXPECT_EQ(ReadFileText(repo_ / "sub/tracked2.txt"), "deep\n");
  EXPECT_EQ(modeOf(repo_ / "exec.sh"), 0755u);
}

// Quillmate started in a clone keeps its data folder inside the work tree: the database
// and the checkpoints themselves are never recorded, nor rolled back by a restore.
TEST_F(CheckpointTree, TheProgramsOwnDataFolderInsideTheTreeIsLeftOut) {
  // The store's root is data/checkpoints, and the database lies beside it in data/db, so what is
  // left out has to be the whole data folder and not the root alone.
  CheckpointStore store(repo_ / "data/checkpoints");
  WriteFileText(repo_ / "data/db/ai.sqlite3", "db v1");
  auto tree = FindGitWorkTree(repo_);
  ASSERT_TRUE(tree);
  auto cp = store.CaptureTree(kTask, "c1", "run_command", *tree, smallFiles(4096), nullptr);
  ASSERT_TRUE(cp) << cp.error().message();
  WriteFileText(repo_ / "data/db/ai.sqlite3", "db v2");
  fs::remove(repo_ / "tracked.txt");
  // By this second capture the first checkpoint has already written files inside the tree;
  // recording them would make them show up in the preview below.
  auto second = store.CaptureTree(kTask, "c2", "run_command", *tree, smallFiles(4096), nullptr);
  ASSERT_TRUE(second) << second.error().message();

  auto preview = store.Preview(kTask, cp->id, nullptr);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(changesOf(*preview, tree->top), (std::map<std::string, std::string>{{"tracked.txt", "recreated"}}));
  ASSERT_TRUE(store.Restore(kTask, cp->id, smallFiles(4096), nullptr));
  EXPECT_EQ(ReadFileText(repo_ / "tracked.txt"), "tracked\n");
  // The database keeps "db v2": rolling it back with the tree would lose what the program wrote
  // since the capture.
  EXPECT_EQ(ReadFileText(repo_ / "data/db/ai.sqlite3"), "db v2");
  // Three checkpoints are left: the two captures and the undo the restore made. A rollback of the
  // data folder would have lost the later ones.
  EXPECT_EQ(store.List(kTask)->size(), 3u);
}

// A shadow repository serves a work tree, not a single checkpoint, so it may go only when its last
// checkpoint is dropped.
TEST_F(CheckpointTree, PruningDropsOldCheckpointsAndAShadowWithNoneLeft) {
  CheckpointStore store(dir_.path() / "checkpoints");
  auto tree = FindGitWorkTree(repo_);
  ASSERT_TRUE(tree);
  auto old = store.CaptureTree(kTask, "c1", "run_command", *tree, smallFiles(4096), nullptr);
  ASSERT_TRUE(old) << old.error().message();
  const fs::path shadow = old->trees.at(0).shadow;
  ASSERT_TRUE(fs::exists(shadow));

  // Made a month ago.
  const fs::path manifest = store.root() / kTask / old->id / "checkpoint.json";
  // Age is set by rewriting created_at in the manifest on disk, which also shows that pruning goes
  // by the stored time. The default limits have to count 30 days as too old.
  auto j = nlohmann::json::parse(ReadFileText(manifest));
  j["created_at"] = FormatRFC3339(NowTimestamp() - std::chrono::days(30));
  WriteFileText(manifest, j.dump());
  ASSERT_TRUE(store.Prune({}, "", nullptr));
  EXPECT_TRUE(store.List(kTask)->empty());
  EXPECT_FALSE(fs::exists(shadow));
  EXPECT_EQ(snapshotOf(repo_ / ".git"), userGit_);
}

// Four files of 1500 bytes come to 6000, over the bound of 5000, so at least one checkpoint has to
// go. The captures apply the bound themselves; the test makes no call to Prune.
TEST(CheckpointPrune, TheTotalBoundDropsTheOldestFirst) {
  TempDir dir;
  CheckpointStore store(dir.path() / "checkpoints");
  CheckpointLimits limits;
  limits.maxTotalBytes = 5000;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const fs::path file = dir.path() / ("f" + std::to_string(i));
    // Each file is filled with its own letter, so no two captures keep the same bytes.
    WriteFileText(file, std::string(1500, 'a' + i));
    auto cp = store.CaptureFiles(kTask, "c" + std::to_string(i), "write_file", {file.string()}, limits, nullptr);
    ASSERT_TRUE(cp);
    ids.push_back(cp->id);
  }
  auto left = store.List(kTask);
  ASSERT_TRUE(left);
  ASSERT_FALSE(left->empty());
  EXPECT_LT(left->size(), 4u);
  // The list runs from oldest to newest: the latest capture must be last in it, and the first
  // capture must be gone from the front.
  EXPECT_EQ(left->back().id, ids.back());
  EXPECT_NE(left->front().id, ids.front());
  EXPECT_LE(store.TotalBytes(), limits.maxTotalBytes);

  ASSERT_TRUE(store.RemoveTask(kTask));
  // A removed task gives an empty list and not an error.
  EXPECT_TRUE(store.List(kTask)->empty());
  EXPECT_FALSE(fs::exists(store.root() / kTask));
}

// Checks the estimate over command lines with the folder fixed at /home/u/proj. Each pair of
// near-identical lines with different answers marks a boundary of the rules.
TEST(CheckpointScope, CommandsThatMayActBeyondTheFolder) {
  const fs::path folder = "/home/u/proj";
  struct Case {
    const char* command;
    bool outside;
    // Most cases run at the top of the folder and leave this out; two run in src to show that the
    // same kind of relative path is judged from where the command starts.
    const char* cwd = "/home/u/proj";
  };
  // `ls sub/..` climbs only back to the folder itself and stays inside, while `cd ..` leaves it.
  // The quoted sentence beginning with sudo is one argument of echo, not a program, whereas
  // /usr/bin/sudo after a bracket begins a command and counts.
  const Case cases[] = {
      {"rm ../a.txt", false, "/home/u/proj/src"},
      {"rm ../../a.txt", true, "/home/u/proj/src"},
      {"rm -rf build && make", false},
      {"echo hi > notes.txt", false},
      {"cat ./src/main.c | grep x", false},
      {"rm /home/u/proj/a.txt", false},
      {"git commit -am wip", false},
      {"sudo make install", true},
      {"apt-get install -y jq", true},
      {"make && systemctl restart web", true},
      {"kill 1234", true},
      {"npm install -g typescript", true},
      {"npm install lodash", false},
      {"rm -rf /tmp/cache", true},
      {"echo x > ~/notes", true},
      {"cp a.txt ../other/", true},
      {"cd .. && rm x", true},
      {"echo $HOME", true},
      {"git push origin main", true},
      {"scp a host:/tmp", true},
      {"ls sub/..", false},
      {"ls 2>/dev/null", false},
      {"FOO=/etc/x ./run.sh", true},
      {"(/usr/bin/sudo true)", true},
      {"echo 'sudo is just a word'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandMayReachOutside(c.command, c.cwd, folder), c.outside) << c.command;
}

}  // namespace
}  // namespace qmt
