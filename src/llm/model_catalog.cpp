#include "llm/model_catalog.h"

#include "core/text.h"
#include "core/url.h"
#include "llm/openai_client.h"

namespace qmt {

bool IsHTTPBaseURL(std::string_view url) {
  auto parsed = ParseURL(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty();
}

std::string normalizeBaseURLForCatalog(std::string_view url) { return GetOpenaiBaseUrl(NormalizeBaseURL(url)); }

std::pair<std::vector<std::string>, std::string> modelsForProvider(const LLMProviderConfig& provider) {
  auto models = ParseModelList(provider.modelList);
  if (!models.empty()) return {models, ""};
  const std::string base = normalizeBaseURLForCatalog(provider.baseUrl);
  if (!IsHTTPBaseURL(base)) return {{}, "无法连接服务: " + std::string(kBaseURLSchemeError)};
  auto fetched = OpenAIModelListAt(base, TrimSpace(provider.apiKey), provider.useProxy);
  if (!fetched) return {{}, "无法连接服务: " + fetched.error().message()};
  return {*fetched, ""};
}

std::vector<LLMCatalogEntry> buildLLMCatalog() {
  std::vector<LLMCatalogEntry> out;
  for (const auto& listed : Snapshot().llmList) {
    if (!listed.enabled) continue;
    auto p = GetProviderByID(listed.providerId);
    if (!p) continue;  // removed meanwhile
    auto [models, warning] = modelsForProvider(*p);
    out.push_back(LLMCatalogEntry{p->providerId, p->name, p->baseUrl, std::move(models), std::move(warning)});
  }
  return out;
}

}  // namespace qmt
