#pragma once
// The excerpt a search hit shows: a short piece of a message around the first place
// that holds the searched text, small enough for a result list whatever the size of
// the message (a command's output can be megabytes).
#include <cstddef>
#include <string>
#include <string_view>

namespace qmt::http {

// Characters kept before and after the hit (bytes, moved to whole UTF-8 characters).
inline constexpr std::size_t kSnippetBefore = 60;
inline constexpr std::size_t kSnippetAfter = 140;

// The piece of `text` (terminal colour codes removed, runs of white space shown as one
// space) from about kSnippetBefore bytes before the first occurrence of `needle` to
// about kSnippetAfter bytes after it, with "…" where text was left out. ASCII letters
// are compared without case (as the database's search does for them); a needle not
// found gives the start of the text. Never cuts a UTF-8 character in two.
std::string SearchSnippet(std::string_view text, std::string_view needle);

}  // namespace qmt::http
