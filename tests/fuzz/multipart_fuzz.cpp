// The upload form reader: a Content-Type header, then a body read in pieces of a
// fuzzed size, with small limits so the spooling and the caps are reached.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "http/multipart.h"

using namespace qmt;
using namespace qmt::http;

namespace {

class PieceReader final : public BodyReader {
 public:
  PieceReader(std::string body, std::size_t piece) : body_(std::move(body)), piece_(piece) {}
  Result<std::size_t> Read(char* data, std::size_t size) override {
    std::size_t n = std::min({size, piece_, body_.size() - at_});
    std::memcpy(data, body_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::optional<std::uint64_t> ContentLength() const override { return body_.size(); }

 private:
  std::string body_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, 4096);
  const std::string contentType = in.ConsumeRandomLengthString(256);
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) return 0;
  PieceReader body(in.ConsumeRemainingBytesAsString(), piece);
  MultipartLimits limits;
  limits.spoolLimit = 1024;
  limits.maxFiles = 3;
  limits.maxFieldBytes = 256;
  auto form = ReadMultipart(body, *boundary, limits);
  if (!form) return 0;
  for (const SpooledFile& f : form->files) {
    if (f.size <= limits.spoolLimit + 1 && f.fd.get() < 0) __builtin_trap();  // a kept file has its content
  }
  return 0;
}
