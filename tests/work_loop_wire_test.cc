// The work loop on the wire: what each method type sends, failures posted
// for an item, the worker pool and the metadata of its calls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <absl/synchronization/notification.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/output_size_guard.h"
#include "vandelor/client/channel.h"
#include "vandelor/client/errors.h"
#include "work_loop_fixture.h"

namespace vp_work_loop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks the first message of a call, sent before the API has named an item, hence the empty item
// id and no outputs. With the default for internal_details the helper also asserts that the field
// is empty, so a caller that expects listed tasks must pass the whole text.
void ExpectStreamStart(const api::PostRunnerItemOutputsRequest& m, const std::string& internal_details = "") {
  EXPECT_EQ(m.user_app_id().user_id(), "user-1");
  EXPECT_EQ(m.runner_id(), "runner-1");
  EXPECT_EQ(m.runner_replica_id(), "replica-1");
  EXPECT_EQ(m.nodepool_id(), "nodepool-1");
  EXPECT_EQ(m.compute_cluster_id(), "cluster-1");
  EXPECT_EQ(m.runner_item_id(), "");
  EXPECT_EQ(m.status().code(), api::status::RUNNER_STREAM_START);
  EXPECT_EQ(m.status().description(), "Success");
  EXPECT_EQ(m.status().internal_details(), internal_details);
  EXPECT_EQ(m.runner_item_outputs_size(), 0);
}

// Checks one successful post for an item. One post holds exactly one runner item output, however
// many inputs the item had: the two inputs of a unary item come back as two outputs inside that
// single one, which callers check separately through OutputIds.
void ExpectResult(const api::PostRunnerItemOutputsRequest& m, const std::string& item_id) {
  EXPECT_EQ(m.user_app_id().user_id(), "user-1");
  EXPECT_EQ(m.runner_id(), "runner-1");
  EXPECT_EQ(m.runner_replica_id(), "") << "only the stream start carries the replica id";
  EXPECT_EQ(m.nodepool_id(), "nodepool-1");
  EXPECT_EQ(m.compute_cluster_id(), "cluster-1");
  EXPECT_EQ(m.runner_item_id(), item_id);
  EXPECT_EQ(m.status().code(), api::status::SUCCESS);
  EXPECT_EQ(m.status().description(), "Success");
  EXPECT_EQ(m.runner_item_outputs_size(), 1);
}

// Returns the value of the first entry whose key matches exactly. A missing key gives a marker
// text rather than an empty string, so that a comparison fails visibly and a key sent with an
// empty value can still be told from one not sent.
std::string MetadataValue(const vp_test::Metadata& md, const std::string& key) {
  for (const auto& [k, v] : md) {
    if (k == key) return v;
  }
  return "<absent>";
}

// "runner-" followed by 32 lowercase hexadecimal digits.
bool IsRunnerRequestId(std::string_view id) {
  // The prefix is tested first because remove_prefix below is undefined on a view shorter than the
  // count it removes. The view is passed by value, so trimming it leaves the caller's copy as it
  // was.
  if (!id.starts_with("runner-")) return false;
  id.remove_prefix(7);
  // The length has to be checked too: all_of is true for an empty range, so "runner-" alone would
  // pass otherwise. A valid id has 7 + 32 = 39 characters.
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

class WireTest : public WorkLoopTest {};

TEST_F(WireTest, UnaryItemGetsOneResultThenTheRequestSideCloses) {
  // The first Expect takes the stream start and the second the result, which is why two received
  // messages are asserted below. The initial metadata goes out before either, and its two values
  // are looked for in the log at the end.
  server_.QueueScript(Script()
                          .SendInitialMetadata({{"req_id", "req-api-1"}, {"tracing-span-info", "span-1"}})
                          .Expect(1)
                          .Send(vp_test::WorkItem("item-u", api::UNARY_UNARY, Inputs(2)))
                          .Expect(1)
                          .ExpectHalfClose()
                          .Finish());
  MakeRunner();
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  ASSERT_EQ(call.received.size(), 2u) << call.script_error;
  ExpectStreamStart(call.received[0]);
  ExpectResult(call.received[1], "item-u");
  EXPECT_THAT(OutputIds(call.received[1]), ElementsAre("in0", "in1"));
  EXPECT_TRUE(call.half_closed);
  EXPECT_FALSE(call.cancelled) << "the cycle must not cancel a call whose outputs are queued";
  // Both inputs went through the hook in one call, not in one call per input.
  EXPECT_EQ(runner_->predicted().size(), 1u);

  // The request id the API gave the call goes into the logging context, next
  // to the cycle's own.
  const std::string orig = MetadataValue(call.client_metadata, "x-request-id");
  // Without this flag the checks inside the loop would pass unnoticed if the log line never
  // appeared.
  bool found = false;
  for (const auto& line : logs_.lines()) {
    if (line.text == "receive_iterator loop 0") {
      found = true;
      EXPECT_EQ(line.req_id, "req-api-1");
      // The cycle's own id is the one the client sent as x-request-id, so the expected value is
      // read from what the server received and not from the runner.
      EXPECT_EQ(line.orig_req_id, orig);
    }
  }
  EXPECT_TRUE(found) << logs_.all_text();
  EXPECT_TRUE(logs_.contains("Got RPC initial metadata: req_id=req-api-1, span=span-1"));
  // A log template whose arguments were not filled in would still show its conversion marks, so
  // finding one of these anywhere in the log is an error.
  for (const char* placeholder : {"%s", "%d", "%f"}) {
    EXPECT_FALSE(logs_.contains(placeholder)) << "a log template was left unfilled";
  }
}

TEST_F(WireTest, ServerStreamingItemGetsOneResultPerValueInOrder) {
  server_.QueueScript(Script()
                          .Expect(1)
                          .Send(vp_test::WorkItem("item-g", api::UNARY_STREAMING, Inputs(1)))
                          .Expect(3)
                          .ExpectHalfClose()
                          .Finish());
  auto& runner = MakeRunner();
  // This coroutine lambda captures nothing, so the generator it returns does not depend on the
  // life of the closure. Each co_yield is expected to become a post of its own, giving the ids g0,
  // g1 and g2.
  runner.generate = [](api::RunnerItem) -> base::Generator<api::RunnerItemOutput> {
    for (int i = 0; i < 3; ++i) co_yield OutputWithId("g" + std::to_string(i));
  };
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  ASSERT_EQ(call.received.size(), 4u) << call.script_error;
  ExpectStreamStart(call.received[0]);
  // Message 0 is the stream start, so value i is found at 1 + i. Comparing by position checks the
  // order as well as the content.
  for (int i = 0; i < 3; ++i) {
    ExpectResult(call.received[1 + i], "item-g");
    EXPECT_THAT(OutputIds(call.received[1 + i]), ElementsAre("g" + std::to_string(i)));
  }
  EXPECT_TRUE(call.half_closed);
  EXPECT_FALSE(call.cancelled);
  // No request id in the call's initial metadata: one is made up.
  EXPECT_TRUE(logs_.contains("Got RPC initial metadata: req_id=unset-rpc-"));
  EXPECT_TRUE(logs_.contains(", span=None"));
}

TEST_F(WireTest, BidirectionalItemStreamsItemsToTheHookUntilStreamEnd) {
  // The stream end message carries a status but no item. Three items therefore give three outputs,
  // and with the stream start four messages in all; the end is what lets the hook's input run out
  // so that the call can half-close.
  server_.QueueScript(Script()
                          .Expect(1)
                          .Send(vp_test::WorkItem("s1", api::STREAMING_STREAMING))
                          .Send(vp_test::WorkItem("s2", api::STREAMING_STREAMING))
                          .Send(vp_test::WorkItem("s3", api::STREAMING_STREAMING))
                          .Send(vp_test::StatusOnly(api::status::RUNNER_STREAM_END))
                          .Expect(3)
                          .ExpectHalfClose()
                          .Finish());
  MakeRunner();
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  ASSERT_EQ(call.received.size(), 4u) << call.script_error;
  // Every output is posted for the call's item, the first one.
  for (int i = 0; i < 3; ++i) {
    // The output for s2 is still posted under s1, while its own id, echo-s2, shows which item it
    // came from. For i = 1 the pair is "s1" and "echo-s2".
    ExpectResult(call.received[1 + i], "s1");
    EXPECT_THAT(OutputIds(call.received[1 + i]), ElementsAre("echo-s" + std::to_string(i + 1)));
  }
  EXPECT_TRUE(call.half_closed);
  EXPECT_FALSE(call.cancelled);
  // A bidirectional item goes to the stream hook alone; neither of the other two hooks may have
  // seen it.
  EXPECT_TRUE(runner_->predicted().empty());
  EXPECT_TRUE(runner_->generated().empty());
}

// A hook failure becomes a RUNNER_PROCESSING_FAILED message carrying the
// host's output for that status; the worker goes on with the next call. So
// does a hook's gRPC error (from a service the model calls) or its
// closed-channel error: neither is the runner's own transport trouble.
enum class HookError { kRuntime, kValue, kRpcUnavailable, kRpcPermissionDenied, kChannelClosed };

// Throws the error that belongs to the kind. Each one chosen by the table has "model broke" in its
// text, so a single check on the posted details serves them all.
[[noreturn]] void ThrowHookError(HookError kind) {
  switch (kind) {
    case HookError::kRuntime:
      throw base::RuntimeError("model broke");
    case HookError::kValue:
      throw base::ValueError("model broke");
    case HookError::kRpcUnavailable:
      throw vandelor::client::RpcError(grpc::StatusCode::UNAVAILABLE, "model broke");
    case HookError::kRpcPermissionDenied:
      throw vandelor::client::RpcError(grpc::StatusCode::PERMISSION_DENIED, "model broke");
    case HookError::kChannelClosed:
      // The text begins with the client's closed-channel message, which makes it look like the
      // runner's own closed channel. The suffix marks it as coming from the hook.
      throw base::ValueError(std::string(vandelor::client::kChannelClosedError) + " (model broke)");
  }
  // Reached only with a value outside the enumerators. A function declared noreturn must not fall
  // off its end, so this path throws as well.
  throw base::RuntimeError("unknown kind");
}

// One row of the failure table. The method decides which of the three hooks runs, and
// results_before_failure has to match what that hook yields before it throws: 0 for predict, 1 for
// generate and stream.
struct FailureCase {
  const char* name;
  api::RunnerMethodType method;
  HookError error;
  int results_before_failure;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// the bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureWireTest : public WorkLoopTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureWireTest, FailureIsPostedForTheItemAndTheWorkerGoesOn) {
  const FailureCase& fc = GetParam();
  // The kind is copied into the closure, and the closure is copied into each hook below, so no
  // hook refers back to this test's locals.
  auto fail = [kind = fc.error]() { ThrowHookError(kind); };
  // The extra message is the failure itself. For ServerStreaming the script waits for 1 + 1 = 2
  // messages after the stream start, so three are received in all.
  server_.QueueScript(Script()
                          .Expect(1)
                          .Send(vp_test::WorkItem("item-f", fc.method, Inputs(1)))
                          .Expect(fc.results_before_failure + 1)
                          .ExpectHalfClose()
                          .Finish());
  server_.QueueScript(Script()
                          .Expect(1)
                          .Send(vp_test::WorkItem("item-after", api::UNARY_UNARY, Inputs(1)))
                          .Expect(1)
                          .ExpectHalfClose()
                          .Finish());
  auto& runner = MakeRunner();
  // The return is never reached, since fail() throws, but nothing in the lambda's type says so and
  // the function needs a value on that path.
  runner.predict = [fail](const api::RunnerItem&) -> api::RunnerItemOutput {
    fail();
    return {};
  };
  // A coroutine lambda reads its captures from the closure object, not from its own frame, so the
  // closure that was called has to outlive the generator it returned. The failure comes only when
  // the generator is resumed after its first value.
  runner.generate = [fail](api::RunnerItem) -> base::Generator<api::RunnerItemOutput> {
    co_yield OutputWithId("before");
    fail();
  };
  // The hook takes an item from the request stream before it yields, so its one good result and
  // the failure that follows both come after the work has really been received.
  runner.stream = [fail](base::Generator<api::RunnerItem> items) -> base::Generator<api::RunnerItemOutput> {
    items.next();
    co_yield OutputWithId("before");
    fail();
  };
  // The second call is answered by the default predict again.
  auto failing_predict = runner.predict;
  // The wrapper holds a copy of the earlier hook, taken before the assignment; going through
  // runner.predict instead would make it call itself without end. Only predict needs the
  // exception, as item-after is a unary item in every row, also when the first call was a
  // streaming one.
  runner.predict = [failing_predict](const api::RunnerItem& item) {
    if (item.id() == "item-after") return EchoOutput(item);
    return failing_predict(item);
  };
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  ASSERT_TRUE(server_.WaitForCallDone(1)) << "the worker must go on after a failed item";
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  // The count is the stream start, the good results and the failure: 2 for a unary row, 3 for a
  // streaming one. It is asserted because back() and the indexing below need those messages to
  // exist.
  ASSERT_EQ(call.received.size(), static_cast<size_t>(fc.results_before_failure + 2)) << call.script_error;
  for (int i = 0; i < fc.results_before_failure; ++i) ExpectResult(call.received[1 + i], "item-f");
  const auto& failure = call.received.back();
  EXPECT_EQ(failure.runner_item_id(), "item-f");
  EXPECT_EQ(failure.runner_id(), "runner-1");
  EXPECT_EQ(failure.runner_replica_id(), "");
  EXPECT_EQ(failure.status().code(), api::status::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(failure.status().description(), "Failed to process with runner");
  EXPECT_THAT(failure.status().details(), HasSubstr("model broke"));
  EXPECT_EQ(failure.status().internal_details(), failure.status().details());
  // Asserted and not merely expected, because the next check reads entry 0 and must not do so on
  // an empty list.
  ASSERT_GE(failure.status().stack_trace_size(), 1);
  EXPECT_THAT(failure.status().stack_trace(0), HasSubstr("model broke"));
  ASSERT_EQ(failure.runner_item_outputs_size(), 1);
  // The host's output for the status, posted as it made it.
  EXPECT_EQ(failure.runner_item_outputs(0).multi_output_response().status().SerializeAsString(),
            failure.status().SerializeAsString());
  EXPECT_TRUE(call.half_closed);

  const vp_test::CallRecord after = server_.call(1);
  ASSERT_EQ(after.received.size(), 2u) << after.script_error;
  ExpectResult(after.received[1], "item-after");
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation. A new row for a streaming method needs 1 as its last value, because those hooks
// yield once before failing.
INSTANTIATE_TEST_SUITE_P(
    MethodTypes, FailureWireTest,
    ::testing::Values(FailureCase{"Unary", api::UNARY_UNARY, HookError::kRuntime, 0},
                      FailureCase{"UnaryValueError", api::UNARY_UNARY, HookError::kValue, 0},
                      FailureCase{"ServerStreaming", api::UNARY_STREAMING, HookError::kRuntime, 1},
                      FailureCase{"Bidirectional", api::STREAMING_STREAMING, HookError::kRuntime, 1},
                      FailureCase{"UnaryRpcUnavailable", api::UNARY_UNARY, HookError::kRpcUnavailable, 0},
                      FailureCase{"UnaryRpcPermissionDenied", api::UNARY_UNARY, HookError::kRpcPermissionDenied, 0},
                      FailureCase{"UnaryChannelClosed", api::UNARY_UNARY, HookError::kChannelClosed, 0},
                      FailureCase{"ServerStreamingRpcUnavailable", api::UNARY_STREAMING, HookError::kRpcUnavailable,
                                  1},
                      FailureCase{"BidirectionalRpcPermissionDenied", api::STREAMING_STREAMING,
                                  HookError::kRpcPermissionDenied, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Both entries are the same item with the id "a", yet the failure carries an empty id: with more
// than one item in the answer, none is taken as the call's item. The call is still answered and
// closed normally, and no hook runs.
TEST_F(WireTest, FirstResponseWithTwoItemsFailsWithoutAnItemId) {
  auto two = vp_test::WorkItem("a", api::UNARY_UNARY);
  *two.add_runner_items() = two.runner_items(0);
  server_.QueueScript(Script().Expect(1).Send(two).Expect(1).ExpectHalfClose().Finish());
  MakeRunner();
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  ASSERT_EQ(call.received.size(), 2u) << call.script_error;
  EXPECT_EQ(call.received[1].runner_item_id(), "");
  EXPECT_EQ(call.received[1].status().code(), api::status::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(call.received[1].status().details(),
            "More than one item is not supported currently. Please contact support@vandelor.com");
  EXPECT_EQ(runner_->hook_calls(), 0);
}

// A method type the runner does not serve is a failure of the item, named by
// its enum name or, when the enum has none, by its number.
TEST_F(WireTest, UnsupportedMethodTypeFailsTheItemNamingTheType) {
  // The expected texts differ in how they name the type. The value 99 has no enumerator, so it
  // must reach the runner as a plain number and be reported as such.
  const struct {
    api::RunnerMethodType method;
    const char* details;
  } cases[] = {
      {api::STREAMING_UNARY, "Unsupported runner method type: STREAMING_UNARY"},
      {static_cast<api::RunnerMethodType>(99), "Unsupported runner method type: 99"},
  };
  // Call i is later compared with row i, so the scripts have to be queued in the order of the
  // table.
  for (const auto& c : cases) {
    server_.QueueScript(
        Script().Expect(1).Send(vp_test::WorkItem("odd", c.method)).Expect(1).ExpectHalfClose().Finish());
  }
  MakeRunner();
  StartLoop();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(server_.WaitForCallDone(i));
  StopLoop();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].details);
    const vp_test::CallRecord call = server_.call(i);
    ASSERT_EQ(call.received.size(), 2u) << call.script_error;
    EXPECT_EQ(call.received[1].runner_item_id(), "odd");
    EXPECT_EQ(call.received[1].status().code(), api::status::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(call.received[1].status().details(), cases[i].details);
  }
  EXPECT_EQ(runner_->hook_calls(), 0);
}

// The call moves more than a hundred mebibytes, so its steps get 60 s each in place of the usual
// waits.
TEST_F(WireTest, OversizedAnswerIsCutDownBeforeItIsPosted) {
  server_.QueueScript(Script()
                          .Expect(1)
                          .Send(vp_test::WorkItem("item-big", api::UNARY_UNARY, Inputs(1)))
                          .Expect(1, std::chrono::seconds(60))
                          .ExpectHalfClose(std::chrono::seconds(60))
                          .Finish());
  auto& runner = MakeRunner();
  // The text alone is 130 * 2^20 = 136,314,880 bytes, which is 2,097,152 over a limit of
  // 134,217,728, so the output is too large whatever its other fields add.
  runner.predict = [](const api::RunnerItem&) {
    api::RunnerItemOutput out = OutputWithId("big");
    // Above the 128 MiB limit.
    out.mutable_multi_output_response()->mutable_outputs(0)->mutable_data()->mutable_text()->set_raw(
        std::string(130u << 20, 'x'));
    return out;
  };
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0, std::chrono::seconds(60)));
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  ASSERT_EQ(call.received.size(), 2u) << call.script_error;
  // Cutting the text down is not a failure: the post still has the SUCCESS status and the item's
  // id.
  ExpectResult(call.received[1], "item-big");
  const auto& posted = call.received[1].runner_item_outputs(0);
  // The size measured is that of the whole serialized output, with the marker included, so the
  // runner has to leave room for the marker when it cuts. The cast avoids comparing signed with
  // unsigned.
  EXPECT_LE(static_cast<std::int64_t>(posted.ByteSizeLong()), vp::detail::MAX_RUNNER_RESPONSE_SIZE);
  const std::string& text = posted.multi_output_response().outputs(0).data().text().raw();
  EXPECT_TRUE(text.ends_with(vp::detail::TRUNCATION_MARKER));
}

// The worker pool: every worker opens its own call; exactly one is primary.
class PoolTest : public WorkLoopTest, public ::testing::WithParamInterface<int> {};

TEST_P(PoolTest, EveryWorkerAnnouncesItselfAndOnlyOneIsPrimary) {
  const int polls = GetParam();
  auto& runner = MakeRunner(polls);
  StartLoop();  // the default script keeps every call open
  ASSERT_TRUE(server_.WaitForCalls(polls));
  // Each call must have delivered its stream start before the loop is stopped; the checks below
  // read received[0], which would not exist otherwise.
  for (int i = 0; i < polls; ++i) ASSERT_TRUE(server_.WaitForMessages(i, 1));
  StopLoop();

  int primaries = 0;
  for (int i = 0; i < polls; ++i) {
    const vp_test::CallRecord call = server_.call(i);
    const std::string request_id = MetadataValue(call.client_metadata, "x-request-id");
    std::string_view rest = request_id;
    // The primary's id has the suffix "-p", giving 39 + 2 = 41 characters. The suffix is removed
    // before the format check, so both kinds of id are held to the same rule.
    const bool is_primary = rest.ends_with("-p");
    if (is_primary) rest.remove_suffix(2);
    primaries += is_primary;
    EXPECT_TRUE(IsRunnerRequestId(rest)) << request_id;
    EXPECT_EQ(MetadataValue(call.client_metadata, "authorization"), std::string("Key ") + kPat);
    ASSERT_TRUE(call.deadline_remaining.has_value());
    // A range is checked and not one value, because some of the time has already passed when the
    // server reads the deadline.
    EXPECT_GT(call.deadline_remaining->count(), 1800.0);
    // gRPC rounds the deadline it sends up to a short value.
    EXPECT_LE(call.deadline_remaining->count(), 1850.0);
    ExpectStreamStart(call.received[0]);
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(runner.pool() != nullptr, polls > 1) << "a single worker runs in the caller's thread";
  EXPECT_TRUE(logs_.contains("Starting " + std::to_string(polls) + " threads..."));
  if (polls > 1) {
    // The threads are numbered from 1 in the log, so with 4 polls the lines run from thread 1 to
    // thread 4.
    for (int i = 1; i <= polls; ++i) {
      EXPECT_TRUE(logs_.contains("Sleeping for 0.02 second before starting thread " + std::to_string(i)));
    }
  }
  EXPECT_FALSE(logs_.contains(kPat)) << "the token must never be logged";
  for (const char* placeholder : {"%s", "%d", "%f"}) {
    EXPECT_FALSE(logs_.contains(placeholder)) << "a log template was left unfilled";
  }
}

// One poll takes the path without a pool, four the path with one.
INSTANTIATE_TEST_SUITE_P(Polls, PoolTest, ::testing::Values(1, 4));

// A stand-in for a live auto-annotation task in the runner's table.
class LiveTask : public vp::AutoAnnotationTaskBase {
 public:
  explicit LiveTask(std::string item_id) : item_id_(std::move(item_id)) {}
  const std::string& item_id() const override { return item_id_; }
  // Never done, so the task still counts as live when the stream start is built. The other
  // overrides do nothing, and the fake changes no state of the runner.
  bool done() const override { return false; }
  void stop(bool) override {}
  api::RunnerItemOutput start() override { return {}; }
  void refresh(const std::string&, const api::AutoAnnotationRequest&) override {}

 private:
  std::string item_id_;
};

TEST_F(WireTest, PrimaryStreamStartListsTheLiveTasks) {
  auto& runner = MakeRunner(2);
  {
    // The table is filled under its lock and before the loop starts, so the first stream start
    // already finds both tasks. The block releases the lock before the workers run.
    absl::MutexLock lock(&runner.auto_annotation_tasks_lock);
    // The table's key and the task's item id differ on purpose: the stream start must list
    // "task-a-1", not "a", and keep the order of the table.
    runner.auto_annotation_tasks.emplace_back("a", std::make_shared<LiveTask>("task-a-1"));
    runner.auto_annotation_tasks.emplace_back("b", std::make_shared<LiveTask>("task-b-2"));
  }
  StartLoop();
  ASSERT_TRUE(server_.WaitForMessages(0, 1));
  ASSERT_TRUE(server_.WaitForMessages(1, 1));
  StopLoop();
  {
    absl::MutexLock lock(&runner.auto_annotation_tasks_lock);
    runner.auto_annotation_tasks.clear();
  }
  for (int i = 0; i < 2; ++i) {
    const vp_test::CallRecord call = server_.call(i);
    // Which of the two calls the primary opened is not fixed by its number, so it is read from the
    // request id. The other call must have empty details, which shows that the tasks are reported
    // once and not by each worker.
    const bool is_primary = MetadataValue(call.client_metadata, "x-request-id").ends_with("-p");
    ExpectStreamStart(call.received[0], is_primary ? "task runner item ids: task-a-1, task-b-2" : "");
  }
}

// ---- Calls kept after their cycle. -----------------------------------------------

using Clock = std::chrono::steady_clock;

// The API never ends the first call after its half-close; the worker is
// meanwhile inside a long second cycle. The first call is cancelled a read
// time-out (46 s, scaled) after its request side ended, not when the worker
// next looks.
TEST_F(WireTest, AKeptCallIsCancelledAReadTimeOutAfterItsHalfCloseEvenDuringALongCycle) {
  // The time is written by the server's script and read by the test, so both sides take this lock.
  absl::Mutex mu;
  std::optional<Clock::time_point> half_closed_at;
  server_.QueueScript(Script()
                          .Expect(1)
                          .Send(vp_test::WorkItem("item-a", api::UNARY_UNARY))
                          .Expect(1)
                          .ExpectHalfClose()
                          .Run([&] {
                            absl::MutexLock lock(&mu);
                            half_closed_at = Clock::now();
                          }));  // and no end from the API
  server_.QueueScript(Script()
                          .Expect(1)
                          .Send(vp_test::WorkItem("item-b", api::UNARY_UNARY))
                          .Expect(1, std::chrono::seconds(60))
                          .ExpectHalfClose()
                          .Finish());
  auto& runner = MakeRunner();
  absl::Notification release;
  std::atomic<bool> b_returned{false};
  runner.predict = [&](const api::RunnerItem& item) {
    if (item.id() == "item-b") {
      // Holds the worker inside its second cycle until the test has seen what became of the first
      // call. The limit of 30 s is longer than the 10 s the test waits, yet keeps a failing run
      // from hanging.
      release.WaitForNotificationWithTimeout(absl::Seconds(30));
      b_returned = true;
    }
    return EchoOutput(item);
  };
  StartLoop();
  // The result is kept and asserted only after the release. Returning from here would leave the
  // hook waiting on a notification that is a local of this test.
  const bool cancelled_in_time = server_.WaitForCallDone(0, std::chrono::seconds(10));
  const auto done_at = Clock::now();
  // Read before Notify, since the hook may set the flag at once after it. False at this point
  // proves that the cancel came while the second cycle was still busy.
  const bool during_b = !b_returned.load();
  release.Notify();
  ASSERT_TRUE(server_.WaitForCallDone(1));
  StopLoop();

  ASSERT_TRUE(cancelled_in_time) << "the kept call is still open";
  EXPECT_TRUE(during_b) << "cancelled only once the long cycle had ended";
  const vp_test::CallRecord call = server_.call(0);
  EXPECT_TRUE(call.cancelled);
  ASSERT_EQ(call.received.size(), 2u);
  ExpectResult(call.received[1], "item-a");
  absl::MutexLock lock(&mu);
  ASSERT_TRUE(half_closed_at.has_value());
  // The server notes the half-close a little after the worker's side has ended, so the measured
  // time can fall short of the full grace. One tenth is allowed for that: at least 41.4 of the 46
  // scaled seconds.
  EXPECT_GE(done_at - *half_closed_at, Scaled(46) * 9 / 10) << "cancelled before its time";
  EXPECT_TRUE(logs_.contains("was not ended by the API")) << logs_.all_text();
}

// The API stops reading the call, so the worker's last output never leaves:
// when the worker stops, the call is cancelled a read time-out (scaled) later,
// with a warning, instead of holding the stop until the call's deadline.
TEST_F(WireTest, AtStopAKeptCallStillSendingIsCancelledAReadTimeOutLater) {
  server_.QueueScript(Script()
                          .Expect(1)
                          .StopReading()
                          .Send(vp_test::WorkItem("item-big", api::UNARY_STREAMING)));
  auto& runner = MakeRunner();
  runner.generate = [](api::RunnerItem) -> base::Generator<api::RunnerItemOutput> {
    // The first is the message the API is still reading; the second fills
    // the flow-control window and holds up the sender.
    for (int i = 0; i < 2; ++i) {
      api::RunnerItemOutput out = OutputWithId("big-" + std::to_string(i));
      out.mutable_multi_output_response()->mutable_outputs(0)->mutable_data()->mutable_text()->set_raw(
          std::string(32u << 20, 'x'));
      co_yield out;
    }
  };
  StartLoop();
  // The worker has moved on to its next cycle.
  ASSERT_TRUE(server_.WaitForCalls(2, std::chrono::seconds(30)));
  // The stream start of the second call shows that the worker is inside its new cycle, so the stop
  // below meets the first call as a kept one.
  ASSERT_TRUE(server_.WaitForMessages(1, 1));
  const auto stop_at = Clock::now();
  // The stop gets its own thread, so that the test can time the loop's return even if stop()
  // blocks.
  std::thread stopper([this] { runner_->stop(); });
  const bool returned = WaitLoopDone(std::chrono::seconds(20));
  const auto returned_at = Clock::now();
  // Joined before the first assertion that can leave the test, because destroying a joinable
  // std::thread ends the process.
  stopper.join();

  ASSERT_TRUE(returned) << "the stop waits for the kept call";
  EXPECT_GE(returned_at - stop_at, Scaled(46) * 9 / 10) << "the call was not given its time";
  // The server learns of the cancel on its own threads.
  ASSERT_TRUE(server_.WaitForCallDone(0));
  const vp_test::CallRecord call = server_.call(0);
  // The request side cannot have been closed while an output was still waiting to be sent, which
  // separates this case from a call the API merely failed to end.
  EXPECT_FALSE(call.half_closed);
  EXPECT_TRUE(call.cancelled);
  EXPECT_TRUE(logs_.contains("was still sending")) << logs_.all_text();
}

// A host's wait check runs while a returning worker waits for the calls of
// its earlier cycles; what it throws cuts that wait short: the kept call is
// cancelled with a warning and the error passes out of the work loop.
class KeptCallsCloseTest : public WorkLoopTest {
 protected:
  // The scale turns the 46 s read time-out into 4.6 s, long enough to tell a wait cut short by the
  // check from one that ran its course.
  KeptCallsCloseTest() : WorkLoopTest(0.1) {}
};

TEST_F(KeptCallsCloseTest, TheWaitCheckEndsTheWaitForAnEarlierCall) {
  // A type local to the test, so the handler below can catch nothing but what the check itself
  // throws.
  struct GaveUp {};
  server_.QueueScript(Script()
                          .Expect(1)
                          .Send(vp_test::WorkItem("item-a", api::UNARY_UNARY))
                          .Expect(1)
                          .ExpectHalfClose());  // and no end from the API
  auto& runner = MakeRunner();
  std::atomic<bool> give_up{false};
  std::atomic<bool> gave_up{false};
  absl::Notification loop_done;
  // The loop runs in a thread made here so that the check can be put around it and its error
  // caught on the same thread; an exception leaving a thread function would end the process.
  std::thread loop([&] {
    base::ScopedWaitCheck check(
        [&] {
          // Does nothing until the test sets the flag, so the normal cycles before the stop are
          // not disturbed by the check.
          if (give_up) throw GaveUp{};
        },
        std::chrono::milliseconds(10));
    try {
      runner._long_poll_loop();
    } catch (const GaveUp&) {
      gave_up = true;
    }
    // Placed after the handler, so it signals both a normal return and one by the check's error;
    // gave_up tells the two apart.
    loop_done.Notify();
  });
  // The worker's next call is open: item-a's call is kept.
  ASSERT_TRUE(server_.WaitForCalls(2, std::chrono::seconds(30)));
  runner.stop();
  // The worker has returned and waits for the kept call, whose grace is 4.6 s.
  std::this_thread::sleep_for(Scaled(46) / 20);
  EXPECT_FALSE(loop_done.HasBeenNotified()) << "the kept call was not waited for";
  const auto asked_at = Clock::now();
  give_up = true;
  // A quarter of the grace is 1.15 s. The pause above used about 0.23 s of the 4.6 s, so a loop
  // that ends within this limit was ended by the check and not by the grace running out.
  const bool ended = loop_done.WaitForNotificationWithTimeout(absl::FromChrono(Scaled(46) / 4));
  const auto ended_at = Clock::now();
  // If the check did not work, the loop still ends by itself once the grace is over. Waiting for
  // it keeps the locals it refers to alive until then.
  if (!ended) loop_done.WaitForNotification();
  loop.join();

  ASSERT_TRUE(ended) << "the wait check did not end the wait";
  EXPECT_LT(ended_at - asked_at, Scaled(46) / 4);
  EXPECT_TRUE(gave_up) << "the check's error did not pass out of the loop";
  ASSERT_TRUE(server_.WaitForCallDone(0));
  EXPECT_TRUE(server_.call(0).cancelled);
  EXPECT_TRUE(logs_.contains("its worker gave up waiting for it to end.")) << logs_.all_text();
}

}  // namespace
}  // namespace vp_work_loop
