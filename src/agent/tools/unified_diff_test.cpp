/*
 * Checks the exact text of a diff: hunk ranges and bodies, the path forms in the header, and the
 * cut of an oversized diff. The first two tests run tables of cases and print the case's name or
 * path on failure. The last one builds its texts and looks only at the size, the start and the
 * end.
 */
#include "agent/tools/unified_diff.h"

#include <gtest/gtest.h>

#include <string>

namespace qmt {
namespace {

// One row of the hunk table. The test puts the header in front of hunks itself, choosing /dev/null
// by origin.
struct DiffCase {
  const char* name;
  std::string before, after;
  DiffOrigin origin;
  std::string hunks;  // the diff after its two header lines
};

TEST(UnifiedDiff, HunksOfTypicalChanges) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += std::to_string(i) + "\n";
  std::string twentyEdited = twenty;
  twentyEdited.replace(twentyEdited.find("2\n"), 2, "two\n");
  twentyEdited.replace(twentyEdited.find("19\n"), 3, "nineteen\n");
  // A side without lines names the line before it, hence "0,0", and a count of one is left out,
  // hence "-1" in the append row. The new empty file has equal texts but still expects its header.
  const DiffCase cases[] = {
      {"new file", "", "x\ny\n", DiffOrigin::kNewFile, "@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"new empty file", "", "", DiffOrigin::kNewFile, ""},
      {"append", "a\n", "a\nb\n", DiffOrigin::kExistingFile, "@@ -1 +1,2 @@\n a\n+b\n"},
      {"append without a line end", "a", "ab", DiffOrigin::kExistingFile,
       "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+ab\n\\ No newline at end of file\n"},
      {"middle line", "a\nb\nc\nd\ne\nf\ng\n", "a\nb\nc\nD\ne\nf\ng\n", DiffOrigin::kExistingFile,
       "@@ -1,7 +1,7 @@\n a\n b\n c\n-d\n+D\n e\n f\n g\n"},
      {"emptied", "a\nb\n", "", DiffOrigin::kExistingFile, "@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"far apart changes make two hunks", twenty, twentyEdited, DiffOrigin::kExistingFile,
       "@@ -1,5 +1,5 @@\n 1\n-2\n+two\n 3\n 4\n 5\n@@ -16,5 +16,5 @@\n 16\n 17\n 18\n-19\n+nineteen\n 20\n"},
      {"interleaved", "a\nb\nc\n", "b\nc\nd\n", DiffOrigin::kExistingFile, "@@ -1,3 +1,3 @@\n-a\n b\n c\n+d\n"},
  };
  for (const auto& c : cases) {
    const std::string head =
        std::string(c.origin == DiffOrigin::kNewFile ? "--- /dev/null\n" : "--- a/f\n") + "+++ b/f\n";
    EXPECT_EQ(UnifiedDiff("f", c.before, c.after, c.origin), head + c.hunks) << c.name;
  }
  EXPECT_EQ(UnifiedDiff("f", "same\n", "same\n"), "");
}

TEST(UnifiedDiff, HeadersNamePathsAsGitDiffDoes) {
  struct HeaderCase {
    const char* path;
    DiffOrigin origin;
    std::string header;
  };
  // Spaces and non-ASCII bytes do not lead to quoting, and the quotes, where needed, also enclose
  // the a/ or b/ prefix. The drive path needs none because its backslashes have become slashes
  // first.
  const HeaderCase cases[] = {
      {"f", DiffOrigin::kExistingFile, "--- a/f\n+++ b/f\n"},
      {"dir/f.txt", DiffOrigin::kExistingFile, "--- a/dir/f.txt\n+++ b/dir/f.txt\n"},
      {"/tmp/x/f.txt", DiffOrigin::kExistingFile, "--- a/tmp/x/f.txt\n+++ b/tmp/x/f.txt\n"},
      {"//srv/f", DiffOrigin::kExistingFile, "--- a/srv/f\n+++ b/srv/f\n"},
      {"/tmp/new.txt", DiffOrigin::kNewFile, "--- /dev/null\n+++ b/tmp/new.txt\n"},
      {"C:\\Users\\me\\a.txt", DiffOrigin::kExistingFile, "--- a/C:/Users/me/a.txt\n+++ b/C:/Users/me/a.txt\n"},
      {"有 空格/文件.md", DiffOrigin::kExistingFile, "--- a/有 空格/文件.md\n+++ b/有 空格/文件.md\n"},
      // A name that could pass for diff lines is quoted.
      {"/tmp/a\n+++ b/evil", DiffOrigin::kExistingFile,
       "--- \"a/tmp/a\\n+++ b/evil\"\n+++ \"b/tmp/a\\n+++ b/evil\"\n"},
      {"say \"hi\"\t.txt", DiffOrigin::kNewFile, "--- /dev/null\n+++ \"b/say \\\"hi\\\"\\t.txt\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiffHeader(c.path, c.origin), c.header) << c.path;
    // The diff itself starts with the same header.
    EXPECT_TRUE(UnifiedDiff(c.path, "a\n", "b\n", c.origin).starts_with(c.header)) << c.path;
  }
}

TEST(UnifiedDiff, LargeRewritesStayLinearAndAreCut) {
  std::string before, after;
  // No line is shared, so the matching table would need 50,001 x 50,001 cells, far over the limit
  // of 4,000,000, and the texts are shown as removed and added whole. The removed lines alone take
  // 788,890 bytes, so the cut falls among them, while the hunk header still counts all 50,000
  // lines of each side.
  for (int i = 0; i < 50'000; ++i) {
    before += "old line " + std::to_string(i) + "\n";
    after += "new line " + std::to_string(i) + "\n";
  }
  std::string diff = UnifiedDiff("big", before, after);
  EXPECT_LE(diff.size(), kDiffLimit + kDiffCutNote.size());
  EXPECT_TRUE(diff.ends_with(kDiffCutNote));
  EXPECT_TRUE(diff.starts_with("--- a/big\n+++ b/big\n@@ -1,50000 +1,50000 @@\n-old line 0\n")) << diff.substr(0, 80);
}

}  // namespace
}  // namespace qmt
