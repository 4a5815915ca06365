#pragma once
// Images as chat requests carry them: Base64 data in a data URL, with the image type
// taken from the stored MIME type or sniffed from the bytes.
#include <string>
#include <string_view>

namespace qmt {

// "data:<mime>;base64,<data>" (the text unchanged when it is a data URL already,
// "" for an empty image). An empty MIME type is sniffed from the bytes.
std::string ImageDataURL(const std::string& mime, const std::string& base64);

// Trimmed, lower-cased; "image/jpg" -> "image/jpeg"; any other "image/..." kept;
// anything else "image/jpeg".
std::string normalizeImageMime(std::string_view mime);
// The image type sniffed from decoded Base64 (JPEG, PNG, GIF, WEBP); "image/jpeg"
// when undecodable or unknown.
std::string imageMimeFromBase64(std::string_view base64);

}  // namespace qmt
