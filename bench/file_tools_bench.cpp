// File tool and calculator figures: search_files over a tree of 20,000 small files
// with a literal keyword (and with a pattern), against `grep -rn` (-E for the pattern)
// of the same keyword over the same tree in the same run; and calculate of a
// 1,000-token expression.
//
//   build/<dir>/bench/file_tools_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/calculator.h"
#include "agent/tools/file_tools.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr const char* kKeyword = "quillneedle";

// 20,000 files of about 30 lines of words; the keyword on one line of every 2,000th
// file, so both searches read the whole tree (ten matches, below the cut of 50).
void MakeTree(const fs::path& root) {
  std::mt19937 rng(7);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "return", "value", "count", "index", "total", "name"};
  for (int d = 0; d < kFolders; ++d) {
    fs::path dir = root / ("pkg" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::string text;
      int n = d * kFilesPerFolder + f;
      for (int line = 0; line < 30; ++line) {
        for (int w = 0; w < 6; ++w) text += std::string(words[rng() % 10]) + " ";
        if (n % 2000 == 0 && line == 17) text += kKeyword;
        text += "\n";
      }
      std::ofstream(dir / ("file" + std::to_string(f) + ".txt"), std::ios::binary) << text;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  qmt::testing::TempDir tmp;
  const fs::path root = tmp.path() / "tree";
  MakeTree(root);
  const fs::path grepOut = tmp.path() / "grep.out";
  // The literal keyword, and a pattern for the same lines (grep -E reads it alike).
  for (std::string keyword : {std::string(kKeyword), std::string("quill[n]e+dle")}) {
    const std::string grep = "grep -rnE '" + keyword + "' " + root.string() + " > " + grepOut.string();
    const std::string args = nlohmann::json{{"keyword", keyword}, {"dir", root.string()}}.dump();
    // Warm the page cache for both.
    auto first = qmt::handleSearchFiles(args);
    if (!first || std::system(grep.c_str()) != 0) {
      std::fprintf(stderr, "search or grep failed\n");
      return 1;
    }
    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      auto r = qmt::handleSearchFiles(args);
      auto t1 = Clock::now();
      int rc = std::system(grep.c_str());
      auto t2 = Clock::now();
      if (!r || rc != 0) return 1;
      ours.push_back(Ms(t1 - t0));
      theirs.push_back(Ms(t2 - t1));
    }
    size_t matches = 0;  // the keyword appears once on each matching line and nowhere else
    for (size_t at = first->find(kKeyword); at != std::string::npos; at = first->find(kKeyword, at + 1)) ++matches;
    std::printf("search_files \"%s\", %d files (%zu matching lines): median %.1f ms; grep -rnE: median %.1f ms; "
                "ratio %.2f (goal: at most 2)\n",
                keyword.c_str(), kFolders * kFilesPerFolder, matches, Median(ours), Median(theirs),
                Median(ours) / Median(theirs));
  }

  // A 1,000-token expression.
  const std::string piece = "sqrt(16) + 3 * 2 ^ 2 - max(5, 8) / 4 + ";
  std::string expression;
  while (qmt::tokenizeMath(expression + "1")->size() < 1000) expression += piece;
  expression += "1";
  const size_t tokens = qmt::tokenizeMath(expression)->size();
  const std::string calcArgs = nlohmann::json{{"expression", expression}}.dump();
  auto answer = qmt::handleCalculate(calcArgs);
  if (!answer) return 1;
  std::vector<double> calc;
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Clock::now();
    auto r = qmt::handleCalculate(calcArgs);
    calc.push_back(Ms(Clock::now() - t0));
    if (!r) return 1;
  }
  std::printf("calculate of a %zu-token expression (%s): median %.3f ms (goal: under 1 ms)\n", tokens,
              answer->c_str(), Median(calc));
  return 0;
}
