#pragma once
// The rules shared by the folder walks of search_files and list_dir: which names are
// left out, which extensions mark a binary file, and the order of a folder's entries.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/file_system.h"

namespace qmt {

// True for a name the walks leave out (with its subtree): one that begins with "." or
// is exactly one of bin, out, dist, build, target, vendor, __pycache__, node_modules.
bool isIgnoredName(std::string_view name);

// The extension of a path's final element, from its last "." to the end ("" when the
// element holds no "."): ".gz" for "a.tar.gz".
std::string_view fileExtension(std::string_view path);

// True when the extension (compared lower-cased, dot included) marks a binary file.
bool isBinaryOrIgnoredExt(std::string_view ext);

// The entries of a folder that are not ignored, in ascending byte order of their names.
Result<std::vector<platform::DirEntry>> visibleEntries(const std::string& dir);

// `dir` and `name` joined by one separator.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace qmt
