#pragma once
// A streaming multipart/form-data reader: file parts are spooled to anonymous
// temporary files (deleted when closed, nothing left behind), text fields kept in
// memory, so an upload never sits in memory whole.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "http/router.h"
#include "platform/fd.h"

namespace qmt::http {

struct SpooledFile {
  std::string field;        // the part's name
  std::string filename;     // as sent
  std::string contentType;  // the part's Content-Type
  std::uint64_t size = 0;   // bytes of the content (counted even past spoolLimit)
  platform::UniqueFd fd;    // content, at most spoolLimit + 1 bytes; positioned at 0
};

struct MultipartForm {
  std::map<std::string, std::string> fields;  // the first value of each text field
  std::vector<SpooledFile> files;
  std::size_t fileParts = 0;  // file parts seen (also those not spooled)
};

struct MultipartLimits {
  std::uint64_t spoolLimit = 10485760;  // bytes kept of one file (one more marks it too large)
  std::size_t maxFiles = 8;             // file parts past this are counted, not spooled
  std::size_t maxFieldBytes = 64 * 1024;
};

// The boundary of a "multipart/form-data; boundary=..." content type, or an error.
Result<std::string> MultipartBoundary(const std::string& contentType);
// Reads the whole body. Errors carry the parser's message.
Result<MultipartForm> ReadMultipart(BodyReader& body, const std::string& boundary, const MultipartLimits& limits = {});

}  // namespace qmt::http
