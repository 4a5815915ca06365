/*
 * Exercises the provider registry through its public functions, against a configuration kept in a
 * temporary folder. Tests that touch the live configuration or the family hosts open a
 * TempConfigRoot first, so they start from default hosts and a newly loaded configuration.
 * provider() builds a record in memory, add() stores it and hands back the generated id, and later
 * look-ups, selections and model choices refer to that id. The order of the add() calls matters,
 * because several rules take the first match in the list.
 */
#include "llm/provider_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "llm/testing_config.h"

namespace qmt {
namespace {

using ::testing::ElementsAre;
using testing::TempConfigRoot;

// The record carries neither id nor key: the empty providerId makes SaveProvider create an entry
// instead of updating one, and an empty models string leaves the provider open to any model name.
LLMProviderConfig provider(std::string name, std::string base, std::string models = "", bool enabled = true) {
  LLMProviderConfig p;
  p.name = std::move(name);
  p.baseUrl = std::move(base);
  p.modelList = std::move(models);
  p.enabled = enabled;
  return p;
}

// Adds a provider through the registry and returns its id.
std::string add(const LLMProviderConfig& p, std::string key = "") {
  // A failed save is recorded with EXPECT and yields an empty id, because the ASSERT macros return
  // without a value and cannot be used in a function that returns a string.
  auto saved = SaveProvider(key, p);
  EXPECT_TRUE(saved) << saved.error().message();
  return saved ? saved->providerId : "";
}

// "x, y,,x , z" splits into x, y, an empty piece, x and z; the empty piece and the second x go.
// Repeats are compared with case, so "B" and "b" both stay.
TEST(ParseModelList, TrimsDropsEmptiesAndRepeatsKeepingFirstOrder) {
  EXPECT_THAT(ParseModelList("x, y,,x , z"), ElementsAre("x", "y", "z"));
  EXPECT_THAT(ParseModelList("B,b, B"), ElementsAre("B", "b"));
  EXPECT_TRUE(ParseModelList(" , ,").empty());
}

// The regional hosts must not count as the mainland one: "dashscope-intl.aliyuncs.com" does not
// contain "dashscope.aliyuncs.com", so a substring match keeps them apart. The second row covers
// upper case and surrounding spaces.
TEST(ProviderFamilies, RecognisedFromBaseURL) {
  TempConfigRoot root;
  struct Case {
    const char* url;
    bool dashScope, deepSeek, miMo;
  } cases[] = {
      {"https://dashscope.aliyuncs.com/compatible-mode/v1/", true, false, false},
      {"  HTTPS://DashScope.AliyunCS.com/compatible-mode/v1 ", true, false, false},
      {"https://dashscope-intl.aliyuncs.com/compatible-mode/v1", false, false, false},
      {"https://dashscope-us.aliyuncs.com/compatible-mode/v1", false, false, false},
      {"https://api.deepseek.com/v1", false, true, false},
      {"https://api.xiaomimimo.com/v1", false, false, true},
      {"https://api.openai.com/v1", false, false, false},
  };
  for (const auto& c : cases) {
    LLMProviderConfig p = provider("p", c.url);
    EXPECT_EQ(IsDashScopeAPI(c.url), c.dashScope) << c.url;
    EXPECT_EQ(IsDeepSeekOfficialAPI(c.url), c.deepSeek) << c.url;
    EXPECT_EQ(IsMiMoAPI(&p), c.miMo) << c.url;
  }
  EXPECT_FALSE(IsMiMoAPI(nullptr));
}

// The region is taken from the host whatever its case, and the rest of the base URL is discarded.
// An address that names no region, such as example.com, gets the mainland endpoint.
TEST(ProviderFamilies, DashScopeImageEndpointPerRegion) {
  TempConfigRoot root;
  const std::string path = "/api/v1/services/aigc/multimodal-generation/generation";
  EXPECT_EQ(DashScopeImageGenerationURL("https://dashscope.aliyuncs.com/compatible-mode/v1"),
            "https://dashscope.aliyuncs.com" + path);
  EXPECT_EQ(DashScopeImageGenerationURL("https://DASHSCOPE-INTL.aliyuncs.com/compatible-mode/v1/"),
            "https://dashscope-intl.aliyuncs.com" + path);
  EXPECT_EQ(DashScopeImageGenerationURL("https://dashscope-us.aliyuncs.com/v1"), "https://dashscope-us.aliyuncs.com" + path);
  EXPECT_EQ(DashScopeImageGenerationURL("https://example.com/v1"), "https://dashscope.aliyuncs.com" + path);
}

// Setting the hosts replaces the whole record, so the real mainland host stops being recognised.
// TempConfigRoot puts the defaults back when the test ends, which keeps the change out of later
// tests.
TEST(ProviderFamilies, HostsAreSettingsThatTestsCanPointAtLoopback) {
  TempConfigRoot root;
  ProviderFamilyHosts h;
  h.dashScope = "127.0.0.1:4000";
  // The trailing slash is deliberate input: the generation path starts with "/" itself, and the
  // expected URL below has a single slash at the join.
  h.dashScopeAPI = "http://127.0.0.1:4000/";
  SetProviderFamilyHosts(h);
  EXPECT_TRUE(IsDashScopeAPI("http://127.0.0.1:4000/v1"));
  EXPECT_FALSE(IsDashScopeAPI("https://dashscope.aliyuncs.com/compatible-mode/v1"));
  EXPECT_EQ(DashScopeImageGenerationURL("http://127.0.0.1:4000/v1"),
            "http://127.0.0.1:4000/api/v1/services/aigc/multimodal-generation/generation");
}

TEST(ProviderFamilies, CapabilityQuestions) {
  TempConfigRoot root;
  LLMProviderConfig openai = provider("o", "https://api.openai.com/v1");
  LLMProviderConfig deepseek = provider("d", "https://api.deepseek.com/v1");
  LLMProviderConfig dash = provider("q", "https://dashscope.aliyuncs.com/compatible-mode/v1");
  LLMProviderConfig mimo = provider("m", "https://api.xiaomimimo.com/v1");
  // With a key set here, a missing key cannot be the cause of the false answers for this provider
  // further down.
  dash.apiKey = "sk-dash";

  // Vision depends on both sides: the same model is refused under the DeepSeek address, and a
  // DeepSeek model is refused under an address that otherwise allows vision. A null provider gives
  // false.
  EXPECT_TRUE(SupportsChatVision(&openai, "gpt-4o"));
  EXPECT_FALSE(SupportsChatVision(&deepseek, "gpt-4o"));
  EXPECT_FALSE(SupportsChatVision(nullptr, "gpt-4o"));
  EXPECT_FALSE(SupportsChatVision(&openai, "deepseek-chat"));

  EXPECT_EQ(ClassifyModelKind("z-image-turbo"), ModelKind::kImageGeneration);
  EXPECT_EQ(ClassifyModelKind("mimo-v2-tts"), ModelKind::kSpeech);
  EXPECT_EQ(ClassifyModelKind("gpt-4o"), ModelKind::kChat);
  EXPECT_EQ(ClassifyDashScopeModel("z-image-turbo"), DashScopeModelKind::kImageGeneration);
  EXPECT_EQ(ClassifyDashScopeModel("Qwen-VL-Max"), DashScopeModelKind::kVision);
  EXPECT_EQ(ClassifyDashScopeModel("qvq-max"), DashScopeModelKind::kVision);
  EXPECT_EQ(ClassifyDashScopeModel("qwen-plus"), DashScopeModelKind::kText);

  // One accepted pair, then refusals that change the model or the provider, so each refusal can be
  // put down to a single difference.
  EXPECT_TRUE(UsesDashScopeNativeTTS(&dash, "qwen3-tts-flash"));
  EXPECT_FALSE(UsesDashScopeNativeTTS(&dash, "mimo-qwen-tts"));
  EXPECT_FALSE(UsesDashScopeNativeTTS(&openai, "qwen3-tts-flash"));
  EXPECT_FALSE(UsesDashScopeNativeTTS(&dash, "qwen-plus"));

  EXPECT_TRUE(SupportsChatCompletionsTTS(&mimo, "mimo-v2-tts"));  // MiMo needs no key
  EXPECT_FALSE(SupportsChatCompletionsTTS(&openai, "mimo-v2-tts"));  // no key
  // Only the key changes between the two checks on this provider, which shows that the key decides
  // the answer outside MiMo.
  openai.apiKey = "sk";
  EXPECT_TRUE(SupportsChatCompletionsTTS(&openai, "mimo-v2-tts"));
  EXPECT_FALSE(SupportsChatCompletionsTTS(&dash, "qwen3-tts-flash"));  // native only
  EXPECT_FALSE(SupportsChatCompletionsTTS(&mimo, "gpt-4o"));
}

// Follows one provider from saving to the file and the public listing. Spaces and all trailing
// slashes go from the URL, spaces go from the key, and a blank URL is stored as the default
// endpoint.
TEST(ProviderRegistry, SaveNormalisesBaseURLAndDefaultsEmptyOne) {
  TempConfigRoot root;
  std::string a = add(provider("A", "  http://example.test/v1///  "), " sk-abcdefghijklmnop ");
  std::string b = add(provider("B", "   "));
  ASSERT_NE(a, b);
  auto pa = GetProviderByID(a);
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->baseUrl, "http://example.test/v1");
  EXPECT_EQ(pa->apiKey, "sk-abcdefghijklmnop");
  EXPECT_EQ(GetProviderByID(b)->baseUrl, "https://api.openai.com/v1");
  EXPECT_EQ(a.size(), 36u);
  // UUID text is laid out 8-4-4-4-12, so the version digit sits at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(a[14], '4');  // version-4 UUID text

  // The file holds the key encrypted, never in the clear.
  std::string file = root.ConfigText();
  EXPECT_EQ(file.find("sk-abcdefghijklmnop"), std::string::npos);
  // The search includes the field name, so the check fails if the key is left out of the file as
  // well as if it is written without the "enc:" prefix.
  EXPECT_NE(file.find("\"api_key\": \"enc:"), std::string::npos);

  auto list = ListProvidersPublic();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "A");
  EXPECT_TRUE(list[0].hasApiKey);
  // The expected text comes from MaskSecret, so a change to the masking format does not break this
  // test.
  EXPECT_EQ(list[0].apiKeyMasked, MaskSecret("sk-abcdefghijklmnop"));
  EXPECT_FALSE(list[1].hasApiKey);
  auto j = ToJson(list[0]);
  EXPECT_FALSE(j.contains("api_key"));
  EXPECT_EQ(j.dump().find("sk-abcdefghijklmnop"), std::string::npos);
  EXPECT_FALSE(ToJson(list[1]).contains("api_key_masked"));
  EXPECT_FALSE(ToJson(list[1]).contains("model_list"));
}

// An update replaces the whole record except for a blank key. The stored useProxy and sortOrder of
// 4 fall back to false and 0 because the update record leaves them at their defaults, so a caller
// must send every field it wants to keep.
TEST(ProviderRegistry, UpdateWithEmptyKeyKeepsKeyAndReplacesOtherFields) {
  TempConfigRoot root;
  LLMProviderConfig p = provider("A", "http://a.test/v1", "m1");
  p.useProxy = true;
  p.sortOrder = 4;
  std::string id = add(p, "sk-secret-key-123");

  LLMProviderConfig update = provider("A2", "http://b.test/v1/", "", false);
  update.providerId = id;
  auto saved = SaveProvider("  ", update);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(saved->hasApiKey);
  auto now = GetProviderByID(id);
  EXPECT_EQ(now->apiKey, "sk-secret-key-123");
  EXPECT_EQ(now->name, "A2");
  EXPECT_EQ(now->baseUrl, "http://b.test/v1");
  EXPECT_EQ(now->modelList, "");
  EXPECT_FALSE(now->enabled);
  EXPECT_FALSE(now->useProxy);
  EXPECT_EQ(now->sortOrder, 0);

  // An unknown id is an error and must not create an entry, hence the check that the list still
  // holds one provider.
  update.providerId = "no-such-id";
  auto missing = SaveProvider("k", update);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "config not found");
  EXPECT_EQ(Snapshot().llmList.size(), 1u);
}

// Deletes the middle of three, so both the order of the rest and the selection can be checked. The
// selection goes on naming the deleted id.
TEST(ProviderRegistry, DeleteKeepsOrderAndSelection) {
  TempConfigRoot root;
  std::string a = add(provider("A", "http://a.test"));
  std::string b = add(provider("B", "http://b.test"));
  std::string c = add(provider("C", "http://c.test"));
  ASSERT_TRUE(SaveSelectedLLM(b, "http://b.test", "m"));
  ASSERT_TRUE(DeleteProvider(b));
  auto list = ListProvidersPublic();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].providerId, a);
  EXPECT_EQ(list[1].providerId, c);
  EXPECT_EQ(GetSelectedLLM().providerId, b);
  auto again = DeleteProvider(b);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "config not found");
  EXPECT_FALSE(GetProviderByID(" " + a));  // exact id only
}

// The disabled provider is added first with the same URL, so a look-up that ignored the enabled
// flag would return the wrong one. Unlike family recognition, this comparison is case-sensitive.
TEST(ProviderRegistry, LookupByBaseURLFindsFirstEnabledExactMatch) {
  TempConfigRoot root;
  add(provider("off", "http://same.test/v1", "", false));
  std::string on = add(provider("on", "http://same.test/v1"));
  EXPECT_EQ(GetLLMProviderByBaseURL(" http://same.test/v1/ ")->providerId, on);
  EXPECT_FALSE(GetLLMProviderByBaseURL("http://SAME.test/v1"));
  EXPECT_FALSE(GetLLMProviderByBaseURL(""));
}

// Steps through the sources of a model name: the fallback when there is neither list nor
// selection, then the first listed model, then a selection that names the provider by id or by
// base URL and wins over its list.
TEST(ModelSelection, FirstModelForProvider) {
  TempConfigRoot root;
  LLMProviderConfig bare = provider("bare", "http://bare.test");
  bare.providerId = add(bare);
  EXPECT_EQ(FirstModelForProvider(bare), "gemma4:latest");

  LLMProviderConfig listed = provider("listed", "http://listed.test", " m1 , m2");
  listed.providerId = add(listed);
  EXPECT_EQ(FirstModelForProvider(listed), "m1");

  ASSERT_TRUE(SaveSelectedLLM(listed.providerId, "", " chosen "));
  EXPECT_EQ(FirstModelForProvider(listed), "chosen");
  EXPECT_EQ(FirstModelForProvider(bare), "chosen");  // the default model is the selection

  ASSERT_TRUE(SaveSelectedLLM("", "http://listed.test/", "by-url"));
  EXPECT_EQ(FirstModelForProvider(listed), "by-url");
}

// One row of the resolve table. Letters stand for the providers that the test body creates, and an
// empty string means that the value is not given or not expected.
struct ResolveCase {
  const char* name;
  // Set-up: providers A (models a1,a2), B disabled (any), C (no list), selection.
  const char* selectedId;  // "A", "B", "C" or ""
  // Used with an empty selectedId to select a provider by its address alone.
  const char* selectedBase;
  const char* selectedModel;
  const char* askId;  // "A", "B", "C", "?" (unknown) or ""
  const char* askModel;
  const char* wantProvider;  // "" when an error is expected
  const char* wantModel;
  const char* wantError;
};

class ResolveForChatTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveForChatTest, Resolves) {
  const ResolveCase& c = GetParam();
  TempConfigRoot root;
  // Ids are generated on each run, so the table uses labels and this map translates them. "?" maps
  // to a well-formed id that is not saved, and "" maps to itself.
  std::map<std::string, std::string> ids;
  ids["A"] = add(provider("A", "http://a.test", "a1,a2"));
  ids["B"] = add(provider("B", "http://b.test", "", false));
  ids["C"] = add(provider("C", "http://c.test"));
  ids["?"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ids[""] = "";
  // With nothing selected the save is skipped, so those rows run on the selection of a new
  // configuration.
  if (*c.selectedModel || *c.selectedId || *c.selectedBase) {
    ASSERT_TRUE(SaveSelectedLLM(ids[c.selectedId], c.selectedBase, c.selectedModel));
  }
  auto r = ResolveForChat(ids[c.askId], c.askModel);
  if (*c.wantError) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.wantError);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->provider.name, c.wantProvider);
  EXPECT_EQ(r->model, c.wantModel);
}

// An explicit or selected id that is disabled or unknown fails without trying another provider.
// Without an id or selection, the first enabled provider that accepts the model wins: "a2" fits
// both A and C and goes to A, while "other" is not in A's list, skips disabled B and reaches C,
// which has no list.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveForChatTest,
    ::testing::Values(
        ResolveCase{"disabled_id_fails", "", "", "", "B", "a1", "", "", "config not found"},
        ResolveCase{"unknown_id_fails", "", "", "", "?", "", "", "", "config not found"},
        ResolveCase{"id_with_model", "", "", "", "C", " m9 ", "C", "m9", ""},
        ResolveCase{"id_without_model_first_listed", "", "", "", "A", "", "A", "a1", ""},
        ResolveCase{"selection_id_used", "C", "", "sel", "", "M", "C", "M", ""},
        ResolveCase{"selection_id_model_used", "C", "", "sel", "", "", "C", "sel", ""},
        ResolveCase{"selection_id_disabled_fails", "B", "", "sel", "", "M", "", "", "config not found"},
        ResolveCase{"selection_by_base_url", "", "http://c.test/", "sel", "", "", "C", "sel", ""},
        ResolveCase{"no_selection_model_listed_in_A", "", "", "", "", "a2", "A", "a2", ""},
        ResolveCase{"no_selection_model_elsewhere_goes_to_open_list", "", "", "", "", "other", "C", "other", ""},
        ResolveCase{"nothing_default_provider", "", "", "", "", "", "A", "a1", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty list and a list with only disabled providers must give the same text.
TEST(ModelSelection, NoEnabledProviderGivesTheSetupText) {
  TempConfigRoot root;
  auto r = ResolveForChat("", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "未配置任何 LLM 服务，请在设置中添加");
  add(provider("off", "http://off.test", "", false));
  EXPECT_EQ(ResolveDefaultLLM().error().message(), "未配置任何 LLM 服务，请在设置中添加");
}

// Runs on records in memory, without a configuration root. A blank model is refused even by a
// provider without a list, and names are compared after trimming but with case.
TEST(ModelSelection, ModelAllowedInProvider) {
  LLMProviderConfig open = provider("o", "http://o.test");
  LLMProviderConfig listed = provider("l", "http://l.test", "a, b");
  EXPECT_FALSE(modelAllowedInProvider("  ", open));
  EXPECT_TRUE(modelAllowedInProvider("x", open));
  EXPECT_TRUE(modelAllowedInProvider(" b ", listed));
  EXPECT_FALSE(modelAllowedInProvider("B", listed));
}

TEST(ModelSelection, SaveSelectedTrimsAndNormalises) {
  TempConfigRoot root;
  ASSERT_TRUE(SaveSelectedLLM("  id-1 ", " http://x.test/v1/ ", " m "));
  // Reads the stored record directly, because GetSelectedLLM normalises on reading and would hide
  // a value that was saved untidied.
  SelectedLLM s = Snapshot().selectedModel;
  EXPECT_EQ(s.providerId, "id-1");
  EXPECT_EQ(s.baseUrl, "http://x.test/v1");
  EXPECT_EQ(s.model, "m");
  EXPECT_EQ(GetDefaultModel(), "m");
}

}  // namespace
}  // namespace qmt
