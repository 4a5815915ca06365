#include "http/push_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace qmt::http {
namespace {

std::shared_ptr<const std::string> block(int i) { return std::make_shared<const std::string>(std::to_string(i)); }

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

QueueBounds bounds(std::size_t events, std::size_t bytes, std::size_t hardEvents, std::size_t hardBytes,
                   std::chrono::milliseconds stuckAfter) {
  return QueueBounds{events, bytes, hardEvents, hardBytes, stuckAfter};
}

TEST(EventQueue, RefusesAtOnceBeyondTheHardBoundByCountOrBytes) {
  EventQueue q(bounds(4, 1 << 20, 4, 1 << 20, std::chrono::hours(1)));
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(readable(q.wakeFd()));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(q.Push(block(i)), EventQueue::Offer::kQueued);
  EXPECT_TRUE(readable(q.wakeFd()));
  EXPECT_EQ(q.Push(block(4)), EventQueue::Offer::kFull);  // no waiting
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*q.Pop(), std::to_string(i));
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_FALSE(readable(q.wakeFd()));  // drained: no wake-up left behind

  EventQueue bytes(bounds(100, 10, 100, 10, std::chrono::hours(1)));
  EXPECT_EQ(bytes.Push(std::make_shared<const std::string>(8, 'x')), EventQueue::Offer::kQueued);
  EXPECT_EQ(bytes.Push(std::make_shared<const std::string>(3, 'y')), EventQueue::Offer::kFull);
  EXPECT_EQ(*bytes.Pop(), std::string(8, 'x'));
  EXPECT_EQ(bytes.Push(std::make_shared<const std::string>(3, 'y')), EventQueue::Offer::kQueued);
}

TEST(EventQueue, BeyondTheSoftBoundOnlyAClientThatStoppedReadingIsFull) {
  // A client still reading (it took an event just now) may fall behind up to the hard
  // bound.
  EventQueue reading(bounds(2, 1 << 20, 4, 1 << 20, std::chrono::hours(1)));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(reading.Push(block(i)), EventQueue::Offer::kQueued);
  EXPECT_EQ(reading.Push(block(4)), EventQueue::Offer::kFull);

  // One that has taken nothing for the stuck time is full at the soft bound.
  EventQueue stuck(bounds(2, 1 << 20, 4, 1 << 20, std::chrono::milliseconds(0)));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(stuck.Push(block(i)), EventQueue::Offer::kQueued);
  EXPECT_EQ(stuck.Push(block(2)), EventQueue::Offer::kFull);
}

TEST(EventQueue, ClosingRefusesLaterEventsAndWakesTheConsumer) {
  EventQueue q;
  ASSERT_EQ(q.Push(block(1)), EventQueue::Offer::kQueued);
  (void)q.Pop();
  (void)q.Pop();  // drained, wake-up cleared
  EXPECT_FALSE(readable(q.wakeFd()));
  q.Close();
  EXPECT_TRUE(readable(q.wakeFd()));
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.Push(block(2)), EventQueue::Offer::kClosed);
  EXPECT_EQ(q.Pop(), nullptr);
}

}  // namespace
}  // namespace qmt::http
