#include "browser/page.h"

#include <thread>

#include "browser/page_scripts.h"
#include "browser/value_text.h"
#include "core/text.h"

namespace qmt::browser {

using json = nlohmann::json;

namespace {

// Remote objects made for one operation live in this group and are released with it.
constexpr const char* kObjectGroup = "qmt";
// The page must answer a wait before the call's own deadline does.
constexpr std::chrono::milliseconds kWaitMargin{250};
// Pause before looking again while a navigation replaces the page's context.
constexpr std::chrono::milliseconds kNavigationRetry{50};

// The text of a thrown exception: its description ("TypeError: ..."), else the
// details' text.
Error exceptionError(const json& details) {
  if (auto ex = details.find("exception"); ex != details.end() && ex->is_object()) {
    if (auto d = ex->find("description"); d != ex->end() && d->is_string()) return Error(d->get<std::string>());
    if (auto v = ex->find("value"); v != ex->end()) return Error("Uncaught " + renderValue(*v));
  }
  return Error(details.value("text", std::string("Uncaught exception")));
}

std::string_view trimFunctionText(std::string_view text) {
  auto junk = [](char c) { return IsAsciiSpace(c) || c == ';'; };
  while (!text.empty() && junk(text.front())) text.remove_prefix(1);
  while (!text.empty() && junk(text.back())) text.remove_suffix(1);
  return text;
}

json callArguments(const json& args) {
  json out = json::array();
  for (const auto& a : args) out.push_back({{"value", a}});
  return out;
}

// The errors of a call that never ran because the page's context went away first.
bool contextGoneBeforeTheCall(const Error& error) { return error.Is(ErrorCode::kNotFound); }

}  // namespace

bool isNavigationError(const Error& error) {
  return contextGoneBeforeTheCall(error) || error.Is(ErrorCode::kNavigated);
}

Page::Page(std::shared_ptr<CdpClient> client, std::string targetId, std::string sessionId, Clock::time_point deadline,
           CancelToken* token)
    : client_(std::move(client)),
      targetId_(std::move(targetId)),
      sessionId_(std::move(sessionId)),
      deadline_(deadline),
      token_(token) {}

Page::~Page() {
  if (client_) client_->Post("Runtime.releaseObjectGroup", {{"objectGroup", kObjectGroup}}, sessionId_);
}

Result<json> Page::Call(std::string_view method, json params) {
  return client_->Call(method, std::move(params), sessionId_, deadline_, token_);
}

Result<json> Page::callOn(const std::string& objectId, std::string_view function, const json& args, bool byValue) {
  auto reply = Call("Runtime.callFunctionOn", {{"functionDeclaration", function},
                                               {"objectId", objectId},
                                               {"arguments", callArguments(args)},
                                               {"returnByValue", byValue},
                                               {"awaitPromise", true},
                                               {"objectGroup", kObjectGroup}});
  if (!reply) return reply;
  if (auto details = reply->find("exceptionDetails"); details != reply->end()) return Fail(exceptionError(*details));
  return reply->value("result", json::object());
}

Result<json> Page::callOnWindow(std::string_view function, const json& args, bool byValue) {
  for (;;) {
    auto window = Call("Runtime.evaluate", {{"expression", "window"}, {"objectGroup", kObjectGroup}});
    if (!window) return window;
    if (auto details = window->find("exceptionDetails"); details != window->end()) return Fail(exceptionError(*details));
    std::string objectId = (*window)["result"].value("objectId", std::string());
    if (objectId.empty()) return Fail("the page has no window object");
    auto result = callOn(objectId, function, args, byValue);
    // A navigation between the two calls replaced the window: the function never ran,
    // so it is called again on the new one.
    if (result || !contextGoneBeforeTheCall(result.error()) || Clock::now() >= deadline_) return result;
    std::this_thread::sleep_for(kNavigationRetry);
  }
}

Result<std::string> Page::evalString(std::string_view function) {
  auto result = callOnWindow(trimFunctionText(function));
  if (!result) return std::unexpected(result.error());
  return renderRemoteValue(*result);
}

Result<std::string> Page::waitElement(std::string_view selector, bool mustBeVisible) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()) - kWaitMargin;
    if (left.count() <= 0) break;
    auto found = callOnWindow(scripts::kWaitForElement, json::array({selector, mustBeVisible, left.count()}), false);
    if (!found) {
      if (!isNavigationError(found.error())) return std::unexpected(found.error());
      std::this_thread::sleep_for(kNavigationRetry);
      continue;
    }
    std::string objectId = found->value("objectId", std::string());
    if (!objectId.empty()) return objectId;
  }
  return Fail("waiting for element " + quoteText(selector) + " timed out");
}

}  // namespace qmt::browser
