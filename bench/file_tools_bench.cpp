// File tool and calculator figures: search_files over two trees, 20,000 small files
// and 2.2 GB of larger files, each against ripgrep (`rg -n`, on all cores as it runs by
// default, and `rg -j1`) and `grep -rn` of the same keyword over the same tree in the
// same run; and calculate of a 1,000-token expression.
//
//   build/<dir>/bench/file_tools_bench [rounds] [small|large]
//
// A second argument makes and searches only that tree (for a quick run while working
// on one of them).
//
// Each round runs the searches interleaved, five times each, and keeps each one's
// median; the figures are the minimum, median and maximum of the rounds' medians.
// rg comes from Debian's ripgrep package (bench/setup.sh installs it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

constexpr const char* kKeyword = "quillneedle";
const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "return", "value", "count", "index", "total", "name"};

// `files` files in `folders` folders, each of `lines` lines of six words; the keyword
// on one line of every `every`-th file, so every search reads the whole tree.
void MakeTree(const fs::path& root, int folders, int files, int lines, int every) {
  std::mt19937 rng(7);
  for (int d = 0; d < folders; ++d) {
    fs::path dir = root / ("pkg" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < files / folders; ++f) {
      std::string text;
      const int n = d * (files / folders) + f;
      for (int line = 0; line < lines; ++line) {
        for (int w = 0; w < 6; ++w) (text += kWords[rng() % 10]) += ' ';
        if (n % every == every / 2 && line == lines / 2 + 1) text += kKeyword;
        text += '\n';
      }
      std::ofstream(dir / ("file" + std::to_string(f) + ".txt"), std::ios::binary) << text;
    }
  }
}

struct Contender {
  std::string name;
  std::function<bool()> run;
  std::vector<double> rounds;  // the median of each round
};

double Timed(const std::function<bool()>& run) {
  auto t0 = Clock::now();
  if (!run()) {
    std::fprintf(stderr, "a search failed\n");
    std::exit(1);
  }
  return Ms(Clock::now() - t0);
}

void Compare(const std::string& title, std::vector<Contender> contenders, int rounds) {
  for (auto& c : contenders) Timed(c.run);  // warm the page cache
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::vector<double>> times(contenders.size());
    for (int i = 0; i < 5; ++i) {
      for (size_t c = 0; c < contenders.size(); ++c) times[c].push_back(Timed(contenders[c].run));
    }
    for (size_t c = 0; c < contenders.size(); ++c) contenders[c].rounds.push_back(Median(times[c]));
  }
  std::printf("%s\n", title.c_str());
  const double ours = Median(contenders[0].rounds);
  for (auto& c : contenders) {
    std::sort(c.rounds.begin(), c.rounds.end());
    std::printf("  %-14s %7.1f / %7.1f / %7.1f ms (min / median / max of %d rounds); search_files / this: %.2fx\n",
                c.name.c_str(), c.rounds.front(), Median(c.rounds), c.rounds.back(), rounds, ours / Median(c.rounds));
  }
}

// search_files, rg, rg -j1 and grep -rn of `keyword` over `root`, expecting `matches` lines.
void CompareSearches(const std::string& title, const fs::path& root, const fs::path& scratch,
                     const std::string& keyword, size_t matches, int rounds) {
  const std::string args = nlohmann::json{{"keyword", keyword}, {"dir", root.string()}}.dump();
  auto first = qmt::handleSearchFiles(args);
  size_t found = 0;  // the keyword appears once on each matching line and nowhere else
  if (first) {
    for (size_t at = first->find(kKeyword); at != std::string::npos; at = first->find(kKeyword, at + 1)) ++found;
  }
  if (found != matches) {
    std::fprintf(stderr, "search_files found %zu lines, not %zu\n", found, matches);
    std::exit(1);
  }
  // Output goes to a file: /dev/null would let grep stop at the first match.
  const std::string out = " '" + keyword + "' " + root.string() + " > " + (scratch / "out").string();
  auto shell = [](std::string command) { return [command] { return std::system(command.c_str()) == 0; }; };
  Compare(title,
          {{"search_files", [&] { return qmt::handleSearchFiles(args).has_value(); }, {}},
           {"rg", shell("rg -n" + out), {}},
           {"rg -j1", shell("rg -j1 -n" + out), {}},
           {"grep -rnE", shell("grep -rnE" + out), {}}},
          rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  const bool withSmall = only != "large", withLarge = only != "small";
  if (std::system("rg --version > /dev/null") != 0) {
    std::fprintf(stderr, "rg is missing: run bench/setup.sh\n");
    return 1;
  }
  qmt::testing::TempDir tmp;
  // 20,000 files of 30 lines (about 1.1 KB each) in 200 folders, ten matching lines.
  const fs::path small = tmp.path() / "small";
  if (withSmall) MakeTree(small, 200, 20000, 30, 2000);
  // 2,048 files of about 1 MiB (27,000 lines each) in 32 folders, 2.2 GB, ten matching lines.
  const fs::path large = tmp.path() / "large";
  if (withLarge) MakeTree(large, 32, 2048, 27000, 200);
  for (std::string keyword : {std::string(kKeyword), std::string("quill[n]e+dle")}) {
    if (withSmall) {
      CompareSearches("search_files \"" + keyword + "\", 20,000 files, tool call to result", small, tmp.path(),
                      keyword, 10, rounds);
    }
    if (withLarge) {
      CompareSearches("search_files \"" + keyword + "\", 2.2 GB in 2,048 files, tool call to result", large,
                      tmp.path(), keyword, 10, rounds);
    }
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
