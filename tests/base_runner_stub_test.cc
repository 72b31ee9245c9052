// Refreshing the runner's stub and channel: concurrent refreshes, stale
// callers, creations that hang or fail, and the connection-error budget.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_api_server.h"
#include "support/log_capture.h"
#include "support/test_runner.h"
#include "support/sigterm_guard.h"
#include "vandelor/client/base.h"
#include "vandelor_protocol/base_runner.h"

namespace {

namespace vp = vandelor_protocol;
namespace client = vandelor::client;
using vandelor::logging::Level;
using vp_test::TestRunner;

constexpr char kClosedLine[] = "Existing gRPC channel closed before creating new stub.";
constexpr char kSuccessLine[] = "Successfully created new gRPC channel.";
// The text names 46 seconds even when a test scales time down, so it stays fixed whatever the real
// wait was.
constexpr char kTimeoutLine[] = "Timed out creating new gRPC channel after 46 seconds.";

// A creation that blocks until the test opens the gate, then makes a real
// stub and channel. Shared with the creation thread, which may outlive the
// refresh that started it.
struct Gate {
  std::atomic<int> creations{0};
  absl::Notification entered;  // by the first creation
  absl::Notification open;
  absl::Mutex mu;
  // Written on the creation thread and polled by the test, hence the lock.
  std::shared_ptr<client::Channel> made ABSL_GUARDED_BY(mu);
};

// The returned factory holds copies of the gate pointer and of the real client factory and no
// reference to the runner, so a creation thread left behind still has what it needs.
TestRunner::Factory GatedFactory(const TestRunner& runner, std::shared_ptr<Gate> gate) {
  return [gate, make = runner.client_factory()] {
    // A Notification may be notified just once, so later creations skip it and are only counted.
    if (gate->creations.fetch_add(1) == 0) gate->entered.Notify();
    gate->open.WaitForNotification();
    auto pair = make();
    absl::MutexLock lock(&gate->mu);
    // Stored before the pair is handed back, so that the test keeps hold of a channel which the
    // refresh may already have given up on.
    gate->made = pair.second;
    return pair;
  };
}

// Opening a call on `stub`: the error text, or "" when it opened.
std::string OpenCallError(const std::shared_ptr<client::V2Stub>& stub) {
  try {
    // The request source returns an empty optional, as the call is opened just to see whether the
    // channel accepts it.
    auto call = stub->ProcessRunnerItems([] { return std::optional<vp::api::PostRunnerItemOutputsRequest>(); },
                                         client::CallOptions{});
    call->cancel();
    return "";
  } catch (const vp::base::ValueError& e) {
    return e.what();
  }
}

class StubRefreshTest : public ::testing::Test {
 protected:
  // Covers the lines logged since the last clear(), as several tests empty the log on their way.
  void TearDown() override {
    // The token never reaches a log line.
    EXPECT_THAT(log_.all_text(), ::testing::Not(::testing::HasSubstr("test-pat")));
  }

  // Hands out a runner that already has its first stub and channel. That first pair is not part of
  // creations(), so one refresh afterwards makes the count 1.
  std::unique_ptr<TestRunner> MakeRunner() {
    vp_test::EndOnSigterm();
    auto runner = std::make_unique<TestRunner>(vp_test::RunnerOptions(server_.base_url()));
    EXPECT_NE(runner->stub(), nullptr);
    log_.clear();
    return runner;
  }

  // Count and time are set under one lock, so a reader never sees one without the other.
  void SetBudget(TestRunner& runner, int count, double time) {
    absl::MutexLock lock(&runner._error_lock);
    runner._conn_error_count = count;
    runner._last_successful_conn_time = time;
  }
  std::pair<int, double> Budget(TestRunner& runner) {
    absl::MutexLock lock(&runner._error_lock);
    return {runner._conn_error_count, runner._last_successful_conn_time};
  }

  vp_test::FakeApiServer server_;
  vp_test::LogCapture log_;
};

TEST_F(StubRefreshTest, RefreshReplacesThePairAndRestartsTheBudget) {
  auto runner = MakeRunner();
  auto old_stub = runner->stub();
  auto old_channel = runner->channel();
  // Values a refresh must overwrite: 7 errors become 0, and a time of 0.0 becomes one no earlier
  // than the clock reading taken just below.
  SetBudget(*runner, 7, 0.0);
  const double before = vp::base::wall_time();

  runner->_update_stub();

  // The test still holds the old stub, so its address cannot be reused and different pointers do
  // mean different objects.
  EXPECT_NE(runner->stub(), old_stub);
  EXPECT_EQ(runner->stub()->channel(), runner->channel()) << "stub and channel come from one creation";
  EXPECT_TRUE(old_channel->closed());
  EXPECT_FALSE(runner->channel()->closed());
  auto [count, time] = Budget(*runner);
  EXPECT_EQ(count, 0);
  EXPECT_GE(time, before);
  EXPECT_EQ(log_.texts(Level::kInfo), (std::vector<std::string>{kClosedLine, kSuccessLine}));
  EXPECT_EQ(runner->creations(), 1);
}

// A worker whose call failed passes the stub it was using. If the runner holds another one by
// then, someone else has refreshed already, and closing again would break the calls on the new
// channel.
TEST_F(StubRefreshTest, AStubAlreadyReplacedReturnsAtOnceWithoutALine) {
  auto runner = MakeRunner();
  auto stale = runner->stub();
  // Called without a stub, the refresh has nothing to compare and goes ahead.
  runner->_update_stub();
  auto current = runner->stub();
  log_.clear();

  runner->_update_stub(stale);

  EXPECT_EQ(runner->stub(), current);
  EXPECT_FALSE(runner->channel()->closed());
  EXPECT_EQ(runner->creations(), 1);
  EXPECT_TRUE(log_.lines().empty()) << log_.all_text();
}

// The early test alone cannot stop the second worker, because the old stub is still in place while
// the first creation hangs at the gate. It has to compare again once it gets the refresh lock, and
// then finds the stub replaced.
TEST_F(StubRefreshTest, TwoWorkersWithTheSameStubMakeOneCloseAndOneCreation) {
  auto runner = MakeRunner();
  auto shared_stub = runner->stub();
  auto gate = std::make_shared<Gate>();
  runner->set_stub_factory(GatedFactory(*runner, gate));

  std::thread first([&] { runner->_update_stub(shared_stub); });
  // From here the first worker is inside its creation, so the second is sure to arrive during a
  // refresh and not before it.
  gate->entered.WaitForNotification();
  std::thread second([&] { runner->_update_stub(shared_stub); });
  // Let the second worker pass its early test and queue on the refresh lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gate->open.Notify();
  first.join();
  second.join();

  EXPECT_EQ(runner->creations(), 1);
  EXPECT_NE(runner->stub(), shared_stub);
  EXPECT_FALSE(runner->channel()->closed()) << "the second worker must not close the new channel";
  EXPECT_EQ(log_.count(kClosedLine), 1);
  EXPECT_EQ(log_.count(kSuccessLine), 1);
  EXPECT_EQ(log_.lines().size(), 2u) << log_.all_text();
}

TEST_F(StubRefreshTest, ACreationThatHangsIsAbandonedAndItsLateResultClosed) {
  // Built before time is scaled, so the shortened bounds apply to the refresh alone.
  auto runner = MakeRunner();
  vp_test::ScopedTimeScale fast(0.01);  // the 46 s bound becomes 0.46 s
  auto old_stub = runner->stub();
  auto old_channel = runner->channel();
  // Odd values that must survive: a creation that timed out is no successful connection, so
  // neither count nor time may change.
  SetBudget(*runner, 5, 123.0);
  auto gate = std::make_shared<Gate>();
  runner->set_stub_factory(GatedFactory(*runner, gate));

  runner->_update_stub();

  EXPECT_EQ(log_.texts(Level::kWarning), std::vector<std::string>{kTimeoutLine});
  EXPECT_FALSE(log_.contains(kSuccessLine));
  EXPECT_EQ(runner->stub(), old_stub);
  EXPECT_EQ(runner->channel(), old_channel);
  // The old channel is closed before the creation starts, so after a time-out the runner is left
  // with a closed pair rather than with none.
  EXPECT_TRUE(old_channel->closed());
  EXPECT_EQ(Budget(*runner), std::make_pair(5, 123.0));

  // The creation finishes late: its channel is closed, never stored.
  gate->open.Notify();
  // Measured on the real clock, which the time scale does not touch. Polling is needed because the
  // late channel is closed on another thread at no signalled moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::shared_ptr<client::Channel> late;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      absl::MutexLock lock(&gate->mu);
      late = gate->made;
    }
    // Two steps are awaited: the pointer is null until the creation is through, and the channel is
    // still open for a moment between being stored and being closed.
    if (late && late->closed()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->closed());
  EXPECT_EQ(runner->stub(), old_stub);
  EXPECT_EQ(OpenCallError(old_stub), "Cannot invoke RPC: Channel closed!");
}

// Each failure must log one error, leave the budget alone and keep the old stub, since that stub
// is what the worker passes to the next refresh.
TEST_F(StubRefreshTest, AFailedCreationKeepsTheClosedPairUntilTheNextRefresh) {
  struct FailCase {
    std::string name;
    TestRunner::Factory factory;
    std::string error_line;
  };
  const std::vector<FailCase> cases = {
      {"the client raises",
       []() -> TestRunner::StubAndChannel { throw vp::base::ValueError("no route to the API"); },
       "Failed to create new gRPC channel: no route to the API"},
      {"the client's own time-out is a failure, not the refresh's time-out",
       []() -> TestRunner::StubAndChannel { throw vp::base::TimeoutError("connect timed out"); },
       "Failed to create new gRPC channel: connect timed out"},
      {"a gRPC error",
       []() -> TestRunner::StubAndChannel { throw client::RpcError(grpc::StatusCode::UNAVAILABLE, "down"); },
       "Failed to create new gRPC channel: UNAVAILABLE: down"},
      {"no pair", [] { return TestRunner::StubAndChannel(); }, "Failed to create new gRPC channel: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner per case also brings an empty log, so exactly one error line can be expected.
    auto runner = MakeRunner();
    auto old_stub = runner->stub();
    SetBudget(*runner, 3, 42.0);
    runner->set_stub_factory(c.factory);

    runner->_update_stub(old_stub);

    const auto errors = log_.texts(Level::kError);
    ASSERT_EQ(errors.size(), 1u) << log_.all_text();
    // Only the start is compared, because the case without a pair fixes no text after the colon.
    EXPECT_THAT(errors[0], ::testing::StartsWith(c.error_line));
    EXPECT_FALSE(log_.contains(kTimeoutLine));
    EXPECT_EQ(runner->stub(), old_stub);
    EXPECT_EQ(Budget(*runner), std::make_pair(3, 42.0));
    // The next call on the remaining stub fails at once, which leads the
    // worker to refresh again with that stub.
    EXPECT_EQ(OpenCallError(old_stub), "Cannot invoke RPC: Channel closed!");
    // A null factory puts the real client back, as the call opened below shows.
    runner->set_stub_factory(nullptr);
    // The failed refresh kept this stub, so it still equals the runner's and is not turned away as
    // stale.
    runner->_update_stub(old_stub);
    EXPECT_NE(runner->stub(), old_stub);
    EXPECT_EQ(OpenCallError(runner->stub()), "");
    EXPECT_EQ(Budget(*runner).first, 0);
    log_.clear();
  }
}

}  // namespace
