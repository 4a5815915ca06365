#include "http/push_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace qmt::http {
namespace {

std::shared_ptr<const std::string> block(int i) { return std::make_shared<const std::string>(std::to_string(i)); }

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(EventQueue, HoldsOneHundredTwentyEightAndDropsWhenStillFullAfterTheWait) {
  EventQueue q(std::chrono::milliseconds(50));
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(readable(q.wakeFd()));
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(q.Push(block(i)));
  EXPECT_TRUE(readable(q.wakeFd()));
  EXPECT_FALSE(q.Push(block(128)));  // full for the whole wait: lost for this client
  for (int i = 0; i < 128; ++i) EXPECT_EQ(*q.Pop(), std::to_string(i));
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_FALSE(readable(q.wakeFd()));  // drained: no wake-up left behind
}

TEST(EventQueue, AFullQueueTakesTheEventOnceTheReaderMakesRoom) {
  EventQueue q(std::chrono::seconds(30));
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(q.Push(block(i)));
  std::thread reader([&] { EXPECT_EQ(*q.Pop(), "0"); });
  EXPECT_TRUE(q.Push(block(128)));
  reader.join();
  for (int i = 1; i <= 128; ++i) EXPECT_EQ(*q.Pop(), std::to_string(i));
}

TEST(EventQueue, ClosedQueueRefusesAndWakesAWaitingProducer) {
  EventQueue q(std::chrono::seconds(30));
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(q.Push(block(i)));
  std::thread closer([&] { q.Close(); });
  EXPECT_FALSE(q.Push(block(128)));
  closer.join();
}

}  // namespace
}  // namespace qmt::http
