#pragma once
// Serving files from disk the way browsers expect: content type from a built-in table,
// Last-Modified / If-Modified-Since, ETag / If-None-Match, single byte ranges.
#include <string>
#include <string_view>

#include "http/router.h"

namespace qmt::http {

// The media type for a file name's extension (html, js, mjs, css, json, svg, png, ico,
// woff, woff2, ttf, map, webp, wasm, and a few more); "application/octet-stream" for
// anything else.
std::string ContentTypeForPath(std::string_view path);

// Joins root and a request sub-path (the part after the route's prefix, still
// percent-encoded). Refused (empty result): "..", "." or empty segments, encoded
// separators, backslashes, NUL bytes, absolute paths.
std::string SafeJoin(const std::string& root, std::string_view encodedSubPath);

struct ServeFileOptions {
  std::string contentType;  // empty: ContentTypeForPath
  std::vector<std::pair<std::string, std::string>> extraHeaders;
};

// The file as an answer: 200 (or 206 for a range, 304 when not modified, 416 for an
// unsatisfiable range). A missing file or a directory is 404 "404 page not found".
Response ServeFile(const Request& req, const std::string& path, const ServeFileOptions& options = {});

// The plain 404 of file serving.
Response PlainNotFound();

}  // namespace qmt::http
