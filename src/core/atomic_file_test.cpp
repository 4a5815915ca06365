/*
 * Runs the file functions on real files in a temporary folder for each test, and checks both the
 * contents and what is left in the folder. Counting or listing the entries is how the tests notice
 * a temporary that stayed behind. Permissions are read back with stat, and one test forks a child
 * to get the pid of a process that has ended.
 */
#include "core/atomic_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "core/test_helpers.h"

namespace qmt {
namespace {

using testing::ReadFileText;
using testing::TempDir;

// The iterator skips "." and "..", so a folder holding one file counts as 1.
size_t EntriesIn(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicFileTest, NewFileGetsTheModeAndAnExistingOneKeepsItsOwn) {
  TempDir dir;
  auto path = dir.path() / "f.json";
  struct stat st {};
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The user opened it up (or closed it further): later writes leave that alone.
  ::chmod(path.c_str(), 0640);
  // Asks for 0600 again although the file now has 0640, to show that the argument yields to the
  // permissions found on disk.
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(ReadFileText(path), "new");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

TEST(AtomicFileTest, StaleTemporariesOfTheFileAreRemoved) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  testing::WriteFileText(path, "{}");
  // Both suffixes are six characters long, the form without a pid, which counts as having no known
  // owner.
  for (const char* name : {"config.json.tmp-a1B2c3", "config.json.tmp-XXXXXX"}) {
    testing::WriteFileText(dir.path() / name, "half");
  }
  // Not temporaries of this file: kept.
  for (const char* name : {"config.json.tmp-toolong", "models.json.tmp-a1B2c3", "config.json.bak"}) {
    // "toolong" has seven characters, neither six nor enough for a pid, a dash and six more. The
    // other two names do not begin with "config.json.tmp-".
    testing::WriteFileText(dir.path() / name, "keep");
  }
  // "folder" has six letters, so the name passes as a temporary's; what keeps it is that it is not
  // a regular file.
  std::filesystem::create_directories(dir.path() / "config.json.tmp-folder");
  RemoveStaleTemporaries(path);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"config.json", "config.json.tmp-toolong", "models.json.tmp-a1B2c3",
                                         "config.json.bak", "config.json.tmp-folder"}));
}

// Another copy of the program writing the same file names its temporary with its pid:
// a start removes the temporaries of writers that are gone, never one a live writer is
// about to rename.
TEST(AtomicFileTest, TemporariesOfLiveWritersStay) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  testing::WriteFileText(path, "{}");
  pid_t gone = ::fork();
  // _exit ends the child at once, without running the test program's exit handlers a second time.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // Until it is waited for, an ended child still holds its pid as a zombie. Reaping it makes the
  // pid that of a process that is gone.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The parent of the test process serves as the live writer, since it is another process that is
  // still running.
  const std::string live = "config.json.tmp-" + std::to_string(::getppid()) + "-q1W2e3";
  const std::string dead = "config.json.tmp-" + std::to_string(gone) + "-q1W2e3";
  // A temporary with this process's own pid is expected to go: at start nothing has been written
  // yet, so it must come from an earlier process that had the same pid.
  const std::string mine = "config.json.tmp-" + std::to_string(::getpid()) + "-q1W2e3";
  for (const std::string& name : {live, dead, mine}) testing::WriteFileText(dir.path() / name, "half");
  RemoveStaleTemporaries(path);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"config.json", live}));

  // A write names its own temporary that way and leaves nothing behind.
  ASSERT_TRUE(WriteFileAtomic(path, "{\"a\": 1}"));
  // The two entries are config.json and the live writer's temporary, which is still there from
  // above.
  EXPECT_EQ(EntriesIn(dir.path()), 2u);
  EXPECT_EQ(TemporaryOwner(std::to_string(::getpid()) + "-AbCdEf"), ::getpid());
  // In order: no digits before the dash, a letter in the pid, a pid of 0, an underscore where the
  // dash belongs, and four random characters where six are needed.
  for (const char* bad : {"-AbCdEf", "x1-AbCdEf", "0-AbCdEf", "12_AbCdEf", "12-AbCd"}) {
    EXPECT_FALSE(TemporaryOwner(bad).has_value()) << bad;
  }
}

TEST(AtomicFileTest, CreateFileIfMissingLeavesAnExistingFile) {
  TempDir dir;
  auto path = dir.path() / "db";
  ASSERT_TRUE(CreateFileIfMissing(path, 0600));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file gets contents and other permissions, so the second call would be caught if it emptied
  // the file or set the mode again.
  testing::WriteFileText(path, "data");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(CreateFileIfMissing(path, 0600));
  EXPECT_EQ(ReadFileText(path), "data");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A missing parent folder is an error; only a file that already exists counts as success.
  EXPECT_FALSE(CreateFileIfMissing(dir.path() / "missing" / "db", 0600));
}

TEST(AtomicFileTest, FailedReplaceLeavesNoTemporaryFile) {
  TempDir dir;
  // The target is a non-empty folder: the final rename fails.
  auto target = dir.path() / "target";
  // A file cannot be renamed over a folder, so the write gets through all its steps up to the last
  // one.
  std::filesystem::create_directories(target / "inside");
  auto st = WriteFileAtomic(target, "data");
  ASSERT_FALSE(st);
  // Finding the operation's name in the message shows that the rename failed, not an earlier step.
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  // Only the target folder is left, so the temporary was removed after the failure.
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
  EXPECT_FALSE(WriteFileAtomic(dir.path() / "missing-folder" / "x", "data"));
}

TEST(AtomicFileTest, MakeDirsCreatesParentsAndRejectsFiles) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.path() / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a/b/c"));
  // A second run finds each folder in place and still succeeds.
  ASSERT_TRUE(MakeDirs(dir.path() / "a/b/c"));
  testing::WriteFileText(dir.path() / "file", "x");
  // The walk stops at "file", which exists but is no folder, before "sub" is tried.
  EXPECT_FALSE(MakeDirs(dir.path() / "file/sub"));
}

}  // namespace
}  // namespace qmt
