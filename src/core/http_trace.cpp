#include "core/http_trace.h"

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/json_parse.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/url.h"

namespace qmt {
namespace {

constexpr size_t kMaxAudioDataBytes = 120;
constexpr size_t kAudioDataKeepBytes = 64;

void redactBase64AudioValue(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "data" && member.is_string()) {
        const auto& s = member.get_ref<const std::string&>();
        if (s.size() > kMaxAudioDataBytes) {
          member = s.substr(0, kAudioDataKeepBytes) + fmt::format("…(base64 audio, {} chars)", s.size());
        }
        continue;
      }
      if (key == "data") continue;
      redactBase64AudioValue(member);
    }
  } else if (value.is_array()) {
    for (auto& e : value) redactBase64AudioValue(e);
  }
}

bool IsSecretHeader(std::string_view name) {
  std::string n = ToLowerAscii(name);
  return n == "authorization" || n == "proxy-authorization" || n == "api-key" || n == "x-api-key" ||
         n == "cookie" || n == "x-goog-api-key";
}

}  // namespace

void LogHTTPAPIError(std::string_view label, int status, std::string_view formatted, std::source_location where) {
  if (TrimSpaceView(formatted).empty()) return;
  ColorPrintText(Color::kRed, fmt::format("[{}] API error HTTP {}: {}\n", label, status, formatted), where);
}

void DebugHTTPRequest(std::string_view label, std::string_view method, std::string_view url,
                      std::source_location where) {
  if (!IsDebugMode()) return;
  ColorPrintText(Color::kYellow, fmt::format("[{}] >>> {} {}\n", label, method, RedactURLUserInfo(url)), where);
}

void DebugHTTPHeaders(std::string_view label, const HttpHeaders& headers, std::source_location where) {
  if (!IsDebugMode()) return;
  for (const auto& [name, value] : headers) {
    ColorPrintText(Color::kYellow, fmt::format("[{}] >>> {}: {}\n", label, name, MaskHeaderForTrace(name, value)),
                   where);
  }
}

void DebugHTTPResponse(std::string_view label, int status, std::string_view body, std::source_location where) {
  if (!IsDebugMode()) return;
  ColorPrintText(Color::kYellow, fmt::format("[{}] <<< HTTP {}\n", label, status), where);
  if (body.empty()) return;
  std::string text(body);
  if (ContainsText(ToLowerAscii(label), "tts")) text = redactBase64AudioInJSON(text);
  ColorPrintText(Color::kYellow, fmt::format("[{}] <<< body: {}\n", label, TruncateDebugHTTP(text)), where);
}

void DebugHTTPSSELine(std::string_view label, std::string_view line, std::source_location where) {
  if (!IsDebugMode()) return;
  std::string_view l = TrimSpaceView(line);
  if (l.empty()) return;
  ColorPrintText(Color::kYellow, fmt::format("[{}] <<< sse: {}\n", label, TruncateDebugHTTP(l)), where);
}

void DebugHTTPNoteText(std::string_view label, std::string_view text, std::source_location where) {
  if (!IsDebugMode()) return;
  ColorPrintText(Color::kYellow, fmt::format("[{}] {}\n", label, text), where);
}

std::string TruncateDebugHTTP(std::string_view text) {
  if (text.size() <= kMaxDebugHTTPBytes) return std::string(text);
  return std::string(text.substr(0, kMaxDebugHTTPBytes)) + "…(truncated)";
}

std::string redactBase64AudioInJSON(std::string_view bytes) {
  auto value = ParseJson(bytes);
  if (!value) return std::string(bytes);
  redactBase64AudioValue(*value);
  return ToJsonText(*value);
}

std::string MaskHeaderForTrace(std::string_view name, std::string_view value) {
  if (!IsSecretHeader(name)) return std::string(value);
  // "Bearer sk-..." keeps its scheme word so the trace still shows how it authenticates.
  std::string_view v = TrimSpaceView(value);
  size_t space = v.find(' ');
  if (space != std::string_view::npos) {
    return std::string(v.substr(0, space + 1)) + MaskSecret(v.substr(space + 1));
  }
  return MaskSecret(v);
}

std::string RedactURLUserInfo(std::string_view url) {
  auto parsed = ParseURL(TrimSpaceView(url));
  if (!parsed) {
    // Not parseable: drop anything that looks like user information before a host.
    size_t scheme = url.find("://");
    size_t at = url.find('@');
    if (scheme != std::string_view::npos && at != std::string_view::npos && at > scheme) {
      size_t slash = url.find('/', scheme + 3);
      if (slash == std::string_view::npos || at < slash) {
        return std::string(url.substr(0, scheme + 3)) + std::string(url.substr(at + 1));
      }
    }
    return std::string(url);
  }
  if (!parsed->hasUserInfo) return std::string(url);
  return parsed->canonicalNoUserInfo;
}

}  // namespace qmt
