// Environment lists for children: merging with "later entry wins" and the locale rule.
#include "platform/environment.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace qmt::platform {
namespace {

std::string_view NameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::string Key(std::string_view name, bool ignoreCase) {
  std::string k(name);
  if (ignoreCase) {
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  return k;
}

}  // namespace

bool EnvNamesIgnoreCase() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra, bool ignoreCase) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> index;  // name key -> position in out
  auto put = [&](const std::string& entry) {
    std::string key = Key(NameOf(entry), ignoreCase);
    auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(std::move(key), out.size());
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  };
  for (const auto& e : base) put(e);
  for (const auto& e : extra) put(e);
  return out;
}

std::optional<std::string_view> FindEnv(const std::vector<std::string>& env, std::string_view name,
                                        bool ignoreCase) {
  std::string key = Key(name, ignoreCase);
  const std::string* found = nullptr;
  for (const auto& e : env) {
    if (Key(NameOf(e), ignoreCase) == key) found = &e;  // the last one is what a child sees
  }
  if (!found) return std::nullopt;
  std::string_view entry(*found);
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
}

void EnsureUtf8Locale(std::vector<std::string>& env) {
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto value = FindEnv(env, name, false);
    if (value && !value->empty()) return;
  }
  // An empty LANG= counts as unset; replace it rather than add a second entry.
  std::erase_if(env, [](const std::string& e) { return NameOf(e) == "LANG"; });
  env.push_back("LANG=C.UTF-8");
}

}  // namespace qmt::platform
