// The cost of a checkpoint of a git work tree: time and disk of a snapshot of a
// 10,000-file tree into the shadow repository, beside `git add -A && git commit` in the
// same tree (its own repository), first on the whole tree, then after ten files change.
// Each figure is the median of five fresh trees.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/checkpoint.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;
constexpr int kRounds = 5;

void makeTree(const fs::path& top) {
  std::string body(900, 'x');
  for (int d = 0; d < kDirs; ++d) {
    fs::create_directories(top / ("d" + std::to_string(d)));
    for (int f = 0; f < kFilesPerDir; ++f) {
      std::ofstream(top / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"))
          << "file " << d << "/" << f << "\n" << body << "\n";
    }
  }
}

void touchTen(const fs::path& top, int round) {
  for (int i = 0; i < 10; ++i) {
    std::ofstream(top / ("d" + std::to_string(i * 7)) / "f3.txt", std::ios::app) << "change " << round << "\n";
  }
}

uint64_t diskOf(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += (e.file_size() + 4095) / 4096 * 4096;  // blocks, as du counts
  }
  return total;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int shell(const std::string& line) { return std::system(line.c_str()); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> cpFirst, cpNext, gitFirst, gitNext, cpDisk, gitDisk;
  for (int round = 0; round < kRounds; ++round) {
    qmt::testing::TempDir dir;
    const fs::path tree = dir.path() / "tree";
    makeTree(tree);
    // The user's repository, so the tree is a git work tree as in use.
    if (shell("git -C '" + tree.string() + "' init -q") != 0) return 1;

    qmt::CheckpointStore store(dir.path() / "checkpoints");
    auto work = qmt::FindGitWorkTree(tree);
    qmt::CheckpointLimits limits;
    auto t0 = Clock::now();
    auto first = store.CaptureTree("bench-task", "c1", "run_command", *work, limits, nullptr);
    auto t1 = Clock::now();
    if (!first) {
      std::fprintf(stderr, "checkpoint: %s\n", first.error().message().c_str());
      return 1;
    }
    cpFirst.push_back(ms(t1 - t0));

    const std::string git = "cd '" + tree.string() + "' && git -c user.name=b -c user.email=b@example.invalid ";
    t0 = Clock::now();
    if (shell(git + "add -A && " + git + "commit -qm one") != 0) return 1;
    t1 = Clock::now();
    gitFirst.push_back(ms(t1 - t0));

    touchTen(tree, round);
    t0 = Clock::now();
    auto next = store.CaptureTree("bench-task", "c2", "run_command", *work, limits, nullptr);
    t1 = Clock::now();
    if (!next) return 1;
    cpNext.push_back(ms(t1 - t0));
    t0 = Clock::now();
    if (shell(git + "add -A && " + git + "commit -qm two") != 0) return 1;
    t1 = Clock::now();
    gitNext.push_back(ms(t1 - t0));

    cpDisk.push_back(static_cast<double>(diskOf(store.root())) / (1 << 20));
    gitDisk.push_back(static_cast<double>(diskOf(tree / ".git")) / (1 << 20));
  }
  std::printf("10,000-file tree (%d x %d files of ~920 bytes), median of %d trees\n", kDirs, kFilesPerDir, kRounds);
  std::printf("%-44s %12s %12s\n", "", "checkpoint", "git commit");
  std::printf("%-44s %9.0f ms %9.0f ms\n", "first snapshot of the whole tree", median(cpFirst), median(gitFirst));
  std::printf("%-44s %9.0f ms %9.0f ms\n", "next snapshot after 10 files changed", median(cpNext), median(gitNext));
  std::printf("%-44s %8.1f MiB %8.1f MiB\n", "disk after both (4 KiB blocks)", median(cpDisk), median(gitDisk));
  return 0;
}
