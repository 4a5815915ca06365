#pragma once
// Standard Base64 (RFC 4648 alphabet, with "=" padding).
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmt {

std::string Base64Encode(std::string_view bytes);
// Strict: the length must be a multiple of 4, padding only at the end, no other
// characters. The error names the offending input byte offset.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qmt
