#include "core/error.h"

#include <gtest/gtest.h>

#include "core/cancel_token.h"

namespace qmt {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndCodeInspectable) {
  Error inner = Error::Timeout("connection timed out");
  Error outer = Error::Wrap("连接数据库失败: ", inner);
  EXPECT_EQ(outer.message(), "连接数据库失败: connection timed out");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "connection timed out");
  EXPECT_EQ(outer.code(), ErrorCode::kTimeout);
  EXPECT_TRUE(outer.Is(ErrorCode::kTimeout));
  EXPECT_FALSE(outer.Is(ErrorCode::kCancelled));
  // A plain error is of no particular kind, whatever its text says.
  EXPECT_FALSE(Error("命令已取消：ls").Is(ErrorCode::kCancelled));
}

TEST(ErrorTest, EveryReasonOfAFiredTokenIsACancellation) {
  auto plain = CancelToken::Create();
  plain->Cancel();
  EXPECT_EQ(plain->Err()->message(), kCancelledText);
  EXPECT_TRUE(plain->Err()->Is(ErrorCode::kCancelled));

  auto own = CancelToken::Create();
  own->Cancel(Error("stopped"));
  EXPECT_EQ(own->Err()->message(), "stopped");
  EXPECT_TRUE(own->Err()->Is(ErrorCode::kCancelled));
}

Status failsWith(ErrorCode code) { return Fail(Error("inner", code)); }
Result<int> tryTwice(ErrorCode first, int* reached) {
  QMT_TRY(failsWith(first));
  *reached = 1;
  return 7;
}

TEST(ErrorTest, TryReturnsTheErrorOfTheFirstFailure) {
  int reached = 0;
  auto r = tryTwice(ErrorCode::kBusy, &reached);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::kBusy);
  EXPECT_EQ(reached, 0);
}

}  // namespace
}  // namespace qmt
