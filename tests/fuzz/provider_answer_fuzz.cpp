// A provider's answer as the chat client decodes it: the whole JSON answer with its
// tool calls and their argument texts, an error object, and the same bytes split into
// lines as a streamed answer arrives.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/http_client.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "llm/chat_types.h"

using namespace qmt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, 512);
  const std::string body = in.ConsumeRemainingBytesAsString();

  if (auto answer = DecodeOpenAIChatResponse(body)) {
    for (const auto& choice : answer->choices) {
      for (const auto& call : choice.message.tool_calls) {
        if (auto args = ParseJson(call.function.arguments)) (void)args->dump();
      }
    }
  }
  if (auto j = ParseJson(body); j && j->is_object()) {
    if (auto e = j->find("error"); e != j->end() && e->is_object()) (void)DecodeOpenAIAPIError(*e).Format();
  }

  LineSplitter lines(4096);
  auto onLine = [](std::string_view line) {
    std::string_view t = TrimSpaceView(line);
    if (t.starts_with("data:")) t = TrimSpaceView(t.substr(5));
    if (t == "[DONE]") return false;
    (void)ParseJson(t);
    return true;
  };
  bool going = true;
  for (std::size_t at = 0; going && at < body.size(); at += piece) {
    going = lines.Feed(std::string_view(body).substr(at, piece), onLine);
  }
  if (going) lines.Finish(onLine);
  return 0;
}
