#include "core/browser_link.h"

#include <gtest/gtest.h>

namespace qmt {
namespace {

// Only refusals are tested here: a valid link would start the desktop's browser.
TEST(BrowserLinkTest, RefusesAnythingButHttpLinksWithAHost) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/x", "http://", "", "  ",
                          "no scheme at all"}) {
    auto st = OpenURLInBrowser(url);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().message(), "无效的 URL") << url;
  }
}

}  // namespace
}  // namespace qmt
