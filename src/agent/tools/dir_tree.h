#pragma once
// The tree drawing of list_dir.
#include <string>

namespace qmt {

// Appends the tree lines of `dir` to `out`: each visible entry (file_walk.h) on one
// line after `prefix` and a connector ("├── ", "└── " for the last), a folder as
// "name/" followed by its own entries one level deeper, any other entry as its name
// padded to 30 code points and " (<size> bytes)". Below `maxDepth` levels a folder
// with visible entries shows the single line "└── ... (内容较深已截断)". A folder that
// cannot be read shows "[ERROR] <error>".
void walkDir(const std::string& dir, const std::string& prefix, std::string& out, int maxDepth, int depth);

// The number of code points of a UTF-8 text; each byte of an invalid sequence counts
// as one.
size_t codePointCount(std::string_view text);

}  // namespace qmt
