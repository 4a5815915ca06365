// A streamed answer as ask mode reads it: the body split into lines in pieces of a
// fuzzed size, each line fed to the stream parser until it ends the stream.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/http_client.h"
#include "llm/chat_stream.h"

using namespace qmt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, 512);
  const std::string body = in.ConsumeRemainingBytesAsString();

  StreamedAnswer streamed;
  streamed.model = "m";
  LineSplitter lines(64 * 1024);
  auto onLine = [&](std::string_view line) { return streamed.Feed(line) != StreamedAnswer::Line::kEnd; };
  bool going = true;
  for (std::size_t at = 0; going && at < body.size(); at += piece) {
    going = lines.Feed(std::string_view(body).substr(at, piece), onLine);
  }
  if (going) lines.Finish(onLine);
  return 0;
}
