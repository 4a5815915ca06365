// Atomic replace on both systems: the new file takes the old one's place, a target that
// is not there yet is made, and a failure changes nothing.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "support/temp_dir.h"

namespace qmt::platform {
namespace {

void Put(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::string Get(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AtomicReplaceTest, TheNewFileTakesTheOldOnesPlace) {
  qmt::testing::TempDir dir;
  const auto target = dir.path() / "config.json";
  const auto source = dir.path() / "config.json.tmp-1";
  for (bool targetExists : {true, false}) {
    std::filesystem::remove(target);
    if (targetExists) Put(target, "old");
    Put(source, "new");
    auto replaced = AtomicReplace(source.string(), target.string());
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(Get(target), "new") << targetExists;
    EXPECT_FALSE(std::filesystem::exists(source)) << targetExists;
  }
  // A missing source changes nothing.
  auto failed = AtomicReplace((dir.path() / "none").string(), target.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rename " + target.string() + ": No such file or directory");
  EXPECT_EQ(Get(target), "new");
}

}  // namespace
}  // namespace qmt::platform
