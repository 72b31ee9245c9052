/*
 * Pins the timeout values and the check on how they fit together, the marker that ends a queue,
 * and the exception types of request streams. The timeout tests compare fixed numbers, then feed
 * altered sets of values to the check and expect its first failing message. Drain and CaughtBy
 * play the two kinds of consumer: one reads up to the marker, the other catches by type.
 */
#include "vandelor_protocol/utils/constants.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vandelor_protocol/base/errors.h"

namespace {

namespace utils = vandelor_protocol::utils;
using utils::EndOfQueue;
using utils::TimeoutValues;

TEST(Constants, DerivedValuesFollowTheBaseValues) {
  EXPECT_EQ(utils::REQUEST_STREAM_TOTAL_TIMEOUT, 1845);
  EXPECT_EQ(utils::TOTAL_BUFFER_EXECUTION_SECONDS, 1840);
  EXPECT_EQ(utils::MAX_MODEL_EXECUTION_SECONDS, 1800);
  EXPECT_EQ(utils::SINGLE_BUFFER_WAIT_SECONDS, 43);
  EXPECT_EQ(utils::GRPC_STREAM_READ_MESSAGE_TIMEOUT, 46);

  // constexpr makes the compiler evaluate derive_timeout_values, so the build breaks if it stops
  // being usable at compile time. The result must match the named constants compared with literals
  // above.
  constexpr TimeoutValues derived = utils::derive_timeout_values(
      utils::XREAD_DURATION, utils::SERVER_TIMEOUT, utils::RUNNER_RESPONSE_BUFFER,
      utils::TIME_BETWEEN_STREAM_REQUESTS);
  EXPECT_EQ(derived.request_stream_total_timeout, utils::REQUEST_STREAM_TOTAL_TIMEOUT);
  EXPECT_EQ(derived.total_buffer_execution_seconds, utils::TOTAL_BUFFER_EXECUTION_SECONDS);
  EXPECT_EQ(derived.max_model_execution_seconds, utils::MAX_MODEL_EXECUTION_SECONDS);
  EXPECT_EQ(derived.single_buffer_wait_seconds, utils::SINGLE_BUFFER_WAIT_SECONDS);
}

TEST(Constants, ConsistencyChecksReportTheFirstFailure) {
  const TimeoutValues given = utils::CONFIGURED_TIMEOUT_VALUES;
  // Works on a fresh copy of the given values, so a change made for one case does not reach the
  // next.
  auto with = [&](std::function<void(TimeoutValues&)> change) {
    TimeoutValues v = given;
    change(v);
    return v;
  };
  struct Case {
    std::string name;
    TimeoutValues values;
    std::optional<std::string_view> expected;
  };
  // Each failing case passes the checks before the one it names, which pins their order too. A
  // stream interval of 43 equals the single wait and fails check 1, so that check is strict. A
  // model time of 1840 breaks both 5 and 6, and 5 is reported; 1801 is still below 1840 and gets
  // as far as 6. Two different messages carry the number 7.
  const std::vector<Case> cases = {
      {"given values, 6 to 8 hold with equality", given, std::nullopt},
      {"equality fails a strict check",
       with([](TimeoutValues& v) { v.time_between_stream_requests = 43; }), "Stream request too slow [1]"},
      {"xread not below the single wait", with([](TimeoutValues& v) { v.xread_duration = 43; }),
       "Buffer wait too short [2]"},
      {"single wait as long as the total", with([](TimeoutValues& v) { v.single_buffer_wait_seconds = 1840; }),
       "Buffer waiting too long [3]"},
      // Moves every derived value: single wait 1803, model time 40; 1 to 3 pass.
      {"xread 1800, derived", utils::derive_timeout_values(1800, 1850, 5, 30), "Buffer waits too long [4]"},
      {"model time as long as the buffer total",
       with([](TimeoutValues& v) { v.max_model_execution_seconds = 1840; }), "Model execution too long [5]"},
      {"model time one above its derived value, passes 4 and 5",
       with([](TimeoutValues& v) { v.max_model_execution_seconds = 1801; }), "Model execution too long [6]"},
      {"buffer total one above its derived value",
       with([](TimeoutValues& v) { v.total_buffer_execution_seconds = 1841; }), "Buffer execution too long [7]"},
      {"stream total one above its derived value",
       with([](TimeoutValues& v) { v.request_stream_total_timeout = 1846; }), "Total timeout too long [7]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::first_failed_check(c.values), c.expected) << c.name;
  }
}

// Drains a queue the way every consumer does: up to the end marker.
template <typename T>
std::vector<T> Drain(std::deque<std::variant<T, EndOfQueue>>& queue) {
  std::vector<T> items;
  while (!queue.empty()) {
    // Moved out before pop_front destroys the element. The marker is popped as well, so items
    // behind it stay queued.
    auto entry = std::move(queue.front());
    queue.pop_front();
    if (std::holds_alternative<EndOfQueue>(entry)) break;
    items.push_back(std::move(std::get<T>(entry)));
  }
  return items;
}

TEST(EndOfQueue, OnlyTheSentinelEndsAQueue) {
  std::deque<std::variant<std::string, EndOfQueue>> texts = {std::string(), std::string("x"),
                                                             utils::END_OF_QUEUE, std::string("after")};
  // The empty string is collected like any other item. The marker stops the read, so one entry is
  // left over.
  EXPECT_EQ(Drain(texts), (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(texts.size(), 1u);

  // An item that holds no value is still an item.
  std::deque<std::variant<std::optional<int>, EndOfQueue>> maybe = {std::nullopt, 0, std::nullopt,
                                                                    EndOfQueue{}};
  EXPECT_EQ(Drain(maybe), (std::vector<std::optional<int>>{std::nullopt, 0, std::nullopt}));
  EXPECT_TRUE(maybe.empty());
}

// Whether a handler for H catches what `raise` throws.
template <typename H>
bool CaughtBy(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const H&) {
    return true;
  } catch (...) {
  }
  // Reached for another exception type and also when nothing was thrown, so a caller must check
  // separately that raise throws.
  return false;
}

TEST(RequestStreamErrors, EachIsCaughtOnlyByItsOwnHandlerAndByTheGeneralError) {
  struct Case {
    // Serves as trace label, as key for the handler expected to match, and as the exact text the
    // raiser passes, so the strings must stay equal.
    std::string name;
    std::function<void()> raise;
  };
  const std::vector<Case> cases = {
      {"timeout", [] { throw utils::RequestStreamTimeout("timeout"); }},
      {"empty", [] { throw utils::RequestStreamEmpty("empty"); }},
      {"too slow", [] { throw utils::RequestStreamUserTooSlow("too slow"); }},
  };
  // Every pair: a handler for one kind must not catch another, whichever way
  // round the two could have been derived.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CaughtBy<utils::RequestStreamTimeout>(c.raise), c.name == "timeout");
    EXPECT_EQ(CaughtBy<utils::RequestStreamEmpty>(c.raise), c.name == "empty");
    EXPECT_EQ(CaughtBy<utils::RequestStreamUserTooSlow>(c.raise), c.name == "too slow");
    // Not one of the other error kinds either.
    EXPECT_FALSE(CaughtBy<vandelor_protocol::base::TimeoutError>(c.raise));
    EXPECT_FALSE(CaughtBy<vandelor_protocol::base::RuntimeError>(c.raise));
    EXPECT_FALSE(CaughtBy<vandelor_protocol::base::ValueError>(c.raise));

    try {
      // Raised once more to prove that it throws at all. An exception not derived from base::Error
      // would leave the test body and fail it.
      c.raise();
      ADD_FAILURE() << c.name << " did not throw";
    } catch (const vandelor_protocol::base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.name);  // Only the raiser's message.
    }
  }
}

}  // namespace
