#pragma once
// Small text helpers of the agent module (on top of core/text.h).
#include <string>
#include <string_view>

#include "core/text.h"

namespace qmt {

// True when the text holds only white space (or nothing).
inline bool IsBlank(std::string_view s) { return TrimSpaceView(s).empty(); }

// Replaces the first "%s" of a fixed text (the text tables keep that placeholder form).
inline std::string FillPlaceholder(std::string_view text, std::string_view value) {
  std::string out(text);
  auto pos = out.find("%s");
  if (pos != std::string::npos) out.replace(pos, 2, value);
  return out;
}

}  // namespace qmt
