// Paths from and to UTF-8 text, the same on every system.
#include <gtest/gtest.h>

#include "platform/utf8_path.h"

namespace qmt::platform {
namespace {

TEST(Utf8PathTest, NamesRoundTrip) {
  for (std::string name : {"plain.txt", "\xe7\xac\x94\xe8\xae\xb0.txt", "caf\xc3\xa9 \xe2\x9c\x93", ""}) {
    EXPECT_EQ(Utf8FromPath(PathFromUtf8(name)), name);
    if (name.empty()) continue;
    const auto joined = PathFromUtf8("dir") / PathFromUtf8(name);
    EXPECT_EQ(Utf8FromPath(joined.filename()), name);
    EXPECT_EQ(Utf8FromPath(joined.parent_path()), "dir");
  }
}

}  // namespace
}  // namespace qmt::platform
