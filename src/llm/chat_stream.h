#pragma once
// The streamed chat-completions call of ask mode (Server-Sent Events): no tools, the
// answer published while it is being written. The callback gets the whole answer and
// reasoning text so far (not the delta) and the current model name, on the calling
// thread, once per event that added text.
//
// Cancellation: an absent token never fires; a fired token gives its error at once,
// aborts the transfer and is checked before each line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "core/config.h"
#include "core/error.h"
#include "llm/chat_types.h"

namespace qmt {

// How long the stream is still read after the finish reason, for a trailing usage
// chunk and "[DONE]".
inline constexpr std::chrono::milliseconds kStreamGraceAfterFinish{1500};

// What the lines of a streamed answer add up to. Feed takes one line of the event
// stream as it arrives ("data: {...}", blank lines, "data: [DONE]"): the deltas of
// answer and reasoning text are appended, the model name and token counts kept, the
// first finish reason noted (later choices add nothing), and an error object with a
// message ends the stream as "API 错误: <message>[ (<code>)]". A line that is not a
// JSON object (or nests too deep) is logged and skipped.
struct StreamedAnswer {
  std::string answer;
  std::string reasoning;
  std::string model;  // the request's model until a chunk names one
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  bool finished = false;
  std::optional<Error> error;
  // The provider's key: masked in every text this answer quotes from the stream (the
  // error, the console and debug traces).
  std::string apiKey;

  enum class Line { kMore, kAppended, kEnd };
  Line Feed(std::string_view rawLine);
};

// Called with (answer so far, reasoning so far, model name).
using AskStreamCallback = std::function<void(const std::string&, const std::string&, const std::string&)>;

// Resolves provider and model (ResolveForChat; its errors unchanged), then streams.
Result<LLMAnswer> StreamAskModeAgent(CancelToken* token, const std::string& providerId, const std::string& model,
                                           const std::vector<LLMMessage>& conversation,
                                           const AskStreamCallback& callback, bool webSearch);
Result<LLMAnswer> streamAskOpenAI(CancelToken* token, const LLMProviderConfig& provider,
                                        const std::string& model, const std::vector<LLMMessage>& conversation,
                                        const AskStreamCallback& callback, bool webSearch);

}  // namespace qmt
