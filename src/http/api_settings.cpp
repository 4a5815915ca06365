/*
 * Reads and changes the application's settings over HTTP: the configuration, the language, LLM
 * providers and SSH hosts, and also opens links and drives the controlled browser. A handler with
 * a body binds it against its field list first and stores nothing when that fails; it then tidies
 * the values, hands them to the store functions and turns their errors into answers. Many of the
 * changing handlers answer with the state read back after the change, so a client can refresh from
 * the answer alone. The handlers keep no state of their own, and the browser handlers work on the
 * one object given at registration.
 */
#include "http/api_settings.h"

#include "core/base64.h"
#include "core/browser_link.h"
#include "core/database.h"
#include "core/model_capabilities.h"
#include "core/text.h"
#include "core/url.h"
#include "http/routes.h"
#include "llm/model_catalog.h"
#include "llm/openai_client.h"

namespace qmt::http {

namespace {

// Reads the configuration anew at each call, so a handler that calls it after a save answers with
// the values now in force.
json publicConfig() { return json(ToJson(GetConfigPublic())); }

json selectedJson(const SelectedLLM& s) { return json(ToJson(s)); }

// Starts from an explicit array because a default json value is null: an empty list has to be
// answered as [] and not as null.
json providersJson(const std::vector<LLMProviderPublic>& list) {
  json out = json::array();
  for (const auto& p : list) out.push_back(json(ToJson(p)));
  return out;
}

json sshItemsJson() {
  json out = json::array();
  for (const auto& h : ListSSHHostsPublic()) out.push_back(json(ToJson(h)));
  return out;
}

}  // namespace

Response apiConfigGet(Request&) { return Response::Json({{"config", publicConfig()}}); }

// One route with three kinds of save, told apart by two flags: proxy, system, or, with neither
// set, the database and general settings. Each kind returns on its own and ignores the fields of
// the others.
Response apiConfigSave(Request& req) {
  auto body = BindJson(req, {{"db_type", FieldType::String},
                             {"sqlite_path", FieldType::String},
                             {"pg_user", FieldType::String},
                             {"pg_password", FieldType::String},
                             {"pg_host", FieldType::String},
                             {"pg_port", FieldType::String},
                             {"pg_database", FieldType::String},
                             {"proxy_url", FieldType::String},
                             {"proxy_username", FieldType::String},
                             {"proxy_password", FieldType::String},
                             {"command_timeout", FieldType::Int},
                             {"command_idle_hint", FieldType::Int},
                             {"ai_max_step", FieldType::Int},
                             {"save_proxy", FieldType::Bool},
                             {"save_system", FieldType::Bool}});
  if (!body) return Response::Error(body.error());
  const json& b = *body;

  // Checked first and returns, so a request with both flags set saves the proxy alone and leaves
  // the system values as they were.
  if (GetBool(b, "save_proxy")) {
    auto st = SaveProxyConfig(GetString(b, "proxy_url"), GetString(b, "proxy_username"), GetString(b, "proxy_password"));
    if (!st) return Response::Error(Error::Wrap("保存代理配置失败: ", st.error()));
    return Response::Json({{"config", publicConfig()}, {"message", "代理配置已保存"}});
  }
  if (GetBool(b, "save_system")) {
    auto st = SaveSystemConfig(static_cast<int>(GetInt(b, "command_timeout")),
                               static_cast<int>(GetInt(b, "command_idle_hint")),
                               static_cast<int>(GetInt(b, "ai_max_step")));
    if (!st) return Response::Error(Error::Wrap("保存系统配置失败: ", st.error()));
    return Response::Json({{"config", publicConfig()}, {"message", "系统配置已保存"}});
  }

  // An empty type passes and goes to SaveAppConfig as empty; any other text must be exactly one of
  // the two names, so "sqlite" is refused before anything is saved.
  const std::string dbType = TrimSpace(GetString(b, "db_type"));
  if (!dbType.empty() && dbType != "sqlite3" && dbType != "postgresql") {
    return Response::Error("db_type 仅支持 sqlite3 或 postgresql", ErrorCode::kInvalid);
  }
  AppConfigChange change;
  change.dbType = dbType;
  change.sqlitePath = TrimSpace(GetString(b, "sqlite_path"));
  change.pgUser = TrimSpace(GetString(b, "pg_user"));
  change.pgPassword = TrimSpace(GetString(b, "pg_password"));
  change.pgHost = TrimSpace(GetString(b, "pg_host"));
  change.pgPort = TrimSpace(GetString(b, "pg_port"));
  change.pgDatabase = TrimSpace(GetString(b, "pg_database"));
  change.commandTimeout = static_cast<int>(GetInt(b, "command_timeout"));
  change.aiMaxStep = static_cast<int>(GetInt(b, "ai_max_step"));
  if (auto st = SaveAppConfig(change); !st) return Response::Error(Error::Wrap("保存配置失败: ", st.error()));
  // Connects only after the save. A failed connection doesn't undo it: the new settings stay
  // stored, and the answer carries both the error and the configuration, which is why it is built
  // by hand instead of with Response::Error.
  if (!InitDatabase()) {
    json answer = ErrorJson("配置已保存，但数据库连接失败，请检查参数后重启应用", ErrorCode::kUnavailable);
    answer["config"] = publicConfig();
    return Response::Json(answer);
  }
  return Response::Json({{"config", publicConfig()}, {"message", "配置已保存"}});
}

Response apiLangGet(Request&) { return Response::Json({{"lang", GetLang()}}); }

// Answers with GetLang() and not with the text received, so the client sees the language that is
// really in force after the call.
Response apiLangSet(Request& req) {
  auto body = BindJson(req, {{"lang", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  SetLang(GetString(*body, "lang"));
  return Response::Json({{"lang", GetLang()}});
}

Response apiLLMList(Request&) { return Response::Json({{"provider_list", providersJson(ListProvidersPublic())}}); }

// Puts three reads into one answer: the catalog, the abilities of each model keyed by model name,
// and the current selection. Without any model configs, "model_configs" is an empty object and not
// null.
Response apiLLMCatalog(Request&) {
  json catalog = json::array();
  for (const auto& e : buildLLMCatalog()) catalog.push_back(json(ToJson(e)));
  json configs = json::object();
  for (const auto& [name, mc] : GetModelConfigs()) {
    configs[name] = {{"image", mc.image}, {"tts", mc.tts}, {"image_gen", mc.imageGen}};
  }
  return Response::Json({{"catalog", catalog}, {"model_configs", configs}, {"selected_model", selectedJson(GetSelectedLLM())}});
}

Response apiLLMGet(Request& req) {
  auto body = BindJson(req, {{"provider_id", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  auto p = GetProviderByID(GetString(*body, "provider_id"));
  if (!p) return Response::Error("配置不存在", ErrorCode::kNotFound);
  // The stored record includes the API key, so its public form is answered and not the record
  // itself.
  return Response::Json({{"provider", json(ToJson(ToProviderPublic(*p)))}});
}

// Builds the whole record from the request and does not look at an earlier one: a field left out
// arrives at SaveProvider as the default given here, not as the value stored before.
Response apiLLMSave(Request& req) {
  auto body = BindJson(req, {{"provider_id", FieldType::String},
                             {"name", FieldType::String, Required::Yes},
                             {"base_url", FieldType::String},
                             {"api_key", FieldType::String},
                             {"model_list", FieldType::String},
                             {"enabled", FieldType::Bool},
                             {"use_proxy", FieldType::Bool},
                             {"sort_order", FieldType::Int}});
  if (!body) return Response::Error(body.error());
  const json& b = *body;
  LLMProviderConfig record;
  record.providerId = GetString(b, "provider_id");
  record.name = TrimSpace(GetString(b, "name"));
  // Checked after trimming, so a name made of spaces only is refused as well.
  if (record.name.empty()) return Response::Error("参数错误: Key: 'name' Error:Field validation for 'name' failed on the 'required' tag",
                                                 ErrorCode::kInvalid);
  // The address is brought into its final form before its scheme is checked, so what is checked is
  // also what is stored.
  record.baseUrl = GetOpenaiBaseUrl(NormalizeBaseURL(GetString(b, "base_url")));
  if (!IsHTTPBaseURL(record.baseUrl)) return Response::Error(kBaseURLSchemeError, ErrorCode::kInvalid);
  record.modelList = TrimSpace(GetString(b, "model_list"));
  // Leaving "enabled" out means true. A client that edits a disabled provider must send false
  // again, or the record says enabled.
  record.enabled = GetBool(b, "enabled", true);
  record.useProxy = GetBool(b, "use_proxy", false);
  record.sortOrder = static_cast<int>(GetInt(b, "sort_order", 0));
  // The key travels beside the record, whose own apiKey is not filled in here. The id in the
  // answer comes from the saved provider, since the request may have had none.
  auto saved = SaveProvider(TrimSpace(GetString(b, "api_key")), record);
  if (!saved) return Response::Error(saved.error());
  return Response::Json({{"provider_id", saved->providerId}, {"provider", json(ToJson(*saved))}});
}

// Selects a model by provider id or, failing that, by address. The id wins when both are sent, and
// the request's address is then not looked at.
Response apiLLMSelect(Request& req) {
  auto body = BindJson(req, {{"provider_id", FieldType::String},
                             {"base_url", FieldType::String},
                             {"model", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  const std::string model = TrimSpace(GetString(*body, "model"));
  const std::string id = TrimSpace(GetString(*body, "provider_id"));
  if (!id.empty()) {
    auto p = GetProviderByID(id);
    // A disabled provider is answered just like an unknown one, so it can't be selected by its id.
    if (!p || !p->enabled) return Response::Error("未找到该 API 配置", ErrorCode::kNotFound);
    // Saves the address stored with the provider, so id and address in the selection belong
    // together.
    if (auto st = SaveSelectedLLM(id, p->baseUrl, model); !st) return Response::Error(st.error());
    return Response::Json({{"selected_model", selectedJson(GetSelectedLLM())}});
  }
  const std::string base = NormalizeBaseURL(GetString(*body, "base_url"));
  if (!base.empty()) {
    if (!GetLLMProviderByBaseURL(base)) return Response::Error("未找到该 API 地址对应的服务", ErrorCode::kNotFound);
    // Found by address only, so the selection is saved with an empty provider id.
    if (auto st = SaveSelectedLLM("", base, model); !st) return Response::Error(st.error());
    return Response::Json({{"selected_model", selectedJson(GetSelectedLLM())}});
  }
  return Response::Error("缺少 provider_id 或 base_url", ErrorCode::kInvalid);
}

// Asks a provider's server for its models, using values from the request and filling gaps from the
// stored provider if one is named. The list is only answered; this handler does not write it to
// the provider.
Response apiLLMFetchModels(Request& req) {
  auto body = BindJson(req, {{"provider_id", FieldType::String},
                             {"base_url", FieldType::String},
                             {"api_key", FieldType::String},
                             {"use_proxy", FieldType::Bool}});
  if (!body) return Response::Error(body.error());
  const std::string id = GetString(*body, "provider_id");
  std::optional<LLMProviderConfig> stored;
  if (!TrimSpace(id).empty()) stored = GetProviderByID(id);

  // The stored key goes only to the stored provider's own address: with no address in
  // the request that address is used, and any other address needs its own key.
  std::string requested = NormalizeBaseURL(GetString(*body, "base_url"));
  if (requested.empty() && stored) requested = stored->baseUrl;
  const std::string base = GetOpenaiBaseUrl(requested);
  if (!IsHTTPBaseURL(base)) return Response::Error(kBaseURLSchemeError, ErrorCode::kInvalid);

  std::string key = TrimSpace(GetString(*body, "api_key"));
  // Both sides are compared in the form GetOpenaiBaseUrl gives. Comparing the stored text directly
  // could miss a match that differs only in form, and the stored key would not be used. A key in
  // the request takes precedence.
  if (key.empty() && stored && GetOpenaiBaseUrl(stored->baseUrl) == base) key = TrimSpace(stored->apiKey);
  bool useProxy = GetBool(*body, "use_proxy");
  // An absent "use_proxy" and an explicit false look the same here, so the stored setting applies
  // to both: for a provider stored with the proxy on, a request can't switch it off.
  if (!useProxy && stored) useProxy = stored->useProxy;

  auto models = OpenAIModelListAt(base, key, useProxy);
  if (!models) return Response::Error(models.error());
  return Response::Json({{"model_list", *models}, {"count", models->size()}});
}

Response apiLLMDelete(Request& req) {
  auto body = BindJson(req, {{"provider_id", FieldType::String, Required::Yes}});
  if (!body) return Response::Error(body.error());
  if (auto st = DeleteProvider(GetString(*body, "provider_id")); !st) return Response::Error(st.error());
  return Response::Json({{"ok", true}});
}

// Lists the models of the provider asked for, or of the default one when no id is given. A given
// id that is unknown or disabled is an error and does not fall back to the default.
Response apiModelList(Request& req) {
  const std::string id = TrimSpace(req.Query("provider_id"));
  LLMProviderConfig provider;
  if (!id.empty()) {
    auto p = GetProviderByID(id);
    if (!p || !p->enabled) return Response::Error("未找到可用的 LLM 配置", ErrorCode::kNotFound);
    provider = std::move(*p);
  } else {
    auto p = ResolveDefaultLLM();
    if (!p) return Response::Error(p.error());
    provider = std::move(*p);
  }
  auto models = ParseModelList(provider.modelList);
  // The list is never answered empty. If the provider names no models, it gets a single entry: the
  // currently selected model, whichever provider that was chosen for, or the default model when
  // nothing is selected.
  if (models.empty()) {
    const std::string selected = GetSelectedLLM().model;
    models.push_back(selected.empty() ? GetDefaultModel() : selected);
  }
  return Response::Json({{"provider_id", provider.providerId}, {"provider_name", provider.name}, {"model_list", models}});
}

// Gives the hosts twice, as full public records in "items" and as display names in "ssh_list".
Response apiSshList(Request&) { return Response::Json({{"items", sshItemsJson()}, {"ssh_list", SSHDisplayNames()}}); }

Response apiSshSave(Request& req) {
  auto body = BindJson(req, {{"index", FieldType::Int},
                             {"name", FieldType::String},
                             {"host", FieldType::String},
                             {"user", FieldType::String},
                             {"password", FieldType::String},
                             {"private_key_path", FieldType::String},
                             {"fingerprint", FieldType::String}});
  if (!body) return Response::Error(body.error());
  const json& b = *body;
  SSHHostInput in;
  in.name = TrimSpace(GetString(b, "name"));
  in.host = TrimSpace(GetString(b, "host"));
  in.user = TrimSpace(GetString(b, "user"));
  // The one text here that is not trimmed: spaces at either end may belong to the password, and
  // cutting them would make the login fail.
  in.password = GetString(b, "password");
  in.privateKeyPath = TrimSpace(GetString(b, "private_key_path"));
  in.fingerprint = TrimSpace(GetString(b, "fingerprint"));
  auto saved = SaveSSHHost(static_cast<int>(GetInt(b, "index", 0)), in);
  if (!saved) return Response::Error(saved.error());
  // The names are read after the save, so they already include the new or changed host.
  return Response::Json({{"item", json(ToJson(*saved))}, {"ssh_list", SSHDisplayNames()}});
}

Response apiSshDelete(Request& req) {
  auto body = BindJson(req, {{"index", FieldType::Int}});
  if (!body) return Response::Error(body.error());
  if (auto st = DeleteSSHHost(static_cast<int>(GetInt(*body, "index", 0))); !st) {
    return Response::Error(st.error());
  }
  // Both lists are read after the deletion, so a client can replace its whole list instead of
  // removing one entry by itself.
  return Response::Json({{"items", sshItemsJson()}, {"ssh_list", SSHDisplayNames()}});
}

// Opens the normalized form of the link and not the text as sent, so the opener gets exactly what
// NormalizeWebURL accepted. Binding errors are answered with one general text here, without their
// details.
Response apiSystemOpenURL(Request& req) {
  auto body = BindJson(req, {{"url", FieldType::String, Required::Yes}});
  if (!body) return Response::Error("参数错误", ErrorCode::kInvalid);
  // Only http and https links reach the opener, which is started without a shell.
  auto url = NormalizeWebURL(GetString(*body, "url"));
  if (!url) return Response::Error(url.error());
  if (auto st = OpenURLInBrowser(*url); !st) return Response::Error(st.error());
  return Response::Json({{"ok", true}});
}

// Answered when Chrome cannot be found on this computer.
constexpr std::string_view kNeedsDesktopText = "需要桌面客户端";

// Unlike the other two browser handlers, this one answers without Chrome too: "available" is then
// false, and a client can ask before offering the rest.
Response apiBrowserState(browser::ControlledBrowser& browser) {
  auto [lastUrl, open] = browser.BrowserState();
  return Response::Json({{"available", browser.ChromeAvailable()}, {"last_url", lastUrl}, {"open", open}});
}

Response apiBrowserOpen(browser::ControlledBrowser& browser) {
  // Asked first so that a missing Chrome gets its own text and the unavailable code, not whatever
  // error opening would give.
  if (!browser.ChromeAvailable()) return Response::Error(kNeedsDesktopText, ErrorCode::kUnavailable);
  if (auto st = browser.OpenBrowser(); !st) return Response::Error(st.error());
  return Response::Json({{"ok", true}});
}

// Chrome is checked before the body, so without it even a malformed request gets the unavailable
// answer. The mode is passed on as received; refusing an unknown one is left to BrowserCapturePNG.
Response apiBrowserScreenshot(browser::ControlledBrowser& browser, Request& req) {
  if (!browser.ChromeAvailable()) return Response::Error(kNeedsDesktopText, ErrorCode::kUnavailable);
  auto body = BindJson(req, {{"mode", FieldType::String, Required::Yes}});
  if (!body) return Response::Error("参数错误", ErrorCode::kInvalid);
  const std::string mode = GetString(*body, "mode");
  auto shot = browser.BrowserCapturePNG(mode);
  if (!shot) return Response::Error(shot.error());
  // PNG bytes are not valid UTF-8 and can't stand in a JSON string, hence Base64. It turns every 3
  // bytes into 4 characters, so an image of 300,000 bytes takes 400,000 characters in the answer.
  return Response::Json({{"ok", true},
                         {"filename", shot->filename},
                         {"mode", mode},
                         {"mime", "image/png"},
                         {"image_base64", Base64Encode(shot->png)}});
}

// The handlers hold the browser by reference, so it must live as long as the router can still call
// them. Taking it as a parameter lets a caller register the routes for another instance.
void RegisterBrowserRoutes(Router& r, browser::ControlledBrowser& browser) {
  r.Handle("GET", "/api/browser/state", [&browser](Request&) { return apiBrowserState(browser); });
  r.Handle("POST", "/api/browser/open", [&browser](Request&) { return apiBrowserOpen(browser); });
  r.Handle("POST", "/api/browser/screenshot", [&browser](Request& req) { return apiBrowserScreenshot(browser, req); });
}

// The method is part of each route: llm/list and llm/catalog are registered for POST although
// their handlers read no body, so a client has to send POST to reach them.
void RegisterSettingsRoutes(Router& r) {
  r.Handle("GET", "/api/config/get", apiConfigGet);
  r.Handle("POST", "/api/config/save", apiConfigSave);
  r.Handle("GET", "/api/lang/get", apiLangGet);
  r.Handle("POST", "/api/lang/set", apiLangSet);
  r.Handle("POST", "/api/llm/list", apiLLMList);
  r.Handle("POST", "/api/llm/catalog", apiLLMCatalog);
  r.Handle("POST", "/api/llm/get", apiLLMGet);
  r.Handle("POST", "/api/llm/save", apiLLMSave);
  r.Handle("POST", "/api/llm/select", apiLLMSelect);
  r.Handle("POST", "/api/llm/fetch-models", apiLLMFetchModels);
  r.Handle("POST", "/api/llm/delete", apiLLMDelete);
  r.Handle("GET", "/api/model/list", apiModelList);
  r.Handle("GET", "/api/ssh/list", apiSshList);
  r.Handle("POST", "/api/ssh/save", apiSshSave);
  r.Handle("POST", "/api/ssh/delete", apiSshDelete);
  r.Handle("POST", "/api/system/open-url", apiSystemOpenURL);
  RegisterBrowserRoutes(r, browser::TheBrowser());
}

}  // namespace qmt::http
