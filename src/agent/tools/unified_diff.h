#pragma once
// A unified diff of two texts by lines, as the approval dialog of a file write shows
// it: "--- a/<path>" and "+++ b/<path>" (or "--- /dev/null" for a new file), then hunks
// with three lines of context. The names in the header are written as git diff writes
// them (DiffHeader). A last line without its line feed is followed by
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

// The two header lines for a change of `path`. As git diff writes them: an absolute
// path loses its leading slashes ("a/abs/path", never "a//abs/path"), a drive path
// ("C:\x\y") is written with forward slashes, and a name holding a control
// character, a double quote or a backslash is quoted C-style ("\"a/x\ny\""), so no
// name can pass for a line of the diff.
std::string DiffHeader(std::string_view path, DiffOrigin origin = DiffOrigin::kExistingFile);

// Empty when the texts are equal (an existing file is then left as it is).
std::string UnifiedDiff(std::string_view path, std::string_view before, std::string_view after,
                        DiffOrigin origin = DiffOrigin::kExistingFile);

}  // namespace qmt
