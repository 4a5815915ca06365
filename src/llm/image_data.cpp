#include "llm/image_data.h"

#include "core/base64.h"
#include "core/text.h"

namespace qmt {

std::string normalizeImageMime(std::string_view mime) {
  std::string m = ToLowerAscii(TrimSpace(mime));
  if (m == "image/jpg") return "image/jpeg";
  if (m.starts_with("image/")) return m;
  return "image/jpeg";
}

std::string imageMimeFromBase64(std::string_view base64) {
  auto decoded = Base64Decode(TrimSpace(base64));
  if (!decoded || decoded->size() < 3) return "image/jpeg";
  const std::string& b = *decoded;
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  if (b.size() >= 8 && at(0) == 0x89 && b.compare(1, 3, "PNG") == 0) return "image/png";
  if (b.size() >= 6 && b.compare(0, 3, "GIF") == 0) return "image/gif";
  if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0) return "image/webp";
  return "image/jpeg";
}

std::string ImageDataURL(const std::string& mime, const std::string& base64) {
  std::string data = TrimSpace(base64);
  if (data.empty()) return "";
  if (data.starts_with("data:")) return data;
  std::string type = TrimSpaceView(mime).empty() ? imageMimeFromBase64(data) : mime;
  return "data:" + normalizeImageMime(type) + ";base64," + data;
}

}  // namespace qmt
