#include "vandelor_protocol/utils/buffered_stream.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/cleanup/cleanup.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "vandelor/client/errors.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/errors.h"
#include "vandelor_protocol/base/generator.h"
#include "vandelor_protocol/utils/constants.h"

namespace {

namespace base = vandelor_protocol::base;
namespace utils = vandelor_protocol::utils;
using testing::HasSubstr;
using utils::BufferedStream;
using utils::UnbufferedStream;
using vandelor::logging::Level;
using vp_test::LogCapture;
using namespace std::chrono_literals;

// A source that plays a script of steps: yield an item, throw, or block until
// the test lets it go on. Its state is shared, so a read-ahead job may still
// read it after the test's own handle is gone.
class Script {
 public:
  struct Block {};
  using Step = std::variant<int, std::exception_ptr, Block>;

  Script& yield(int item) { return add(item); }
  Script& yield_range(int from, int to) {
    for (int i = from; i <= to; ++i) add(i);
    return *this;
  }
  template <typename E>
  Script& fail(E error) {
    return add(std::make_exception_ptr(std::move(error)));
  }
  Script& fail_with(std::exception_ptr error) { return add(error); }
  Script& block() { return add(Block{}); }

  utils::StreamSource<int> source() const {
    return [state = state_]() -> std::optional<int> {
      std::unique_lock<std::mutex> lock(state->mu);
      ++state->reads;
      state->changed.notify_all();
      while (!state->steps.empty()) {
        Step step = state->steps.front();
        state->steps.pop_front();
        if (std::holds_alternative<Block>(step)) {
          ++state->blocked;
          state->changed.notify_all();
          state->changed.wait(lock, [&] { return state->released; });
          continue;
        }
        if (auto* error = std::get_if<std::exception_ptr>(&step)) std::rethrow_exception(*error);
        return std::get<int>(step);
      }
      return std::nullopt;
    };
  }

  // Calls of the source so far.
  int reads() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->reads;
  }
  // Waits (10 s at most) until the source has been called `n` times.
  bool wait_reads(int n) const { return wait([&] { return state_->reads >= n; }); }
  // Waits until a read sits in a block step.
  bool wait_blocked() const { return wait([&] { return state_->blocked > 0; }); }
  // Lets every block step, now and later, go on.
  void release() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Step> steps;
    int reads = 0;
    int blocked = 0;
    bool released = false;
  };

  Script& add(Step step) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->steps.push_back(std::move(step));
    return *this;
  }
  template <typename Pred>
  bool wait(Pred pred) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->changed.wait_for(lock, 10s, pred);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The address of the object an exception_ptr holds, to check that a failure
// arrives as the very same object.
template <typename E>
const void* address_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return &e;
  }
}

template <typename Stream>
std::vector<int> read_all(Stream& stream) {
  std::vector<int> items;
  for (int item : stream) items.push_back(item);
  return items;
}

// ---------------------------------------------------------------------------
// UnbufferedStream

TEST(UnbufferedStream, PassesItemsThroughInOrderAndKeepsWorkingAfterStop) {
  LogCapture capture;
  {
    Script script;
    script.yield_range(1, 4);
    UnbufferedStream<int> stream(script.source());
    EXPECT_EQ(stream.next(), 1);
    EXPECT_EQ(script.reads(), 1);  // No reading ahead.
    stream.stop();
    stream.stop();
    EXPECT_EQ(read_all(stream), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(stream.next(), std::nullopt);
  }
  UnbufferedStream<int> from_generator(base::generator_from(std::vector<int>{7, 8}));
  EXPECT_EQ(read_all(from_generator), (std::vector<int>{7, 8}));

  UnbufferedStream<int> empty(Script().source());
  EXPECT_EQ(empty.next(), std::nullopt);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(UnbufferedStream, FailureReachesCallerUnchangedAndIsLoggedOnlyAtDebug) {
  struct Case {
    std::optional<std::string> log_level;
    bool logged;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"INFO", false}, {"debug", false}, {"DEBUG ", false}, {"DEBUG", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_level.value_or("<unset>"));
    vp_test::EnvGuard env;
    if (c.log_level) {
      env.Set("LOG_LEVEL", *c.log_level);
    } else {
      env.Unset("LOG_LEVEL");
    }
    LogCapture capture;
    const std::exception_ptr original = std::make_exception_ptr(base::ValueError("bad chunk"));
    Script script;
    script.yield(1).fail_with(original).yield(2);
    const void* caught = nullptr;
    try {
      UnbufferedStream<int> stream(script.source());
      EXPECT_EQ(stream.next(), 1);
      stream.next();
      ADD_FAILURE() << "the failure did not pass";
    } catch (const base::ValueError& e) {
      caught = &e;  // Caught outside the scope, after stop() has run.
    }
    EXPECT_EQ(caught, address_of<base::ValueError>(original));
    const auto errors = capture.texts(Level::kError);
    if (c.logged) {
      ASSERT_EQ(capture.lines().size(), 1u);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_THAT(errors[0], testing::StartsWith("bad chunk"));
    } else {
      EXPECT_TRUE(capture.lines().empty()) << capture.all_text();
    }
  }
}

TEST(UnbufferedStream, InterruptPassesWithoutLogging) {
  vp_test::EnvGuard env;
  env.Set("LOG_LEVEL", "DEBUG");
  LogCapture capture;
  Script script;
  script.fail(base::KeyboardInterrupt{});
  UnbufferedStream<int> stream(script.source());
  EXPECT_THROW(stream.next(), base::KeyboardInterrupt);
  EXPECT_TRUE(capture.lines().empty()) << capture.all_text();
}

// ---------------------------------------------------------------------------
// BufferedStream

// Leaves no pool behind, so each test starts with a fresh one.
//
// Waits that must end with an item run at kRoomy, so that a read-ahead job
// that a loaded machine keeps off the CPU for a while still delivers in time;
// a test shrinks the waits only around the waits that must come up empty.
class BufferedStreamTest : public testing::Test {
 protected:
  // 43 s -> 10.75 s, 1840 s -> 460 s: room for a sanitizer build on a busy machine.
  static constexpr double kRoomy = 0.25;
  // 43 s -> 0.215 s, 1840 s -> 9.2 s: an empty wait soon, the total far off.
  static constexpr double kShortWaits = 0.005;
  // 43 s -> 21.5 ms, 1840 s -> 0.92 s: the total is spent within a second.
  static constexpr double kTinyTotal = 0.0005;

  void SetUp() override { base::set_time_scale(kRoomy); }
  void TearDown() override {
    EXPECT_TRUE(shutdown_within(10s)) << "a read-ahead job kept the pool from shutting down";
    base::set_time_scale(1.0);
  }

  // shutdown_executor(), given up on after `limit`.
  static bool shutdown_within(std::chrono::seconds limit) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Detached so that a shutdown that never ends fails the test instead of
    // hanging it; it only touches the never-destroyed pool slot and `done`.
    std::thread([done] {
      utils::BufferedStreamPool::shutdown_executor();
      done->store(true);
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done->load();
  }

  // Expects the next read to find nothing: an empty wait, whichever of its
  // two errors it gives.
  template <typename Stream>
  static void ExpectNothingArrives(Stream& stream) {
    try {
      const std::optional<int> item = stream.next();
      ADD_FAILURE() << "got " << (item ? std::to_string(*item) : "the end");
    } catch (const utils::RequestStreamEmpty&) {
    } catch (const utils::RequestStreamTimeout&) {
    }
  }
};

TEST_F(BufferedStreamTest, DeliversItemsInOrderThenReportsTheEndAgainAtOnce) {
  Script script;
  script.yield_range(1, 5);
  BufferedStream<int> stream(script.source());
  EXPECT_EQ(read_all(stream), (std::vector<int>{1, 2, 3, 4, 5}));
  // Asked again after the end: the end again, not an empty wait's error.
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(stream.next(), std::nullopt);

  BufferedStream<int> empty(Script().source());
  EXPECT_EQ(empty.next(), std::nullopt);

  BufferedStream<std::string> from_generator(base::generator_from(std::vector<std::string>{"a", ""}));
  EXPECT_EQ(from_generator.next(), "a");
  EXPECT_EQ(from_generator.next(), "");  // An empty item is an item.
  EXPECT_EQ(from_generator.next(), std::nullopt);
}

TEST_F(BufferedStreamTest, ReadsAheadUpToTheBufferSize) {
  Script script;
  script.yield_range(1, 3);
  BufferedStream<int> stream(script.source(), /*buffer_size=*/2);
  // Two items wait in the buffer and the job holds the third.
  ASSERT_TRUE(script.wait_reads(3));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(script.reads(), 3);
  EXPECT_EQ(stream.next(), 1);
  // Room for the third item: the job goes on to the source's end.
  ASSERT_TRUE(script.wait_reads(4));
  EXPECT_EQ(read_all(stream), (std::vector<int>{2, 3}));

  for (int unbounded : {0, -1}) {
    Script whole;
    whole.yield_range(1, 10);
    BufferedStream<int> ahead(whole.source(), unbounded);
    ASSERT_TRUE(whole.wait_reads(11)) << unbounded;  // All ten items and the end, unread.
    EXPECT_EQ(read_all(ahead), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  }
}

TEST_F(BufferedStreamTest, SourceFailuresReachTheConsumerOrEndTheStream) {
  using vandelor::client::RpcError;
  struct Case {
    std::string name;
    std::exception_ptr failure;
    bool handed_over;          // The consumer gets the failure after the items.
    std::string debug_line;    // Expected debug line, if any.
    std::string error_prefix;  // Expected error line's start, if any.
  };
  const std::vector<Case> cases = {
      {"too slow", std::make_exception_ptr(utils::RequestStreamUserTooSlow("gap of 31 s")), true, "", ""},
      {"other error", std::make_exception_ptr(base::ValueError("broken chunk")), true, "",
       "Error fetching from stream"},
      {"interrupt", std::make_exception_ptr(base::KeyboardInterrupt{}), true, "", ""},
      {"rpc cancelled", std::make_exception_ptr(RpcError(grpc::StatusCode::CANCELLED, "cancelled")), false,
       "RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping.", ""},
      {"rpc deadline", std::make_exception_ptr(RpcError(grpc::StatusCode::DEADLINE_EXCEEDED, "late")), false,
       "RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall.", ""},
      {"rpc unavailable", std::make_exception_ptr(RpcError(grpc::StatusCode::UNAVAILABLE, "down")), false,
       "RPC UNAVAILABLE. Likely due to the API being down.", ""},
      {"rpc other code", std::make_exception_ptr(RpcError(grpc::StatusCode::INTERNAL, "server bug")), false, "",
       "<what>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    Script script;
    script.yield(1).yield(2).fail_with(c.failure).yield(3);
    BufferedStream<int> stream(script.source());
    EXPECT_EQ(stream.next(), 1);
    EXPECT_EQ(stream.next(), 2);
    if (c.handed_over) {
      try {
        stream.next();
        ADD_FAILURE() << "no failure";
      } catch (...) {
        EXPECT_EQ(std::current_exception(), c.failure);  // The very same object.
      }
    }
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_EQ(script.reads(), 3);  // Nothing read after the failure.

    EXPECT_EQ(capture.texts(Level::kDebug),
              c.debug_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.debug_line});
    const auto errors = capture.texts(Level::kError);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(errors.empty()) << capture.all_text();
    } else {
      ASSERT_EQ(errors.size(), 1u) << capture.all_text();
      std::string prefix = c.error_prefix;
      if (prefix == "<what>") {
        try {
          std::rethrow_exception(c.failure);
        } catch (const std::exception& e) {
          prefix = e.what();
        }
      }
      EXPECT_THAT(errors[0], testing::StartsWith(prefix));
    }
  }
}

TEST_F(BufferedStreamTest, EmptyWaitsFailWithEmptyUntilTheTotalTimeIsSpent) {
  Script script;
  script.block().yield(7);
  absl::Cleanup unblock = [&] { script.release(); };
  base::set_time_scale(kTinyTotal);
  BufferedStream<int> stream(script.source());
  std::vector<std::string> kinds;
  std::string timeout_text;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (timeout_text.empty() && std::chrono::steady_clock::now() < give_up) {
    try {
      stream.next();
      kinds.push_back("item");
    } catch (const utils::RequestStreamEmpty& e) {
      if (kinds.empty()) {
        EXPECT_EQ(std::string(e.what()),
                  "Timeout waiting for runner item after 43 seconds. This could indicate the user is sending a "
                  "request stream too slowly between chunks.");
      }
      kinds.push_back("empty");
    } catch (const utils::RequestStreamTimeout& e) {
      kinds.push_back("timeout");
      timeout_text = e.what();
    }
  }
  ASSERT_FALSE(timeout_text.empty());
  // Empty waits until the total is spent, then the time-out.
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "empty"), static_cast<long>(kinds.size()) - 1);
  EXPECT_EQ(kinds.back(), "timeout");
  const std::string head = "Timeout waiting for runner item after 1840 seconds. Took ";
  const std::string tail =
      " seconds which is too long to complete the overall request of streamed requests from the user.";
  ASSERT_THAT(timeout_text, testing::StartsWith(head));
  ASSERT_THAT(timeout_text, testing::EndsWith(tail));
  // The elapsed time, on the configured time axis, with its fraction.
  const std::string elapsed = timeout_text.substr(head.size(), timeout_text.size() - head.size() - tail.size());
  EXPECT_THAT(elapsed, testing::MatchesRegex("[0-9]+\\.[0-9]+"));
  EXPECT_GE(std::stod(elapsed), 1840.0);

  // Each failure was one call's: what arrives later is still delivered.
  base::set_time_scale(kRoomy);
  script.release();
  EXPECT_EQ(stream.next(), 7);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST_F(BufferedStreamTest, StopBeforeTheJobStartsKeepsItFromRunning) {
  // Occupy every worker of the shared pool.
  std::vector<Script> blockers(utils::BUFFERED_STREAM_THREAD_POOL_SIZE);
  absl::Cleanup unblock = [&] {
    for (Script& blocker : blockers) blocker.release();
  };
  std::vector<std::unique_ptr<BufferedStream<int>>> busy;
  for (Script& blocker : blockers) {
    blocker.block();
    busy.push_back(std::make_unique<BufferedStream<int>>(blocker.source()));
  }
  for (Script& blocker : blockers) ASSERT_TRUE(blocker.wait_blocked());

  Script queued;
  queued.yield(1);
  BufferedStream<int> stream(queued.source());
  stream.stop();
  for (Script& blocker : blockers) blocker.release();
  for (auto& other : busy) EXPECT_EQ(other->next(), std::nullopt);
  // Not even the end was put: the consumer meets an empty wait.
  base::set_time_scale(kShortWaits);
  EXPECT_THROW(stream.next(), utils::RequestStreamEmpty);
  ASSERT_TRUE(shutdown_within(10s));
  EXPECT_EQ(queued.reads(), 0);
}

TEST_F(BufferedStreamTest, StopWhileTheJobRunsLetsTheConsumerReadOn) {
  Script script;
  script.yield(1).block().yield_range(2, 4);
  absl::Cleanup unblock = [&] { script.release(); };
  BufferedStream<int> stream(script.source());
  ASSERT_TRUE(script.wait_blocked());
  stream.stop();
  script.release();
  EXPECT_EQ(read_all(stream), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(BufferedStreamTest, JobOfAGoneConsumerEndsAndLetsThePoolShutDown) {
  Script destroyed;
  destroyed.yield_range(1, 100);
  {
    BufferedStream<int> stream(destroyed.source());
    ASSERT_TRUE(destroyed.wait_reads(3));  // Buffer full, third item held.
  }
  // Stopped and never read again: the job gives up after one item wait.
  Script stopped;
  stopped.yield_range(1, 100);
  BufferedStream<int> stream(stopped.source());
  ASSERT_TRUE(stopped.wait_reads(3));
  base::set_time_scale(kShortWaits);  // The give-up wait starts at stop().
  stream.stop();

  ASSERT_TRUE(shutdown_within(10s));
  EXPECT_EQ(destroyed.reads(), 3);
  EXPECT_EQ(stopped.reads(), 3);
  // What was buffered is still there, but no end was put after giving up.
  EXPECT_EQ(stream.next(), 1);
  EXPECT_EQ(stream.next(), 2);
  ExpectNothingArrives(stream);
}

TEST_F(BufferedStreamTest, SharedPoolIsReusedAndMadeAfreshAfterShutdown) {
  ASSERT_TRUE(shutdown_within(10s));
  ASSERT_TRUE(shutdown_within(10s));  // No pool: nothing happens.
  auto first = utils::BufferedStreamPool::get_executor();
  EXPECT_EQ(BufferedStream<int>::get_executor(), first);  // One pool for every item type.
  EXPECT_EQ(first->max_workers(), utils::BUFFERED_STREAM_THREAD_POOL_SIZE);
  ASSERT_TRUE(shutdown_within(10s));
  EXPECT_THROW(first->submit([] {}), base::RuntimeError);

  // The fresh pool's workers carry the pool's name.
  std::string job_thread;
  BufferedStream<int> stream([&job_thread, calls = 0]() mutable -> std::optional<int> {
    if (calls++ > 0) return std::nullopt;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    job_thread = name;
    return 5;
  });
  EXPECT_NE(utils::BufferedStreamPool::get_executor(), first);
  EXPECT_EQ(stream.next(), 5);
  EXPECT_THAT(job_thread, testing::StartsWith("BufferedStream"));
  EXPECT_EQ(stream.next(), std::nullopt);
}

}  // namespace

namespace {

TEST_F(BufferedStreamTest, APoolShutDownThroughItsHandleIsReplaced) {
  std::shared_ptr<base::ThreadPoolExecutor> first = utils::BufferedStreamPool::get_executor();
  first->shutdown(/*wait=*/true);
  std::shared_ptr<base::ThreadPoolExecutor> second = utils::BufferedStreamPool::get_executor();
  EXPECT_NE(first, second);
  EXPECT_FALSE(second->is_shutdown());
  Script script;
  script.yield(1);
  BufferedStream<int> stream(script.source());
  EXPECT_EQ(stream.next(), 1);
  EXPECT_EQ(stream.next(), std::nullopt);
}

}  // namespace
