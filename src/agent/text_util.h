#pragma once
// Small text helpers of the agent module (on top of core/text.h).
#include <string>
#include <string_view>

#include "core/text.h"

namespace qmt {

// TrimSpace without a copy of the text (transcripts can be megabytes).
inline std::string TrimInPlace(std::string text) {
  std::string_view kept = TrimSpaceView(text);
  if (kept.size() == text.size()) return text;
  size_t start = static_cast<size_t>(kept.data() - text.data());
  text.erase(start + kept.size());
  text.erase(0, start);
  return text;
}

// Replaces the first "%s" of a fixed text (the text tables keep that placeholder form).
inline std::string FillPlaceholder(std::string_view text, std::string_view value) {
  std::string out(text);
  auto pos = out.find("%s");
  if (pos != std::string::npos) out.replace(pos, 2, value);
  return out;
}

}  // namespace qmt
