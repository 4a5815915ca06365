/*
 * Manages the configured model providers, picks the provider and model for a chat, and sorts base
 * URLs and model names into families. Lookups work on a Snapshot() of the configuration, while
 * saves and deletes go through UpdateConfig. Providers are normalized before they are handed out,
 * and listings carry a masked key in place of the real one. ResolveForChat ties the lookups
 * together, falling back from the caller's choice to the stored selection and then to the provider
 * list. The family tests compare URLs with a replaceable set of host names shared under a lock.
 */
#include "llm/provider_registry.h"

#include <mutex>
#include <shared_mutex>

#include "core/model_capabilities.h"
#include "core/text.h"
#include "core/uuid.h"

namespace qmt {

using nlohmann::ordered_json;

namespace {

// Shared for the family tests, which may run at the same time; exclusive while the set is
// replaced.
std::shared_mutex hostsMu;
ProviderFamilyHosts familyHosts;  // guarded by hostsMu

// The URL as the family tests see it: trimmed, trailing "/" removed, lower-cased.
std::string familyURL(std::string_view url) { return ToLowerAscii(NormalizeBaseURL(url)); }

// Lowers the host but expects lowerURL to be lower-cased by the caller. The empty check matters
// because find("") succeeds at position 0, so an unset host would match any URL.
bool containsHost(const std::string& lowerURL, const std::string& host) {
  if (host.empty()) return false;
  return lowerURL.find(ToLowerAscii(host)) != std::string::npos;
}

LLMProviderConfig normalized(LLMProviderConfig p) { return NormalizeLLMProvider(std::move(p)); }

}  // namespace

// Returns a copy, so callers go on using it after the lock is released, unaffected by a later
// replacement.
ProviderFamilyHosts GetProviderFamilyHosts() {
  std::shared_lock lock(hostsMu);
  return familyHosts;
}

void SetProviderFamilyHosts(ProviderFamilyHosts hosts) {
  std::unique_lock lock(hostsMu);
  familyHosts = std::move(hosts);
}

// Leaves out model_list and api_key_masked when they are empty; the other keys are written in any
// case.
ordered_json ToJson(const LLMProviderPublic& p) {
  ordered_json j;
  j["provider_id"] = p.providerId;
  j["name"] = p.name;
  j["base_url"] = p.baseUrl;
  if (!p.modelList.empty()) j["model_list"] = p.modelList;
  j["enabled"] = p.enabled;
  j["use_proxy"] = p.useProxy;
  j["sort_order"] = p.sortOrder;
  j["has_api_key"] = p.hasApiKey;
  if (!p.apiKeyMasked.empty()) j["api_key_masked"] = p.apiKeyMasked;
  return j;
}

ordered_json ToJson(const LLMCatalogEntry& e) {
  ordered_json j;
  j["provider_id"] = e.providerId;
  j["name"] = e.name;
  j["base_url"] = e.baseUrl;
  j["models"] = e.models;
  if (!e.warning.empty()) j["warning"] = e.warning;
  return j;
}

LLMProviderPublic ToProviderPublic(const LLMProviderConfig& provider) {
  LLMProviderPublic p;
  p.providerId = provider.providerId;
  p.name = provider.name;
  p.baseUrl = provider.baseUrl;
  p.modelList = provider.modelList;
  p.enabled = provider.enabled;
  p.useProxy = provider.useProxy;
  p.sortOrder = provider.sortOrder;
  // A key of nothing but whitespace counts as no key.
  p.hasApiKey = !TrimSpace(provider.apiKey).empty();
  p.apiKeyMasked = MaskSecret(provider.apiKey);
  return p;
}

std::vector<LLMProviderPublic> ListProvidersPublic() {
  std::vector<LLMProviderPublic> out;
  for (const auto& p : Snapshot().llmList) out.push_back(ToProviderPublic(normalized(p)));
  return out;
}

// Compares the id exactly and returns disabled providers too; ResolveForChat tests the enabled
// flag itself.
std::optional<LLMProviderConfig> GetProviderByID(std::string_view id) {
  for (const auto& p : Snapshot().llmList) {
    if (p.providerId == id) return normalized(p);
  }
  return std::nullopt;
}

// An empty providerId adds a provider, any other id replaces that entry in place. The key is taken
// from apiKey, and whatever record.apiKey holds is dropped. Registering the listed models
// afterwards is best effort: its failure doesn't turn a completed save into an error.
Result<LLMProviderPublic> SaveProvider(std::string_view apiKey, LLMProviderConfig record) {
  record.baseUrl = NormalizeBaseURL(record.baseUrl);
  record = normalized(std::move(record));
  const std::string key = TrimSpace(apiKey);
  LLMProviderConfig saved;
  auto st = UpdateConfig([&](Config& c) -> Status {
    if (!record.providerId.empty()) {
      for (auto& p : c.llmList) {
        if (p.providerId != record.providerId) continue;
        // Copied before the assignment below overwrites it. A blank apiKey means "keep the stored
        // key", so an edit need not send the key again.
        std::string storedKey = p.apiKey;
        p = record;
        p.apiKey = key.empty() ? storedKey : key;
        saved = p;
        return {};
      }
      return Fail(std::string(kConfigNotFound));
    }
    record.providerId = NewUUID();
    record.apiKey = key;
    c.llmList.push_back(record);
    saved = record;
    return {};
  });
  // A failed save keeps the change in memory; an unknown id changed nothing.
  if (!st) return std::unexpected(st.error());
  (void)EnsureModelConfigs(ParseModelList(saved.modelList));
  return ToProviderPublic(saved);
}

Status DeleteProvider(std::string_view id) {
  return UpdateConfig([&](Config& c) -> Status {
    for (auto it = c.llmList.begin(); it != c.llmList.end(); ++it) {
      if (it->providerId == id) {
        c.llmList.erase(it);
        // Leaves at once, since erase has invalidated the iterator.
        return {};
      }
    }
    return Fail(std::string(kConfigNotFound));
  });
}

std::optional<LLMProviderConfig> GetLLMProviderByBaseURL(std::string_view url) {
  const std::string want = NormalizeBaseURL(url);
  if (want.empty()) return std::nullopt;
  for (const auto& raw : Snapshot().llmList) {
    LLMProviderConfig p = normalized(raw);
    if (p.enabled && NormalizeBaseURL(p.baseUrl) == want) return p;
  }
  return std::nullopt;
}

std::vector<std::string> ParseModelList(std::string_view text) { return parseModelList(text); }

SelectedLLM GetSelectedLLM() {
  SelectedLLM s = Snapshot().selectedModel;
  s.baseUrl = NormalizeBaseURL(s.baseUrl);
  s.model = TrimSpace(s.model);
  return s;
}

// Stores the selection first, then makes sure the model has a config entry. An error from the
// second step therefore reaches the caller with the selection already changed.
Status SaveSelectedLLM(std::string_view providerId, std::string_view baseUrl, std::string_view model) {
  SelectedLLM s{TrimSpace(providerId), NormalizeBaseURL(baseUrl), TrimSpace(model)};
  auto st = UpdateConfig([&](Config& c) -> Status {
    c.selectedModel = s;
    return {};
  });
  if (!st) return st;
  return EnsureModelConfigs({s.model});
}

Result<LLMProviderConfig> ResolveDefaultLLM() {
  for (const auto& p : Snapshot().llmList) {
    if (p.enabled) return normalized(p);
  }
  return Fail(std::string(kNoLLMConfigured));
}

// Tries the stored selection, then the first name in the provider's model list, then the global
// default. The selection's URL counts only when it has no provider id: a selection for id "a"
// doesn't apply to provider "b", even if both share a base URL.
std::string FirstModelForProvider(const LLMProviderConfig& provider) {
  SelectedLLM sel = GetSelectedLLM();
  if (!sel.model.empty()) {
    const bool byId = !sel.providerId.empty() && sel.providerId == provider.providerId;
    const bool byURL = sel.providerId.empty() && sel.baseUrl == NormalizeBaseURL(normalized(provider).baseUrl);
    if (byId || byURL) return sel.model;
  }
  auto models = ParseModelList(provider.modelList);
  if (!models.empty()) return models.front();
  return GetDefaultModel();
}

bool modelAllowedInProvider(std::string_view model, const LLMProviderConfig& provider) {
  std::string m = TrimSpace(model);
  if (m.empty()) return false;
  auto models = ParseModelList(provider.modelList);
  // An empty list means no restriction, so any non-blank model is accepted.
  if (models.empty()) return true;
  for (const auto& name : models) {
    if (name == m) return true;
  }
  return false;
}

Result<ResolvedLLM> ResolveForChat(std::string_view providerIdIn, std::string_view modelIn) {
  std::string id = TrimSpace(providerIdIn);
  std::string model = TrimSpace(modelIn);
  const SelectedLLM sel = GetSelectedLLM();
  // The selection's id steps in even when the caller named a model. The steps after the id branch
  // thus run only if neither the caller nor the selection gives an id.
  if (id.empty() && !sel.providerId.empty()) id = sel.providerId;

  if (!id.empty()) {
    auto p = GetProviderByID(id);
    // A missing or disabled provider ends the resolution here instead of falling through to
    // another one. A model named by the caller isn't checked against the provider's list.
    if (!p || !p->enabled) return Fail(std::string(kConfigNotFound));
    std::string m = model.empty() ? FirstModelForProvider(*p) : model;
    return ResolvedLLM{std::move(*p), std::move(m)};
  }

  if (!sel.baseUrl.empty() && !sel.model.empty()) {
    // Set before the URL lookup on purpose of the next step: if no enabled provider has that URL,
    // the search below still looks for one that accepts the selected model.
    if (model.empty()) model = sel.model;
    if (auto p = GetLLMProviderByBaseURL(sel.baseUrl)) return ResolvedLLM{std::move(*p), model};
  }

  if (!model.empty()) {
    for (const auto& raw : Snapshot().llmList) {
      // List order decides. With an unrestricted provider first and one listing "m1" second, a
      // request for "m1" goes to the first.
      if (raw.enabled && modelAllowedInProvider(model, raw)) return ResolvedLLM{normalized(raw), model};
    }
  }

  auto def = ResolveDefaultLLM();
  if (!def) return std::unexpected(def.error());
  // A model still set here was accepted by no enabled provider; it is kept and sent to the default
  // provider anyway.
  std::string m = model.empty() ? FirstModelForProvider(*def) : model;
  return ResolvedLLM{std::move(*def), std::move(m)};
}

std::string NormalizeBaseURL(std::string_view url) {
  std::string s = TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string GetOpenaiBaseUrl(std::string_view url) {
  std::string s = NormalizeBaseURL(url);
  if (s.empty()) return std::string(kDefaultOpenAIBaseURL);
  return s;
}

// Takes just the region from baseUrl and drops its path; a URL matching neither the international
// nor the US host gets the general root. One copy of the hosts serves the tests and the roots, so
// a replacement in between can't mix two sets.
std::string DashScopeImageGenerationURL(std::string_view baseUrl) {
  const std::string u = familyURL(baseUrl);
  const ProviderFamilyHosts h = GetProviderFamilyHosts();
  std::string root = h.dashScopeAPI;
  if (containsHost(u, h.dashScopeIntl)) {
    root = h.dashScopeIntlAPI;
  } else if (containsHost(u, h.dashScopeUS)) {
    root = h.dashScopeUSAPI;
  }
  return NormalizeBaseURL(root) + std::string(kDashScopeImageGenerationPath);
}

bool IsDashScopeAPI(std::string_view url) { return containsHost(familyURL(url), GetProviderFamilyHosts().dashScope); }

bool IsDeepSeekOfficialAPI(std::string_view url) {
  return containsHost(familyURL(url), GetProviderFamilyHosts().deepSeekOfficial);
}

bool IsMiMoAPI(const LLMProviderConfig* provider) {
  if (!provider) return false;
  return containsHost(ToLowerAscii(TrimSpace(provider->baseUrl)), GetProviderFamilyHosts().miMoLabel);
}

ModelKind ClassifyModelKind(std::string_view model) {
  if (ModelIsImageGen(model)) return ModelKind::kImageGeneration;
  if (ModelIsTTS(model)) return ModelKind::kSpeech;
  return ModelKind::kChat;
}

// "-vl" may stand anywhere in the name but "qvq" only at its start. The image-generation test goes
// first and wins for a name that fits both.
DashScopeModelKind ClassifyDashScopeModel(std::string_view model) {
  if (ModelIsImageGen(model)) return DashScopeModelKind::kImageGeneration;
  const std::string m = ToLowerAscii(TrimSpace(model));
  if (m.find("-vl") != std::string::npos || m.starts_with("qvq")) return DashScopeModelKind::kVision;
  return DashScopeModelKind::kText;
}

// The DeepSeek official URL rules out images whatever the model's own capabilities say.
bool SupportsChatVision(const LLMProviderConfig* provider, std::string_view model) {
  if (!provider || IsDeepSeekOfficialAPI(provider->baseUrl)) return false;
  return ModelSupportsImage(model);
}

bool UsesDashScopeNativeTTS(const LLMProviderConfig* provider, std::string_view model) {
  if (!provider || !IsDashScopeAPI(provider->baseUrl)) return false;
  const std::string m = ToLowerAscii(TrimSpace(model));
  // Comes before the family search, since a name such as "mimo-qwen-tts" would otherwise match
  // "qwen".
  if (m.find("mimo") != std::string::npos) return false;
  if (!ModelIsTTS(model)) return false;
  const std::string lm = ToLowerAscii(model);
  for (const char* family : {"cosyvoice", "qwen", "sambert", "paraformer"}) {
    if (lm.find(family) != std::string::npos) return true;
  }
  return false;
}

// Native DashScope speech models are excluded first, so a key alone doesn't qualify them. Other
// speech models need a MiMo base URL or a non-blank key.
bool SupportsChatCompletionsTTS(const LLMProviderConfig* provider, std::string_view model) {
  if (!ModelIsTTS(model) || !provider || UsesDashScopeNativeTTS(provider, model)) return false;
  return containsHost(ToLowerAscii(provider->baseUrl), GetProviderFamilyHosts().miMoLabel) ||
         !TrimSpace(provider->apiKey).empty();
}

}  // namespace qmt
