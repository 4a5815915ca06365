#include "core/error.h"

#include <gtest/gtest.h>

namespace qmt {
namespace {

TEST(ErrorTest, WrapKeepsCauseInspectable) {
  Error inner("connection refused");
  Error outer = Error::Wrap("连接数据库失败: ", inner);
  EXPECT_EQ(outer.message(), "连接数据库失败: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "connection refused");
  EXPECT_TRUE(outer.Is("connection refused"));
  EXPECT_FALSE(outer.Is("timeout"));
}

}  // namespace
}  // namespace qmt
