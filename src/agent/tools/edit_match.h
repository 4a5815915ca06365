#pragma once
// The matching rule of edit_file_by_replace, apart from the file it edits.
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmt {

inline constexpr std::string_view kEditNotFoundText =
    "修改失败：在文件中未找到完全匹配的 old_content 代码块。请确保提供的内容一字不差（包括空格和换行）。";

// The text with the single occurrence of `oldContent` (non-empty) replaced by
// `newContent`. When `oldContent` does not occur as it is, both are compared with
// every CR LF turned into LF, and a match there gives the whole text with LF line ends.
// No occurrence: kEditNotFoundText. Two or more (counted without overlap):
// "修改失败：在文件中找到了 <n> 处匹配的 old_content 代码块。…".
Result<std::string> replaceSingleOccurrence(std::string_view text, std::string_view oldContent,
                                            std::string_view newContent);

// The text with every CR LF pair turned into LF.
std::string crlfToLf(std::string_view text);

}  // namespace qmt
