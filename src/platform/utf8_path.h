#pragma once
// std::filesystem paths from and to the UTF-8 text the program keeps paths in.
//
// A path made from a plain std::string is read in the C runtime's code page, which on
// Windows is not UTF-8 even where the application manifest makes UTF-8 the process
// code page (the runtime converts byte by byte), so "笔记.txt" would name another
// file. The char8_t forms are UTF-8 on every system: every path the program builds
// from its own text, or turns back into text, goes through these two.
#include <filesystem>
#include <string>
#include <string_view>

namespace qmt::platform {

inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace qmt::platform
