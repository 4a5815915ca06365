#pragma once
// Explicit path joiners for the two path families the program maps between: Windows
// paths (drive letters, backslashes, \\server\share and \\wsl.localhost\<distro>) and
// POSIX paths. Both are pure text functions that behave the same on every platform, so
// the Windows rules are unit-tested on Linux too.
//
// Both follow the rules of Go's path joiners: empty elements are skipped, the
// remaining ones are joined with one separator and the result is cleaned. An element
// that is itself absolute does NOT restart the path (unlike std::filesystem's
// operator/): Join("/home/u", "/etc") is "/home/u/etc". Callers that want an absolute
// element to win must decide that themselves.
#include <initializer_list>
#include <string>
#include <string_view>

namespace qmt {

// POSIX cleaning: collapses repeated "/", removes "." elements, resolves ".." against
// the element before it (".." at the root is dropped, leading ".." of a relative path
// kept), drops a trailing "/". The empty path becomes ".".
std::string CleanPosixPath(std::string_view path);

// Non-empty elements joined with "/", then CleanPosixPath. All elements empty: "".
std::string JoinPosixPath(std::initializer_list<std::string_view> elements);

// Length of the Windows volume name at the front of `path`: 2 for a drive ("C:"), the
// whole "\\server\share" (either slash) for a UNC path, 0 when there is none.
size_t WindowsVolumeNameLength(std::string_view path);

// Windows cleaning: "/" becomes "\", repeated separators collapse (the leading "\\" of
// a UNC volume stays), "." elements go, ".." resolves against the element before it
// and never climbs above the root or the volume. The volume name is kept as written.
// A path whose rest cleans to nothing gets "." after the volume ("" -> ".", "C:" ->
// "C:.").
std::string CleanWindowsPath(std::string_view path);

// Non-empty elements joined with "\", then CleanWindowsPath. After an element ending in
// a separator the next element's leading separators are dropped (two non-UNC elements
// never form a "\\" prefix); after a bare drive ("C:") no separator is added, so
// Join("C:", "f") is "C:f". All elements empty: "".
std::string JoinWindowsPath(std::initializer_list<std::string_view> elements);

// True when `path` has the form of a Windows path the joiners above should handle: a
// drive letter followed by ":", or a leading "\\".
bool LooksLikeWindowsPath(std::string_view path);

}  // namespace qmt
