#pragma once
// One tab as an operation sees it: the client, the tab's flattened session, and the
// deadline that bounds every protocol call of the operation (60 s from picking the
// tab), and the token of the run that asked for it (a fired token ends the call that is
// waiting at once). Built by the controlled browser for one operation and dropped after it;
// remote objects made on its behalf are released then.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/cdp_client.h"
#include "core/error.h"

namespace qmt::browser {

class Page {
 public:
  Page(std::shared_ptr<CdpClient> client, std::string targetId, std::string sessionId, Clock::time_point deadline,
       CancelToken* token = nullptr);
  ~Page();
  Page(Page&&) = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  const std::string& targetId() const { return targetId_; }
  Clock::time_point deadline() const { return deadline_; }

  // One protocol call on the tab's session.
  Result<nlohmann::json> Call(std::string_view method, nlohmann::json params = nlohmann::json::object());

  // Calls a function expression with the window as `this` and the given arguments;
  // a promise is awaited. The result is the DevTools RemoteObject (by value unless
  // `byValue` is false, which keeps elements as remote objects). A thrown exception
  // is an error with the page's own description ("SyntaxError: ...").
  Result<nlohmann::json> callOnWindow(std::string_view function, const nlohmann::json& args = nlohmann::json::array(),
                                      bool byValue = true);
  // The same on a remote object (an element found before).
  Result<nlohmann::json> callOn(const std::string& objectId, std::string_view function,
                                const nlohmann::json& args = nlohmann::json::array(), bool byValue = true);

  // The function text trimmed of white space and semicolons at both ends, called as
  // above, its result rendered as text (renderRemoteValue).
  Result<std::string> evalString(std::string_view function);

  // The remote object id of the first element matching the CSS selector, waiting
  // until it exists (and, with mustBeVisible, is visible) within the deadline; the
  // wait starts again when the page navigates meanwhile. Errors: the page's error for
  // an invalid selector, "waiting for element \"<selector>\" timed out".
  Result<std::string> waitElement(std::string_view selector, bool mustBeVisible);

 private:
  std::shared_ptr<CdpClient> client_;
  std::string targetId_;
  std::string sessionId_;
  Clock::time_point deadline_;
  CancelToken* token_;  // may be null
};

// True for the errors a page gives while it navigates (its script context replaced).
bool isNavigationError(const Error& error);

}  // namespace qmt::browser
