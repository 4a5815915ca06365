#pragma once
// What the file tools and the calculator share: reading a call's JSON arguments, the
// form of a catalogue entry, and turning a handler's result into a ToolOutcome.
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tool.h"
#include "core/error.h"

namespace qmt {

// The arguments object of one call. Keys that are not asked for are ignored; an absent
// key or a JSON null reads as the empty value; a key of another JSON type fails
// ("json: cannot unmarshal number into path of type string"). Errors are kInvalid.
class ToolArgsReader {
 public:
  // Fails with the parser's message, or when the value is not an object ("json: cannot
  // unmarshal array into <tool> arguments").
  static Result<ToolArgsReader> Parse(std::string_view raw, std::string_view tool);

  Result<std::string> String(std::string_view key) const;
  Result<bool> Bool(std::string_view key) const;

 private:
  explicit ToolArgsReader(nlohmann::json object) : object_(std::move(object)) {}
  nlohmann::json object_;
};

// One parameter of a catalogue entry.
struct ToolParam {
  std::string_view name;
  std::string_view type;  // "string", "boolean"
  std::string_view description;
};

// {"type": "function", "function": {"name", "description", "parameters": {"type":
// "object", "properties": {...}, "required": [...]}}}.
nlohmann::json ToolCatalogEntry(std::string_view name, std::string_view description,
                                std::initializer_list<ToolParam> params, std::initializer_list<std::string_view> required);

// A handler's text as the tool's content, its error as an error without content.
inline ToolOutcome OutcomeOf(Result<std::string> result) {
  return result ? ToolOutcome::Text(std::move(*result)) : ToolOutcome::Failure(std::move(result.error()));
}

}  // namespace qmt
