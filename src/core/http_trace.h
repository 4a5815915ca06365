#pragma once
// Debug-mode traces of model-provider calls (yellow console lines) and the API error
// line printed in every mode. Traces never print secrets: header values of
// Authorization / API-key headers are masked and user information in URLs is removed.
#include <fmt/format.h>

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/console.h"
#include "core/http_client.h"

namespace qmt {

inline constexpr size_t kMaxDebugHTTPBytes = 65536;

// "[label] API error HTTP 401: <formatted>" in red, when `formatted` is not blank.
// `formatted` is the provider error's Format() (the llm module builds it).
void LogHTTPAPIError(std::string_view label, int status, std::string_view formatted,
                     std::source_location where = std::source_location::current());

// "[label] >>> METHOD URL" (user information removed from the URL).
void DebugHTTPRequest(std::string_view label, std::string_view method, std::string_view url,
                      std::source_location where = std::source_location::current());
// "[label] >>> Name: value" per header, secret headers masked with MaskSecret.
void DebugHTTPHeaders(std::string_view label, const HttpHeaders& headers,
                      std::source_location where = std::source_location::current());
// "[label] <<< HTTP status" and, for a non-empty body, "[label] <<< body: ..." (TTS
// labels get their Base64 audio redacted; long bodies are cut).
void DebugHTTPResponse(std::string_view label, int status, std::string_view body,
                       std::source_location where = std::source_location::current());
// "[label] <<< sse: line" for a non-blank line (trimmed, cut).
void DebugHTTPSSELine(std::string_view label, std::string_view line,
                      std::source_location where = std::source_location::current());
void DebugHTTPNoteText(std::string_view label, std::string_view text,
                       std::source_location where = std::source_location::current());
// "[label] formatted text" (fmt placeholders).
template <class... Args>
void DebugHTTPNote(std::string_view label, LocatedFormat<std::type_identity_t<Args>...> format,
                   Args&&... args) {
  if (!IsDebugMode()) return;
  DebugHTTPNoteText(label, fmt::format(format.format, std::forward<Args>(args)...), format.where);
}

// The first 65536 bytes + "…(truncated)" for longer texts.
std::string TruncateDebugHTTP(std::string_view text);
// Every "data" string member longer than 120 bytes becomes its first 64 bytes +
// "…(base64 audio, N chars)". Not JSON: returned unchanged.
std::string redactBase64AudioInJSON(std::string_view bytes);
// The mask applied to a header value in traces (Authorization, api-key, x-api-key,
// proxy-authorization, cookie): MaskSecret of the value; other headers unchanged.
std::string MaskHeaderForTrace(std::string_view name, std::string_view value);
// The URL without user information ("http://u:p@h/" -> "http://h/").
std::string RedactURLUserInfo(std::string_view url);

}  // namespace qmt
