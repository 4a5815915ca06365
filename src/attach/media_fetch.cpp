/*
 * Downloads a media file into memory with a limit on its size. The address and the token are
 * checked first; then the header callback records status and type, and the data callback collects
 * the body or stops the transfer. The callbacks only set shared locals, and the error is chosen
 * from them once the stream has returned.
 */
#include "attach/media_fetch.h"

#include <charconv>

#include <fmt/format.h>

#include "core/text.h"

namespace qmt {

namespace {

std::string_view kindWord(MediaKind kind) { return kind == MediaKind::kAudio ? "音频" : "图片"; }

std::string headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return TrimSpace(v);
  }
  return {};
}

// The declared Content-Length, or -1 when absent or unreadable.
std::int64_t declaredLength(const HttpHeaders& headers) {
  std::string v = headerValue(headers, "Content-Length");
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be a number, so "12a" gives -1. That is below any sensible cap and leaves
  // the limit to the count of received bytes.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return -1;
  return n;
}

}  // namespace

bool IsHTTPURL(std::string_view url) {
  std::string lower = ToLowerAscii(TrimSpaceView(url));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

Result<FetchedMedia> FetchMediaURL(std::string_view urlIn, MediaKind kind, const HttpClient& client,
                                   CancelToken* token, std::int64_t maxBytes) {
  std::string url = TrimSpace(urlIn);
  if (!IsHTTPURL(url)) return Fail(std::string(kMediaURLSchemeRefused));
  if (token) {
    if (auto reason = token->Err()) return Fail(*reason);
  }

  HttpRequest req;
  req.method = "GET";
  req.url = url;
  FetchedMedia out;
  int status = 0;
  bool tooLarge = false;
  HttpClient::StreamHandlers handlers;
  handlers.onHeaders = [&](int s, const HttpHeaders& headers) {
    status = s;
    out.contentType = headerValue(headers, "Content-Type");
    if (declaredLength(headers) > maxBytes) tooLarge = true;
  };
  handlers.onData = [&](std::string_view chunk) {
    // A failed status or an over-long body ends the transfer at once: nothing more of
    // it is wanted.
    if (status < 200 || status > 299 || tooLarge) return false;
    // Checked before appending, so the buffer stays within the cap: 40 bytes held plus 25 new ones
    // exceed 64.
    if (static_cast<std::int64_t>(out.bytes.size() + chunk.size()) > maxBytes) {
      tooLarge = true;
      return false;
    }
    out.bytes.append(chunk);
    return true;
  };
  auto streamed = client.Stream(req, handlers, token);
  // Looked at before the stream's own error, so a cancelled download reports the cancellation and
  // not a failed transfer.
  if (token) {
    if (auto reason = token->Err()) return Fail(*reason);
  }
  if (!streamed) return Fail(Error::Wrap(fmt::format("下载{}失败: ", kindWord(kind)), streamed.error()));
  status = *streamed;
  if (status < 200 || status > 299) return Fail(fmt::format("下载{} HTTP {}", kindWord(kind), status));
  // Out of range, like any other input over its limit (callers tell it by the code).
  if (tooLarge) return Fail(Error::Invalid(std::string(kMediaTooLarge)));
  return out;
}

}  // namespace qmt
