// Files on both systems: atomic replace (the new file takes the old one's place, a
// target that is not there yet is made, a failure changes nothing), files made for
// writing that refuse a link in their place, scratch files, unique folders, the exchange
// of two names, and the modification time a status reports.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/fd.h"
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

// A name made of UTF-8 text reaches the disk as the same characters, whichever way the
// program builds the path: the standard library's paths from narrow strings and the
// platform layer's calls agree (Chinese, and a character beyond the first plane).
TEST(NarrowTextTest, PathsFromUtf8StringsNameTheSameFiles) {
  qmt::testing::TempDir dir;
  const std::string names[] = {"\xe9\xa1\xb9\xe7\x9b\xae.txt", "caf\xc3\xa9 \xf0\x9f\x98\x80.md", "plain.txt"};
  for (const std::string& name : names) {
    Put(dir.path() / std::filesystem::path(name), "x");
    auto listed = ReadDirEntries(dir.path().string());
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const DirEntry& e) { return e.name == name; })) << name;
    auto opened = RegularFile::OpenRead((dir.path() / name).string());
    EXPECT_TRUE(opened) << name << ": " << (opened ? "" : opened.error().message());
    EXPECT_EQ(std::filesystem::path(name).string(), name);
  }
  // Malformed UTF-8 is no name at all.
  EXPECT_ANY_THROW((void)std::filesystem::path(std::string("bad\xff\xfe")).wstring().size());
}

TEST(CreateForWriteTest, WritesThePathsOwnFileAndRefusesALinkWhenAsked) {
  qmt::testing::TempDir dir;
  const auto target = dir.path() / "target.txt";
  const auto link = dir.path() / "link.txt";
  Put(target, "kept");
  std::error_code linkEc;
  std::filesystem::create_symlink(target, link, linkEc);

  struct Case {
    const char* what;
    std::filesystem::path path;
    FollowLinks follow;
    bool opens;
    bool needsLink;
  };
  const Case cases[] = {
      {"a new file", dir.path() / "new.txt", FollowLinks::kNo, true, false},
      {"an existing file is emptied", dir.path() / "old.txt", FollowLinks::kNo, true, false},
      {"a link is refused", link, FollowLinks::kNo, false, true},
      {"a link is followed when allowed", link, FollowLinks::kYes, true, true},
      {"a folder", dir.path(), FollowLinks::kYes, false, false},
  };
  Put(dir.path() / "old.txt", "a longer text than the new one");
  for (const Case& c : cases) {
    if (c.needsLink && linkEc) {
      // Making links needs a right this account may not have (Windows).
      std::cout << "skipped (no links here): " << c.what << "\n";
      continue;
    }
    auto fd = CreateForWrite(c.path.string(), 0644, c.follow);
    ASSERT_EQ(bool(fd), c.opens) << c.what << (fd ? "" : ": " + fd.error().message());
    if (!fd) continue;
    ASSERT_TRUE(WriteAll(fd->get(), "new")) << c.what;
    fd->Reset();
    EXPECT_EQ(Get(c.path), "new") << c.what;
  }
  if (!linkEc) {
    auto refused = CreateForWrite(link.string(), 0644, FollowLinks::kNo);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "open " + link.string() + ": Too many levels of symbolic links");
  }
}

TEST(ScratchFilesTest, TempFileAndUniqueFolders) {
  // A scratch file reads back what was written, at any offset.
  auto scratch = AnonymousTempFile();
  ASSERT_TRUE(scratch) << scratch.error().message();
  ASSERT_TRUE(WriteAll(scratch->get(), "0123456789"));
  char buf[4] = {};
  auto got = ReadSomeAt(scratch->get(), 3, buf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "3456");

  // Two folders of one prefix: both made, never the same.
  qmt::testing::TempDir dir;
  const std::string prefix = (dir.path() / "tree.tmp-").string();
  auto first = MakeUniqueDir(prefix);
  auto second = MakeUniqueDir(prefix);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& made : {*first, *second}) {
    EXPECT_TRUE(std::filesystem::is_directory(made)) << made;
    EXPECT_EQ(made.size(), prefix.size() + 6) << made;
    EXPECT_EQ(made.substr(0, prefix.size()), prefix);
  }
  auto missing = MakeUniqueDir((dir.path() / "no-such-folder" / "x-").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos) << missing.error().message();
}

TEST(ExchangePathsTest, SwapsBothOrLeavesBothAsTheyWere) {
  qmt::testing::TempDir dir;
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "b";
  Put(a, "first");
  Put(b, "second");
  auto exchanged = ExchangePaths(a.string(), b.string());
  ASSERT_TRUE(exchanged) << exchanged.error().message();
  // Where the system has no exchange, nothing moved; otherwise both did.
  EXPECT_EQ(Get(a), *exchanged ? "second" : "first");
  EXPECT_EQ(Get(b), *exchanged ? "first" : "second");
#ifndef _WIN32
  EXPECT_TRUE(*exchanged);
#endif
}

TEST(FileStatusTest, ModificationTimeInNanosecondsSinceTheEpoch) {
  qmt::testing::TempDir dir;
  const auto file = dir.path() / "dated.txt";
  Put(file, "x");
  using namespace std::chrono;
  const sys_time<nanoseconds> when = sys_days(year(2020) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  // Whole seconds: the runtime sets the time to the second on Windows.
  std::filesystem::last_write_time(file, file_clock::from_sys(when));
  const int64_t expected = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  auto looked = StatPath(file.string(), FollowLinks::kYes);
  ASSERT_TRUE(looked) << looked.error().message();
  EXPECT_EQ(looked->modifiedNs, expected);
  auto opened = RegularFile::OpenRead(file.string());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->status().modifiedNs, expected);
}

}  // namespace
}  // namespace qmt::platform
