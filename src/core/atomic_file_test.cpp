#include "core/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/test_helpers.h"

namespace qmt {
namespace {

using testing::ReadFileText;
using testing::TempDir;

size_t EntriesIn(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicFileTest, ReplacesContentAndMode) {
  TempDir dir;
  auto path = dir.path() / "f.json";
  testing::WriteFileText(path, "old content that is longer");
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0644));
  EXPECT_EQ(ReadFileText(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

TEST(AtomicFileTest, FailedReplaceLeavesNoTemporaryFile) {
  TempDir dir;
  // The target is a non-empty folder: the final rename fails.
  auto target = dir.path() / "target";
  std::filesystem::create_directories(target / "inside");
  auto st = WriteFileAtomic(target, "data");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
  EXPECT_FALSE(WriteFileAtomic(dir.path() / "missing-folder" / "x", "data"));
}

TEST(AtomicFileTest, MakeDirsCreatesParentsAndRejectsFiles) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.path() / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a/b/c"));
  ASSERT_TRUE(MakeDirs(dir.path() / "a/b/c"));
  testing::WriteFileText(dir.path() / "file", "x");
  EXPECT_FALSE(MakeDirs(dir.path() / "file/sub"));
}

}  // namespace
}  // namespace qmt
