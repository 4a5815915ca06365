/*
 * Keeps one process-wide map from model name to three capability flags and mirrors it to
 * models.json. Start-up fills the map from the file, then adds names from the configured providers
 * and the selected model; a later question about an unknown name adds that one too. Flags the file
 * does not state are inferred from the spelling of the name. Additions release the exclusive lock
 * before the save takes it again, because the mutex is not recursive. The root has to be set
 * before loading, otherwise paths start at the working directory.
 */
#include "core/model_capabilities.h"

#include <array>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "platform/file_system.h"

namespace qmt {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, ModelConfig> models;  // guarded by mu
  std::filesystem::path root = ".";           // guarded by mu
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

// REQUIRES: registry mu held (either way).
std::filesystem::path ModelsDir(const Registry& r) { return r.root / "data" / "config"; }
std::filesystem::path ModelsFile(const Registry& r) { return ModelsDir(r) / "models.json"; }

// Matched as substrings of the lower-cased name. "glm-4.5v" needs its own entry because "4v" does
// not occur in it, while "4v" does cover "glm-4v".
constexpr std::array<std::string_view, 10> kVisionMarkers = {
    "vision", "-vl", "vl-", "_vl", "llava", "pixtral", "moondream", "internvl", "4v", "glm-4.5v"};
constexpr std::array<std::string_view, 16> kVisionFamilies = {
    "gpt-4o",       "gpt-4-turbo",     "gpt-4.1",        "gpt-5",   "claude-3",  "claude-4",
    "claude-opus-4", "claude-sonnet-4", "claude-haiku-4", "qwen-vl", "qwen2-vl",  "qwen3-vl",
    "qwen2.5-vl",   "gemini-1.5",      "gemini-2",       "gemini-2.5"};

std::string Normalized(std::string_view name) { return ToLowerAscii(TrimSpaceView(name)); }

ModelConfig Infer(std::string_view name) {
  return ModelConfig{inferModelImageSupport(name), inferModelTTSSupport(name), inferModelImageGenSupport(name)};
}

// The flags for `name` from its stored value; absent keys are inferred. Returns whether
// any key was absent.
bool parseModelConfigEntry(std::string_view name, const nlohmann::json& value, ModelConfig& out) {
  // Inference comes first, so a key that is absent, or holds something other than a boolean, keeps
  // its inferred flag. A value that is no object makes all three keys count as absent.
  out = Infer(name);
  bool incomplete = false;
  auto take = [&](const char* key, bool& flag) {
    if (value.is_object()) {
      auto it = value.find(key);
      if (it != value.end() && it->is_boolean()) {
        flag = it->get<bool>();
        return;
      }
    }
    incomplete = true;
  };
  take("image", out.image);
  take("tts", out.tts);
  take("image_gen", out.imageGen);
  return incomplete;
}

// REQUIRES: registry mu held exclusively.
Status SaveLocked(const Registry& r) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [name, m] : r.models) {  // std::map: names in sorted order
    nlohmann::ordered_json e;
    e["image"] = m.image;
    e["tts"] = m.tts;
    e["image_gen"] = m.imageGen;
    root[name] = e;
  }
  if (auto s = MakeDirs(ModelsDir(r), kPrivateDirMode); !s) return s;
  return WriteFileAtomic(ModelsFile(r), WriteIndentedJson(root), 0644);
}

Status SaveModelConfigs() {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  return SaveLocked(r);
}

std::optional<ModelConfig> Lookup(const std::string& name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.models.find(name);
  if (it == r.models.end()) return std::nullopt;
  return it->second;
}

// Expects a non-blank name, as EnsureModelConfigs skips blank ones. The second lookup can still
// miss if a reload clears the map in between; the answer is then false for all three flags.
ModelConfig modelConfigOrInfer(std::string_view rawName) {
  const std::string name = TrimSpace(rawName);
  if (auto m = Lookup(name)) return *m;
  (void)EnsureModelConfigs({name});  // a failed save keeps the entry in memory
  return Lookup(name).value_or(ModelConfig{});
}

}  // namespace

bool inferModelImageGenSupport(std::string_view name) { return Normalized(name).starts_with("z-image"); }

bool inferModelTTSSupport(std::string_view name) {
  std::string n = Normalized(name);
  return !n.empty() && (ContainsText(n, "-tts") || n.ends_with("tts"));
}

bool inferModelImageSupport(std::string_view name) {
  std::string n = Normalized(name);
  if (n.empty()) return false;
  // The exclusions must run before the markers: "gpt-4o-mini-tts" contains "gpt-4o" and would
  // otherwise pass as a vision model.
  if (n.starts_with("z-image") || ContainsText(n, "tts") || ContainsText(n, "speech")) return false;
  for (auto m : kVisionMarkers) {
    if (ContainsText(n, m)) return true;
  }
  for (auto f : kVisionFamilies) {
    if (ContainsText(n, f)) return true;
  }
  return false;
}

std::vector<std::string> parseModelList(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& piece : SplitText(text, ",")) {
    std::string name = TrimSpace(piece);
    // insert copies the name, so moving it below leaves the set intact. Comparison is
    // case-sensitive: "b" and "B" both stay.
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

void SetModelConfigRoot(const std::filesystem::path& root) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.root = root;
}

Status loadModelConfigs() {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  // Cleared before reading, so a file that cannot be read or parsed leaves an empty registry, not
  // the previous entries.
  r.models.clear();
  const auto path = ModelsFile(r);
  RemoveStaleTemporaries(path);
  if (!platform::StatPath(path.string(), platform::FollowLinks::kYes)) return {};
  auto text = ReadWholeFile(path);
  if (!text) return Fail(Error::Wrap("读取 models.json 错误：", text.error()));
  // Empty text is not valid JSON, so it is caught before the parser and, like a null document,
  // means no entries.
  if (text->empty()) return {};
  auto parsed = ParseJson(*text);
  if (!parsed) return Fail(Error::Wrap("解析 models.json 错误：", parsed.error()));
  nlohmann::json root = std::move(*parsed);
  if (root.is_null()) return {};
  if (!root.is_object()) {
    return Fail(Error::Wrap("解析 models.json 错误：",
                            Error(std::string("json: cannot unmarshal ") + root.type_name() + " into models map")));
  }
  bool incomplete = false;
  for (const auto& [name, value] : root.items()) {
    ModelConfig m;
    incomplete |= parseModelConfigEntry(name, value, m);
    r.models[name] = m;
  }
  // Only a file with gaps is rewritten. SaveLocked is called directly because this thread already
  // holds the lock that SaveModelConfigs would wait for.
  if (incomplete) {
    if (auto s = SaveLocked(r); !s) return Fail(Error::Wrap("写入 models.json 错误：", s.error()));
  }
  return {};
}

Status syncModelConfigsFromProviders() {
  Config c = Snapshot();
  std::vector<std::string> names;
  // A provider's models are added without asking whether it is enabled.
  for (const auto& p : c.llmList) {
    for (auto& n : parseModelList(p.modelList)) names.push_back(std::move(n));
  }
  std::string selected = TrimSpace(c.selectedModel.model);
  if (!selected.empty()) names.push_back(selected);
  if (auto s = EnsureModelConfigs(names); !s) return Fail(Error::Wrap("写入 models.json 错误：", s.error()));
  return {};
}

// The file has to be loaded first: loading clears the map, and names the file states are then
// skipped by the sync instead of being inferred.
Status InitModelCapabilities() {
  if (auto s = loadModelConfigs(); !s) return s;
  return syncModelConfigsFromProviders();
}

Status EnsureModelConfigs(const std::vector<std::string>& names) {
  bool added = false;
  {
    Registry& r = TheRegistry();
    std::unique_lock lock(r.mu);
    for (const auto& raw : names) {
      std::string name = TrimSpace(raw);
      // Check and insert share one exclusive lock, so two threads adding the same name cannot both
      // insert it.
      if (name.empty() || r.models.contains(name)) continue;
      r.models[name] = Infer(name);
      added = true;
    }
  }
  // Without a new name the file is left untouched. After a failed save the entries stay in memory
  // and go out with the next save, which writes the whole map.
  if (!added) return {};
  return SaveModelConfigs();
}

bool ModelSupportsImage(std::string_view name) {
  if (TrimSpaceView(name).empty()) return false;
  return modelConfigOrInfer(name).image;
}

bool ModelIsTTS(std::string_view name) {
  if (TrimSpaceView(name).empty()) return false;
  return modelConfigOrInfer(name).tts;
}

bool ModelIsImageGen(std::string_view name) {
  if (TrimSpaceView(name).empty()) return false;
  return modelConfigOrInfer(name).imageGen;
}

// Returns a copy, so the caller can read it without the lock.
std::map<std::string, ModelConfig> GetModelConfigs() {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  return r.models;
}

}  // namespace qmt
