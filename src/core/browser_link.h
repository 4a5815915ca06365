#pragma once
// Opening a web link in the user's default browser.
#include <string_view>

#include "core/error.h"

namespace qmt {

// Trimmed and parsed; anything but an http/https URL with a host gives "无效的 URL" and
// starts nothing. Otherwise the desktop's link opener is started with the canonical
// URL, without a shell and without waiting for it.
Status OpenURLInBrowser(std::string_view url);

}  // namespace qmt
