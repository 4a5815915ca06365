/*
 * Tests the file tools against real files in a temporary folder. Most cases call a handler
 * directly with JSON arguments and compare the complete result text, with errors rendered as
 * "error: ..." so that success and failure fit in the same tables. The fixture builds one tree for
 * the list, search, read, write and edit tests, and expected sizes and line numbers depend on its
 * exact contents. Further tests go through the tool table to check the SSH refusal, cancellation
 * and error passing, and the last one checks the catalogue entries in both languages.
 */
#include "agent/tools/file_tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/tools/search_files.h"
#include "shell/shell.h"
#include "support/kind_shell.h"
#include "support/temp_dir.h"

namespace qmt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The handler's text, or "error: " and the error's text.
std::string text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

std::string args(json j) { return j.dump(); }

// Makes missing parent folders first, so a nested fixture file takes a single call. The temporary
// stream closes at the end of the statement, so the data is on file before the next line runs.
void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Reads the bytes unchanged, so comparisons also catch a lost or added carriage return.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type bits and keeps the permission bits together with setuid, setgid and
// sticky. stat follows links, so a link would report its target's mode.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Longer than the 30-column name field, so list_dir must add no padding and still leave one space
// before the size.
constexpr std::string_view kLongName = "这是一个非常非常长的中文文件名称用于检查按码点对齐的规则.txt";  // 32 code points

// The fixture tree: visible files of every kind the walks meet, ignored names that hold
// matches, binary extensions, a FIFO, a CR LF file, Chinese and over-long names, and
// folders nested beyond the four levels list_dir shows.
class FileTools : public ::testing::Test {
 protected:
  // Changing a file here shifts expectations elsewhere: the byte counts noted on the right appear
  // in the list_dir tree, and the position of the word "needle" decides the search results.
  void SetUp() override {
    put(root_ / "a.txt", "alpha needle\nbeta\n  needle gamma  \n");  // 35 bytes
    put(root_ / "b.md", "no match here\nneedle( literal\n");          // 30 bytes
    put(root_ / "crlf.txt", "one\r\ntwo\r\nthree\r\n");               // 17 bytes
    // The upper-case extension checks that binary files are recognized whatever the case of their
    // extension.
    put(root_ / "image.PNG", "needle\n");
    put(root_ / "pack.tar.gz", "needle\n");
    put(root_ / ".git" / "config", "needle\n");
    put(root_ / "node_modules" / "m.js", "needle\n");
    put(root_ / "build" / "o.txt", "needle\n");
    put(root_ / "中文.txt", "needle 中文\n");  // 14 bytes
    put(root_ / std::string(kLongName), "x");
    put(root_ / "l1" / "l2" / "l3" / "l4" / "deep.txt", "needle deep\n");
    // The folder holds nothing but a hidden file, so list_dir must draw it as empty, without a
    // truncation mark, although it lies on the deepest level shown.
    put(root_ / "l1" / "l2" / "l3" / "empty4" / ".keep", "");
    // A FIFO with no writer would block a plain open for reading, so a tool that fails to refuse
    // it or pass over it would hang the test.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  }

  std::string p(std::string_view rel) const { return (root_ / rel).string(); }

  // Must be declared before root_, whose initializer uses it: members are initialized in
  // declaration order.
  testing::TempDir tmp_;
  fs::path root_ = tmp_.path() / "t";
};

TEST_F(FileTools, ListDirDrawsTheTree) {
  const std::string r = root_.string();
  // The folder l4 is on level 4 and contains deep.txt, so its contents collapse into the
  // truncation mark, while empty4 beside it gets none. "中文.txt" is padded by 24 spaces for its 6
  // code points, and its 14 bytes are 7 for "needle ", 6 for the two characters and 1 for the line
  // break.
  const std::string tree =
      "├── a.txt                          (35 bytes)\n"
      "├── b.md                           (30 bytes)\n"
      "├── crlf.txt                       (17 bytes)\n"
      "├── fifo                           (0 bytes)\n"
      "├── image.PNG                      (7 bytes)\n"
      "├── l1/\n"
      "│   └── l2/\n"
      "│       └── l3/\n"
      "│           ├── empty4/\n"
      "│           └── l4/\n"
      "│               └── ... (内容较深已截断)\n"
      "├── pack.tar.gz                    (7 bytes)\n"
      "├── 中文.txt                         (14 bytes)\n"
      "└── " + std::string(kLongName) + " (1 bytes)\n";
  // Besides the full tree, the cases cover a path with surrounding blanks, starting deeper in the
  // tree so that deep.txt becomes visible, an empty result after the heading, and paths that are
  // not folders, are missing or have the wrong JSON type.
  struct Case {
    json arguments;
    std::string want;
  } cases[] = {
      {{{"path", r}}, "Directory tree for: " + r + "\n\n" + tree},
      {{{"path", "  " + r + "\t"}}, "Directory tree for: " + r + "\n\n" + tree},
      {{{"path", p("l1/l2/l3/l4")}}, "Directory tree for: " + p("l1/l2/l3/l4") + "\n\n└── deep.txt                       (12 bytes)\n"},
      {{{"path", p("l1/l2/l3/empty4")}}, "Directory tree for: " + p("l1/l2/l3/empty4") + "\n\n"},
      {{{"path", p("a.txt")}}, "error: [" + p("a.txt") + "] 不是一个目录"},
      {{{"path", p("fifo")}}, "error: [" + p("fifo") + "] 不是一个目录"},
      {{{"path", p("missing")}},
       "error: 读取目录失败 [" + p("missing") + "]: stat " + p("missing") + ": No such file or directory"},
      {{{"path", 7}}, "error: 解析 list_dir 参数失败: json: cannot unmarshal number into path of type string"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(handleListDir(args(c.arguments))), c.want) << c.arguments;
}

TEST_F(FileTools, ListDirOfDotIsTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  // Starting at l3 puts deep.txt on level 2, within the depth limit, so the tree is short and
  // complete.
  fs::current_path(root_ / "l1" / "l2" / "l3");
  std::string got = text(handleListDir(args({{"path", ""}})));
  std::string dot = text(handleListDir(args({{"path", "."}})));
  // The working directory belongs to the whole process, so it is put back before the results are
  // compared.
  fs::current_path(before);
  const std::string want =
      "Directory tree for: .\n\n├── empty4/\n└── l4/\n    └── deep.txt                       (12 bytes)\n";
  EXPECT_EQ(got, want);
  EXPECT_EQ(dot, want);
}

TEST_F(FileTools, SearchFilesWalksAndMatches) {
  const std::string r = root_.string();
  // Builds the expected section for one file: a blank line, a header with the full path, then the
  // numbered lines.
  auto block = [&](std::string_view rel, std::string_view lines) {
    return "\n--- " + p(rel) + " ---\n" + std::string(lines);
  };
  // The order matters, because results are compared as one string: files come sorted by name, with
  // the nested folder l1 between b.md and the Chinese name. The word also occurs in image.PNG,
  // pack.tar.gz, .git, node_modules and build, and the absence of those from this text is part of
  // the check.
  const std::string needleAll = block("a.txt", "1: alpha needle\n3: needle gamma\n") +
                                block("b.md", "2: needle( literal\n") +
                                block("l1/l2/l3/l4/deep.txt", "1: needle deep\n") +
                                block("中文.txt", "1: needle 中文\n");
  // The keyword is tried as a regular expression first: "ne{2}dle" finds "needle", and "^needle"
  // leaves out a.txt, where the word stands later in its lines. A missing folder or a FIFO as the
  // root gives the "nothing found" text and not an error.
  struct Case {
    json arguments;
    std::string want;
  } cases[] = {
      // Ignored names and binary extensions never match; the FIFO is passed over.
      {{{"keyword", "needle"}, {"dir", r}}, needleAll},
      {{{"keyword", " needle "}, {"dir", r + "/"}}, needleAll},
      {{{"keyword", "ne{2}dle"}, {"dir", r}}, needleAll},
      // A pattern that does not compile is a plain substring.
      {{{"keyword", "needle("}, {"dir", r}}, block("b.md", "2: needle( literal\n")},
      {{{"keyword", "^needle"}, {"dir", r}},
       block("b.md", "2: needle( literal\n") + block("l1/l2/l3/l4/deep.txt", "1: needle deep\n") +
           block("中文.txt", "1: needle 中文\n")},
      // Lines keep their carriage return for matching; the shown line is trimmed.
      {{{"keyword", "two$"}, {"dir", r}}, "未找到匹配的内容。"},
      {{{"keyword", "two\\r$"}, {"dir", r}}, block("crlf.txt", "2: two\n")},
      {{{"keyword", "\\Athree"}, {"dir", r}}, block("crlf.txt", "3: three\n")},
      {{{"keyword", "NEEDLE"}, {"dir", r}}, "未找到匹配的内容。"},
      // The root is searched even when it is a single file or an ignored name.
      {{{"keyword", "gamma"}, {"dir", p("a.txt")}}, block("a.txt", "3: needle gamma\n")},
      {{{"keyword", "needle"}, {"dir", p("node_modules")}}, block("node_modules/m.js", "1: needle\n")},
      {{{"keyword", "needle"}, {"dir", p("missing")}}, "未找到匹配的内容。"},
      {{{"keyword", "needle"}, {"dir", p("fifo")}}, "未找到匹配的内容。"},
      {{{"keyword", " \t"}, {"dir", r}}, "error: 搜索关键字不能为空"},
      {{{"keyword", true}}, "error: 解析 search_files 参数失败: json: cannot unmarshal boolean into keyword of type string"},
      {json::array(), "error: 解析 search_files 参数失败: json: cannot unmarshal array into search_files arguments"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(handleSearchFiles(args(c.arguments))), c.want) << c.arguments;

  auto fired = CancelToken::Create();
  // Cancelling before the call makes the outcome independent of timing: the search has to notice
  // the token by itself and answer with an error instead of partial results.
  fired->Cancel();
  EXPECT_EQ(text(handleSearchFiles(args({{"keyword", "needle"}, {"dir", r}}), fired.get())), "error: 搜索已取消");

  // An empty dir is the program's working directory; its name "." does not hide it.
  const fs::path before = fs::current_path();
  // With an empty folder argument the headers show paths relative to the working directory,
  // without a leading "./".
  fs::current_path(root_);
  std::string here = text(handleSearchFiles(args({{"keyword", "needle"}, {"dir", ""}})));
  fs::current_path(before);
  EXPECT_EQ(here, "\n--- a.txt ---\n1: alpha needle\n3: needle gamma\n\n--- b.md ---\n2: needle( literal\n"
                  "\n--- l1/l2/l3/l4/deep.txt ---\n1: needle deep\n\n--- 中文.txt ---\n1: needle 中文\n");
}

// Checks the limit of 50 lines across several files, not per file.
TEST_F(FileTools, SearchFilesStopsAtFiftyLines) {
  const std::string notice = "\n\n(搜索结果超过 50 条，已截断。请尝试使用更精确的关键字。)";
  // Builds the expected output lines. It matches hits() below line by line, because hit number i
  // stands on line i of its file.
  auto numbered = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += std::to_string(i) + ": hit " + std::to_string(i) + "\n";
    return s;
  };
  auto hits = [](int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "hit " + std::to_string(i) + "\n";
    return s;
  };
  const std::string last = "\n--- @/c.txt ---\n1: hit last\n";
  // The counts sit around the limit. With 30 and 30, a.txt gives 30 lines and b.txt the remaining
  // 20. With 49 and 0, the single hit in c.txt makes exactly 50, and the notice appears although
  // nothing was left out. With 48 and 0 the total is 49, so there is no notice. A count of 0
  // writes an empty b.txt, which must not get a header.
  struct Case {
    int first, second;  // matching lines of a.txt and b.txt; c.txt holds one more
    std::string want;   // after a.txt's header; "@" stands for the folder
  } cases[] = {
      {60, 1, numbered(1, 50) + notice},
      {50, 1, numbered(1, 50) + notice},
      {30, 30, numbered(1, 30) + "\n--- @/b.txt ---\n" + numbered(1, 20) + notice},
      {49, 0, numbered(1, 49) + last + notice},  // exactly 50
      {48, 0, numbered(1, 48) + last},
  };
  for (const auto& c : cases) {
    // A fresh folder per case keeps the files of one case out of the next one's results.
    testing::TempDir dir;
    put(dir.path() / "a.txt", hits(c.first));
    put(dir.path() / "b.txt", hits(c.second));
    put(dir.path() / "c.txt", "hit last\n");
    std::string want = "\n--- @/a.txt ---\n" + c.want;
    // Fills in the folder's real path, which is known only at run time. The loop ends because that
    // path contains no "@" itself.
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, dir.path().string());
    EXPECT_EQ(text(handleSearchFiles(args({{"keyword", "hit"}, {"dir", dir.path().string()}}))), want)
        << c.first << "+" << c.second;
  }
}

// A file larger than one read: a line that straddles the first read's end is found
// with its right number, and so is the last line, which has no line break.
TEST_F(FileTools, SearchFilesReadsLargeFilesInPieces) {
  std::string content;
  // The short numbered rows make line counting matter: a miscount at the boundary between two
  // reads would show in the numbers expected below.
  int row = 0;
  while (content.size() < (1 << 20) - 100) content += "row " + std::to_string(++row) + "\n";
  // Pads the text to exactly 5 bytes short of 1 MiB. The filler is 1048576 - 5 - size - 1
  // characters plus a line break, giving 1048571 bytes, so "needl" lies before the boundary and
  // the rest of the line after it.
  content += std::string((1 << 20) - 5 - content.size() - 1, 'x') + "\n";
  const size_t straddle = content.size();
  content += "needle across the boundary\n";
  while (content.size() < (5 << 19)) content += "row " + std::to_string(++row) + "\n";
  // The rows before this point bring the text to at least 5 << 19 bytes, which is 2.5 MiB, so the
  // last hit lies well past the first read.
  const size_t last = content.size();
  content += "needle at the end";
  put(root_ / "big" / "big.log", content);
  // Computes the expected line number from the content itself: the line breaks before the offset,
  // plus one.
  auto lineOf = [&](size_t offset) { return std::count(content.begin(), content.begin() + offset, '\n') + 1; };
  const std::string want = "\n--- " + p("big/big.log") + " ---\n" + std::to_string(lineOf(straddle)) +
                           ": needle across the boundary\n" + std::to_string(lineOf(last)) + ": needle at the end\n";
  EXPECT_EQ(text(handleSearchFiles(args({{"keyword", "needle"}, {"dir", p("big")}}))), want);
  // Repeats the search with an anchored expression. Both lines match it, provided the straddling
  // line was put together again from its true start.
  EXPECT_EQ(text(handleSearchFiles(args({{"keyword", "^needle [a-z]+ the"}, {"dir", p("big")}}))), want);

  // A line beyond the line bound is tested by its start, and the lines after it keep
  // their numbers.
  put(root_ / "long" / "long.txt", "needle first\n" + std::string(3 << 20, 'y') + " needle hidden\nneedle after\n");
  EXPECT_EQ(text(handleSearchFiles(args({{"keyword", "needle"}, {"dir", p("long")}}))),
            "\n--- " + p("long/long.txt") + " ---\n1: needle first\n3: needle after\n");
}

TEST_F(FileTools, ReadAndSummarize) {
  // Exactly kSummaryBytes long. This file must come back without a notice, while the one with an
  // extra "t" must lose that byte and gain the notice, which pins down the boundary on both sides.
  std::string exact(kSummaryBytes, 's');
  put(root_ / "exact.txt", exact);
  put(root_ / "over.txt", exact + "t");
  // The device case guards against endless reading, since /dev/zero never reports an end. The
  // cases also show that unknown keys are ignored and that a missing path is treated like an empty
  // one.
  struct Case {
    std::string tool;
    json arguments;
    std::string want;
  } cases[] = {
      {"read", {{"path", p("crlf.txt")}}, "one\r\ntwo\r\nthree\r\n"},
      {"read", {{"path", " " + p("中文.txt") + "\n"}, {"other", 1}}, "needle 中文\n"},
      {"read", {{"path", p("fifo")}}, "error: 读取文件失败 [" + p("fifo") + "]: open " + p("fifo") + ": not a regular file"},
      {"read", {{"path", "/dev/zero"}}, "error: 读取文件失败 [/dev/zero]: open /dev/zero: not a regular file"},
      {"read", {{"path", p("l1")}}, "error: 读取文件失败 [" + p("l1") + "]: open " + p("l1") + ": not a regular file"},
      {"read", {{"path", p("nope")}},
       "error: 读取文件失败 [" + p("nope") + "]: open " + p("nope") + ": No such file or directory"},
      {"read", {{"path", "   "}}, "error: 文件路径不能为空"},
      {"read", json::object(), "error: 文件路径不能为空"},
      {"summarize", {{"path", p("exact.txt")}}, "文件 [" + p("exact.txt") + "] 的内容预览（用于总结）:\n\n" + exact},
      {"summarize", {{"path", p("over.txt")}},
       "文件 [" + p("over.txt") + "] 的内容预览（用于总结）:\n\n" + exact + "\n\n... (内容过长已截断) ..."},
      {"summarize", {{"path", p("fifo")}},
       "error: 读取文件失败 [" + p("fifo") + "]: open " + p("fifo") + ": not a regular file"},
      {"summarize", {{"path", ""}}, "error: 文件路径不能为空"},
  };
  for (const auto& c : cases) {
    auto r = c.tool == "read" ? handleReadFile(args(c.arguments)) : handleSummarizeFile(args(c.arguments));
    EXPECT_EQ(text(r), c.want) << c.tool << " " << c.arguments;
  }
  // Compares just the beginning, because the remainder of the message is worded by the JSON
  // library.
  EXPECT_TRUE(text(handleReadFile("{\"path\": ")).starts_with("error: 解析 read_file 参数失败: [json.exception.parse_error"));
}

// The same boundary check for read_file: 1048576 bytes come back whole, and four more bytes are
// replaced by the notice.
TEST_F(FileTools, ReadFileIsBounded) {
  put(root_ / "limit.bin", std::string(kReadFileLimit, 'a'));
  put(root_ / "huge.bin", std::string(kReadFileLimit, 'a') + "tail");
  EXPECT_EQ(text(handleReadFile(args({{"path", p("limit.bin")}}))), std::string(kReadFileLimit, 'a'));
  EXPECT_EQ(text(handleReadFile(args({{"path", p("huge.bin")}}))),
            std::string(kReadFileLimit, 'a') + "\n\n... (文件过大，仅显示前 1048576 字节，已截断) ...");
}

TEST_F(FileTools, WriteFileAppendsOrReplaces) {
  ::chmod(p("a.txt").c_str(), 0600);
  // Lets a case below overwrite b.md through a link, to see which of the two files is replaced.
  fs::create_symlink(root_ / "b.md", root_ / "link.md");
  // The cases run in order on the same files and build on each other: a.txt first gets "more"
  // appended, is then replaced by "new", stays "new" after an empty append, and is still "new"
  // after the call with a bad `overwrite`. An empty `file` skips the comparison of contents.
  struct Case {
    json arguments;
    std::string want;
    std::string file;      // relative to the root
    std::string contents;  // of the file afterwards
  } cases[] = {
      {{{"path", p("a.txt")}, {"content", "more"}}, "文件已成功追加写入: " + p("a.txt"), "a.txt",
       "alpha needle\nbeta\n  needle gamma  \nmore"},
      {{{"path", p("a.txt")}, {"content", "new"}, {"overwrite", true}}, "文件已成功覆盖写入: " + p("a.txt"), "a.txt",
       "new"},
      {{{"path", p("a.txt")}, {"content", ""}}, "文件已成功追加写入: " + p("a.txt"), "a.txt", "new"},
      {{{"path", p("n/e/w.txt")}, {"content", "  x\n"}, {"overwrite", false}}, "文件已成功追加写入: " + p("n/e/w.txt"),
       "n/e/w.txt", "  x\n"},
      {{{"path", p("empty/e.txt")}, {"content", ""}, {"overwrite", true}}, "文件已成功覆盖写入: " + p("empty/e.txt"),
       "empty/e.txt", ""},
      {{{"path", p("link.md")}, {"content", "via link"}, {"overwrite", true}}, "文件已成功覆盖写入: " + p("link.md"),
       "b.md", "via link"},
      {{{"path", p("fifo")}, {"content", "x"}}, "error: 打开文件失败 [" + p("fifo") + "]: open " + p("fifo") + ": not a regular file",
       "", ""},
      {{{"path", p("fifo")}, {"content", "x"}, {"overwrite", true}},
       "error: 打开文件失败 [" + p("fifo") + "]: open " + p("fifo") + ": not a regular file", "", ""},
      {{{"path", p("l1")}, {"content", "x"}, {"overwrite", true}},
       "error: 打开文件失败 [" + p("l1") + "]: open " + p("l1") + ": not a regular file", "", ""},
      {{{"path", p("crlf.txt/sub.txt")}, {"content", "x"}},
       "error: 创建目录失败 [" + p("crlf.txt") + "]: mkdir " + p("crlf.txt") + ": Not a directory", "crlf.txt",
       "one\r\ntwo\r\nthree\r\n"},
      {{{"path", " "}, {"content", "x"}}, "error: 文件路径不能为空", "", ""},
      {{{"path", p("a.txt")}, {"content", "x"}, {"overwrite", "yes"}},
       "error: 解析 write_file 参数失败: json: cannot unmarshal string into overwrite of type bool", "a.txt", "new"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(handleWriteFile(args(c.arguments))), c.want) << c.arguments;
    if (!c.file.empty()) {
      EXPECT_EQ(slurp(root_ / c.file), c.contents) << c.arguments;
    }
  }
  // a.txt was set to 0600 before the loop and has since been replaced by a new file, so the bits
  // must have been carried over on purpose.
  EXPECT_EQ(modeOf(root_ / "a.txt"), 0600u) << "a replaced file keeps its mode";
  EXPECT_EQ(modeOf(root_ / "n/e/w.txt"), 0644u);
  EXPECT_EQ(modeOf(root_ / "n/e"), 0755u);
  // Together with the contents of b.md checked in the loop, this shows that the link's target was
  // replaced and the link itself was kept.
  EXPECT_TRUE(fs::is_symlink(root_ / "link.md"));
  // A rename over the FIFO would have turned it into a regular file, so the refusal has to come
  // before any replacement.
  EXPECT_TRUE(fs::is_fifo(root_ / "fifo"));
}

TEST_F(FileTools, EditFileByReplace) {
  // The same return line occurs in both functions, so editing it takes more context. The unusual
  // mode set next is checked again after the edits.
  put(root_ / "code.py", "def f():\n    return 1\n\ndef g():\n    return 1\n");
  ::chmod(p("code.py").c_str(), 0640);
  const std::string twice = "error: 修改失败：在文件中找到了 2 处匹配的 old_content 代码块。为了安全，请提供更多上下文以确保只匹配唯一的一处。";
  const std::string none = "error: 修改失败：在文件中未找到完全匹配的 old_content 代码块。请确保提供的内容一字不差（包括空格和换行）。";
  // The cases run in order. The first two must leave code.py unchanged, and the third succeeds
  // because adding "def g():" makes the block unique. In the CR LF case "one\r\ntwo\r\nthree\r\n"
  // is compared as "one\ntwo\nthree\n" and becomes "one\n2\r\n3\n": the new content goes in as
  // given, with its own carriage return.
  struct Case {
    std::string file;
    std::string oldContent, newContent;
    std::string want;      // "" for success
    std::string contents;  // of the file afterwards
  } cases[] = {
      {"code.py", "    return 1\n", "    return 2\n", twice, "def f():\n    return 1\n\ndef g():\n    return 1\n"},
      {"code.py", "return 3", "x", none, "def f():\n    return 1\n\ndef g():\n    return 1\n"},
      {"code.py", "def g():\n    return 1", "def g():\n    return 2", "", "def f():\n    return 1\n\ndef g():\n    return 2\n"},
      // CR LF in the file, LF in old_content: the whole file comes back with LF.
      {"crlf.txt", "two\nthree", "2\r\n3", "", "one\n2\r\n3\n"},
      {"b.md", "  ", "x", none, "no match here\nneedle( literal\n"},
      {"b.md", "here\nneedle(", "there\nneedle(", "", "no match there\nneedle( literal\n"},
  };
  for (const auto& c : cases) {
    json a = {{"path", p(c.file)}, {"old_content", c.oldContent}, {"new_content", c.newContent}};
    std::string want = c.want.empty() ? "文件已成功修改: " + p(c.file) : c.want;
    EXPECT_EQ(text(handleEditFileByReplace(args(a))), want) << a;
    // Contents are compared after failed edits too, since a refused edit must leave the file
    // untouched.
    EXPECT_EQ(slurp(root_ / c.file), c.contents) << a;
  }
  EXPECT_EQ(modeOf(root_ / "code.py"), 0640u);

  put(root_ / "win.txt", "a\r\nb\r\nc\r\n");
  // Here old_content already contains the CR LF, so it matches without the fallback and the other
  // lines keep their line ends.
  EXPECT_EQ(text(handleEditFileByReplace(args({{"path", p("win.txt")}, {"old_content", "b\r\n"}, {"new_content", "B\r\n"}}))),
            "文件已成功修改: " + p("win.txt"));
  EXPECT_EQ(slurp(root_ / "win.txt"), "a\r\nB\r\nc\r\n") << "a match as given keeps the file's line ends";

  // These calls fail on their arguments or while reading, before any matching takes place.
  struct Bad {
    json arguments;
    std::string want;
  } bad[] = {
      {{{"path", p("b.md")}, {"old_content", ""}, {"new_content", "x"}}, "error: 原内容 (old_content) 不能为空"},
      {{{"path", ""}, {"old_content", "x"}, {"new_content", "x"}}, "error: 文件路径不能为空"},
      {{{"path", p("fifo")}, {"old_content", "x"}, {"new_content", "y"}},
       "error: 读取文件失败 [" + p("fifo") + "]: open " + p("fifo") + ": not a regular file"},
      {{{"path", p("gone.txt")}, {"old_content", "x"}, {"new_content", "y"}},
       "error: 读取文件失败 [" + p("gone.txt") + "]: open " + p("gone.txt") + ": No such file or directory"},
      {{{"path", p("b.md")}, {"old_content", 1}, {"new_content", "y"}},
       "error: 解析 edit_file_by_replace 参数失败: json: cannot unmarshal number into old_content of type string"},
  };
  for (const auto& c : bad) EXPECT_EQ(text(handleEditFileByReplace(args(c.arguments))), c.want) << c.arguments;
  // Opening a file for replacement would create a missing one, so this shows that the edit gave up
  // at the read.
  EXPECT_FALSE(fs::exists(root_ / "gone.txt"));
}

// A write that fails part-way (here: the file size limit of the process, as a full
// disk would) leaves the original file as it was and nothing beside it.
TEST_F(FileTools, FailedWritesLeaveTheFileIntact) {
  const std::string original = slurp(root_ / "a.txt");
  // Larger than the 1024-byte limit set below, while the original 35 bytes fit within it.
  const std::string big(4096, 'z');
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process when a write exceeds the limit. Ignoring it makes the
  // write fail with an error, which is the path under test.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowering the soft limit alone allows it to be raised again afterwards without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The three results are collected while the limit is in force and compared after it is lifted,
  // so that the test's own output is not subject to it.
  std::string append = text(handleWriteFile(args({{"path", p("a.txt")}, {"content", big}})));
  std::string replace = text(handleWriteFile(args({{"path", p("a.txt")}, {"content", big}, {"overwrite", true}})));
  std::string edit = text(handleEditFileByReplace(args({{"path", p("a.txt")}, {"old_content", "beta"}, {"new_content", big}})));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(append, "error: 写入文件失败 [" + p("a.txt") + "]: write " + p("a.txt") + ": File too large");
  EXPECT_EQ(replace, "error: 写入文件失败 [" + p("a.txt") + "]: write " + p("a.txt") + ": File too large");
  EXPECT_EQ(edit, "error: 保存修改后的文件失败 [" + p("a.txt") + "]: write " + p("a.txt") + ": File too large");
  // This covers the append as well: 35 bytes leave room for 989 more under the limit, so a partly
  // written append would be visible here unless it was undone.
  EXPECT_EQ(slurp(root_ / "a.txt"), original);
  // Looks for leftover temporary files, which are recognized by ".tmp-" in their names.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

using qmt::testing::KindShell;

// Goes through the table rows instead of calling the handlers, which covers the wrapper built in
// AddFileTools.
TEST_F(FileTools, TableRowsAndSshSessions) {
  ToolTable table;
  AddFileTools(table);
  // The same arguments serve all six tools on SSH, even those that need more keys, because the
  // session is refused before the arguments are read.
  const std::string readArgs = args({{"path", p("b.md")}});
  for (std::string_view name :
       {"read_file", "write_file", "summarize_file", "search_files", "edit_file_by_replace", "list_dir"}) {
    const ToolRow* row = table.Find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->args, ToolArgs::ShellPaths) << name;
    KindShell ssh("ssh");
    ToolContext ctx;
    ctx.shell = &ssh;
    ToolOutcome out = row->handler(ctx, readArgs);
    EXPECT_TRUE(out.content.empty());
    ASSERT_TRUE(out.error) << name;
    EXPECT_EQ(out.error->message(), "当前是 SSH 会话，没有本地文件工具 " + std::string(name) +
                                        "；请使用 run_command 在远程主机上完成文件操作。");
  }
  // With a local shell of another kind the same row now reaches the handler, which shows that the
  // refusal depends on the session type.
  KindShell bash("bash");
  ToolContext ctx;
  ctx.shell = &bash;
  ToolOutcome read = table.Find("read_file")->handler(ctx, readArgs);
  EXPECT_EQ(read.content, "no match here\nneedle( literal\n");
  EXPECT_FALSE(read.error);
  auto fired = CancelToken::Create();
  fired->Cancel();
  // The token reaches the search through the context here, not as a direct argument. `fired` keeps
  // ownership, so it has to outlive the call.
  ctx.token = fired.get();
  ToolOutcome cancelled = table.Find("search_files")->handler(ctx, args({{"keyword", "needle"}, {"dir", root_.string()}}));
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->message(), "搜索已取消");
  // The error code must survive the way from handler to outcome, so that callers can recognize a
  // cancellation without comparing texts.
  EXPECT_TRUE(cancelled.error->Is(ErrorCode::kCancelled));
  ToolOutcome failed = table.Find("read_file")->handler(ctx, args({{"path", ""}}));
  // A failed call carries its message in `error` and leaves `content` empty.
  EXPECT_TRUE(failed.content.empty());
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "文件路径不能为空");
}

TEST(FileToolCatalog, EntriesInOrderWithTheirSchemas) {
  // The schema must be the same in both languages, with only the descriptions differing, so each
  // check runs twice.
  for (bool english : {true, false}) {
    auto entries = FileToolCatalogEntries(english);
    std::vector<std::string> names;
    for (const auto& e : entries) {
      EXPECT_EQ(e["type"], "function");
      names.push_back(e["function"]["name"]);
      EXPECT_EQ(e["function"]["parameters"]["type"], "object");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"read_file", "write_file", "summarize_file", "search_files",
                                                "edit_file_by_replace", "list_dir"}));
    // Entries are addressed by position from here on, which relies on the order of names checked
    // just above.
    const auto& write = entries[1]["function"]["parameters"];
    EXPECT_EQ(write["required"], json({"path", "content"}));
    EXPECT_EQ(write["properties"]["overwrite"]["type"], "boolean");
    // The model is to see backslash and n, not a line break.
    std::string content = write["properties"]["content"]["description"];
    EXPECT_NE(content.find(" \\n"), std::string::npos);
    EXPECT_EQ(content.find('\n'), std::string::npos);
    // `dir` must not be listed as required, because an empty value is a valid way to search the
    // working directory.
    EXPECT_EQ(entries[3]["function"]["parameters"]["required"], json({"keyword"}));
    EXPECT_EQ(entries[4]["function"]["parameters"]["required"], json({"path", "old_content", "new_content"}));
  }
  // One description per language is compared in full, which shows that the flag picks the right
  // text and not its counterpart.
  EXPECT_EQ(FileToolCatalogEntries(true)[5]["function"]["description"],
            "List files and subdirectories in the specified directory on the REAL local filesystem");
  EXPECT_EQ(FileToolCatalogEntries(false)[5]["function"]["description"],
            "列出本机真实文件系统中指定目录下的文件和子目录结构，如果传空或者 '.' 作为参数，则返回 shell 环境的当前目录。");
}

}  // namespace
}  // namespace qmt
