#include "browser/devtools_errors.h"

#include <array>
#include <string>
#include <utility>

namespace qmt::browser {

namespace {

// Chrome's net error names are the stable identifiers of its network stack (the names
// of net/base/net_error_list.h, which keeps them across versions). Matched whole, never
// searched for in a longer text. A site that refuses or drops the connection is of no
// code here: kUnavailable means the DevTools connection itself is gone, and a failed
// site must not reset it.
constexpr std::array<std::pair<std::string_view, ErrorCode>, 12> kNetErrors{{
    {"net::ERR_NAME_NOT_RESOLVED", ErrorCode::kNotFound},
    {"net::ERR_NAME_RESOLUTION_FAILED", ErrorCode::kNotFound},
    {"net::ERR_FILE_NOT_FOUND", ErrorCode::kNotFound},
    {"net::ERR_ADDRESS_INVALID", ErrorCode::kInvalid},
    {"net::ERR_INVALID_URL", ErrorCode::kInvalid},
    {"net::ERR_UNSAFE_PORT", ErrorCode::kInvalid},
    {"net::ERR_DISALLOWED_URL_SCHEME", ErrorCode::kInvalid},
    {"net::ERR_UNKNOWN_URL_SCHEME", ErrorCode::kInvalid},
    {"net::ERR_TIMED_OUT", ErrorCode::kTimeout},
    {"net::ERR_CONNECTION_TIMED_OUT", ErrorCode::kTimeout},
    {"net::ERR_FILE_TOO_BIG", ErrorCode::kInvalid},
    {"net::ERR_INSUFFICIENT_RESOURCES", ErrorCode::kBusy},
}};

// The protocol gives every failure of a Runtime call the same generic code (-32000,
// "server error"), so Chrome's message is the only thing that tells a vanished context
// from any other failure. These are the fixed messages of V8's inspector for the
// cases, matched whole (a trailing full stop aside), never searched for in a text.
constexpr std::array<std::pair<std::string_view, ErrorCode>, 4> kContextErrors{{
    // The context the call names was gone before it was dispatched: nothing ran.
    {"Cannot find context with specified id", ErrorCode::kNotFound},
    {"Cannot find default execution context", ErrorCode::kNotFound},
    // The call ran (or waited on a promise) and the page was replaced meanwhile.
    {"Execution context was destroyed", ErrorCode::kNavigated},
    {"Inspected target navigated or closed", ErrorCode::kNavigated},
}};

}  // namespace

Error NavigationError(std::string_view errorText) {
  for (const auto& [name, code] : kNetErrors) {
    if (errorText == name) return Error(std::string(errorText), code);
  }
  return Error(std::string(errorText));
}

ErrorCode ProtocolErrorCode(std::string_view message) {
  if (message.ends_with('.')) message.remove_suffix(1);
  for (const auto& [known, code] : kContextErrors) {
    if (message == known) return code;
  }
  return ErrorCode::kOther;
}

}  // namespace qmt::browser
