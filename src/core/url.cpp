/*
 * Splits one URL into its parts and two rebuilt spellings through a single libcurl handle.
 * ParseURL loads the text into the handle, reads the parts, and only then strips the user
 * information from that same handle to read the second spelling, so the order of the reads
 * matters. Small owner types free the handle and curl's strings on every return.
 */
#include "core/url.h"

#include <curl/curl.h>

#include <memory>

namespace qmt {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
  std::string str() const { return p ? std::string(p) : std::string(); }
};

std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  CurlString s;
  // A part the URL does not have is an error code from curl, so absence and failure both give an
  // empty string.
  if (curl_url_get(u, part, &s.p, flags) != CURLUE_OK) return {};
  return s.str();
}

// True when the text after "scheme://authority" is empty (no path, query or fragment).
bool HasNoPath(std::string_view text) {
  size_t start = text.find("://");
  if (start == std::string_view::npos) return false;
  return text.find_first_of("/?#", start + 3) == std::string_view::npos;
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view text) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return Fail("out of memory");
  std::string input(text);
  // c_str() ends at the first NUL for curl, so without this check only the text before it would be
  // parsed.
  if (input.find('\0') != std::string::npos) return Fail("invalid URL");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  ParsedURL out;
  out.scheme = Part(u.get(), CURLUPART_SCHEME);
  out.host = Part(u.get(), CURLUPART_HOST);
  out.port = Part(u.get(), CURLUPART_PORT);
  CurlString user;
  if (curl_url_get(u.get(), CURLUPART_USER, &user.p, CURLU_URLDECODE) == CURLUE_OK) {
    out.hasUserInfo = true;
    out.user = user.str();
    out.password = Part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  }
  // Read while the handle still holds the user and password, which are cleared below.
  out.canonical = Part(u.get(), CURLUPART_URL);
  bool noPath = HasNoPath(text);
  if (out.hasUserInfo) {
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  }
  out.canonicalNoUserInfo = Part(u.get(), CURLUPART_URL);
  // curl writes "/" for an empty path; keep the URL as the user wrote it.
  if (noPath) {
    for (std::string* s : {&out.canonical, &out.canonicalNoUserInfo}) {
      if (s->ends_with("/")) s->pop_back();
    }
  }
  return out;
}

}  // namespace qmt
