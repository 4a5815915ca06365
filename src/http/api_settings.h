#pragma once
// The settings API: the configuration's public view and its three save forms
// (database, proxy, system limits), the interface language, the model providers with
// their catalogue, the selected model, the SSH hosts, opening a link in the user's
// browser, and the controlled browser's state, opening and screenshots. Registered by RegisterSettingsRoutes (http/routes.h).
//
// Answers follow the server's envelope: status 200 and a JSON object, failures as
// {"error": text}, body errors as "参数错误: " and the decoder's message.
//
// Keys never leave the process: providers, SSH hosts and the configuration are
// answered in their masked public forms only.
#include <string>
#include <vector>

#include "browser/controlled_browser.h"
#include "core/config.h"
#include "http/router.h"
#include "llm/provider_registry.h"

namespace qmt::http {

// The route handlers (exposed for direct tests).
Response apiConfigGet(Request& req);
Response apiConfigSave(Request& req);
Response apiLangGet(Request& req);
Response apiLangSet(Request& req);
Response apiLLMList(Request& req);
Response apiLLMCatalog(Request& req);
Response apiLLMGet(Request& req);
Response apiLLMSave(Request& req);
Response apiLLMSelect(Request& req);
Response apiLLMFetchModels(Request& req);
Response apiLLMDelete(Request& req);
Response apiModelList(Request& req);
Response apiSshList(Request& req);
Response apiSshSave(Request& req);
Response apiSshDelete(Request& req);
Response apiSystemOpenURL(Request& req);

// The controlled browser's routes (/api/browser/state, open, screenshot) on `browser`;
// RegisterSettingsRoutes registers them on the process-wide one.
Response apiBrowserState(browser::ControlledBrowser& browser);
Response apiBrowserOpen(browser::ControlledBrowser& browser);
Response apiBrowserScreenshot(browser::ControlledBrowser& browser, Request& req);
void RegisterBrowserRoutes(Router& r, browser::ControlledBrowser& browser);

}  // namespace qmt::http
