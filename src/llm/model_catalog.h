#pragma once
// The model catalogue: for every enabled provider, in list order, the models it offers
// (its configured model list, else the models it answers on GET /models), with a
// warning in place of the models when it cannot be reached.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "llm/provider_registry.h"

namespace qmt {

// The text of a base URL that is neither http nor https.
inline constexpr std::string_view kBaseURLSchemeError = "服务地址仅支持 http:// 或 https:// 开头";

// True for an http or https URL with a host: anything else would hand the key (and
// the request) to another kind of transfer.
bool IsHTTPBaseURL(std::string_view url);

// The catalogue of the enabled providers; a provider without a model list is asked for
// its models (one network call each).
std::vector<LLMCatalogEntry> buildLLMCatalog();
// (models, warning) of one provider.
std::pair<std::vector<std::string>, std::string> modelsForProvider(const LLMProviderConfig& provider);
// The base URL as the catalogue asks it: trimmed, no trailing "/", the default
// endpoint when empty.
std::string normalizeBaseURLForCatalog(std::string_view url);

}  // namespace qmt
