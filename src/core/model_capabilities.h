#pragma once
// The model capability registry: per model name, whether it accepts images in chat
// messages, is a speech-synthesis model, or an image-generation model. Kept in
// data/config/models.json (beside config.json). Unknown names are inferred from the
// name and added; a value the file states is never overwritten.
//
// Thread contract: one read-write lock guards the map; the file is written under the
// write lock, so concurrent additions never write interleaved files.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qmt {

struct ModelConfig {
  bool image = false;     // "image"
  bool tts = false;       // "tts"
  bool imageGen = false;  // "image_gen"
  bool operator==(const ModelConfig&) const = default;
};

// The folder holding data/config/models.json; InitConfig sets it to its own root, so
// the registry never needs the configuration lock while it holds its own.
void SetModelConfigRoot(const std::filesystem::path& root);

// Start-up: loadModelConfigs then syncModelConfigsFromProviders (needs InitConfig
// first). The error text is the fatal start-up message ("解析 models.json 错误：...").
Status InitModelCapabilities();
Status loadModelConfigs();
Status syncModelConfigsFromProviders();

// Adds inferred entries for names (trimmed, non-empty) not yet known; saves when
// anything was added and returns the save error.
Status EnsureModelConfigs(const std::vector<std::string>& names);

// Blank -> false; an unknown name is first added (inferred, saved; save errors ignored).
bool ModelSupportsImage(std::string_view name);
bool ModelIsTTS(std::string_view name);
bool ModelIsImageGen(std::string_view name);

std::map<std::string, ModelConfig> GetModelConfigs();

// Inference from the name (trimmed, lower-cased).
bool inferModelImageSupport(std::string_view name);
bool inferModelTTSSupport(std::string_view name);
bool inferModelImageGenSupport(std::string_view name);

// Split at ",", trim, drop empty pieces and later repeats; order of first appearance.
std::vector<std::string> parseModelList(std::string_view text);

}  // namespace qmt
