#pragma once
// The chat message types shared by the whole agent side: the conversation the agent
// sends, the tool calls a model asks for, the decoded result of one model turn, and
// the wire records of a chat-completions answer. Plain values; none owns a resource.
//
// JSON: every type has nlohmann to_json/from_json with the keys below; "omitted when
// empty" keys are left out when the value is empty or zero. `LLMFunction::Arguments`
// is raw JSON: it is written into the output as the JSON value it holds (a tool call
// stored in AiMeta therefore keeps "arguments" as an object), and read back as the
// encoded bytes of whatever value is found there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qmt {

// The function part of a tool call.
struct LLMFunction {
  std::int64_t Index = 0;  // ["index"]: position of the call within the answer, from 0
  std::string Name;        // ["name"]
  std::string Arguments;   // ["arguments"]: raw JSON, normally an object
};

// One tool call requested by the model (also the stored form in AiMeta "tool_calls").
struct LLMToolCall {
  std::string ID;    // ["id"]
  std::string Type;  // ["type"]: "function"
  LLMFunction Function;  // ["function"]
};

// The assistant's message inside one model turn.
struct LLMToolMessage {
  std::string Role;                   // ["role"]
  std::string Content;                // ["content"]
  std::string Thinking;               // ["thinking"]
  std::vector<LLMToolCall> ToolCalls;  // ["tool_calls"], omitted when empty
};

// One entry of a conversation, in task mode (with tool calls and results) and in ask
// mode and image generation alike.
struct LLMMessage {
  std::string Role;     // ["role"]: "system", "user", "assistant" or "tool"
  std::string Content;  // ["content"]
  std::string Thinking;    // ["thinking"], omitted when empty
  std::string ToolCallID;  // ["tool_call_id"], omitted when empty
  std::string ToolName;    // ["tool_name"], omitted when empty
  std::vector<LLMToolCall> ToolCalls;   // ["tool_calls"], omitted when empty
  std::vector<std::string> Images;      // ["images"]: base64 data, no data-URL prefix
  std::vector<std::string> ImageMimes;  // ["image_mimes"]: by position, may be shorter
};

// The result of one model turn, whatever the wire format (a tool-calling answer or a
// streamed one).
struct LLMAnswer {
  LLMToolMessage Message;  // ["message"]
  bool Done = false;       // ["done"]
  std::string DoneReason;  // ["done_reason"]
  std::string Model;       // ["model"]: the model that answered
  std::int64_t PromptEvalCount = 0;  // ["prompt_eval_count"]: prompt tokens, omitted when zero
  std::int64_t EvalCount = 0;        // ["eval_count"]: completion tokens, omitted when zero
};

// The error object of a provider answer.
struct OpenAIAPIError {
  std::string message;  // ["message"]
  std::string type;     // ["type"]
  nlohmann::json param;  // ["param"]: any JSON value (null when absent)
  nlohmann::json code;   // ["code"]: any JSON value, number or string (null when absent)

  // True when the message is blank (only white space).
  bool Empty() const;
  // "" when Empty; else the message alone (blank type), "type: message" (blank or
  // absent code), or "type (code): message".
  std::string Format() const;
};

// The body of a non-streaming chat-completions answer, read leniently.
struct OpenAIChatResponse {
  struct FunctionCall {
    std::string name;
    std::string arguments;  // a JSON text inside a string
  };
  struct ToolCall {
    std::string id;
    std::string type;
    FunctionCall function;
  };
  struct Message {
    std::string role;
    std::string content;
    std::string reasoning_content;
    std::vector<ToolCall> tool_calls;
  };
  struct Choice {
    std::int64_t index = 0;
    Message message;
    std::string finish_reason;
  };
  struct Usage {
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t total_tokens = 0;
  };

  std::string id;
  std::string model;
  Usage usage;
  std::optional<OpenAIAPIError> error;  // absent when the answer has no "error" object
  std::vector<Choice> choices;
};

// Decodes an answer body. Unknown keys are ignored and JSON null counts as absent;
// a key of the wrong type (for example tool-call arguments that are an object rather
// than a string) is a decoding error whose text is the decoder's message.
Result<OpenAIChatResponse> DecodeOpenAIChatResponse(std::string_view body);

// Decodes a JSON error object leniently (non-object or missing keys give empties).
OpenAIAPIError DecodeOpenAIAPIError(const nlohmann::json& j);

void to_json(nlohmann::json& j, const LLMFunction& v);
void from_json(const nlohmann::json& j, LLMFunction& v);
void to_json(nlohmann::json& j, const LLMToolCall& v);
void from_json(const nlohmann::json& j, LLMToolCall& v);
void to_json(nlohmann::json& j, const LLMToolMessage& v);
void from_json(const nlohmann::json& j, LLMToolMessage& v);
void to_json(nlohmann::json& j, const LLMMessage& v);
void from_json(const nlohmann::json& j, LLMMessage& v);
void to_json(nlohmann::json& j, const LLMAnswer& v);
void from_json(const nlohmann::json& j, LLMAnswer& v);
void to_json(nlohmann::json& j, const OpenAIAPIError& v);

}  // namespace qmt
