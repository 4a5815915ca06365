#include "agent/tools/search_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/temp_dir.h"

namespace qmt {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

// A tree of 3,000 files in nested folders, with ignored folders and binary files among
// them, and "hit" on a few random lines of a few random files (some holding many).
class SearchTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    std::mt19937 rng(25);
    const fs::path root = dir_->path();
    for (int a = 0; a < 12; ++a) {
      for (int b = 0; b < 10; ++b) {
        const fs::path folder = root / ("d" + std::to_string(a)) / ("s" + std::to_string(b));
        for (int f = 0; f < 25; ++f) {
          std::string body;
          const int lines = 1 + static_cast<int>(rng() % 60);
          const bool many = rng() % 400 == 0;
          for (int l = 1; l <= lines; ++l) {
            body += "line " + std::to_string(l) + " of a file";
            if (many || rng() % 2500 == 0) body += " hit " + std::to_string(f);
            if (rng() % 3000 == 0) body += " target";
            body += "\n";
          }
          const char* ext = f % 11 == 3 ? ".png" : f % 2 ? ".txt" : ".cpp";
          put(folder / ("f" + std::to_string(f) + ext), body);
        }
      }
      put(root / ("d" + std::to_string(a)) / "node_modules" / "m.js", "hit target hidden\n");
      put(root / ("d" + std::to_string(a)) / ".git" / "config", "hit target hidden\n");
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string root() { return dir_->path().string(); }

  static testing::TempDir* dir_;
};

testing::TempDir* SearchTree::dir_ = nullptr;

// The files are searched on several threads, yet the text is the one the caller's
// thread alone gives: same blocks, same order, same cut at the limit.
TEST_F(SearchTree, ThreadsGiveTheSingleThreadedText) {
  const std::string notice = "(搜索结果超过 50 条，已截断。";
  struct Case {
    std::string keyword;
    bool cut;  // the limit of lines is reached
  } cases[] = {
      {"target", false}, {"tar[g]et$", false}, {"hit", true}, {"hit \\d+$", true}, {"no such words", false},
  };
  for (const auto& c : cases) {
    const std::string alone = text(searchFiles(c.keyword, root(), nullptr, 0));
    EXPECT_EQ(alone.find(notice) != std::string::npos, c.cut) << c.keyword;
    EXPECT_EQ(alone.find("hidden"), std::string::npos) << c.keyword;
    EXPECT_EQ(alone == "未找到匹配的内容。", c.keyword == "no such words") << alone;
    for (unsigned threads : {1u, 4u, 16u}) {
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(text(searchFiles(c.keyword, root(), nullptr, threads)), alone) << c.keyword << " x" << threads;
      }
    }
  }
}

TEST_F(SearchTree, FiredTokenCancelsOnThreads) {
  auto fired = CancelToken::Create();
  fired->Cancel();
  EXPECT_EQ(text(searchFiles("hit", root(), fired.get(), 8)), "error: 搜索已取消");
}

// Pieces without a match are passed over uncounted; a later match still gets its own
// line number, after gaps of many pieces, after a line cut at the line bound, and on a
// last line without a line break.
TEST(SearchFiles, LineNumbersAfterSkippedPieces) {
  testing::TempDir dir;
  std::string content;
  std::vector<size_t> at;
  auto filler = [&](size_t bytes) {
    for (size_t end = content.size() + bytes; content.size() < end;) content += "filler text of a line\n";
  };
  auto hit = [&](std::string_view line) {
    at.push_back(content.size());
    content += line;
  };
  filler(3 << 20);
  hit("needle one\n");
  filler(700 << 10);
  content += std::string(kSearchLineBytes + 4000, 'y') + " needle hidden\n";
  filler(300 << 10);
  hit("needle two\n");
  filler(1 << 20);
  hit("needle last");
  put(dir.path() / "big.log", content);
  std::string want = "\n--- " + (dir.path() / "big.log").string() + " ---\n";
  const char* shown[] = {"needle one", "needle two", "needle last"};
  for (size_t i = 0; i < at.size(); ++i) {
    want += std::to_string(std::count(content.begin(), content.begin() + at[i], '\n') + 1) + ": " + shown[i] + "\n";
  }
  for (unsigned threads : {0u, 4u}) {
    EXPECT_EQ(text(searchFiles("needle", dir.path().string(), nullptr, threads)), want);
    EXPECT_EQ(text(searchFiles("^needle [a-z]+$", dir.path().string(), nullptr, threads)), want);
  }
}

// A file that fits in one read ends there without a second read; one at the size of a
// read, or a byte beyond it, still gives its last line, with or without a line break.
TEST(SearchFiles, LastLineAtTheEndOfOneReadOrJustBeyond) {
  constexpr size_t kOneRead = 256 << 10;  // the searcher's piece
  struct Case {
    size_t size;
    bool lineBreakAtEnd;
  } cases[] = {{40, false}, {40, true}, {kOneRead - 1, false}, {kOneRead, false}, {kOneRead, true},
               {kOneRead + 1, false}, {2 * kOneRead + 1, true}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string last = c.lineBreakAtEnd ? "needle at the end\n" : "needle at the end";
    std::string content = "needle first\n";
    while (content.size() + last.size() < c.size) content += std::string(std::min<size_t>(60, c.size - content.size() - last.size() - 1), 'x') + "\n";
    content += last;
    ASSERT_EQ(content.size(), c.size);
    put(dir.path() / "f.txt", content);
    const std::string want = "\n--- " + (dir.path() / "f.txt").string() + " ---\n1: needle first\n" +
                             std::to_string(std::count(content.begin(), content.end() - 1, '\n') + 1) +
                             ": needle at the end\n";
    for (unsigned threads : {0u, 4u}) {
      EXPECT_EQ(text(searchFiles("needle", dir.path().string(), nullptr, threads)), want) << c.size;
    }
  }
}

}  // namespace
}  // namespace qmt
