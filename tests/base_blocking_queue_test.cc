/*
 * Checks BlockingQueue first from one thread, then from several: the order of values, the size
 * limit, timed calls that give up, and blocked calls that wake. A queue built without a number
 * takes values without a limit here, while one built with a number holds at most that many. The
 * threaded tests join their threads before reading what those threads wrote, so the results need
 * no lock of their own.
 */
#include "vandelor_protocol/base/blocking_queue.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vandelor_protocol::base {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Bounds the waits that are meant to run out, so it is kept small: they spend all of it.
constexpr auto kShort = std::chrono::milliseconds(20);
// Bounds a wait that is meant to succeed, so its full length is spent only on failure.
constexpr auto kLong = std::chrono::seconds(30);

TEST(BlockingQueueTest, HandsValuesOutInOrder) {
  BlockingQueue<std::unique_ptr<std::string>> queue;
  queue.put(std::make_unique<std::string>("a"));
  queue.put(std::make_unique<std::string>("b"));
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(*queue.get(), "a");
  // The outer star opens the optional that try_get() returns, the inner one the unique_ptr. get()
  // returns the value itself and needs one star.
  EXPECT_EQ(**queue.try_get(), "b");
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.try_get(), std::nullopt);
}

TEST(BlockingQueueTest, TimedOperationsGiveUpAtTheirLimit) {
  BlockingQueue<int> queue(1);
  EXPECT_EQ(queue.get(kShort), std::nullopt) << "empty queue";
  EXPECT_TRUE(queue.put(1, kShort));
  EXPECT_FALSE(queue.put(2, kShort)) << "full queue";
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_THAT(queue.get(kShort), Optional(1));
}

TEST(BlockingQueueTest, UnboundedPutNeverBlocks) {
  BlockingQueue<int> queue;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(queue.put(i, std::chrono::nanoseconds(0)));
  EXPECT_EQ(queue.size(), 10000u);
}

TEST(BlockingQueueTest, FullQueueBlocksThePutUntilATake) {
  BlockingQueue<int> queue(1);
  queue.put(1);
  absl::Notification put_returned;
  std::thread producer([&] {
    queue.put(2);
    put_returned.Notify();
  });
  // The producer notifies only after put(2) has returned, so silence here fits a put that is still
  // blocked. A producer that starts late cannot make this check fail.
  EXPECT_FALSE(put_returned.WaitForNotificationWithTimeout(absl::Milliseconds(20)));
  EXPECT_EQ(queue.get(), 1);
  EXPECT_TRUE(put_returned.WaitForNotificationWithTimeout(absl::Seconds(30)));
  producer.join();
  EXPECT_EQ(queue.get(), 2);
}

TEST(BlockingQueueTest, BlockedGetWakesForAPut) {
  BlockingQueue<std::string> queue;
  std::thread consumer_thread;
  std::optional<std::string> got;
  consumer_thread = std::thread([&] { got = queue.get(kLong); });
  // This may run before the consumer reaches get(). The value then waits in the queue, so both
  // orders must end the same way.
  queue.put("x");
  consumer_thread.join();
  EXPECT_THAT(got, Optional(std::string("x")));
}

TEST(BlockingQueueTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kPerProducer = 2000;
  BlockingQueue<int> queue(8);
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> received(3);
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&, p] {
      // Gives each producer a range of its own: producer 1 puts 2000 to 3999. Dividing a value by
      // 2000 therefore tells who put it.
      for (int i = 0; i < kPerProducer; ++i) queue.put(p * kPerProducer + i);
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&, c] {
      // Three consumers take 2000 values each, exactly the 6000 that are put, so no get() is left
      // waiting and the joins return.
      for (int i = 0; i < kPerProducer; ++i) received[c].push_back(queue.get());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> all;
  for (auto& r : received) {
    // Each producer's values reach one consumer in the order they were put.
    for (int p = 0; p < 3; ++p) {
      // Lies below every value, so the first one passes. Gaps are fine, as other consumers take
      // the values between.
      int last = -1;
      for (int v : r) {
        if (v / kPerProducer != p) continue;
        EXPECT_LT(last, v);
        last = v;
      }
    }
    all.insert(all.end(), r.begin(), r.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 3u * kPerProducer);
  // A lost or doubled value would shift the sorted list away from 0 to 5999.
  for (int i = 0; i < 3 * kPerProducer; ++i) ASSERT_EQ(all[i], i);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace vandelor_protocol::base
