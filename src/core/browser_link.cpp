/*
 * Refuses a link unless it parses as http or https with a host; the parse is tested first, before
 * its dereference.
 */
#include "core/browser_link.h"

#include "core/text.h"
#include "core/url.h"
#include "platform/open_url.h"

namespace qmt {

Status OpenURLInBrowser(std::string_view url) {
  auto parsed = ParseURL(TrimSpaceView(url));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return Fail("无效的 URL");
  }
  return OpenURL(parsed->canonical);
}

}  // namespace qmt
