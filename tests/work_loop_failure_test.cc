// The failure policy: transport failures and retries, the connection-error
// budget and interrupts (which end the process), a missing stub, pacing of
// empty answers, and auto-annotation items the runner cannot serve yet.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include <absl/synchronization/notification.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vandelor/client/base.h"
#include "vandelor/client/errors.h"
#include "work_loop_fixture.h"

namespace vp_work_loop {
namespace {

// Every test of this binary runs with the extra debug lines on, which the
// runner reads once; the secret checks below rely on them.
[[maybe_unused]] const bool kExtraLogsOn = (::setenv("EXTRA_LOGS", "true", 1), true);

using ::testing::HasSubstr;

bool WaitForLog(const vp_test::LogCapture& logs, const std::string& text,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!logs.contains(text)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string RequestId(const vp_test::CallRecord& call) {
  for (const auto& [k, v] : call.client_metadata) {
    if (k == "x-request-id") return v;
  }
  return "";
}

// A refresh that always fails, counting its attempts.
std::shared_ptr<FakeModelRunner::Factory> FailingFactory(std::shared_ptr<std::atomic<int>> attempts = nullptr) {
  return std::make_shared<FakeModelRunner::Factory>([attempts]() -> FakeModelRunner::StubAndChannel {
    if (attempts) ++*attempts;
    throw vandelor::client::RpcError(grpc::StatusCode::UNAVAILABLE, "no route to the API");
  });
}

Script AnswerOne(const std::string& item_id) {
  return Script()
      .Expect(1)
      .Send(vp_test::WorkItem(item_id, api::UNARY_UNARY, Inputs(1)))
      .Expect(1)
      .ExpectHalfClose()
      .Finish();
}

// A call that fails while the host's bidirectional stream hook waits for its
// next request: the hook asks for every request before it answers, and the
// call ends a moment after the item (after the result loop's first look at the
// call, which would otherwise find it ended and only abort the item), so the
// call's error reaches the cycle through the hook.
Script FailingWhileTheStreamHookWaits(grpc::Status status) {
  Script script;
  script.Expect(1).Send(vp_test::WorkItem("bidi-item", api::STREAMING_STREAMING)).Sleep(Scaled(46) / 3);
  return script.Finish(std::move(status));
}

void AskForEveryRequestFirst(FakeModelRunner& runner) {
  runner.stream = [](base::Generator<api::RunnerItem> items) -> base::Generator<api::RunnerItemOutput> {
    while (items.next()) {
    }
    co_yield OutputWithId("never");
  };
}

struct TransportCase {
  const char* name;
  grpc::StatusCode code;
  std::string log;     // the line that tells how it was taken
  bool counted;        // taken as a recoverable gRPC error
};

void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

// The call fails before any item, or while the host's bidirectional stream
// is taking the item's requests from it: the error then reaches the cycle
// through the host's hook, and is still the runner's own.
class TransportFailureTest : public WorkLoopTest,
                             public ::testing::WithParamInterface<std::tuple<TransportCase, bool>> {};

TEST_P(TransportFailureTest, RecoverableFailureRefreshesTheStubAndRetries) {
  const auto& [tc, through_stream_hook] = GetParam();
  const grpc::Status failure(tc.code, "transport trouble");
  server_.QueueScript(through_stream_hook ? FailingWhileTheStreamHookWaits(failure) : Script().Expect(1).Finish(failure));
  server_.QueueScript(AnswerOne("after-failure"));
  auto& runner = MakeRunner();
  if (through_stream_hook) AskForEveryRequestFirst(runner);
  const auto first_stub = runner.stub();
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(1));
  const auto stub_after = runner.stub();
  StopLoop();

  EXPECT_EQ(server_.call(0).received.size(), 1u) << "a transport failure is never posted";
  const vp_test::CallRecord retried = server_.call(1);
  ASSERT_EQ(retried.received.size(), 2u) << retried.script_error;
  EXPECT_EQ(retried.received[1].runner_item_id(), "after-failure");
  EXPECT_NE(stub_after, first_stub);
  EXPECT_TRUE(logs_.contains(tc.log)) << tc.log;
  EXPECT_EQ(logs_.contains("Encountered a recoverable gRPC error: "), tc.counted);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TransportFailureTest,
    ::testing::Combine(
        ::testing::Values(
            TransportCase{"Unavailable", grpc::StatusCode::UNAVAILABLE,
                          "Encountered a recoverable gRPC error: UNAVAILABLE. Reconnecting...", true},
            TransportCase{"Cancelled", grpc::StatusCode::CANCELLED,
                          "Encountered a recoverable gRPC error: CANCELLED. Reconnecting...", true},
            TransportCase{"DeadlineExceeded", grpc::StatusCode::DEADLINE_EXCEEDED,
                          "Deadline exceeded while waiting for message from gRPC stream.", false}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "ThroughStreamHook" : "");
    });

class FailureTest : public WorkLoopTest {};

class NonRecoverableTest : public WorkLoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NonRecoverableTest, NonRecoverableFailureEndsThatWorkerAndReachesTheCaller) {
  const bool through_stream_hook = GetParam();
  const grpc::Status failure(grpc::StatusCode::PERMISSION_DENIED, "who are you");
  server_.QueueScript(through_stream_hook ? FailingWhileTheStreamHookWaits(failure) : Script().Expect(1).Finish(failure));
  auto& runner = MakeRunner(2);
  if (through_stream_hook) AskForEveryRequestFirst(runner);
  StartLoop();
  // Said at once, though the loop may be waiting on the other worker.
  ASSERT_TRUE(WaitForLog(logs_, "stopped by an error."));
  EXPECT_TRUE(logs_.contains("Encountered a non-recoverable gRPC error: "));
  StopLoop();

  std::exception_ptr error = loop_error();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const vandelor::client::RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::PERMISSION_DENIED);
  } catch (...) {
    ADD_FAILURE() << "the worker's own error must reach the caller";
  }
  EXPECT_EQ(server_.call(0).received.size(), 1u) << "nothing is posted for it";
}

INSTANTIATE_TEST_SUITE_P(Where, NonRecoverableTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ThroughStreamHook" : "BeforeTheItem"; });

TEST_F(FailureTest, ClosedChannelIsRecoveredWithoutCountingAgainstTheBudget) {
  auto& runner = MakeRunner();
  server_.QueueScript(AnswerOne("after-close"));
  // What another worker's refresh does to the channel this cycle picks up.
  runner.channel()->close();
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  StopLoop();
  EXPECT_TRUE(logs_.contains("ValueError: Cannot invoke RPC: Channel closed!. This is a recoverable connection error."));
  EXPECT_FALSE(logs_.contains("Encountered a recoverable gRPC error: "));
  ASSERT_EQ(server_.call(0).received.size(), 2u);
  EXPECT_EQ(server_.call(0).received[1].runner_item_id(), "after-close");
}

TEST_F(FailureTest, InterruptInsideACycleEndsTheSingleWorkerAndTheLoopReturns) {
  server_.QueueScript(
      Script().Expect(1).Send(vp_test::WorkItem("item-int", api::UNARY_UNARY, Inputs(1))).ExpectCancel());
  auto& runner = MakeRunner();
  runner.predict = [](const api::RunnerItem&) -> api::RunnerItemOutput { throw base::KeyboardInterrupt(); };
  StartLoop();
  ASSERT_TRUE(WaitLoopDone());
  EXPECT_FALSE(loop_error()) << "the loop returns after the worker's interrupt";
  EXPECT_TRUE(logs_.contains("Worker thread interrupted, exiting."));
  ASSERT_TRUE(server_.WaitForCallDone(0));
  EXPECT_TRUE(server_.call(0).cancelled);
  EXPECT_EQ(server_.call(0).received.size(), 1u);
}

// The budget: more than MAX_CONN_ERRORS recoverable errors and more than
// the window since the last successful connection, both at once.
struct BudgetCase {
  const char* name;
  int count_before;
  double last_success_age;  // seconds
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class BudgetTest : public WorkLoopTest, public ::testing::WithParamInterface<BudgetCase> {
 protected:
  // Makes the runner, sets its budget state and queues one recoverable error.
  FakeModelRunner& Prepare(int count_before, double last_success_age) {
    auto& runner = MakeRunner();
    runner.factory = FailingFactory();  // so no refresh resets the count
    {
      absl::MutexLock lock(&runner._error_lock);
      runner._conn_error_count = count_before;
      runner._last_successful_conn_time = base::wall_time() - last_success_age;
    }
    server_.QueueScript(Script().Expect(1).Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));
    return runner;
  }
};

TEST_P(BudgetTest, BudgetNotSpentKeepsTheProcessGoing) {
  const BudgetCase& bc = GetParam();
  auto& runner = Prepare(bc.count_before, bc.last_success_age);
  StartLoop();
  ASSERT_TRUE(WaitForLog(logs_, "Encountered a recoverable gRPC error: UNAVAILABLE. Reconnecting..."));
  ASSERT_TRUE(WaitForLog(logs_, "Failed to create new gRPC channel"));
  {
    absl::MutexLock lock(&runner._error_lock);
    EXPECT_EQ(runner._conn_error_count, bc.count_before + 1);
  }
  StopLoop();
  EXPECT_FALSE(logs_.contains("Exceeded max consecutive errors"));
}

INSTANTIATE_TEST_SUITE_P(Rows, BudgetTest,
                         ::testing::Values(BudgetCase{"CountPassedWindowNot", 120, 100},
                                           BudgetCase{"WindowPassedCountNot", 119, 100000}),
                         [](const auto& info) { return std::string(info.param.name); });

using BudgetDeathTest = BudgetTest;

TEST_F(BudgetDeathTest, BudgetSpentEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& runner = Prepare(120, 100000);
        runner._long_poll_loop();
      },
      ::testing::ExitedWithCode(1), "Exceeded max consecutive errors in the last 1800 seconds. Exiting.");
}

// An interrupt that reaches the work loop ends the process with 130: with a
// pool when a worker's interrupt reaches the wait, with one worker when it
// comes outside a cycle's protected region (here: from the host's status
// hook, while a failure is being handled).
class InterruptDeathTest : public WorkLoopTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptDeathTest, InterruptReachingTheWorkLoopEndsTheProcessWith130) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int polls = GetParam();
  EXPECT_EXIT(
      {
        for (int i = 0; i < polls; ++i) {
          server_.QueueScript(
              Script().Expect(1).Send(vp_test::WorkItem("item-k" + std::to_string(i), api::UNARY_UNARY)));
        }
        auto& runner = MakeRunner(polls);
        runner.predict = [](const api::RunnerItem&) -> api::RunnerItemOutput {
          throw base::RuntimeError("model broke");
        };
        runner.for_status = [](const api::status::Status&) -> api::RunnerItemOutput {
          throw base::KeyboardInterrupt();
        };
        runner._long_poll_loop();
      },
      ::testing::ExitedWithCode(130), "KeyboardInterrupt caught by main thread. Shutting down...");
}

INSTANTIATE_TEST_SUITE_P(Polls, InterruptDeathTest, ::testing::Values(1, 2));

TEST_F(FailureTest, MissingStubIsCreatedBeforeTheNextCycle) {
  std::string dead_base;
  {
    FakeApiServer gone;
    dead_base = gone.base_url();
  }
  auto options = Options(1);
  options.base_url = dead_base;
  runner_ = std::make_unique<FakeModelRunner>(options);
  ASSERT_EQ(runner_->stub(), nullptr) << "the first connection was meant to fail";
  auto auth = std::make_shared<vandelor::client::AuthHelper>("user-1", "", server_.base_url(), kPat, "");
  runner_->factory = std::make_shared<FakeModelRunner::Factory>([auth] { return auth->get_stub_and_channel(); });
  server_.QueueScript(AnswerOne("after-missing-stub"));
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  StopLoop();
  EXPECT_TRUE(logs_.contains("No gRPC stub available, creating a new channel before the next request..."));
  ASSERT_EQ(server_.call(0).received.size(), 2u);
  EXPECT_EQ(server_.call(0).received[1].runner_item_id(), "after-missing-stub");
}

// Longer read time-outs, so that no timed-out read refreshes the stub while
// the test counts the channels made.
class MissingStubPoolTest : public WorkLoopTest {
 protected:
  MissingStubPoolTest() : WorkLoopTest(0.05) {}
};

TEST_F(MissingStubPoolTest, WorkersThatAllFindNoStubMakeOneChannelBetweenThem) {
  std::string dead_base;
  {
    FakeApiServer gone;
    dead_base = gone.base_url();
  }
  auto options = Options(4);
  options.base_url = dead_base;
  runner_ = std::make_unique<FakeModelRunner>(options);
  ASSERT_EQ(runner_->stub(), nullptr) << "the first connection was meant to fail";
  auto auth = std::make_shared<vandelor::client::AuthHelper>("user-1", "", server_.base_url(), kPat, "");
  auto creations = std::make_shared<std::atomic<int>>(0);
  runner_->factory = std::make_shared<FakeModelRunner::Factory>([auth, creations] {
    // The first creation is slow, so the other workers find no stub either
    // and wait for the refresh lock meanwhile.
    if (creations->fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return auth->get_stub_and_channel();
  });
  StartLoop();  // the default script keeps every call open
  ASSERT_TRUE(server_.WaitForCalls(4));
  EXPECT_EQ(creations->load(), 1);
  EXPECT_FALSE(logs_.contains("Existing gRPC channel closed before creating new stub."))
      << "no worker may close the channel another one just made";
  StopLoop();
}

// Answers that give the worker nothing to do are paced by TIME_BEFORE_RETRY:
// each attempt is followed by at least that pause, so within a window there
// can be no more attempts than the window holds pauses (plus the one under
// way).
struct PacingCase {
  const char* name;
  std::optional<Script> every_call;  // none: no stub, and every refresh fails
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

class PacingTest : public WorkLoopTest, public ::testing::WithParamInterface<PacingCase> {
 protected:
  PacingTest() : WorkLoopTest(0.05) {}
};

TEST_P(PacingTest, NothingToDoIsRetriedAfterAPauseNotInASpin) {
  const PacingCase& pc = GetParam();
  auto attempts = std::make_shared<std::atomic<int>>(0);
  if (pc.every_call) {
    server_.SetDefaultScript(*pc.every_call);
    MakeRunner();
  } else {
    std::string dead_base;
    {
      FakeApiServer gone;
      dead_base = gone.base_url();
    }
    auto options = Options(1);
    options.base_url = dead_base;
    runner_ = std::make_unique<FakeModelRunner>(options);
    runner_->factory = FailingFactory(attempts);
  }
  const auto start = std::chrono::steady_clock::now();
  StartLoop();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const int made = pc.every_call ? server_.call_count() : attempts->load();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  StopLoop();

  const double pause = std::chrono::duration<double>(Scaled(1.0)).count();
  EXPECT_GE(made, 1);
  EXPECT_LE(made, static_cast<int>(elapsed / pause) + 2) << made << " attempts in " << elapsed << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PacingTest,
    ::testing::Values(
        PacingCase{"NoItems", Script().Expect(1).Send(vp_test::StatusOnly(api::status::SUCCESS)).ExpectCancel()},
        PacingCase{"CallEndsAtOnce", Script().Finish()}, PacingCase{"NoStub", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Each way out of a cycle that asks for a pause keeps the next call back for
// at least that pause, so that the API is not hammered. The time is taken
// from a moment before the cause (a script step before it is sent, a hook
// before it asks for the abort) to the next call's arrival at the server.
class PauseMarks {
 public:
  void MarkCause() { cause_ = std::chrono::steady_clock::now().time_since_epoch().count(); }
  void MarkNextCall() {
    // Only the first call after the cause counts.
    std::chrono::steady_clock::rep unset = 0;
    next_call_.compare_exchange_strong(unset, std::chrono::steady_clock::now().time_since_epoch().count());
  }
  bool both() const { return cause_.load() != 0 && next_call_.load() != 0; }
  std::chrono::steady_clock::duration gap() const {
    return std::chrono::steady_clock::duration(next_call_.load() - cause_.load());
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> cause_{0};
  std::atomic<std::chrono::steady_clock::rep> next_call_{0};
};

struct PauseCase {
  const char* name;
  double time_scale;      // large enough that the pause stands out from a mere reconnection
  double pause_seconds;   // configured
  std::string log;        // the line of the way out
  // Queues the scripts (and sets hooks) up to the cause; the next call is
  // queued after them.
  std::function<void(FakeApiServer&, FakeModelRunner&, std::shared_ptr<PauseMarks>)> arrange;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class PauseTest : public WorkLoopTest, public ::testing::WithParamInterface<PauseCase> {
 protected:
  PauseTest() : WorkLoopTest(GetParam().time_scale) {}
};

// A call whose one answer carries `code` and no item.
void AnswerWithStatus(FakeApiServer& server, std::shared_ptr<PauseMarks> marks, api::status::StatusCode code) {
  server.QueueScript(Script()
                         .Expect(1)
                         .Run([marks] { marks->MarkCause(); })
                         .Send(vp_test::StatusOnly(code))
                         .ExpectCancel());
}

TEST_P(PauseTest, TheNextCallWaitsForThePause) {
  const PauseCase& pc = GetParam();
  auto marks = std::make_shared<PauseMarks>();
  auto& runner = MakeRunner();
  pc.arrange(server_, runner, marks);
  // Calls that end at once, so that stopping does not wait out a read.
  server_.SetDefaultScript(Script().Finish());
  server_.QueueScript(Script().Run([marks] { marks->MarkNextCall(); }).Finish());
  StartLoop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!marks->both() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  StopLoop();

  ASSERT_TRUE(marks->both()) << "no call came after the cause";
  EXPECT_GE(marks->gap(), Scaled(pc.pause_seconds))
      << std::chrono::duration<double>(marks->gap()).count() << " s between the cause and the next call";
  EXPECT_TRUE(logs_.contains(pc.log)) << pc.log;
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, PauseTest,
    ::testing::Values(
        PauseCase{"ConnDoesNotExist", 0.005, 300, "Runner got a CONN_DOES_NOT_EXIST status: ",
                  [](FakeApiServer& server, FakeModelRunner&, std::shared_ptr<PauseMarks> marks) {
                    AnswerWithStatus(server, marks, api::status::CONN_DOES_NOT_EXIST);
                  }},
        PauseCase{"OtherStatusThanSuccess", 0.2, 1.0,
                  "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: ",
                  [](FakeApiServer& server, FakeModelRunner&, std::shared_ptr<PauseMarks> marks) {
                    AnswerWithStatus(server, marks, api::status::FAILURE);
                  }},
        PauseCase{"RecoverableGrpcError", 0.2, 1.0, "Encountered a recoverable gRPC error: UNAVAILABLE. Reconnecting...",
                  [](FakeApiServer& server, FakeModelRunner&, std::shared_ptr<PauseMarks> marks) {
                    server.QueueScript(Script()
                                           .Expect(1)
                                           .Run([marks] { marks->MarkCause(); })
                                           .Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));
                  }},
        PauseCase{"ClosedChannel", 0.2, 1.0, "This is a recoverable connection error.",
                  [](FakeApiServer&, FakeModelRunner& runner, std::shared_ptr<PauseMarks> marks) {
                    // The first cycle cannot open its call.
                    runner.channel()->close();
                    marks->MarkCause();
                  }},
        PauseCase{"CallNotRunningAfterAHandOut", 0.2, 1.0,
                  "GRPC Stream is not running, stopping the receive_iterator. Starting a new request...",
                  [](FakeApiServer& server, FakeModelRunner& runner, std::shared_ptr<PauseMarks> marks) {
                    // The item is aborted while the model runs: the runner
                    // cancels the call and drains the request items, so the
                    // receive path is pulled again on a call that no longer
                    // runs.
                    const std::string id = UniqueId("not-running");
                    server.QueueScript(
                        Script().Expect(1).Send(vp_test::WorkItem(id, api::UNARY_UNARY, Inputs(1))).ExpectCancel());
                    runner.predict = [&runner, marks, id](const api::RunnerItem& item) {
                      marks->MarkCause();
                      vp::_trigger_abort(runner, id);
                      return EchoOutput(item);
                    };
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailureTest, BadAutoAnnotationItemFailsCleanlyOnEveryWorkerAndKeepsItsCredentialOutOfTheLogs) {
  api::MultiRunnerItemResponse item = vp_test::WorkItem("task-t1-item", api::UNARY_UNARY);
  auto* request = item.mutable_runner_items(0)->mutable_auto_annotation_request();
  request->mutable_task()->set_id("t1");
  request->set_authorization_value("upload-secret-xyz");
  // Two videos, which the task refuses, behind credentials and a signed query.
  for (int i = 0; i < 2; ++i) {
    request->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(
        "https://viewer:pa55-w0rd@cdn.example/v.mp4?sig=s1gn4ture-77");
  }
  server_.SetDefaultScript(Script().Expect(1).Send(item).Expect(1).ExpectHalfClose().Finish());
  MakeRunner(2);
  StartLoop();
  bool primary_seen = false;
  bool other_seen = false;
  for (int i = 0; i < 20 && !(primary_seen && other_seen); ++i) {
    ASSERT_TRUE(server_.WaitForCallDone(i));
    const vp_test::CallRecord call = server_.call(i);
    ASSERT_EQ(call.received.size(), 2u) << call.script_error;
    const auto& failure = call.received[1];
    EXPECT_EQ(failure.runner_item_id(), "task-t1-item");
    EXPECT_EQ(failure.status().code(), api::status::RUNNER_PROCESSING_FAILED);
    if (RequestId(call).ends_with("-p")) {
      primary_seen = true;
      // The primary worker builds the task, whose constructor refuses a
      // request without exactly one video input.
      EXPECT_EQ(failure.status().details(), "Expected exactly one input for auto-annotation task.");
    } else {
      other_seen = true;
      EXPECT_EQ(failure.status().details(),
                "Auto-annotation tasks can only be handled by the primary runner thread.");
    }
  }
  StopLoop();
  EXPECT_TRUE(primary_seen && other_seen);
  EXPECT_TRUE(logs_.contains("Got multi_runner_item_response: ")) << "the extra lines are on";
  EXPECT_FALSE(logs_.contains("upload-secret-xyz"));
  EXPECT_FALSE(logs_.contains(kPat));
  EXPECT_TRUE(logs_.contains("https://[REDACTED]@cdn.example/v.mp4?[REDACTED]")) << "the videos are in the dump";
  EXPECT_FALSE(logs_.contains("pa55-w0rd"));
  EXPECT_FALSE(logs_.contains("s1gn4ture-77"));
}

}  // namespace
}  // namespace vp_work_loop
