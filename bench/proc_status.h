#pragma once
// The benchmarks' view of their own memory: a field of /proc/self/status in KiB.
#include <fstream>
#include <string>

namespace qmt::bench {

// "VmRSS:", "VmHWM:" and the like; -1 when the field is missing.
inline long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

}  // namespace qmt::bench
