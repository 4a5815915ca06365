/*
 * Converts the message types to and from JSON and decodes provider answers. The nlohmann library
 * finds the to_json and from_json overloads by argument type, so nested values convert through one
 * another: an answer writes its message, which writes its tool calls and their functions. The
 * from_json readers start from a default value, keep it for missing or null keys, and let a wrong
 * type throw to their caller. DecodeOpenAIChatResponse turns such exceptions into a failed Result,
 * while DecodeOpenAIAPIError skips mistyped texts.
 */
#include "llm/chat_types.h"

#include <cctype>

#include "core/json_parse.h"
#include "core/text.h"

namespace qmt {

using nlohmann::json;

namespace {


// The casts matter for UTF-8 text: std::isspace is undefined for negative char values. A string of
// white space only gives an empty result.
std::string trimmed(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Reads key into out when present and not null; a wrong type throws (decoding error).
template <class T>
void readKey(const json& j, const char* key, T& out) {
  // Leaves out untouched when the key is missing or null, so it must hold its default beforehand.
  // On a value that is not an object, find() returns end(), so every key counts as missing.
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Raw JSON written as the value it holds; bytes that are not JSON go out as a string
// so the output stays valid JSON; empty bytes are null.
json rawValue(const std::string& raw) {
  if (raw.empty()) return nullptr;
  return JsonOrText(raw);
}

// Reverses rawValue for JSON: null returns to empty bytes and an object to its compact text. Bytes
// that were not JSON do not return as they were: abc is written as a string and read back as "abc"
// with its quotes.
std::string rawBytes(const json& v) { return v.is_null() ? std::string() : v.dump(); }

template <class T>
void putIfNotEmpty(json& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}

// Omitting zero loses nothing, because the readers start from zero.
void putIfNotZero(json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

bool OpenAIAPIError::Empty() const { return IsBlank(message); }

std::string OpenAIAPIError::Format() const {
  if (Empty()) return "";
  std::string msg = trimmed(message);
  std::string typ = trimmed(type);
  std::string c;
  if (code.is_null()) {
    // A marker for "no code"; a string code with this same text is treated as absent below.
    c = "<nil>";
  } else if (code.is_string()) {
    c = trimmed(code.get<std::string>());
  } else {
    c = trimmed(code.dump());
  }
  // A blank type drops the code as well. With message "bad key", type "auth" and code 401 the
  // result is "auth (401): bad key"; without the type it is just "bad key".
  if (typ.empty()) return msg;
  if (c.empty() || c == "<nil>") return typ + ": " + msg;
  return typ + " (" + c + "): " + msg;
}

// Never throws on a mistyped message or type, but leaves it empty. An "error" that is a plain
// string thus gives an empty record, for which streamAskOpenAI logs nothing.
OpenAIAPIError DecodeOpenAIAPIError(const json& j) {
  OpenAIAPIError e;
  if (!j.is_object()) return e;
  if (auto it = j.find("message"); it != j.end() && it->is_string()) e.message = it->get<std::string>();
  if (auto it = j.find("type"); it != j.end() && it->is_string()) e.type = it->get<std::string>();
  if (auto it = j.find("param"); it != j.end()) e.param = *it;
  if (auto it = j.find("code"); it != j.end()) e.code = *it;
  return e;
}

Result<OpenAIChatResponse> DecodeOpenAIChatResponse(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) return Fail(parsed.error());
  try {
    const json& j = *parsed;
    // Without this check an array or number would pass as an answer with no fields, since key
    // look-ups on it find nothing.
    if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into OpenAIChatResponse");
    OpenAIChatResponse r;
    readKey(j, "id", r.id);
    readKey(j, "model", r.model);
    if (auto it = j.find("usage"); it != j.end() && !it->is_null()) {
      readKey(*it, "prompt_tokens", r.usage.prompt_tokens);
      readKey(*it, "completion_tokens", r.usage.completion_tokens);
      readKey(*it, "total_tokens", r.usage.total_tokens);
    }
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return Fail("json: cannot unmarshal " + std::string(it->type_name()) + " into error");
      OpenAIAPIError e;
      // Stricter than DecodeOpenAIAPIError: a message or type that is not a string fails the whole
      // decoding.
      readKey(*it, "message", e.message);
      readKey(*it, "type", e.type);
      if (auto p = it->find("param"); p != it->end()) e.param = *p;
      if (auto c = it->find("code"); c != it->end()) e.code = *c;
      r.error = std::move(e);
    }
    if (auto it = j.find("choices"); it != j.end() && !it->is_null()) {
      for (const json& cj : *it) {
        OpenAIChatResponse::Choice c;
        readKey(cj, "index", c.index);
        readKey(cj, "finish_reason", c.finish_reason);
        if (auto m = cj.find("message"); m != cj.end() && !m->is_null()) {
          readKey(*m, "role", c.message.role);
          readKey(*m, "content", c.message.content);
          readKey(*m, "reasoning_content", c.message.reasoning_content);
          if (auto tcs = m->find("tool_calls"); tcs != m->end() && !tcs->is_null()) {
            for (const json& tj : *tcs) {
              OpenAIChatResponse::ToolCall tc;
              readKey(tj, "id", tc.id);
              readKey(tj, "type", tc.type);
              if (auto f = tj.find("function"); f != tj.end() && !f->is_null()) {
                readKey(*f, "name", tc.function.name);
                readKey(*f, "arguments", tc.function.arguments);
              }
              c.message.tool_calls.push_back(std::move(tc));
            }
          }
        }
        // Added even when the choice has no message, so the entries keep the count and order of
        // the input.
        r.choices.push_back(std::move(c));
      }
    }
    // Success means only that the body could be decoded; the provider's own failure is in r.error,
    // which the caller must check.
    return r;
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
}

void to_json(json& j, const LLMFunction& v) {
  // Arguments holding {"x":1} are embedded as a nested object, not as an escaped string.
  j = json{{"index", v.Index}, {"name", v.Name}, {"arguments", rawValue(v.Arguments)}};
}

void from_json(const json& j, LLMFunction& v) {
  // Resets a reused object, so keys absent from the input do not keep old values.
  v = LLMFunction{};
  readKey(j, "index", v.Index);
  readKey(j, "name", v.Name);
  // Needs no null test of its own, because rawBytes maps null to empty.
  if (auto it = j.find("arguments"); it != j.end()) v.Arguments = rawBytes(*it);
}

void to_json(json& j, const LLMToolCall& v) {
  j = json{{"id", v.ID}, {"type", v.Type}, {"function", v.Function}};
}

void from_json(const json& j, LLMToolCall& v) {
  v = LLMToolCall{};
  readKey(j, "id", v.ID);
  readKey(j, "type", v.Type);
  readKey(j, "function", v.Function);
}

void to_json(json& j, const LLMToolMessage& v) {
  // Thinking is written even when empty, unlike in LLMMessage, where the key is then left out.
  j = json{{"role", v.Role}, {"content", v.Content}, {"thinking", v.Thinking}};
  putIfNotEmpty(j, "tool_calls", v.ToolCalls);
}

void from_json(const json& j, LLMToolMessage& v) {
  v = LLMToolMessage{};
  readKey(j, "role", v.Role);
  readKey(j, "content", v.Content);
  readKey(j, "thinking", v.Thinking);
  readKey(j, "tool_calls", v.ToolCalls);
}

void to_json(json& j, const LLMMessage& v) {
  j = json{{"role", v.Role}, {"content", v.Content}};
  putIfNotEmpty(j, "thinking", v.Thinking);
  putIfNotEmpty(j, "tool_call_id", v.ToolCallID);
  putIfNotEmpty(j, "tool_name", v.ToolName);
  putIfNotEmpty(j, "tool_calls", v.ToolCalls);
  putIfNotEmpty(j, "images", v.Images);
  putIfNotEmpty(j, "image_mimes", v.ImageMimes);
}

void from_json(const json& j, LLMMessage& v) {
  v = LLMMessage{};
  readKey(j, "role", v.Role);
  readKey(j, "content", v.Content);
  readKey(j, "thinking", v.Thinking);
  readKey(j, "tool_call_id", v.ToolCallID);
  readKey(j, "tool_name", v.ToolName);
  readKey(j, "tool_calls", v.ToolCalls);
  readKey(j, "images", v.Images);
  readKey(j, "image_mimes", v.ImageMimes);
}

void to_json(json& j, const LLMAnswer& v) {
  j = json{{"message", v.Message}, {"done", v.Done}, {"model", v.Model}};
  putIfNotEmpty(j, "done_reason", v.DoneReason);
  putIfNotZero(j, "prompt_eval_count", v.PromptEvalCount);
  putIfNotZero(j, "eval_count", v.EvalCount);
}

void from_json(const json& j, LLMAnswer& v) {
  v = LLMAnswer{};
  readKey(j, "message", v.Message);
  readKey(j, "done", v.Done);
  readKey(j, "done_reason", v.DoneReason);
  readKey(j, "model", v.Model);
  readKey(j, "prompt_eval_count", v.PromptEvalCount);
  readKey(j, "eval_count", v.EvalCount);
}

// Absent param and code are written as null. Reading goes through DecodeOpenAIAPIError, so there
// is no matching from_json.
void to_json(json& j, const OpenAIAPIError& v) {
  j = json{{"message", v.message}, {"type", v.type}, {"param", v.param}, {"code", v.code}};
}

}  // namespace qmt
