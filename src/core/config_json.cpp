// The JSON forms of the configuration records: reading with Go-like leniency (unknown
// keys ignored, missing or null keys keep zero values) and writing in the fixed key
// order of the file.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/config.h"

namespace qmt {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Names the JSON kind for error texts. Kinds other than numbers use the library's own words, so a
// boolean is reported as "boolean" although the wanted type is spelled "bool".
std::string TypeName(const json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

// Builds the one error text shared by the readers. A "command_timeout" holding the string "30"
// gives "json: cannot unmarshal string into field command_timeout of type int". Only the kind of
// the value is named, not its content, so a mistyped password or key does not show up in the
// message.
Error TypeError(std::string_view path, const json& v, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(v), path, want));
}

// Each reader leaves `out` alone when the key is missing or null.
Status ReadString(const json& obj, const char* key, std::string_view path, std::string& out) {
  // On a value that is not an object, find gives end() and the key would pass for missing. The
  // callers therefore check is_object before they hand a value to these readers.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(TypeError(path, *it, "string"));
  out = it->get<std::string>();
  return {};
}

// Accepts whole numbers within the range of int. A fraction or exponent form such as 30.0 is
// stored by the parser as a float and is refused, even when its value is whole.
Status ReadInt(const json& obj, const char* key, std::string_view path, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The unsigned case has to come first, because is_number_integer is also true for unsigned
  // values. Read as int64, 18446744073709551615 would turn into -1 and slip through the range
  // check below; here it is compared as uint64 and refused, as is 2147483648.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return Fail(TypeError(path, *it, "int"));
    out = static_cast<int>(v);
    return {};
  }
  // Parsed text gets here with negative numbers only, since the parser stores the others as
  // unsigned. Values built in code from a signed int also arrive here, whatever their sign.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      return Fail(TypeError(path, *it, "int"));
    }
    out = static_cast<int>(v);
    return {};
  }
  return Fail(TypeError(path, *it, "int"));
}

// Takes true and false only; 0, 1 or "true" are type errors.
Status ReadBool(const json& obj, const char* key, std::string_view path, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(TypeError(path, *it, "bool"));
  out = it->get<bool>();
  return {};
}

// Any number will do, integers included. This is needed for the round trip: Number writes a scale
// of 1.0 as 1, which comes back from the parser as an integer.
Status ReadDouble(const json& obj, const char* key, std::string_view path, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number()) return Fail(TypeError(path, *it, "float64"));
  out = it->get<double>();
  return {};
}

Status ReadStrings(const json& obj, const char* key, std::string_view path, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(TypeError(path, *it, "[]string"));
  // Cleared only once the value is known to be an array, so a missing or null key leaves the
  // earlier content in place. An error further down leaves the list partly filled; the callers
  // pass the error on and drop the whole record.
  out.clear();
  for (const auto& e : *it) {
    // A null element becomes an empty string instead of being skipped, so the elements after it
    // keep their positions.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(TypeError(path, e, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

// Finds an object member; an absent or null member gives nullptr, a non-object an error.
Result<const json*> Member(const json& obj, const char* key, std::string_view path) {
  // The result has three outcomes, so callers test twice: first for an error, then for a null
  // pointer meaning "not there". The pointer refers into `obj` and is valid only while that
  // document lives unchanged.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return Fail(TypeError(path, *it, "object"));
  return &*it;
}


// In this and the readers below, the second argument is the key looked up and the third is only
// the path shown in errors. Renaming a key means changing both, and the matching ToJson as well.
Status ReadSelected(const json& o, SelectedLLM& s) {
  QMT_TRY(ReadString(o, "provider_id", "selected_model.provider_id", s.providerId));
  QMT_TRY(ReadString(o, "base_url", "selected_model.base_url", s.baseUrl));
  QMT_TRY(ReadString(o, "model", "selected_model.model", s.model));
  return {};
}

// An entry without "enabled" stays off, because the record starts with false. The API key is taken
// as it stands in the JSON; decrypting it is a separate step.
Status ReadProvider(const json& o, LLMProviderConfig& p) {
  QMT_TRY(ReadString(o, "provider_id", "llm_list.provider_id", p.providerId));
  QMT_TRY(ReadString(o, "name", "llm_list.name", p.name));
  QMT_TRY(ReadString(o, "base_url", "llm_list.base_url", p.baseUrl));
  QMT_TRY(ReadString(o, "api_key", "llm_list.api_key", p.apiKey));
  QMT_TRY(ReadString(o, "model_list", "llm_list.model_list", p.modelList));
  QMT_TRY(ReadBool(o, "enabled", "llm_list.enabled", p.enabled));
  QMT_TRY(ReadBool(o, "use_proxy", "llm_list.use_proxy", p.useProxy));
  QMT_TRY(ReadInt(o, "sort_order", "llm_list.sort_order", p.sortOrder));
  return {};
}

Status ReadSSHHost(const json& o, SSHHost& h) {
  QMT_TRY(ReadString(o, "name", "ssh_list.name", h.name));
  QMT_TRY(ReadString(o, "host", "ssh_list.host", h.host));
  QMT_TRY(ReadString(o, "user", "ssh_list.user", h.user));
  QMT_TRY(ReadString(o, "password", "ssh_list.password", h.password));
  QMT_TRY(ReadString(o, "private_key_path", "ssh_list.private_key_path", h.privateKeyPath));
  QMT_TRY(ReadString(o, "fingerprint", "ssh_list.fingerprint", h.fingerprint));
  return {};
}

Status ReadTerminal(const json& o, TerminalConfig& t) {
  QMT_TRY(ReadString(o, "name", "user_terminals.name", t.name));
  QMT_TRY(ReadString(o, "executable", "user_terminals.executable", t.executable));
  QMT_TRY(ReadString(o, "root_path", "user_terminals.root_path", t.rootPath));
  QMT_TRY(ReadStrings(o, "args", "user_terminals.args", t.args));
  QMT_TRY(ReadStrings(o, "extra_env", "user_terminals.extra_env", t.extraEnv));
  QMT_TRY(ReadString(o, "type_name", "user_terminals.type_name", t.typeName));
  return {};
}

// Reads an array of objects, calling `readOne` for each element on a fresh record. Errors from it
// name the list and the field but not the position, for example "ssh_list.port"-style paths
// without an index.
template <class T>
Status ReadList(const json& root, const char* key, std::vector<T>& out, Status (*readOne)(const json&, T&)) {
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(TypeError(key, *it, "array"));
  out.clear();
  for (const auto& e : *it) {
    T item;
    // A null element still adds a record with its default values. For ssh_list this matters, as
    // hosts are referred to by index: dropping the element would shift every host after it.
    if (!e.is_null()) {
      if (!e.is_object()) return Fail(TypeError(key, e, "object"));
      QMT_TRY(readOne(e, item));
    }
    out.push_back(std::move(item));
  }
  return {};
}

// Writes a float as the shortest text that reads back the same, without a ".0" for
// whole numbers (1 rather than 1.0), as the file has always held it.
ordered_json Number(double v) {
  // The bound keeps the cast well inside int64, where every whole double is exact. So 1.0 is
  // written as 1, while 1.25 takes the other path and stays a float.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<std::int64_t>(v);
  return v;
}

// An empty list is written as null, not []. ReadList treats null like a missing key, so it reads
// back as an empty list.
ordered_json ListOrNull(const std::vector<ordered_json>& items) {
  if (items.empty()) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

ordered_json ToJson(const TerminalConfig& t) {
  // Starts as null and turns into an object with the first key assigned. The order of the
  // assignments is the order of keys in the file, so moving a line changes the file's layout.
  ordered_json j;
  j["name"] = t.name;
  j["executable"] = t.executable;
  j["root_path"] = t.rootPath;
  if (!t.args.empty()) j["args"] = t.args;
  if (!t.extraEnv.empty()) j["extra_env"] = t.extraEnv;
  j["type_name"] = t.typeName;
  return j;
}

ordered_json ToJson(const ProxyConfig& p) {
  ordered_json j;
  j["url"] = p.url;
  // Leaving out an empty value loses nothing, since a missing key reads back as the empty string.
  if (!p.username.empty()) j["username"] = p.username;
  if (!p.password.empty()) j["password"] = p.password;
  return j;
}

}  // namespace

ordered_json ToJson(const SelectedLLM& s) {
  ordered_json j = ordered_json::object();
  if (!s.providerId.empty()) j["provider_id"] = s.providerId;
  j["base_url"] = s.baseUrl;
  j["model"] = s.model;
  return j;
}

ordered_json ToJson(const LLMProviderConfig& p) {
  ordered_json j;
  j["provider_id"] = p.providerId;
  j["name"] = p.name;
  j["base_url"] = p.baseUrl;
  if (!p.apiKey.empty()) j["api_key"] = p.apiKey;
  if (!p.modelList.empty()) j["model_list"] = p.modelList;
  j["enabled"] = p.enabled;
  j["use_proxy"] = p.useProxy;
  j["sort_order"] = p.sortOrder;
  return j;
}

ordered_json ToJson(const SSHHost& h) {
  ordered_json j;
  j["name"] = h.name;
  j["host"] = h.host;
  j["user"] = h.user;
  // Written even when empty, unlike the provider's API key and the proxy password. It is whatever
  // the record holds, so a caller that writes to disk must encrypt the record first.
  j["password"] = h.password;
  j["private_key_path"] = h.privateKeyPath;
  j["fingerprint"] = h.fingerprint;
  return j;
}

ordered_json ToJson(const DesktopConfig& d) {
  ordered_json j;
  j["width"] = d.width;
  j["height"] = d.height;
  j["x"] = d.x;
  j["y"] = d.y;
  j["ui_scale"] = Number(d.uiScale);
  return j;
}

ordered_json ToJson(const BrowserConfig& b) {
  ordered_json j;
  j["last_url"] = b.lastUrl;
  // Zero means "not set" and reads back as zero from the missing key.
  if (b.debugPort != 0) j["debug_port"] = b.debugPort;
  j["width"] = b.width;
  j["height"] = b.height;
  j["x"] = b.x;
  j["y"] = b.y;
  return j;
}

namespace {

// A string map member ("env", "headers"); null values read as empty.
Status ReadStringMap(const json& obj, const char* key, std::string_view path, std::map<std::string, std::string>& out) {
  auto m = Member(obj, key, path);
  if (!m) return Fail(m.error());
  // Absent or null: the map keeps what it had. Only a real object replaces its content.
  if (!*m) return {};
  out.clear();
  for (const auto& [k, v] : (*m)->items()) {
    if (v.is_null()) {
      out[k] = "";
      continue;
    }
    // The path names the whole map, so a wrong value under "env" is reported as "mcp_servers.env"
    // without the variable's name.
    if (!v.is_string()) return Fail(TypeError(path, v, "string"));
    out[k] = v.get<std::string>();
  }
  return {};
}

// A server without "enabled" is on and one without "trusted" is not, because the record starts
// with true and false for these two. Nothing here checks that a command or a url is given, or that
// the name is unique.
Status ReadMcpServer(const json& o, McpServerConfig& m) {
  QMT_TRY(ReadString(o, "name", "mcp_servers.name", m.name));
  QMT_TRY(ReadString(o, "command", "mcp_servers.command", m.command));
  QMT_TRY(ReadStrings(o, "args", "mcp_servers.args", m.args));
  QMT_TRY(ReadStringMap(o, "env", "mcp_servers.env", m.env));
  QMT_TRY(ReadString(o, "cwd", "mcp_servers.cwd", m.cwd));
  QMT_TRY(ReadString(o, "url", "mcp_servers.url", m.url));
  QMT_TRY(ReadStringMap(o, "headers", "mcp_servers.headers", m.headers));
  QMT_TRY(ReadBool(o, "enabled", "mcp_servers.enabled", m.enabled));
  QMT_TRY(ReadBool(o, "trusted", "mcp_servers.trusted", m.trusted));
  QMT_TRY(ReadStrings(o, "disabled_tools", "mcp_servers.disabled_tools", m.disabledTools));
  return {};
}

}  // namespace

ordered_json ToJson(const McpServerConfig& m) {
  ordered_json j;
  j["name"] = m.name;
  if (!m.command.empty()) j["command"] = m.command;
  if (!m.args.empty()) j["args"] = m.args;
  if (!m.env.empty()) j["env"] = m.env;
  if (!m.cwd.empty()) j["cwd"] = m.cwd;
  if (!m.url.empty()) j["url"] = m.url;
  if (!m.headers.empty()) j["headers"] = m.headers;
  // Must be written even when false: the record's default is true, so leaving the key out would
  // switch a disabled server back on at the next read.
  j["enabled"] = m.enabled;
  j["trusted"] = m.trusted;
  if (!m.disabledTools.empty()) j["disabled_tools"] = m.disabledTools;
  return j;
}

Result<McpServerConfig> McpServerFromJson(const json& value) {
  McpServerConfig m;
  // Null is refused here, while LLMProviderFromJson turns null into an empty record.
  if (!value.is_object()) return Fail(TypeError("mcp_servers", value, "object"));
  QMT_TRY(ReadMcpServer(value, m));
  return m;
}

ordered_json ToJson(const Config& c) {
  ordered_json j;
  j["command_timeout"] = c.commandTimeout;
  j["command_idle_hint"] = c.commandIdleHint;
  j["ai_max_step"] = c.aiMaxStep;
  j["selected_model"] = ToJson(c.selectedModel);
  j["db_type"] = c.dbType;
  j["lang"] = c.lang;
  // The double braces make an object with the single key "path". With one pair of braces the
  // library would build an array of two strings.
  j["sqlite"] = ordered_json{{"path", c.sqlite.path}};
  ordered_json pg;
  pg["user"] = c.postgresql.user;
  pg["password"] = c.postgresql.password;
  pg["host"] = c.postgresql.host;
  pg["port"] = c.postgresql.port;
  pg["database"] = c.postgresql.database;
  j["postgresql"] = pg;
  std::vector<ordered_json> items;
  for (const auto& h : c.sshList) items.push_back(ToJson(h));
  j["ssh_list"] = ListOrNull(items);
  // The vector is reused for the three lists; without clearing it, the SSH hosts would be written
  // again under "llm_list".
  items.clear();
  for (const auto& p : c.llmList) items.push_back(ToJson(p));
  j["llm_list"] = ListOrNull(items);
  items.clear();
  for (const auto& t : c.userTerminals) items.push_back(ToJson(t));
  j["user_terminals"] = ListOrNull(items);
  j["desktop"] = ToJson(c.desktop);
  j["browser"] = ToJson(c.browser);
  j["proxy"] = ToJson(c.proxy);
  j["checkpoint"] = ordered_json{{"max_age_days", c.checkpoint.maxAgeDays},
                                 {"max_total_mb", c.checkpoint.maxTotalMb},
                                 {"max_file_mb", c.checkpoint.maxFileMb}};
  if (!c.shellWorkDirs.empty()) {
    ordered_json dirs = ordered_json::object();
    for (const auto& [k, v] : c.shellWorkDirs) dirs[k] = v;  // std::map: sorted keys
    j["shell_work_dirs"] = dirs;
  }
  if (!c.allowedOrigins.empty()) j["allowed_origins"] = c.allowedOrigins;
  // Left out when empty, whereas the three lists above are written as null.
  if (!c.mcpServers.empty()) {
    ordered_json servers = ordered_json::array();
    for (const auto& m : c.mcpServers) servers.push_back(ToJson(m));
    j["mcp_servers"] = servers;
  }
  return j;
}

Result<LLMProviderConfig> LLMProviderFromJson(const json& value) {
  LLMProviderConfig p;
  if (value.is_null()) return p;
  if (!value.is_object()) return Fail(TypeError("llm_list", value, "object"));
  QMT_TRY(ReadProvider(value, p));
  return p;
}

// Checks types only, not ranges: a timeout of 0 or -5 passes, and applying defaults is left to the
// caller. The first wrong type ends the read, and the partly filled record is discarded with it.
Result<Config> ConfigFromJson(const json& root) {
  Config c;
  if (root.is_null()) return c;
  if (!root.is_object()) return Fail(TypeError("Config", root, "object"));
  QMT_TRY(ReadInt(root, "command_timeout", "command_timeout", c.commandTimeout));
  QMT_TRY(ReadInt(root, "command_idle_hint", "command_idle_hint", c.commandIdleHint));
  QMT_TRY(ReadInt(root, "ai_max_step", "ai_max_step", c.aiMaxStep));
  auto sel = Member(root, "selected_model", "selected_model");
  // An error means the member exists but is not an object. The next test is for an absent member,
  // which leaves the part at its zero values.
  if (!sel) return Fail(sel.error());
  if (*sel) QMT_TRY(ReadSelected(**sel, c.selectedModel));
  QMT_TRY(ReadString(root, "db_type", "db_type", c.dbType));
  QMT_TRY(ReadString(root, "lang", "lang", c.lang));
  auto sqlite = Member(root, "sqlite", "sqlite");
  if (!sqlite) return Fail(sqlite.error());
  if (*sqlite) QMT_TRY(ReadString(**sqlite, "path", "sqlite.path", c.sqlite.path));
  auto pg = Member(root, "postgresql", "postgresql");
  if (!pg) return Fail(pg.error());
  if (*pg) {
    const json& o = **pg;
    QMT_TRY(ReadString(o, "user", "postgresql.user", c.postgresql.user));
    QMT_TRY(ReadString(o, "password", "postgresql.password", c.postgresql.password));
    QMT_TRY(ReadString(o, "host", "postgresql.host", c.postgresql.host));
    QMT_TRY(ReadString(o, "port", "postgresql.port", c.postgresql.port));
    QMT_TRY(ReadString(o, "database", "postgresql.database", c.postgresql.database));
  }
  QMT_TRY(ReadList<SSHHost>(root, "ssh_list", c.sshList, ReadSSHHost));
  QMT_TRY(ReadList<LLMProviderConfig>(root, "llm_list", c.llmList, ReadProvider));
  QMT_TRY(ReadList<TerminalConfig>(root, "user_terminals", c.userTerminals, ReadTerminal));
  auto desktop = Member(root, "desktop", "desktop");
  if (!desktop) return Fail(desktop.error());
  if (*desktop) {
    const json& o = **desktop;
    QMT_TRY(ReadInt(o, "width", "desktop.width", c.desktop.width));
    QMT_TRY(ReadInt(o, "height", "desktop.height", c.desktop.height));
    QMT_TRY(ReadInt(o, "x", "desktop.x", c.desktop.x));
    QMT_TRY(ReadInt(o, "y", "desktop.y", c.desktop.y));
    QMT_TRY(ReadDouble(o, "ui_scale", "desktop.ui_scale", c.desktop.uiScale));
  }
  auto browser = Member(root, "browser", "browser");
  if (!browser) return Fail(browser.error());
  if (*browser) {
    const json& o = **browser;
    QMT_TRY(ReadString(o, "last_url", "browser.last_url", c.browser.lastUrl));
    QMT_TRY(ReadInt(o, "debug_port", "browser.debug_port", c.browser.debugPort));
    QMT_TRY(ReadInt(o, "width", "browser.width", c.browser.width));
    QMT_TRY(ReadInt(o, "height", "browser.height", c.browser.height));
    QMT_TRY(ReadInt(o, "x", "browser.x", c.browser.x));
    QMT_TRY(ReadInt(o, "y", "browser.y", c.browser.y));
  }
  auto proxy = Member(root, "proxy", "proxy");
  if (!proxy) return Fail(proxy.error());
  if (*proxy) {
    const json& o = **proxy;
    QMT_TRY(ReadString(o, "url", "proxy.url", c.proxy.url));
    QMT_TRY(ReadString(o, "username", "proxy.username", c.proxy.username));
    QMT_TRY(ReadString(o, "password", "proxy.password", c.proxy.password));
  }
  auto checkpoint = Member(root, "checkpoint", "checkpoint");
  if (!checkpoint) return Fail(checkpoint.error());
  if (*checkpoint) {
    const json& o = **checkpoint;
    QMT_TRY(ReadInt(o, "max_age_days", "checkpoint.max_age_days", c.checkpoint.maxAgeDays));
    QMT_TRY(ReadInt(o, "max_total_mb", "checkpoint.max_total_mb", c.checkpoint.maxTotalMb));
    QMT_TRY(ReadInt(o, "max_file_mb", "checkpoint.max_file_mb", c.checkpoint.maxFileMb));
  }
  auto dirs = Member(root, "shell_work_dirs", "shell_work_dirs");
  if (!dirs) return Fail(dirs.error());
  if (*dirs) {
    for (const auto& [k, v] : (*dirs)->items()) {
      if (v.is_null()) {
        c.shellWorkDirs[k] = "";
        continue;
      }
      if (!v.is_string()) return Fail(TypeError("shell_work_dirs", v, "string"));
      c.shellWorkDirs[k] = v.get<std::string>();
    }
  }
  QMT_TRY(ReadStrings(root, "allowed_origins", "allowed_origins", c.allowedOrigins));
  // Goes through McpServerFromJson instead of ReadList, so a null entry is an error here and not
  // an empty server.
  if (auto it = root.find("mcp_servers"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(TypeError("mcp_servers", *it, "[]McpServerConfig"));
    for (const auto& e : *it) {
      auto m = McpServerFromJson(e);
      if (!m) return Fail(m.error());
      c.mcpServers.push_back(std::move(*m));
    }
  }
  return c;
}

std::string WriteIndentedJson(const ordered_json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw. The `false` keeps non-ASCII text as raw UTF-8, which is why the scan below meets U+2028
  // as three bytes.
  std::string raw = value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  std::string out;
  // Only a starting size: each replaced sign grows from one byte to six, and the string grows
  // further when needed.
  out.reserve(raw.size() + 16);
  // "<", ">", "&" and backslashes only occur inside strings in the dump, so a plain
  // scan is enough; escapes are copied pairwise so "\\<" is not misread.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      char e = raw[i + 1];
      if (e == 'b') out += "\\u0008";
      else if (e == 'f') out += "\\u000c";
      else {
        out += c;
        out += e;
      }
      // Skips the second character of the pair. Text holding a backslash followed by b is dumped
      // as \\b; without the skip, the second backslash would pair with the b and become a
      // backspace.
      ++i;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qmt
