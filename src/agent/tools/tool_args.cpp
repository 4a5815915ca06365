/*
 * Parses a call's raw arguments once, keeps them as a JSON object and reads single keys on demand;
 * it also builds catalogue entries. Parse lets only an object through to the private constructor,
 * which String and Bool rely on for their lookups. A key of the wrong type therefore fails when it
 * is read, not in Parse.
 */
#include "agent/tools/tool_args.h"

#include <fmt/format.h>

#include "core/json_parse.h"

namespace qmt {

Result<ToolArgsReader> ToolArgsReader::Parse(std::string_view raw, std::string_view tool) {
  auto parsed = ParseJson(raw);
  if (!parsed) return Fail(Error::Invalid(parsed.error().message()));
  nlohmann::json value = std::move(*parsed);
  if (!value.is_object()) {
    return Fail(Error::Invalid(fmt::format("json: cannot unmarshal {} into {} arguments", value.type_name(), tool)));
  }
  return ToolArgsReader(std::move(value));
}

Result<std::string> ToolArgsReader::String(std::string_view key) const {
  auto it = object_.find(key);
  // A caller cannot tell an absent key from an explicit "", and a key the catalogue lists as
  // required is not enforced here.
  if (it == object_.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(Error::Invalid(fmt::format("json: cannot unmarshal {} into {} of type string", it->type_name(), key)));
  }
  return it->get<std::string>();
}

Result<bool> ToolArgsReader::Bool(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    return Fail(Error::Invalid(fmt::format("json: cannot unmarshal {} into {} of type bool", it->type_name(), key)));
  }
  return it->get<bool>();
}

nlohmann::json ToolCatalogEntry(std::string_view name, std::string_view description,
                                std::initializer_list<ToolParam> params, std::initializer_list<std::string_view> required) {
  // Made an object explicitly: a default json value is null, and a tool without parameters would
  // then show null instead of {}. The required list below is made an array for the same reason.
  nlohmann::json properties = nlohmann::json::object();
  for (const auto& p : params) {
    properties[std::string(p.name)] = {{"type", p.type}, {"description", p.description}};
  }
  nlohmann::json requiredList = nlohmann::json::array();
  for (auto r : required) requiredList.push_back(r);
  return {{"type", "function"},
          {"function",
           {{"name", name},
            {"description", description},
            {"parameters", {{"type", "object"}, {"properties", properties}, {"required", requiredList}}}}}};
}

}  // namespace qmt
