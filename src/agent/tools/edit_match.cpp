/*
 * Replaces one block of text in memory, or explains why it cannot. The search runs on the text as
 * given and falls back to LF line ends when that fails, then refuses an ambiguous match before
 * building the result.
 */
#include "agent/tools/edit_match.h"

#include <fmt/format.h>

namespace qmt {

std::string crlfToLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

Result<std::string> replaceSingleOccurrence(std::string_view text, std::string_view oldContent,
                                            std::string_view newContent) {
  std::string normalizedText;
  std::string normalizedOld;
  size_t at = text.find(oldContent);
  if (at == std::string_view::npos) {
    normalizedText = crlfToLf(text);
    normalizedOld = crlfToLf(oldContent);
    // The views now point into the two local strings, which must therefore be declared outside
    // this block.
    text = normalizedText;
    oldContent = normalizedOld;
    at = oldContent.empty() ? std::string_view::npos : text.find(oldContent);
    if (at == std::string_view::npos) return Fail(std::string(kEditNotFoundText));
  }
  size_t count = 1;
  // The search resumes after the whole match, so "aa" in "aaa" counts once. An empty oldContent
  // would find the same position again without end.
  for (size_t next = text.find(oldContent, at + oldContent.size()); next != std::string_view::npos;
       next = text.find(oldContent, next + oldContent.size())) {
    ++count;
  }
  if (count > 1) {
    return Fail(fmt::format(
        "修改失败：在文件中找到了 {} 处匹配的 old_content 代码块。为了安全，请提供更多上下文以确保只匹配唯一的一处。",
        count));
  }
  std::string out;
  out.reserve(text.size() - oldContent.size() + newContent.size());
  out.append(text.substr(0, at));
  out.append(newContent);
  out.append(text.substr(at + oldContent.size()));
  return out;
}

}  // namespace qmt
