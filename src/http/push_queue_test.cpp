#include "http/push_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qmt::http {
namespace {

std::shared_ptr<const std::string> block(int i) { return std::make_shared<const std::string>(std::to_string(i)); }

// Counts the queue's wake-ups of its consumer.
struct Wakes {
  int count = 0;
  std::function<void()> callback() {
    return [this] { ++count; };
  }
};

QueueBounds bounds(std::size_t events, std::size_t bytes, std::size_t hardEvents, std::size_t hardBytes,
                   std::chrono::milliseconds stuckAfter) {
  return QueueBounds{events, bytes, hardEvents, hardBytes, stuckAfter};
}

TEST(EventQueue, RefusesAtOnceBeyondTheHardBoundByCountOrBytes) {
  Wakes wakes;
  EventQueue q(bounds(4, 1 << 20, 4, 1 << 20, std::chrono::hours(1)), wakes.callback());
  EXPECT_EQ(wakes.count, 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(q.Push(block(i)), EventQueue::Offer::kQueued);
  EXPECT_EQ(wakes.count, 1);  // only the first event finds the consumer idle
  EXPECT_EQ(q.Push(block(4)), EventQueue::Offer::kFull);  // no waiting
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*q.Pop(), std::to_string(i));
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(wakes.count, 1);  // drained: no wake-up left behind
  ASSERT_EQ(q.Push(block(5)), EventQueue::Offer::kQueued);
  EXPECT_EQ(wakes.count, 2);  // the next event after the drain wakes it again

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

TEST(EventQueue, ANewerEventOfAKeyReplacesTheOneStillWaiting) {
  Wakes wakes;
  EventQueue q(bounds(3, 1 << 20, 3, 1 << 20, std::chrono::hours(1)), wakes.callback());
  auto text = [](const char* t) { return std::make_shared<const std::string>(t); };
  ASSERT_EQ(q.Push(text("a1"), "a"), EventQueue::Offer::kQueued);
  ASSERT_EQ(q.Push(text("a2"), "a"), EventQueue::Offer::kQueued);  // takes a1's place
  ASSERT_EQ(q.Push(text("x"), ""), EventQueue::Offer::kQueued);
  ASSERT_EQ(q.Push(text("b1"), "b"), EventQueue::Offer::kQueued);
  // a2 is behind x now: a3 goes after x, so no event is seen before an earlier one.
  ASSERT_EQ(q.Push(text("a3"), "a"), EventQueue::Offer::kQueued);
  // Three live events (x, b1, a3) fill the bound; a replacement still fits.
  EXPECT_EQ(q.Push(text("y"), ""), EventQueue::Offer::kFull);
  ASSERT_EQ(q.Push(text("b2"), "b"), EventQueue::Offer::kQueued);
  std::vector<std::string> got;
  while (auto e = q.Pop()) got.push_back(*e);
  EXPECT_EQ(got, (std::vector<std::string>{"x", "a3", "b2"}));
  EXPECT_EQ(wakes.count, 1);  // replacements never wake a consumer that has work
  // A taken event is not replaced: the next one of its key is queued anew.
  ASSERT_EQ(q.Push(text("a4"), "a"), EventQueue::Offer::kQueued);
  EXPECT_EQ(*q.Pop(), "a4");
  EXPECT_EQ(q.Pop(), nullptr);
}

TEST(EventQueue, ReplacingCountsTheBytesOfTheEventsThatStay) {
  EventQueue q(bounds(100, 10, 100, 10, std::chrono::hours(1)));
  ASSERT_EQ(q.Push(std::make_shared<const std::string>(8, 'a'), "k"), EventQueue::Offer::kQueued);
  // 8 + 9 would not fit; 9 in place of 8 does.
  ASSERT_EQ(q.Push(std::make_shared<const std::string>(9, 'b'), "k"), EventQueue::Offer::kQueued);
  EXPECT_EQ(q.Push(std::make_shared<const std::string>(2, 'c')), EventQueue::Offer::kFull);
  EXPECT_EQ(q.Push(std::make_shared<const std::string>(1, 'c')), EventQueue::Offer::kQueued);
  EXPECT_EQ(*q.Pop(), std::string(9, 'b'));
  EXPECT_EQ(*q.Pop(), "c");
}

TEST(EventQueue, ClosingRefusesLaterEventsAndWakesTheConsumer) {
  Wakes wakes;
  EventQueue q({}, wakes.callback());
  ASSERT_EQ(q.Push(block(1)), EventQueue::Offer::kQueued);
  (void)q.Pop();
  (void)q.Pop();  // drained
  EXPECT_EQ(wakes.count, 1);
  q.Close();
  EXPECT_EQ(wakes.count, 2);
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.Push(block(2)), EventQueue::Offer::kClosed);
  EXPECT_EQ(q.Pop(), nullptr);
}

}  // namespace
}  // namespace qmt::http
