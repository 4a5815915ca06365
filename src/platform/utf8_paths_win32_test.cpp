// UTF-8 paths on Windows: the test programs carry the application manifest
// (cmake/windows_manifest.cmake) that makes UTF-8 the process code page, and a file
// with a Chinese name round-trips between the platform's file calls (UTF-16 at the
// system), std::filesystem (through PathFromUtf8) and the C runtime, each given the
// name as UTF-8.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/utf8_path.h"
#include "platform/win32/win32_support.h"
#include "support/temp_dir.h"
#include "support/win32/windows_test.h"

namespace qmt::platform {
namespace {

using win32::Narrow;
using win32::Widen;

const std::string kName = "\xe7\xac\x94\xe8\xae\xb0.txt";  // 笔记.txt

std::string ReadStream(std::istream& in) {
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Utf8PathsTest, TheManifestMakesUtf8TheCodePage) {
  EXPECT_EQ(::GetACP(), static_cast<UINT>(CP_UTF8)) << "the test program's manifest was not applied";
  // A narrow system call takes the UTF-8 bytes as they are.
  qmt::testing::TempDir dir;
  const std::string path = Narrow(dir.path().wstring()) + "\\" + kName;
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::CloseHandle(h);
  EXPECT_NE(::GetFileAttributesW(Widen(path).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Utf8PathsTest, ChineseNameRoundTrips) {
  qmt::testing::TempDir dir;
  const std::string folder = Narrow(dir.path().wstring());
  const std::string utf8Path = folder + "\\" + kName;

  // Written by the platform layer, from the UTF-8 name.
  {
    auto f = RegularFile::OpenAppend(utf8Path, 0644);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Append("written by the platform\n"));
  }
  // The system sees the Chinese name itself, not its bytes in another code page.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / L"\u7b14\u8bb0.txt"));
  auto entries = ReadDirEntries(folder);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, kName);

  // A path made from the UTF-8 text names the same file, and gives the text back. A
  // path made from a plain std::string would not: the runtime reads it byte by byte.
  const std::filesystem::path fromUtf8 = PathFromUtf8(folder) / PathFromUtf8(kName);
  EXPECT_EQ(fromUtf8.filename().wstring(), L"\u7b14\u8bb0.txt");
  EXPECT_EQ(Utf8FromPath(fromUtf8), utf8Path);
  EXPECT_EQ(Utf8FromPath(fromUtf8.filename()), kName);
  {
    std::ifstream in(fromUtf8, std::ios::binary);
    ASSERT_TRUE(in) << "std::filesystem::path made from UTF-8 does not name the file";
    EXPECT_EQ(ReadStream(in), "written by the platform\n");
  }
  {
    std::ofstream out(fromUtf8, std::ios::binary | std::ios::app);
    out << "appended by std::ofstream\n";
  }

  // The C runtime's narrow open, given the UTF-8 bytes.
  FILE* f = std::fopen(utf8Path.c_str(), "rb");
  ASSERT_NE(f, nullptr) << "fopen does not take the UTF-8 name";
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "written by the platform\nappended by std::ofstream\n");

  // And back through the platform layer.
  auto back = RegularFile::OpenRead(utf8Path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ReadUpTo(1000).value_or(""), "written by the platform\nappended by std::ofstream\n");
}

}  // namespace
}  // namespace qmt::platform
