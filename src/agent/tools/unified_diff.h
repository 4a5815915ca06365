#pragma once
// A unified diff of two texts by lines, as the approval dialog of a file write shows
// it: "--- a/<path>" and "+++ b/<path>" (or "--- /dev/null" for a new file), then hunks
// with three lines of context. A last line without its line feed is followed by
// "\ No newline at end of file", as diff(1) writes it.
//
// The lines both texts share at the start and at the end are matched first; what is
// left is matched line by line when it is small, and otherwise shown as removed and
// added whole, so a large rewrite costs time in its size, never in its square.
#include <cstddef>
#include <string>
#include <string_view>

namespace qmt {

enum class DiffOrigin { kExistingFile, kNewFile };

// A diff longer than this is cut at a line end and ends with kDiffCutNote.
inline constexpr size_t kDiffLimit = 256 * 1024;
inline constexpr std::string_view kDiffCutNote = "... (diff truncated)\n";

// Empty when the texts are equal (an existing file is then left as it is).
std::string UnifiedDiff(std::string_view path, std::string_view before, std::string_view after,
                        DiffOrigin origin = DiffOrigin::kExistingFile);

}  // namespace qmt
