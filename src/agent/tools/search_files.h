#pragma once
// The search of search_files: every file under a root whose extension is not binary
// (file_walk.h), line by line, against a keyword taken as an RE2 pattern or, when it
// does not compile, as a plain substring. Matching is case-sensitive.
#include <string>
#include <string_view>

#include "core/cancel_token.h"
#include "core/error.h"

namespace qmt {

// Matching lines shown before the search stops.
inline constexpr int kSearchMatchLimit = 50;
// A line longer than this is tested and shown by its first kSearchLineBytes bytes; the
// rest of it is passed over, so one huge line cannot take the program's memory.
inline constexpr size_t kSearchLineBytes = 1 << 20;

// Threads a search reads files on when the caller does not say: one per core.
unsigned defaultSearchThreads();

// The result text of a search (the keyword and root are trimmed and non-empty): one
// block "\n--- <path> ---\n" per file with matches, a line "<number>: <trimmed line>"
// per matching line, in walk order (depth first, names in byte order, ignored names
// left out below the root, links not followed into); "未找到匹配的内容。" when nothing
// matches. After kSearchMatchLimit lines the walk stops and the notice of the cut is
// appended. Files are read in pieces, never whole, and only regular files are read.
// A fired token (checked before each file) ends the search with the cancellation
// error "搜索已取消", which ends the run as a cancellation.
//
// Folders are listed and files searched on `threads` threads beside the caller (0: all
// on the caller's thread); the caller puts the files' results together in walk order,
// so the text does not depend on the number of threads.
Result<std::string> searchFiles(std::string_view keyword, const std::string& root, const CancelToken* token = nullptr,
                                unsigned threads = defaultSearchThreads());

}  // namespace qmt
