#include "core/mcp_config.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "core/url.h"

namespace qmt {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxNameLength = 64;

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

json MaskedMap(const std::map<std::string, std::string>& values) {
  json out = json::object();
  for (const auto& [k, v] : values) out[k] = MaskSecret(v);
  return out;
}

// A value sent back as it was shown (masked) keeps the stored secret.
void KeepMaskedSecrets(std::map<std::string, std::string>& incoming, const std::map<std::string, std::string>& stored) {
  for (auto& [k, v] : incoming) {
    auto old = stored.find(k);
    if (old != stored.end() && v == MaskSecret(old->second)) v = old->second;
  }
}

std::vector<McpServerConfig>::iterator FindServer(std::vector<McpServerConfig>& list, std::string_view name) {
  return std::find_if(list.begin(), list.end(), [&](const McpServerConfig& s) { return s.name == name; });
}

Status Change(std::string_view name, const std::function<void(McpServerConfig&)>& edit) {
  return UpdateConfig([&](Config& c) -> Status {
    auto it = FindServer(c.mcpServers, name);
    if (it == c.mcpServers.end()) return Fail(Error::NotFound(fmt::format("没有名为 {} 的工具服务器", name)));
    edit(*it);
    return {};
  });
}

Result<std::map<std::string, std::string>> StringMap(const json& entry, const char* key) {
  std::map<std::string, std::string> out;
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return out;
  if (!it->is_object()) return Fail(Error::Invalid(fmt::format("{} 必须是对象", key)));
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
    else if (v.is_number() || v.is_boolean()) out[k] = v.dump();
    else return Fail(Error::Invalid(fmt::format("{}.{} 必须是字符串", key, k)));
  }
  return out;
}

}  // namespace

Result<McpServerConfig> ValidMcpServer(McpServerConfig s) {
  s.name = TrimSpace(s.name);
  s.command = TrimSpace(s.command);
  s.url = TrimSpace(s.url);
  s.cwd = TrimSpace(s.cwd);
  if (s.name.empty()) return Fail(Error::Invalid("工具服务器名称不能为空"));
  if (s.name.size() > kMaxNameLength || !std::all_of(s.name.begin(), s.name.end(), NameChar)) {
    return Fail(Error::Invalid("工具服务器名称只能包含字母、数字、_、- 和 .，最多 64 个字符"));
  }
  if (s.command.empty() == s.url.empty()) return Fail(Error::Invalid("请填写命令或 URL（二选一）"));
  if (!s.url.empty()) {
    auto parsed = ParseURL(s.url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
      return Fail(Error::Invalid("工具服务器 URL 仅支持 http/https"));
    }
    s.args.clear();
    s.env.clear();
    s.cwd.clear();
  } else {
    s.headers.clear();
  }
  for (const auto& [k, v] : s.env) {
    if (k.empty() || k.find('=') != std::string::npos) return Fail(Error::Invalid("无效的环境变量名: " + k));
  }
  std::sort(s.disabledTools.begin(), s.disabledTools.end());
  s.disabledTools.erase(std::unique(s.disabledTools.begin(), s.disabledTools.end()), s.disabledTools.end());
  return s;
}

json McpServerPublic(const McpServerConfig& s) {
  json j = {{"name", s.name},
            {"type", s.url.empty() ? "stdio" : "http"},
            {"command", s.command},
            {"args", s.args},
            {"env", MaskedMap(s.env)},
            {"cwd", s.cwd},
            {"url", s.url},
            {"headers", MaskedMap(s.headers)},
            {"enabled", s.enabled},
            {"trusted", s.trusted},
            {"disabled_tools", s.disabledTools}};
  return j;
}

Result<McpServerConfig> SaveMcpServer(std::string_view originalName, McpServerConfig server) {
  auto valid = ValidMcpServer(std::move(server));
  if (!valid) return valid;
  McpServerConfig saved;
  auto s = UpdateConfig([&](Config& c) -> Status {
    McpServerConfig next = *valid;
    auto taken = FindServer(c.mcpServers, next.name);
    if (originalName.empty()) {
      if (taken != c.mcpServers.end()) return Fail(Error::Invalid("工具服务器名称已存在: " + next.name));
      c.mcpServers.push_back(next);
    } else {
      auto it = FindServer(c.mcpServers, originalName);
      if (it == c.mcpServers.end()) return Fail(Error::NotFound(fmt::format("没有名为 {} 的工具服务器", originalName)));
      if (taken != c.mcpServers.end() && taken != it) return Fail(Error::Invalid("工具服务器名称已存在: " + next.name));
      KeepMaskedSecrets(next.env, it->env);
      KeepMaskedSecrets(next.headers, it->headers);
      *it = next;
    }
    saved = next;
    return {};
  });
  if (!s) return Fail(s.error());
  return saved;
}

Status DeleteMcpServer(std::string_view name) {
  return UpdateConfig([&](Config& c) -> Status {
    auto it = FindServer(c.mcpServers, name);
    if (it == c.mcpServers.end()) return Fail(Error::NotFound(fmt::format("没有名为 {} 的工具服务器", name)));
    c.mcpServers.erase(it);
    return {};
  });
}

Status SetMcpServerEnabled(std::string_view name, bool enabled) {
  return Change(name, [&](McpServerConfig& s) { s.enabled = enabled; });
}

Status SetMcpServerTrusted(std::string_view name, bool trusted) {
  return Change(name, [&](McpServerConfig& s) { s.trusted = trusted; });
}

Status SetMcpToolEnabled(std::string_view name, std::string_view tool, bool enabled) {
  if (tool.empty()) return Fail(Error::Invalid("工具名称不能为空"));
  return Change(name, [&](McpServerConfig& s) {
    auto& off = s.disabledTools;
    off.erase(std::remove(off.begin(), off.end(), tool), off.end());
    if (!enabled) {
      off.emplace_back(tool);
      std::sort(off.begin(), off.end());
    }
  });
}

Result<std::vector<McpServerConfig>> ParseMcpServersJson(const json& value) {
  const json* map = &value;
  if (value.is_object() && value.contains("mcpServers")) map = &value["mcpServers"];
  if (!map->is_object()) return Fail(Error::Invalid("需要 {\"mcpServers\": {...}} 形式的 JSON"));
  std::vector<McpServerConfig> out;
  for (const auto& item : map->items()) {
    const std::string& name = item.key();
    const json& entry = item.value();  // a plain reference: lambdas below capture it
    if (!entry.is_object()) return Fail(Error::Invalid(fmt::format("工具服务器 {} 必须是对象", name)));
    McpServerConfig s;
    s.name = name;
    auto str = [&](const char* key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    s.command = str("command");
    s.cwd = str("cwd");
    s.url = str("url");
    if (auto it = entry.find("args"); it != entry.end() && it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return Fail(Error::Invalid(fmt::format("工具服务器 {} 的 args 必须是字符串数组", name)));
        s.args.push_back(a.get<std::string>());
      }
    }
    auto env = StringMap(entry, "env");
    if (!env) return Fail(env.error());
    s.env = std::move(*env);
    auto headers = StringMap(entry, "headers");
    if (!headers) return Fail(headers.error());
    s.headers = std::move(*headers);
    if (auto it = entry.find("disabled"); it != entry.end() && it->is_boolean()) s.enabled = !it->get<bool>();
    auto valid = ValidMcpServer(std::move(s));
    if (!valid) return Fail(Error::Invalid(fmt::format("{}: {}", name, valid.error().message())));
    out.push_back(std::move(*valid));
  }
  if (out.empty()) return Fail(Error::Invalid("JSON 中没有工具服务器"));
  return out;
}

Result<std::vector<McpServerConfig>> ImportMcpServers(std::vector<McpServerConfig> servers) {
  std::vector<McpServerConfig> saved;
  auto s = UpdateConfig([&](Config& c) -> Status {
    for (auto& next : servers) {
      auto it = FindServer(c.mcpServers, next.name);
      if (it == c.mcpServers.end()) {
        c.mcpServers.push_back(next);
      } else {
        KeepMaskedSecrets(next.env, it->env);
        KeepMaskedSecrets(next.headers, it->headers);
        next.trusted = it->trusted;
        next.disabledTools = it->disabledTools;
        *it = next;
      }
      saved.push_back(next);
    }
    return {};
  });
  if (!s) return Fail(s.error());
  return saved;
}

json ExportMcpServersJson(const std::vector<McpServerConfig>& servers) {
  json map = json::object();
  for (const auto& s : servers) {
    json e = json::object();
    if (!s.url.empty()) {
      e["url"] = s.url;
      if (!s.headers.empty()) e["headers"] = MaskedMap(s.headers);
    } else {
      e["command"] = s.command;
      if (!s.args.empty()) e["args"] = s.args;
      if (!s.env.empty()) e["env"] = MaskedMap(s.env);
      if (!s.cwd.empty()) e["cwd"] = s.cwd;
    }
    if (!s.enabled) e["disabled"] = true;
    map[s.name] = e;
  }
  return {{"mcpServers", map}};
}

}  // namespace qmt
