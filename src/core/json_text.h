#pragma once
// JSON texts written from outside bytes (files, command output, provider answers):
// bytes that are not valid UTF-8 become U+FFFD instead of failing the whole write,
// so one Latin-1 file or binary line never stops a request, a record or a push.
#include <string>

#include <nlohmann/json.hpp>

namespace qmt {

// Compact JSON text of `value` with invalid UTF-8 replaced.
template <class Json>
std::string ToJsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qmt
