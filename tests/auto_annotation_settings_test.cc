// The auto-annotation settings are read once per process, by the first
// runner; a bad value fails that runner's construction. Each case runs in a
// child process of its own, so that it is the first read there.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_runner.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/errors.h"

namespace {

namespace vp = vandelor_protocol;

// Builds a runner in this (child) process and exits 3 with the error text on
// stderr when the construction fails with a ValueError, 0 when it succeeds.
[[noreturn]] void BuildRunnerAndExit() {
  // The refused first connection gives up after its (scaled) bound.
  vp::base::set_time_scale(0.01);
  try {
    // Nothing listens on the base, and the first connection's failure is only
    // logged; the settings are read before it is tried.
    vp_test::TestRunner runner({.runner_id = "r", .nodepool_id = "np", .compute_cluster_id = "cc",
                                .user_id = "u", .base_url = "http://127.0.0.1:1", .pat = "test-pat"});
  } catch (const vp::base::ValueError& e) {
    std::fprintf(stderr, "ValueError: %s\n", e.what());
    std::_Exit(3);
  }
  std::_Exit(0);
}

class AutoAnnotationSettingsDeathTest : public testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(AutoAnnotationSettingsDeathTest, ABadValueFailsTheFirstRunner) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto [name, value] = GetParam();
  EXPECT_EXIT(
      {
        ::setenv(name, value, 1);
        BuildRunnerAndExit();
      },
      testing::ExitedWithCode(3), std::string("ValueError: .*") + name);
}

INSTANTIATE_TEST_SUITE_P(NumberVariables, AutoAnnotationSettingsDeathTest,
                         testing::Values(std::pair{"VANDELOR_DELAY_SKIP_SECONDS", "soon"},
                                         std::pair{"VANDELOR_DELAY_STOP_SECONDS", "1.5"},
                                         std::pair{"VANDELOR_TASK_BATCH_SIZE", "lots"},
                                         std::pair{"VANDELOR_TASK_BATCH_INTERVAL_SECONDS", ""},
                                         std::pair{"VANDELOR_TASK_UPLOAD_QUEUE_SIZE", "ten"}));

TEST(AutoAnnotationSettingsGoodDeathTest, GoodValuesLetTheRunnerBeBuilt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("VANDELOR_TASK_BATCH_SIZE", " 16 ", 1);
        ::setenv("VANDELOR_FFMPEG_INPUT_ARGS", "-re -sseof -1", 1);
        BuildRunnerAndExit();
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
