/*
 * Checks the path cleaning, joining and classification functions with tables of input and expected
 * text, without touching a file system. Each table test walks its rows in one loop and uses EXPECT
 * rather than ASSERT, so a failing row does not hide the ones after it. Join rows hold their
 * elements in a vector and pass through two small adapters, because the joiners take an
 * initializer_list, whose length is fixed where the call is written.
 */
#include "shell/path_join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmt {
namespace {

struct CleanCase {
  std::string in;
  std::string want;
};

// The ".." rows cover both branches of the cleaner. In "abc/../../.." the first ".." removes
// "abc", the second finds nothing left and is written out, and the third may not remove that one,
// so the result is "../..".
TEST(CleanPosixPath, Table) {
  const std::vector<CleanCase> cases = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/..", "."},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"abc/../../..", "../.."},
      {"a\\b/../c", "c"},  // a backslash is an ordinary character here
  };
  // All rows share this one source line, so the streamed input is what identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(CleanPosixPath(c.in), c.want) << "in: " << c.in;
}

struct JoinCase {
  std::vector<std::string> elems;
  std::string want;
};

// The views built from e[i] point into the caller's strings, which outlive the call.
std::string JoinPosix(const std::vector<std::string>& e) {
  switch (e.size()) {
    case 1: return JoinPosixPath({e[0]});
    case 2: return JoinPosixPath({e[0], e[1]});
    case 3: return JoinPosixPath({e[0], e[1], e[2]});
    // Takes every size not listed above and reads exactly four elements: a longer row needs its
    // own case, or its tail would be ignored.
    default: return JoinPosixPath({e[0], e[1], e[2], e[3]});
  }
}

std::string JoinWindows(const std::vector<std::string>& e) {
  switch (e.size()) {
    case 1: return JoinWindowsPath({e[0]});
    case 2: return JoinWindowsPath({e[0], e[1]});
    case 3: return JoinWindowsPath({e[0], e[1], e[2]});
    default: return JoinWindowsPath({e[0], e[1], e[2], e[3]});
  }
}

TEST(JoinPosixPath, Table) {
  const std::vector<JoinCase> cases = {
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"", ""}, ""},
      {{"/", "a"}, "/a"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      // An absolute element does not restart the path.
      {{"/home/u", "/etc"}, "/home/u/etc"},
      // The user terminal rules: root, the shell's directory, the path.
      {{"/", "/home/u", "a.txt"}, "/home/u/a.txt"},
      {{"/", "/home/u", "../x/./y"}, "/home/x/y"},
      {{"/", "/etc/hosts"}, "/etc/hosts"},
      {{"/", "/", "..", "x"}, "/x"},
  };
  // The message reads elems[0] and elems[1], so each row needs at least two elements, empty ones
  // included.
  for (const auto& c : cases) EXPECT_EQ(JoinPosix(c.elems), c.want) << c.elems[0] << " + " << c.elems[1];
}

// The length is also the index where the rest of the path begins. For "\\host\share\x" the
// separators after the prefix are at 6 and 12, giving 12; "\\host" has no second one, so its whole
// length, 6, counts.
TEST(WindowsVolumeNameLength, Table) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"C:\\x", 2},          {"c:", 2},          {"\\\\host\\share\\x", 12}, {"//host/share", 12},
      {"\\\\host", 6},       {"\\x", 0},         {"x\\y", 0},                {"", 0},
      {"\\\\.\\COM1\\x", 8}, {"\\\\?\\C:\\x", 6},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WindowsVolumeNameLength(in), want) << "in: " << in;
}

// In "\\i\..\c$" the ".." stands in the share position, so it belongs to the volume and is not
// resolved.
TEST(CleanWindowsPath, Table) {
  const std::vector<CleanCase> cases = {
      {"", "."},
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"c:\\abc", "c:\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:..\\abc", "c:..\\abc"},
      {"c:/a//b", "c:\\a\\b"},
      {"\\", "\\"},
      {"/", "\\"},
      {"a/b/../c", "a\\c"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\a\\b\\..\\c", "\\\\a\\b\\c"},
      {"\\\\a\\b", "\\\\a\\b"},
      {"\\\\a\\b\\..\\..", "\\\\a\\b\\"},
      {"\\\\i\\..\\c$", "\\\\i\\..\\c$"},
      // A first element with ":" must not turn into a drive.
      {"a\\..\\c:", ".\\c:"},
      {".\\c:", ".\\c:"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanWindowsPath(c.in), c.want) << "in: " << c.in;
}

// For "\", "\\a\b", "c" the second element loses both leading separators because the joined text
// already ends in one, giving "\a\b\c". In the "y:" row the colon sits inside a later element, so
// ".." removes "y:" like any other name.
TEST(JoinWindowsPath, Table) {
  const std::vector<JoinCase> cases = {
      {{"directory", "file"}, "directory\\file"},
      {{"C:\\Windows\\", "System32"}, "C:\\Windows\\System32"},
      {{"C:\\Windows\\", ""}, "C:\\Windows"},
      {{"C:\\", "Windows"}, "C:\\Windows"},
      {{"C:", "a"}, "C:a"},
      {{"C:", "a\\b"}, "C:a\\b"},
      {{"C:", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:", "\\a"}, "C:\\a"},
      {{"C:.", "a"}, "C:a"},
      {{"C:a", "b", "d"}, "C:a\\b\\d"},
      {{"\\\\host\\share", "foo"}, "\\\\host\\share\\foo"},
      {{"//host/share", "foo/bar"}, "\\\\host\\share\\foo\\bar"},
      {{"\\", "a"}, "\\a"},
      // Two non-UNC elements never make a UNC path.
      {{"\\", "\\\\a\\b", "c"}, "\\a\\b\\c"},
      {{"\\\\a", "b", "c"}, "\\\\a\\b\\c"},
      {{"a:\\b\\c", "x\\..\\y:\\..\\..\\z"}, "a:\\b\\z"},
      {{"", ""}, ""},
      // The rules of tool path rewriting.
      {{"C:\\work", "src\\a.txt"}, "C:\\work\\src\\a.txt"},
      {{"C:\\work", "src/a.txt"}, "C:\\work\\src\\a.txt"},
      {{"C:\\work", "..\\..\\..\\x"}, "C:\\x"},
      {{"\\\\wsl.localhost\\Ubuntu", "/home/u", "a.txt"}, "\\\\wsl.localhost\\Ubuntu\\home\\u\\a.txt"},
      {{"\\\\wsl.localhost\\Ubuntu", "/", "..", "x"}, "\\\\wsl.localhost\\Ubuntu\\x"},
      {{"C:\\msys64", "/home/u", "a.txt"}, "C:\\msys64\\home\\u\\a.txt"},
      {{"C:\\msys64", "/home/u", "/etc/hosts"}, "C:\\msys64\\home\\u\\etc\\hosts"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinWindows(c.elems), c.want) << c.elems[0] << " + " << c.elems[1];
}

TEST(LooksLikeWindowsPath, Table) {
  EXPECT_TRUE(LooksLikeWindowsPath("C:\\msys64"));
  EXPECT_TRUE(LooksLikeWindowsPath("d:"));
  EXPECT_TRUE(LooksLikeWindowsPath("\\\\wsl.localhost\\Ubuntu"));
  EXPECT_FALSE(LooksLikeWindowsPath("/"));
  EXPECT_FALSE(LooksLikeWindowsPath("/home/u"));
  EXPECT_FALSE(LooksLikeWindowsPath(""));
  // A colon in second place is not enough here, the first character must be an ASCII letter;
  // WindowsVolumeNameLength checks only the colon and would return 2.
  EXPECT_FALSE(LooksLikeWindowsPath("1:"));
}

}  // namespace
}  // namespace qmt
