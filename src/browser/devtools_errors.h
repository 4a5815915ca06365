#pragma once
// What DevTools failures mean to this program, decided from the identifiers Chrome
// gives, in one place: the name of a failed navigation ("net::ERR_NAME_NOT_RESOLVED")
// and the protocol errors of a page whose script context went away.
#include <string_view>

#include "core/error.h"

namespace qmt::browser {

// The error of a Page.navigate whose reply carries `errorText` (Chrome's net error
// name): the text as Chrome gave it, the code from the table of known names (kOther
// for any other).
Error NavigationError(std::string_view errorText);

// The code of a protocol error reply: kNotFound when the call never ran because the
// context it names was already gone, kNavigated when the page was replaced (or closed)
// while it ran, kOther for every other.
ErrorCode ProtocolErrorCode(std::string_view message);

}  // namespace qmt::browser
