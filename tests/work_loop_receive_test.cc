// The receive path: how each answer of the API is sorted, the pace of a
// client's request stream, the read time-out, and cancellation while outputs
// are being posted.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/notification.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "work_loop_fixture.h"

namespace vp_work_loop {
namespace {

using ::testing::HasSubstr;

api::MultiRunnerItemResponse WithStatus(api::MultiRunnerItemResponse m, api::status::StatusCode code) {
  m.mutable_status()->set_code(code);
  return m;
}

struct SortCase {
  const char* name;
  // The API's one message on the call, for the item id `id`; none: the API
  // ends the call at once.
  std::function<std::optional<api::MultiRunnerItemResponse>(const std::string& id)> message;
  // Whether the id is among the recently aborted ones before the call.
  bool aborted_before;
  // A log line that must appear ("{id}" stands for the item id).
  std::string log;
  bool cancelled;          // the runner cancels the call
  int posted;              // messages after the stream start
  bool abort_triggered;    // the abort callback gets the id
  bool hook_runs;
};

void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

class SortTest : public WorkLoopTest, public ::testing::WithParamInterface<SortCase> {
 protected:
  // Short waits: the 300 s pause after CONN_DOES_NOT_EXIST takes 1.5 s.
  SortTest() : WorkLoopTest(0.005) {}
};

TEST_P(SortTest, EachAnswerIsSortedByTheFirstRowThatHolds) {
  const SortCase& sc = GetParam();
  const std::string id = UniqueId(sc.name);
  const std::optional<api::MultiRunnerItemResponse> message = sc.message(id);
  Script script;
  script.Expect(1);
  if (message) script.Send(*message);
  if (!message) {
    script.Finish();
  } else if (sc.cancelled) {
    script.ExpectCancel();
  } else {
    script.Expect(sc.posted).ExpectHalfClose().Finish();
  }
  server_.QueueScript(script);
  auto& runner = MakeRunner();
  if (sc.aborted_before) vp::_trigger_abort(runner, id);
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  if (sc.abort_triggered) {
    EXPECT_TRUE(AbortRecorder::Get().WaitFor(id));
  }
  std::string log = sc.log;
  if (auto at = log.find("{id}"); at != std::string::npos) log.replace(at, 4, id);
  // The worker may see the call's end after the server has: a stop before
  // then would cancel a call that brought no work, and the row's line would
  // never come.
  const auto give_up = base::monotonic_now() + std::chrono::seconds(10);
  while (!logs_.contains(log) && base::monotonic_now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  EXPECT_TRUE(call.script_error.empty()) << call.script_error;
  EXPECT_EQ(call.cancelled, sc.cancelled);
  EXPECT_EQ(call.received.size(), static_cast<size_t>(1 + sc.posted));
  EXPECT_EQ(runner.hook_calls() > 0, sc.hook_runs);
  EXPECT_TRUE(logs_.contains(log)) << "missing: " << log;
  if (!sc.abort_triggered && !sc.aborted_before) {
    EXPECT_FALSE(AbortRecorder::Get().Seen(id));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SortTest,
    ::testing::Values(
        SortCase{"AbortedItem", [](const std::string& id) { return vp_test::WorkItem(id, api::UNARY_UNARY); }, true,
                 "Item {id} found in recently aborted IDs, cancelling request stream", true, 0, false, false},
        SortCase{"RetryWithAbortedItem",
                 [](const std::string& id) {
                   return WithStatus(vp_test::WorkItem(id, api::UNARY_UNARY), api::status::RUNNER_NEEDS_RETRY);
                 },
                 true, "Item {id} found in recently aborted IDs, cancelling request stream", true, 0, false, false},
        SortCase{"Retry",
                 [](const std::string&) { return vp_test::StatusOnly(api::status::RUNNER_NEEDS_RETRY); }, false,
                 "Signalled to retry. Starting a new request...", true, 0, false, false},
        SortCase{"CancelledItem", [](const std::string& id) { return vp_test::CancelledItem(id); }, false,
                 "Request was cancelled by user, stopping work. Starting a new request...", true, 0, true, false},
        // A cancellation is heard even when the message's status says
        // something else went wrong.
        SortCase{"CancelledItemUnderFailureStatus",
                 [](const std::string& id) { return WithStatus(vp_test::CancelledItem(id), api::status::FAILURE); },
                 false, "Request was cancelled by user, stopping work. Starting a new request...", true, 0, true,
                 false},
        SortCase{"CancelledItemWithoutId", [](const std::string&) { return vp_test::CancelledItem(""); }, false,
                 "Draining remaining request items after cancellation", true, 0, false, false},
        SortCase{"TwoItemsOneCancelled",
                 [](const std::string& id) {
                   auto m = vp_test::CancelledItem(id);
                   *m.add_runner_items() = vp_test::WorkItem(id + "-b", api::UNARY_UNARY).runner_items(0);
                   return m;
                 },
                 false, "More than one item is not supported currently.", false, 1, false, false},
        SortCase{"StreamEndFirst",
                 [](const std::string&) { return vp_test::StatusOnly(api::status::RUNNER_STREAM_END); }, false,
                 "Signalled the end of request from the client. Breaking out of loop...", false, 0, false, false},
        SortCase{"ConnDoesNotExist",
                 [](const std::string&) { return vp_test::StatusOnly(api::status::CONN_DOES_NOT_EXIST); }, false,
                 "Runner got a CONN_DOES_NOT_EXIST status: ", true, 0, false, false},
        SortCase{"FailureStatus",
                 [](const std::string& id) {
                   return WithStatus(vp_test::WorkItem(id, api::UNARY_UNARY), api::status::FAILURE);
                 },
                 false, "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: ", true,
                 0, false, false},
        SortCase{"NoItems", [](const std::string&) { return vp_test::StatusOnly(api::status::SUCCESS); }, false,
                 "No work to do. Waiting then starting a new request...", true, 0, false, false},
        SortCase{"Work", [](const std::string& id) { return vp_test::WorkItem(id, api::UNARY_UNARY); }, false,
                 "receive_iterator loop 0", false, 1, false, true},
        SortCase{"CallEndsAtOnce",
                 [](const std::string&) { return std::optional<api::MultiRunnerItemResponse>(); }, false,
                 "gRPC stream finished cleanly. Exiting receive_iterator.", false, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

class ReceiveTest : public WorkLoopTest {};

TEST_F(ReceiveTest, ClientStreamTooSlowBetweenItemsFailsTheItemOnTheSameCall) {
  server_.QueueScript(Script()
                          .Expect(1)
                          .Send(vp_test::WorkItem("b1", api::STREAMING_STREAMING))
                          .Send(vp_test::WorkItem("b2", api::STREAMING_STREAMING))
                          .Expect(2)
                          // Longer than the 30 s allowed between messages,
                          // well short of the 46 s read time-out.
                          .Sleep(Scaled(33))
                          .Send(vp_test::WorkItem("b3", api::STREAMING_STREAMING))
                          .Expect(1)
                          .ExpectHalfClose()
                          .Finish());
  MakeRunner();
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  ASSERT_EQ(call.received.size(), 4u) << call.script_error;
  EXPECT_EQ(call.received[1].status().code(), api::status::SUCCESS);
  EXPECT_EQ(call.received[2].status().code(), api::status::SUCCESS);
  const auto& failure = call.received[3];
  EXPECT_EQ(failure.runner_item_id(), "b1");
  EXPECT_EQ(failure.status().code(), api::status::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(failure.status().description(),
            "Receive queue in runner timed out waiting on a request from customer. Please send requests faster to "
            "the API.");
  EXPECT_EQ(failure.status().details(),
            "Timeout waiting for runner item after 30 seconds. This could indicate the user is sending a request "
            "stream too slowly between chunks.");
  EXPECT_FALSE(call.cancelled) << "a too slow client is answered on its own call";
  EXPECT_TRUE(call.half_closed);
  EXPECT_TRUE(logs_.contains("Time between messages is too long after first message: "));
}

// Waits of several seconds, kept short of the read time-out by a margin that
// a loaded machine does not eat up.
class SlowFirstMessageTest : public WorkLoopTest {
 protected:
  SlowFirstMessageTest() : WorkLoopTest(0.04) {}
};

TEST_F(SlowFirstMessageTest, OnlyTheReadTimeOutBoundsTheFirstMessage) {
  server_.QueueScript(Script()
                          .Expect(1)
                          // More than the 30 s allowed between messages, less
                          // than the 46 s read time-out.
                          .Sleep(Scaled(36))
                          .Send(vp_test::WorkItem("late-first", api::UNARY_UNARY, Inputs(1)))
                          .Expect(1)
                          .ExpectHalfClose()
                          .Finish());
  MakeRunner();
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  ASSERT_EQ(call.received.size(), 2u) << call.script_error;
  EXPECT_EQ(call.received[1].runner_item_id(), "late-first");
  EXPECT_EQ(call.received[1].status().code(), api::status::SUCCESS);
  EXPECT_FALSE(call.cancelled);
  EXPECT_FALSE(logs_.contains("Time between messages is too long after first message: "));
}

// The read time-out (4.6 s) is far beyond the bound of the test below; the
// pause after a recoverable error (0.1 s) well within it.
class UnparsableMessageTest : public WorkLoopTest {
 protected:
  UnparsableMessageTest() : WorkLoopTest(0.1) {}
};

// A message that cannot be parsed ends its call at once, with one error line
// that names the message's type and nothing of what it held; the worker goes
// on with a new call as after a call it cancelled, without waiting for a read
// to time out.
TEST_F(UnparsableMessageTest, EndsItsCallAtOnceAndTheWorkerGoesOn) {
  const std::string secret = "do-not-log-me";
  struct Case {
    const char* name;
    std::function<void(api::MultiRunnerItemResponse&)> spoil;
  };
  const Case cases[] = {
      {"text field", [&](api::MultiRunnerItemResponse& m) {
         m.mutable_runner_items(0)->mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()
             ->mutable_text()->set_raw(secret + "\xff\xfe");
       }},
      {"item id", [&](api::MultiRunnerItemResponse& m) { m.mutable_runner_items(0)->set_id(secret + "\xc3"); }},
  };
  absl::Mutex mu;
  std::vector<base::SteadyClock::time_point> spoiled_sent;
  std::vector<std::pair<std::string, base::SteadyClock::time_point>> predicted;
  auto good = [](const std::string& id) {
    return Script().Expect(1).Send(vp_test::WorkItem(id, api::UNARY_UNARY, Inputs(1))).Expect(1).ExpectHalfClose().Finish();
  };
  server_.QueueScript(good("good-0"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    api::MultiRunnerItemResponse spoiled = vp_test::WorkItem("spoiled", api::UNARY_UNARY, Inputs(1));
    cases[i].spoil(spoiled);
    // Noted just before the send: once sent, the runner may end the call
    // before a step after it runs.
    server_.QueueScript(Script().Expect(1).Run([&] {
      absl::MutexLock lock(&mu);
      spoiled_sent.push_back(base::monotonic_now());
    }).Send(spoiled));
    server_.QueueScript(good("good-" + std::to_string(i + 1)));
  }
  auto& runner = MakeRunner();
  runner.predict = [&](const api::RunnerItem& item) {
    absl::MutexLock lock(&mu);
    predicted.emplace_back(item.id(), base::monotonic_now());
    return EchoOutput(item);
  };
  StartLoop();
  const int calls = 1 + 2 * static_cast<int>(std::size(cases));
  for (int i = 0; i < calls; ++i) ASSERT_TRUE(server_.WaitForCallDone(i)) << "call " << i;
  StopLoop();

  absl::MutexLock lock(&mu);
  ASSERT_EQ(spoiled_sent.size(), std::size(cases));
  ASSERT_EQ(predicted.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const vp_test::CallRecord spoiled_call = server_.call(static_cast<int>(1 + 2 * i));
    EXPECT_TRUE(spoiled_call.cancelled);
    EXPECT_EQ(spoiled_call.received.size(), 1u) << "nothing is posted for the message";
    EXPECT_EQ(predicted[i + 1].first, "good-" + std::to_string(i + 1));
    EXPECT_LT(predicted[i + 1].second - spoiled_sent[i], std::chrono::seconds(2))
        << "the next item must not wait for a read time-out";
  }
  std::vector<std::string> lines;
  for (const auto& line : logs_.lines()) {
    if (line.level >= vandelor::logging::Level::kError && line.text.find("could not be parsed") != std::string::npos) {
      lines.push_back(line.text);
    }
  }
  ASSERT_EQ(lines.size(), std::size(cases)) << logs_.all_text();
  for (const std::string& line : lines) EXPECT_THAT(line, HasSubstr("vandelor.api.MultiRunnerItemResponse"));
  EXPECT_FALSE(logs_.contains(secret));
  EXPECT_FALSE(logs_.contains("Timed out"));
}

TEST_F(ReceiveTest, ReadTimeOutCancelsTheCallRefreshesTheStubAndRetries) {
  server_.QueueScript(Script().Expect(1).ExpectCancel(Scaled(200)));
  server_.QueueScript(Script()
                          .Expect(1)
                          .Send(vp_test::WorkItem("after-timeout", api::UNARY_UNARY))
                          .Expect(1)
                          .ExpectHalfClose()
                          .Finish());
  auto& runner = MakeRunner();
  const auto first_stub = runner.stub();
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  ASSERT_TRUE(server_.WaitForCallDone(1));
  const auto stub_after = runner.stub();
  StopLoop();

  const vp_test::CallRecord timed_out = server_.call(0);
  EXPECT_TRUE(timed_out.cancelled);
  EXPECT_EQ(timed_out.received.size(), 1u) << "nothing is posted for a read time-out";
  EXPECT_NE(stub_after, first_stub) << "the stub is refreshed before the retry";
  const vp_test::CallRecord retried = server_.call(1);
  ASSERT_EQ(retried.received.size(), 2u) << retried.script_error;
  EXPECT_EQ(retried.received[1].runner_item_id(), "after-timeout");

  EXPECT_TRUE(logs_.contains("Timed out getting message. Server may be slow or unresponsive."));
  EXPECT_TRUE(logs_.contains("Receive stream timed out waiting for next message. Forcing retry."));
  EXPECT_TRUE(logs_.contains("Timed out after 46 seconds waiting for a message from gRPC stream."));
}

TEST_F(ReceiveTest, CancellationMidGenerateStopsPostingAndCallsTheAbortCallback) {
  const std::string id = UniqueId("mid-generate");
  absl::Notification aborted;
  server_.QueueScript(Script()
                          .Expect(1)
                          .Send(vp_test::WorkItem(id, api::UNARY_STREAMING, Inputs(1)))
                          .Expect(2)
                          .Run([&] {
                            // What the control connection does with a cancellation.
                            vp::_trigger_abort(*runner_, id);
                            aborted.Notify();
                          })
                          .ExpectCancel());
  auto& runner = MakeRunner();
  std::atomic<bool> lock_free_while_draining{false};
  std::atomic<bool> ran_to_end{false};
  runner.generate = [&](api::RunnerItem) -> base::Generator<api::RunnerItemOutput> {
    co_yield OutputWithId("g0");
    co_yield OutputWithId("g1");
    aborted.WaitForNotificationWithTimeout(absl::Seconds(10));
    co_yield OutputWithId("g2");  // found aborted: dropped, the rest drained
    // The drain must not hold the process-wide lock that every abort needs.
    if (vp::_recently_aborted_lock.TryLock()) {
      lock_free_while_draining = true;
      vp::_recently_aborted_lock.Unlock();
    }
    co_yield OutputWithId("g3");
    ran_to_end = true;
  };
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  EXPECT_TRUE(AbortRecorder::Get().WaitFor(id));
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  EXPECT_TRUE(call.script_error.empty()) << call.script_error;
  ASSERT_EQ(call.received.size(), 3u) << "no output after the abort may be posted";
  EXPECT_EQ(OutputIds(call.received[2]), std::vector<std::string>{"g1"});
  EXPECT_TRUE(call.cancelled);
  EXPECT_TRUE(ran_to_end);
  EXPECT_TRUE(lock_free_while_draining);
  EXPECT_TRUE(logs_.contains("Item " + id + " found in recently aborted IDs, cancelling result stream"));
}

// A stopping runner cuts short the pauses before a new request: the worker
// returns at once instead of after the pause.
struct PauseCase {
  const char* name;
  // The call's answer after the stream start: a message, or else an error status.
  std::optional<api::MultiRunnerItemResponse> message;
  grpc::Status error;
  double pause_seconds;
  const char* paused_line;  // logged just before the pause
};

void PrintTo(const PauseCase& pc, std::ostream* os) { *os << pc.name; }

class StopDuringPauseTest : public WorkLoopTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(StopDuringPauseTest, StopEndsThePauseAndTheWorkerReturns) {
  const PauseCase& pc = GetParam();
  // Each pause lasts 4 s of real time.
  TimeScale scale(4.0 / pc.pause_seconds);
  Script script;
  script.Expect(1);
  if (pc.message) {
    script.Send(*pc.message);
  } else {
    script.Finish(pc.error);
  }
  server_.QueueScript(script);
  MakeRunner();
  StartLoop();
  const auto seen = base::monotonic_now() + std::chrono::seconds(20);
  while (!logs_.contains(pc.paused_line) && base::monotonic_now() < seen) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(logs_.contains(pc.paused_line)) << logs_.all_text();

  const auto stop_at = base::monotonic_now();
  runner_->stop();
  ASSERT_TRUE(WaitLoopDone(std::chrono::seconds(20)));
  EXPECT_LT(base::monotonic_now() - stop_at, std::chrono::seconds(2)) << "the pause ran its course";
  EXPECT_EQ(server_.call_count(), 1) << "no request after the stop";
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, StopDuringPauseTest,
    ::testing::Values(
        PauseCase{"ConnectionDoesNotExist", vp_test::StatusOnly(api::status::CONN_DOES_NOT_EXIST), grpc::Status::OK,
                  300, "Waiting for pod to terminate..."},
        PauseCase{"FailureStatus", vp_test::StatusOnly(api::status::FAILURE), grpc::Status::OK, 1,
                  "Backing off then starting a new request..."},
        PauseCase{"RecoverableGrpcError", std::nullopt, grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance"), 1,
                  "Encountered a recoverable gRPC error"}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return std::string(info.param.name); });


TEST_F(ReceiveTest, CallEndedWhileTheHostStillHasOutputsStopsPostingAndCallsTheAbortCallback) {
  const std::string id = UniqueId("call-ended");
  // The API ends the call after the first output; the host's bidirectional
  // stream then learns that no more requests come, and still has outputs.
  server_.QueueScript(
      Script().Expect(1).Send(vp_test::WorkItem(id, api::STREAMING_STREAMING)).Expect(1).Finish());
  auto& runner = MakeRunner();
  std::atomic<bool> ran_to_end{false};
  runner.stream = [&](base::Generator<api::RunnerItem> items) -> base::Generator<api::RunnerItemOutput> {
    items.next();
    co_yield OutputWithId("first");
    // Returns once the call has ended: nothing more can be read from it.
    while (items.next()) {
    }
    co_yield OutputWithId("after-end");  // the call is found ended: the rest is drained
    co_yield OutputWithId("after-end-2");
    ran_to_end = true;
  };
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  EXPECT_TRUE(AbortRecorder::Get().WaitFor(id)) << "the item's work must be told to stop";
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  EXPECT_TRUE(call.script_error.empty()) << call.script_error;
  ASSERT_EQ(call.received.size(), 2u);
  EXPECT_EQ(OutputIds(call.received[1]), std::vector<std::string>{"first"});
  EXPECT_TRUE(ran_to_end) << "the host's outputs are drained";
  EXPECT_TRUE(logs_.contains("Draining remaining output items from stream after abort"));
}

}  // namespace
}  // namespace vp_work_loop
