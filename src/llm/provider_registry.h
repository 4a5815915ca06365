#pragma once
// The provider registry: the configured model providers ("llm_list" of the
// configuration), their public listing with masked keys, the model the user last
// selected, the choice of provider and model for every model call (ResolveForChat),
// and the provider families that need special handling (DashScope, DeepSeek's official
// API, MiMo), recognised from their base URLs.
//
// Every operation works on the live configuration through core/config.h (its lock);
// look-ups return copies, so a caller keeps a consistent record while the list changes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/error.h"

namespace qmt {

inline constexpr std::string_view kConfigNotFound = "config not found";
inline constexpr std::string_view kNoLLMConfigured = "未配置任何 LLM 服务，请在设置中添加";

// The host names by which the families are recognised, and the DashScope regions'
// native API roots. Defaults are the real services'; tests point them at loopback.
// Matching is by lower-cased substring of the normalised base URL.
struct ProviderFamilyHosts {
  std::string dashScope = "dashscope.aliyuncs.com";          // mainland OpenAI-compatible host
  std::string dashScopeIntl = "dashscope-intl.aliyuncs.com";  // international region
  std::string dashScopeUS = "dashscope-us.aliyuncs.com";      // US region
  // Scheme and host of each region's native API (the generation path is appended).
  std::string dashScopeAPI = "https://dashscope.aliyuncs.com";
  std::string dashScopeIntlAPI = "https://dashscope-intl.aliyuncs.com";
  std::string dashScopeUSAPI = "https://dashscope-us.aliyuncs.com";
  std::string deepSeekOfficial = "api.deepseek.com";
  std::string miMoLabel = "xiaomimimo";  // domain label of the MiMo platform's API host
};
// Process-wide setting (guarded by its own lock inside the registry).
ProviderFamilyHosts GetProviderFamilyHosts();
void SetProviderFamilyHosts(ProviderFamilyHosts hosts);

inline constexpr std::string_view kDashScopeImageGenerationPath =
    "/api/v1/services/aigc/multimodal-generation/generation";

// The listing form of a provider; the key itself is never part of it.
struct LLMProviderPublic {
  std::string providerId;
  std::string name;
  std::string baseUrl;
  std::string modelList;  // omitted when empty
  bool enabled = false;
  bool useProxy = false;
  int sortOrder = 0;
  bool hasApiKey = false;       // the key is not blank
  std::string apiKeyMasked;     // MaskSecret of the key, omitted when empty
};
nlohmann::ordered_json ToJson(const LLMProviderPublic& p);

// The catalogue form built by the settings API.
struct LLMCatalogEntry {
  std::string providerId;
  std::string name;
  std::string baseUrl;
  std::vector<std::string> models;
  std::string warning;  // omitted when empty
};
nlohmann::ordered_json ToJson(const LLMCatalogEntry& e);

// A provider chosen for a call and the model to ask.
struct ResolvedLLM {
  LLMProviderConfig provider;
  std::string model;
};

// ---- Registry ----
std::vector<LLMProviderPublic> ListProvidersPublic();
LLMProviderPublic ToProviderPublic(const LLMProviderConfig& provider);
// Exact id (no trimming, case-sensitive); disabled providers are found too. The copy
// has its base URL normalised.
std::optional<LLMProviderConfig> GetProviderByID(std::string_view id);
// Creates (empty providerId) or updates a provider; an empty trimmed key keeps the
// stored key on update. Errors: "config not found", save errors unchanged.
Result<LLMProviderPublic> SaveProvider(std::string_view apiKey, LLMProviderConfig record);
// Removes the first provider with exactly this id ("config not found" when none). The
// selection is left as it is.
Status DeleteProvider(std::string_view id);
// First enabled provider whose normalised base URL equals the normalised URL exactly.
std::optional<LLMProviderConfig> GetLLMProviderByBaseURL(std::string_view url);
// The same rule as parseModelList of core/model_capabilities.h: split at ",", trimmed,
// empty pieces and later repeats dropped, first-appearance order.
std::vector<std::string> ParseModelList(std::string_view text);

// ---- Selection ----
// The stored selection, base URL normalised, model trimmed, id as stored.
SelectedLLM GetSelectedLLM();
Status SaveSelectedLLM(std::string_view providerId, std::string_view baseUrl, std::string_view model);
Result<LLMProviderConfig> ResolveDefaultLLM();
std::string FirstModelForProvider(const LLMProviderConfig& provider);
// The provider and model for a call. Errors: "config not found" (unknown or disabled
// id), "未配置任何 LLM 服务，请在设置中添加".
Result<ResolvedLLM> ResolveForChat(std::string_view providerId, std::string_view model);
bool modelAllowedInProvider(std::string_view model, const LLMProviderConfig& provider);

// ---- URLs ----
// Trimmed, trailing "/" removed.
std::string NormalizeBaseURL(std::string_view url);
// NormalizeBaseURL, or the default OpenAI-compatible endpoint when that is empty.
std::string GetOpenaiBaseUrl(std::string_view url);
// The multimodal generation endpoint of the DashScope region the base URL names.
std::string DashScopeImageGenerationURL(std::string_view baseUrl);

// ---- Families and capabilities ----
bool IsDashScopeAPI(std::string_view url);
bool IsDeepSeekOfficialAPI(std::string_view url);
bool IsMiMoAPI(const LLMProviderConfig* provider);
// What a model does, by its capabilities (image generation wins over speech).
enum class ModelKind { kChat, kImageGeneration, kSpeech };
ModelKind ClassifyModelKind(std::string_view model);
// The DashScope families whose messages are built differently.
enum class DashScopeModelKind { kText, kImageGeneration, kVision };
DashScopeModelKind ClassifyDashScopeModel(std::string_view model);
bool SupportsChatVision(const LLMProviderConfig* provider, std::string_view model);
bool UsesDashScopeNativeTTS(const LLMProviderConfig* provider, std::string_view model);
bool SupportsChatCompletionsTTS(const LLMProviderConfig* provider, std::string_view model);

}  // namespace qmt
