#include "vandelor_protocol/utils/batcher.h"

#include <chrono>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/errors.h"

namespace {

namespace base = vandelor_protocol::base;
using vandelor_protocol::utils::Batcher;
using std::chrono::hours;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Optional;
using testing::SizeIs;

// Intervals of one second become one millisecond; "an hour" still never passes.
class BatcherTest : public testing::Test {
 protected:
  BatcherTest() : saved_scale_(base::time_scale()) { base::set_time_scale(0.001); }
  ~BatcherTest() override { base::set_time_scale(saved_scale_); }

  // Waits past a one-second (scaled) interval.
  static void PassInterval() { base::sleep_for(base::Seconds(3)); }

  static std::vector<int> Range(int first, int count) {
    std::vector<int> items(static_cast<std::size_t>(count));
    std::iota(items.begin(), items.end(), first);
    return items;
  }

 private:
  const double saved_scale_;
};

TEST_F(BatcherTest, FirstGetStartsTheClockAndReleasesNothing) {
  Batcher<int> batcher(4, seconds(1));
  batcher.add({1, 2});
  PassInterval();  // adding does not start the clock
  EXPECT_FALSE(batcher.last_flush_time().has_value());
  EXPECT_EQ(batcher.get(), std::nullopt);
  EXPECT_TRUE(batcher.last_flush_time().has_value());
  EXPECT_EQ(batcher.pending(), 2u);

  PassInterval();
  EXPECT_THAT(batcher.get(), Optional(ElementsAre(1, 2)));
}

TEST_F(BatcherTest, ForcedGetOnNothingGivesEmptyBatchAndRestartsTheClock) {
  Batcher<int> batcher(4, hours(1));
  EXPECT_THAT(batcher.get(/*force=*/true), Optional(IsEmpty()));
  const auto first = batcher.last_flush_time();
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(batcher.get(/*force=*/true), Optional(IsEmpty()));
  EXPECT_GE(*batcher.last_flush_time(), *first);
}

TEST_F(BatcherTest, FullBatchesGoOutOldestFirstAndTheRestWaits) {
  struct Case {
    bool force;
    std::vector<std::size_t> sizes;  // of the batches released, in order
    std::size_t left;
  };
  for (const Case& c : {Case{false, {128, 128}, 44}, Case{true, {128, 128, 44}, 0}}) {
    SCOPED_TRACE(c.force ? "forced" : "not forced");
    Batcher<int> batcher(128, hours(1));
    batcher.add(Range(0, 300));
    std::vector<std::size_t> sizes;
    int next = 0;
    for (auto batch = batcher.get(c.force); batch && !batch->empty(); batch = batcher.get(c.force)) {
      sizes.push_back(batch->size());
      for (int item : *batch) EXPECT_EQ(item, next++);
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(batcher.pending(), c.left);
  }
}

TEST_F(BatcherTest, ItemAddedAfterAReleaseWaitsForAFullBatch) {
  Batcher<int> batcher(2, hours(1));
  batcher.add({1, 2});
  EXPECT_THAT(batcher.get(), Optional(ElementsAre(1, 2)));
  batcher.add({3});
  EXPECT_EQ(batcher.get(), std::nullopt);
  EXPECT_EQ(batcher.pending(), 1u);
  batcher.add({4, 5});
  EXPECT_THAT(batcher.get(), Optional(ElementsAre(3, 4)));
  EXPECT_THAT(batcher.peek_last(), testing::Pointee(5));
}

TEST_F(BatcherTest, IntervalCountsFromTheLastReleaseNotFromArrival) {
  Batcher<std::string> batcher(128, seconds(1));
  EXPECT_EQ(batcher.get(), std::nullopt);  // starts the clock
  PassInterval();
  batcher.add({"a", "b", "c", "d", "e"});
  EXPECT_THAT(batcher.get(), Optional(SizeIs(5)));

  // "f" arrives after the interval since the release has passed: it goes at
  // once, although it has only just arrived.
  PassInterval();
  batcher.add({"f"});
  EXPECT_THAT(batcher.get(), Optional(ElementsAre("f")));

  // With nothing pending an expired interval still releases (an empty batch).
  PassInterval();
  EXPECT_THAT(batcher.get(), Optional(IsEmpty()));
}

TEST_F(BatcherTest, EveryReleaseRestartsTheIntervalClock) {
  // 500 s is half a second here: a get right after a release comes well inside it.
  constexpr seconds kInterval(500);
  struct Case {
    std::string name;
    int before_release;  // items pending when the release comes
    bool force;
  };
  for (const Case& c : {Case{"a full batch", 2, false}, Case{"an expired interval", 1, false},
                        Case{"an expired interval with nothing pending", 0, false}, Case{"a forced get", 1, true}}) {
    SCOPED_TRACE(c.name);
    Batcher<int> batcher(2, kInterval);
    EXPECT_EQ(batcher.get(), std::nullopt);  // starts the clock
    base::sleep_for(base::Seconds(1.2 * kInterval));
    batcher.add(Range(0, c.before_release));
    ASSERT_THAT(batcher.get(c.force), Optional(SizeIs(static_cast<std::size_t>(c.before_release))));
    batcher.add({9});
    EXPECT_EQ(batcher.get(), std::nullopt) << "the interval counts from the release";
    base::sleep_for(base::Seconds(1.2 * kInterval));
    EXPECT_THAT(batcher.get(), Optional(ElementsAre(9)));
  }
}

TEST_F(BatcherTest, ZeroOrNegativeIntervalReleasesOnEveryGet) {
  for (const auto interval : {seconds(0), seconds(-5)}) {
    Batcher<int> batcher(2, interval);
    EXPECT_THAT(batcher.get(), Optional(IsEmpty()));
    batcher.add({1, 2, 3});
    EXPECT_THAT(batcher.get(), Optional(ElementsAre(1, 2)));
    EXPECT_THAT(batcher.get(), Optional(ElementsAre(3)));
    EXPECT_THAT(batcher.get(), Optional(IsEmpty()));
  }
}

TEST_F(BatcherTest, LongestIntervalNeverPasses) {
  Batcher<int> batcher(2, std::chrono::microseconds::max());
  batcher.add({1});
  EXPECT_EQ(batcher.get(), std::nullopt);
  PassInterval();
  EXPECT_EQ(batcher.get(), std::nullopt);
  batcher.add({2});
  EXPECT_THAT(batcher.get(), Optional(ElementsAre(1, 2)));
}

TEST_F(BatcherTest, PeekLastLeavesTheItemPending) {
  Batcher<std::string> batcher(8, hours(1));
  EXPECT_EQ(batcher.peek_last(), nullptr);
  batcher.add({"first", "second"});
  ASSERT_NE(batcher.peek_last(), nullptr);
  EXPECT_EQ(*batcher.peek_last(), "second");
  EXPECT_EQ(batcher.pending(), 2u);
  EXPECT_THAT(batcher.get(/*force=*/true), Optional(ElementsAre("first", "second")));
  EXPECT_EQ(batcher.peek_last(), nullptr);
}

TEST_F(BatcherTest, BatchSizeBelowOneIsRefused) {
  for (int size : {0, -1}) {
    try {
      Batcher<int> batcher(size, seconds(1));
      ADD_FAILURE() << "built with batch size " << size;
    } catch (const base::ValueError& e) {
      EXPECT_STREQ(e.what(), "batch_size must be at least 1");
    }
  }
}

}  // namespace
