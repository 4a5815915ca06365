// Opening a link with the desktop's opener, started without a shell.
#include "platform/open_url.h"
#include "platform/process.h"

namespace qmt {

Status OpenURL(const std::string& url) {
  platform::SpawnOptions options;
  options.argv = {"xdg-open", url};
  auto child = platform::SpawnDetachedIO(options, /*quiet=*/true);
  if (!child) return std::unexpected(child.error());
  child->Detach();
  return {};
}

}  // namespace qmt
