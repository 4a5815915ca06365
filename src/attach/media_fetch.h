#pragma once
// Downloads of the media a model's answer points at (generated speech and images).
//
// The address comes from a remote answer, so the download is bounded on every side:
// only http and https (redirects included), at most `maxBytes` of body (a longer body
// is an error, never a success cut short), the client's time limit and the caller's
// CancelToken. The request carries no header of the caller's, so no provider key
// ever travels with it, whatever host the address names.
//
// The body is collected in memory (it is at most `maxBytes`); nothing is written to
// disk here, so a failed or cancelled download leaves no file behind.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cancel_token.h"
#include "core/error.h"
#include "core/http_client.h"

namespace qmt {

// What is being fetched: it names the download in the error texts.
enum class MediaKind { kAudio, kImage };

inline constexpr std::string_view kMediaURLSchemeRefused = "下载地址仅支持 http 和 https";
inline constexpr std::string_view kMediaTooLarge = "文件过大";
// The time limit of an image download.
inline constexpr std::chrono::seconds kImageDownloadTimeout{180};

struct FetchedMedia {
  std::string bytes;
  std::string contentType;  // as the server declared it; informative only
};

// Errors: kMediaURLSchemeRefused (nothing is sent), "下载音频失败: " / "下载图片失败: "
// wrapping a transport error, "下载音频 HTTP %d" / "下载图片 HTTP %d" for a status
// outside 200-299, kMediaTooLarge (kInvalid) for a body (declared or received) over maxBytes,
// and the token's own error once it has fired.
Result<FetchedMedia> FetchMediaURL(std::string_view url, MediaKind kind, const HttpClient& client,
                                   CancelToken* token, std::int64_t maxBytes);

// True for an address of the two schemes a download may use (any case, trimmed).
bool IsHTTPURL(std::string_view url);

}  // namespace qmt
