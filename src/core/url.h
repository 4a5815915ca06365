#pragma once
// URL parsing on libcurl's URL API, for settings and link checks.
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmt {

struct ParsedURL {
  std::string scheme;    // lower case
  std::string user;      // decoded user information; empty when none
  std::string password;  // decoded
  bool hasUserInfo = false;
  std::string host;      // as written (IPv6 in brackets)
  std::string port;      // empty when not written
  std::string canonical;           // the whole URL in its canonical form
  std::string canonicalNoUserInfo;  // the same without user information
};

// Parses an absolute URL ("scheme://..."); any scheme is accepted, the host may be
// empty (the caller decides). Characters that need it (spaces, bytes over 0x7f) are
// percent-encoded in the canonical form. A URL written without a path keeps none.
Result<ParsedURL> ParseURL(std::string_view text);

}  // namespace qmt
