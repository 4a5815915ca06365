// JSON request bodies through the binder, as the API handlers read them, and the
// records a body becomes (the shell type of shell/connect, a message record), written
// back the way answers are.
#include <cstddef>
#include <cstdint>

#include "core/records.h"
#include "http/router.h"

using namespace qmt;
using namespace qmt::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BeastRequest raw;
  raw.method(boost::beast::http::verb::post);
  raw.target("/api/project/save");
  raw.body().assign(reinterpret_cast<const char*>(data), size);
  Request req(std::move(raw), "");

  (void)BindJson(req, {{"title", FieldType::String, Required::Yes, kMaxTitleChars},
                       {"shell", FieldType::Object},
                       {"max_steps", FieldType::Int},
                       {"before_id", FieldType::Uint},
                       {"attachment_ids", FieldType::Array, Required::Yes},
                       {"enabled", FieldType::Bool, Required::Yes},
                       {"temperature", FieldType::Number, Required::Yes},
                       {"note", FieldType::Any, Required::Yes}});
  auto body = BindJson(req);
  if (!body) return 0;
  (void)DumpJson(*body);
  for (const char* key : {"title", "max_steps", "before_id", "enabled", "temperature"}) {
    (void)GetString(*body, key);
    (void)GetBool(*body, key);
    (void)GetInt(*body, key);
  }
  if (auto it = body->find("shell"); it != body->end()) {
    if (auto shell = ShellTypeFromJson(nlohmann::ordered_json(*it))) (void)DumpJson(ToJson(*shell));
  }
  if (auto record = TaskMessageRecordFromJson(nlohmann::ordered_json(*body))) (void)DumpJson(ToJson(*record));
  return 0;
}
