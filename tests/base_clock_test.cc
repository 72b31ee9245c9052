// The sleeper that a stop request cuts short.
#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "support/time_scale.h"
#include "vandelor_protocol/base/clock.h"

namespace {

namespace base = vandelor_protocol::base;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(ClockTest, AStopRequestCutsASleepShort) {
  // Keeps the lengths below in real time, whatever scale is otherwise in force.
  vp_test::ScopedTimeScale scale(1.0);
  struct Case {
    const char* name;
    bool stop_before;      // the stop was requested before the sleep began
    bool stop_during;      // requested by another thread while it sleeps
    bool expect_full;      // the sleep ran its whole length
  };
  for (const Case& c : {Case{"no stop", false, false, true}, Case{"stop before", true, false, false},
                        Case{"stop during", false, true, false}}) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.stop_before) stop.request_stop();
    // Declared after the stop source, so it is destroyed, and joined, before the source its thread
    // refers to.
    std::jthread requester;
    if (c.stop_during) {
      requester = std::jthread([&stop] {
        // Gives the main thread time to fall asleep. If it is slower than that, the sleep starts
        // with the stop already requested and must still return early.
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
      });
    }
    // The stopped cases ask for 30 s, so a return within 10 s can only come from the stop.
    const base::Seconds length = c.expect_full ? base::Seconds(0.2) : base::Seconds(30);
    const auto begin = Clock::now();
    const bool full = base::sleep_for(length, stop.get_token());
    const auto slept = Clock::now() - begin;
    EXPECT_EQ(full, c.expect_full);
    if (c.expect_full) {
      EXPECT_GE(slept, base::scaled(length));
    } else {
      EXPECT_LT(slept, 10s) << "the sleep ran on after the stop";
    }
  }
}

TEST(ClockTest, TheInterruptibleSleepFollowsTheTimeScale) {
  vp_test::ScopedTimeScale scale(0.001);
  std::stop_source stop;
  const auto begin = Clock::now();
  EXPECT_TRUE(base::sleep_for(base::Seconds(100), stop.get_token()));  // 100 ms
  const auto slept = Clock::now() - begin;
  EXPECT_GE(slept, 100ms);
  // Far below the unscaled 100 s, yet with ample room above 100 ms for a busy machine.
  EXPECT_LT(slept, 20s);
}

// A thread's wait check runs between the slices of its waits, and what it
// throws ends the wait; other threads' waits are left whole.
TEST(ClockTest, AWaitCheckRunsWhileTheThreadWaitsAndMayEndTheWait) {
  vp_test::ScopedTimeScale scale(1.0);
  struct Interrupt {};
  int checks = 0;
  base::ScopedWaitCheck check(
      [&checks] {
        if (++checks == 3) throw Interrupt{};
      },
      10ms);
  std::stop_source stop;
  const auto begin = Clock::now();
  EXPECT_THROW(base::sleep_for(base::Seconds(30), stop.get_token()), Interrupt);
  checks = 0;
  EXPECT_THROW(base::sleep_for(base::Seconds(30)), Interrupt);
  EXPECT_LT(Clock::now() - begin, 10s) << "the check did not end the waits";

  // A wait that ends before its first slice is over makes no check; one on
  // another thread is not sliced by this thread's check.
  checks = 0;
  EXPECT_TRUE(base::wait_with_checks(Clock::now() + 1s, [](Clock::time_point) { return true; }));
  int other_slices = 0;
  std::thread([&other_slices] {
    EXPECT_FALSE(base::wait_with_checks(Clock::now() + 50ms, [&other_slices](Clock::time_point until) {
      ++other_slices;
      std::this_thread::sleep_until(until);
      return false;
    }));
  }).join();
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(other_slices, 1);
}

}  // namespace
