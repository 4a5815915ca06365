// The streamed chat-completions call of ask mode: Server-Sent Events read line by line,
// the answer and reasoning texts grown with every delta.
#include "llm/chat_stream.h"

#include <thread>

#include <fmt/format.h>

#include "core/console.h"
#include "core/thread_entry.h"
#include "core/http_trace.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "llm/ask_messages.h"
#include "llm/openai_client.h"
#include "llm/provider_http.h"
#include "llm/provider_registry.h"

namespace qmt {

namespace {

constexpr std::string_view kStreamLabel = "OpenAI ask/stream";


// Gives a string without its quotes and other values as JSON text, so 429 and "429" both read 429;
// null becomes empty.
std::string codeText(const nlohmann::json& j) {
  if (j.is_null()) return "";
  if (j.is_string()) return j.get<std::string>();
  return j.dump();
}

}  // namespace

// Handles one line in a fixed order: error, usage, choices, model name. It returns kAppended only
// if answer or reasoning text grew, which is the caller's cue to publish, and kEnd for "[DONE]" or
// an error with a message.
StreamedAnswer::Line StreamedAnswer::Feed(std::string_view rawLine) {
  std::string line = TrimSpace(rawLine);
  if (line.empty()) return Line::kMore;
  // The prefix is optional, so a bare JSON object on a line, such as an error sent without event
  // framing, is parsed as well.
  if (line.starts_with("data:")) line = TrimSpace(std::string_view(line).substr(5));
  if (line == "[DONE]") return Line::kEnd;

  auto parsed = ParseJson(line);
  if (!parsed || !parsed->is_object()) {
    ColorPrintf(Color::kRed, "OpenAI 流 JSON 解析错误:{}\n", RedactKey(line, apiKey));
    return Line::kMore;
  }
  const nlohmann::json& chunk = *parsed;
  bool appended = false;
  try {
    if (auto it = chunk.find("error"); it != chunk.end() && it->is_object()) {
      std::string message = it->value("message", std::string());
      // An error object with a blank message does not end the stream; the rest of the chunk is
      // still read.
      if (!IsBlank(message)) {
        OpenAIAPIError apiErr = DecodeOpenAIAPIError(*it);
        // The status is a constant because Feed sees only lines, not the HTTP status.
        LogHTTPAPIError(kStreamLabel, 200, RedactKey(apiErr.Format(), apiKey));
        std::string code = codeText(it->value("code", nlohmann::json()));
        std::string text = "API 错误: " + TrimSpace(message);
        if (!code.empty()) text += " (" + code + ")";
        // The key is masked in the assembled text, so both the message and the code are covered.
        error = Error(RedactKey(text, apiKey));
        return Line::kEnd;
      }
    }
    // Read whether or not a finish reason has come, because the usage chunk may trail it. A later
    // usage object replaces the counts and does not add to them.
    if (auto it = chunk.find("usage"); it != chunk.end() && it->is_object()) {
      promptTokens = it->value("prompt_tokens", int64_t{0});
      completionTokens = it->value("completion_tokens", int64_t{0});
    }
    // The finished flag is tested once per chunk, before the loop. The chunk that carries the
    // finish reason therefore still adds its own text, and only the choices of later chunks are
    // ignored.
    if (auto it = chunk.find("choices"); it != chunk.end() && it->is_array() && !finished) {
      for (const auto& choice : *it) {
        if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) {
          // Fetching the value as JSON and testing its type lets a null or mistyped field count as
          // no text. Asking value() for a string directly would throw on null.
          std::string r = d->value("reasoning_content", nlohmann::json()).is_string()
                              ? (*d)["reasoning_content"].get<std::string>()
                              : std::string();
          std::string c =
              d->value("content", nlohmann::json()).is_string() ? (*d)["content"].get<std::string>() : std::string();
          if (!r.empty()) {
            reasoning += r;
            appended = true;
          }
          if (!c.empty()) {
            answer += c;
            appended = true;
          }
        }
        if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string() && !f->get<std::string>().empty()) {
          finished = true;
        }
      }
    }
    if (auto it = chunk.find("model"); it != chunk.end() && it->is_string() && !it->get<std::string>().empty()) {
      model = it->get<std::string>();
    }
  } catch (const std::exception&) {
    // A usage count of the wrong type throws before the choices are read, so none of that chunk's
    // text has been added when it is skipped.
    ColorPrintf(Color::kRed, "OpenAI 流 JSON 解析错误:{}\n", RedactKey(line, apiKey));
    return Line::kMore;
  }
  return appended ? Line::kAppended : Line::kMore;
}

// Builds the request, reads the stream through StreamedAnswer and then judges the result in a
// fixed order: the caller's cancellation, an error found in the stream, a failed transfer, the
// HTTP status, and only then the answer.
Result<LLMAnswer> streamAskOpenAI(CancelToken* token, const LLMProviderConfig& provider,
                                        const std::string& model, const std::vector<LLMMessage>& conversation,
                                        const AskStreamCallback& callback, bool webSearch) {
  nlohmann::json body{{"model", model},
                      {"messages", askMessagesToOpenAI(provider, model, conversation)},
                      {"stream", true},
                      {"stream_options", {{"include_usage", true}}}};
  applyLLMCallAdaptations(&provider, model, &body, webSearch);

  // The transfer runs on a token of its own: it follows the task's token, and also
  // fires a short while after the finish reason when the provider keeps the body open
  // without "[DONE]" (the trailing usage chunk is read in that time).
  auto streamToken = CancelToken::Create();
  // Passes on the caller's own cancellation error, so the reason is kept. The lambda holds its own
  // reference to streamToken.
  CancelCallbackGuard follow(token, [token, streamToken] {
    streamToken->Cancel(token->Err().value_or(Error::Cancelled(kCancelledText)));
  });
  std::thread graceTimer;

  StreamedAnswer streamed;
  streamed.model = model;
  streamed.apiKey = provider.apiKey;
  auto onLine = [&](std::string_view rawLine) -> bool {
    if (token && token->Cancelled()) return false;
    if (IsDebugMode()) DebugHTTPSSELine(kStreamLabel, RedactKey(rawLine, provider.apiKey));
    const StreamedAnswer::Line step = streamed.Feed(rawLine);
    if (step == StreamedAnswer::Line::kEnd) return false;
    if (step == StreamedAnswer::Line::kAppended && callback) {
      callback(streamed.answer, streamed.reasoning, streamed.model);
    }
    // A joinable timer means it has already been started. Without this test, the next line after
    // the finish reason would assign over a running thread, which terminates the program.
    if (streamed.finished && !graceTimer.joinable()) {
      graceTimer = std::thread([streamToken] {
        (void)GuardUnit("流式宽限计时", [&] {
          // If the token has not fired within 1500 ms, the timer fires it and so ends the
          // transfer.
          if (!streamToken->WaitFor(kStreamGraceAfterFinish)) streamToken->Cancel(Error::Cancelled("stream grace time over"));
        });
      });
    }
    return true;
  };

  auto outcome = PostChatCompletionsStream(streamToken.get(), provider, body, kStreamLabel, onLine);
  // Must come before the join, which would otherwise wait out the rest of the grace time. The join
  // itself is needed before any return below, because destroying a joinable thread terminates the
  // program.
  streamToken->Cancel(Error::Cancelled("stream ended"));  // ends the grace timer
  if (graceTimer.joinable()) graceTimer.join();

  // Asked first because a cancellation by the caller also stops the transfer and would otherwise
  // be reported as a transfer error or taken for a finished answer.
  if (token && token->Cancelled()) return Fail(token->Err().value_or(Error::Cancelled(kCancelledText)));
  if (streamed.error) return Fail(*streamed.error);
  if (!outcome) {
    // The grace time ending the transfer after the finish reason is a normal end.
    if (!streamed.finished) return Fail(outcome.error());
  } else if (outcome->status < 200 || outcome->status > 299) {
    // The decoded error object serves the log only; the returned error quotes the body itself,
    // whatever its format.
    auto j = ParseJson(outcome->errorBody);
    if (j && j->is_object() && j->contains("error")) {
      OpenAIAPIError apiErr = DecodeOpenAIAPIError((*j)["error"]);
      if (!apiErr.Empty()) LogHTTPAPIError(kStreamLabel, outcome->status, RedactKey(apiErr.Format(), provider.apiKey));
    }
    return Fail(fmt::format("OpenAI 兼容 API HTTP {}: {}", outcome->status,
                            QuotedBody(outcome->errorBody, 512, provider.apiKey)));
  }

  LLMAnswer response;
  response.Message.Role = "assistant";
  response.Message.Content = std::move(streamed.answer);
  response.Message.Thinking = std::move(streamed.reasoning);
  response.Done = true;
  // Fixed text: Feed records that a finish reason came, not which one.
  response.DoneReason = "stop";
  response.Model = streamed.model;
  response.PromptEvalCount = streamed.promptTokens;
  response.EvalCount = streamed.completionTokens;
  return response;
}

Result<LLMAnswer> StreamAskModeAgent(CancelToken* token, const std::string& providerId, const std::string& model,
                                           const std::vector<LLMMessage>& conversation,
                                           const AskStreamCallback& callback, bool webSearch) {
  if (token && token->Cancelled()) return Fail(token->Err().value_or(Error::Cancelled(kCancelledText)));
  auto resolved = ResolveForChat(providerId, model);
  if (!resolved) return Fail(resolved.error());
  // The request uses the resolved provider and model name, which may differ from the arguments.
  return streamAskOpenAI(token, resolved->provider, resolved->model, conversation, callback, webSearch);
}

}  // namespace qmt
