// Answers of speech and image-generation models as a hostile provider could send
// them: the image-address digging and the speech-audio reading must end without a
// crash or hang for any bytes. Downloads are never made (the fetcher refuses).
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/image_gen.h"
#include "agent/speech.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  (void)qmt::parseZImageImageURLs(body);
  (void)qmt::dashScopeAPIErrorMessage(body);
  (void)qmt::parseTTSChatAudio(200, body, [](const std::string&) -> qmt::Result<std::string> {
    return qmt::Fail("no downloads while fuzzing");
  });
  return 0;
}
