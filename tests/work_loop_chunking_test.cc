// Cutting unary and server-streaming requests into chunks of the batch size,
// the merge of the chunks' answers, and the input permits shared by workers.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "work_loop_fixture.h"

namespace vp_work_loop {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Input ids of each request the hook saw, for the item `item_id`.
std::vector<std::vector<std::string>> ChunksOf(const std::vector<api::RunnerItem>& seen, const std::string& item_id) {
  std::vector<std::vector<std::string>> chunks;
  for (const auto& item : seen) {
    if (item.id() == item_id) chunks.push_back(InputIds(item));
  }
  return chunks;
}

// One value per input of the request: value k carries the k-th input's id and
// the status "<first input>-v<k>".
base::Generator<api::RunnerItemOutput> ValuePerInput(api::RunnerItem item) {
  const auto ids = InputIds(item);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    api::RunnerItemOutput out = OutputWithId(ids[k]);
    out.mutable_multi_output_response()->mutable_status()->set_description(ids.front() + "-v" + std::to_string(k));
    co_yield out;
  }
}

Script AnswerScript(const std::string& item_id, api::RunnerMethodType method, int inputs, int answers) {
  return Script()
      .Expect(1)
      .Send(vp_test::WorkItem(item_id, method, Inputs(inputs)))
      .Expect(answers)
      .ExpectHalfClose()
      .Finish();
}

class ChunkingTest : public WorkLoopTest {};

TEST_F(ChunkingTest, UnaryRequestIsCutInOrderAndMergedIntoTheFirstChunksAnswer) {
  server_.QueueScript(AnswerScript("item-c", api::UNARY_UNARY, 10, 1));
  MakeRunner();
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  StopLoop();

  const auto seen = runner_->predicted();
  EXPECT_THAT(ChunksOf(seen, "item-c"),
              ElementsAre(ElementsAre("in0", "in1", "in2", "in3"), ElementsAre("in4", "in5", "in6", "in7"),
                          ElementsAre("in8", "in9")));
  for (const auto& chunk : seen) {
    // Every chunk keeps the request's other fields.
    EXPECT_EQ(chunk.processing_info().runner_method_type(), api::UNARY_UNARY);
    EXPECT_EQ(chunk.post_model_outputs_request().model_id(), "m1");
  }

  const vp_test::CallRecord call = server_.call(0);
  ASSERT_EQ(call.received.size(), 2u) << call.script_error;
  EXPECT_THAT(OutputIds(call.received[1]),
              ElementsAre("in0", "in1", "in2", "in3", "in4", "in5", "in6", "in7", "in8", "in9"));
  EXPECT_EQ(call.received[1].runner_item_outputs(0).multi_output_response().status().description(), "chunk-in0")
      << "the answer keeps the first chunk's status";
}

TEST_F(ChunkingTest, RequestOfExactlyTheBatchSizeIsNotCut) {
  server_.QueueScript(AnswerScript("item-4", api::UNARY_UNARY, 4, 1));
  MakeRunner();
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  StopLoop();
  EXPECT_THAT(ChunksOf(runner_->predicted(), "item-4"), ElementsAre(ElementsAre("in0", "in1", "in2", "in3")));
}

// A batch size set but empty: no cutting and no input semaphore, for both
// method types that are otherwise cut.
TEST_F(ChunkingTest, EmptyBatchSizeServesRequestsWholeWithoutPermits) {
  env_.Set("VANDELOR_MAX_BATCH_SIZE", "");
  server_.QueueScript(AnswerScript("item-w", api::UNARY_UNARY, 10, 1));
  server_.QueueScript(AnswerScript("item-ws", api::UNARY_STREAMING, 10, 10));
  auto& runner = MakeRunner();
  ASSERT_EQ(runner.max_batch_inputs(), std::nullopt);
  ASSERT_EQ(runner.input_semaphore(), nullptr);
  runner.generate = ValuePerInput;
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  ASSERT_TRUE(server_.WaitForCallDone(1));
  StopLoop();

  const std::vector<std::string> all = {"in0", "in1", "in2", "in3", "in4", "in5", "in6", "in7", "in8", "in9"};
  EXPECT_THAT(ChunksOf(runner.predicted(), "item-w"), ElementsAre(ElementsAreArray(all)));
  EXPECT_THAT(ChunksOf(runner.generated(), "item-ws"), ElementsAre(ElementsAreArray(all)));
  const vp_test::CallRecord unary = server_.call(0);
  ASSERT_EQ(unary.received.size(), 2u) << unary.script_error;
  EXPECT_THAT(OutputIds(unary.received[1]), ElementsAreArray(all));
  const vp_test::CallRecord streaming = server_.call(1);
  EXPECT_EQ(streaming.received.size(), 11u) << streaming.script_error;
}

TEST_F(ChunkingTest, ServerStreamingChunksAreAdvancedInPassesAndMergedPerPass) {
  // Chunks of 4, 4 and 2 inputs give 4, 4 and 2 values: four passes, the
  // last two without the short chunk.
  server_.QueueScript(AnswerScript("item-s", api::UNARY_STREAMING, 10, 4));
  auto& runner = MakeRunner();
  runner.generate = ValuePerInput;
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0)) << "a cut request must not wait on its own permits";
  StopLoop();

  EXPECT_EQ(ChunksOf(runner_->generated(), "item-s").size(), 3u);
  const vp_test::CallRecord call = server_.call(0);
  ASSERT_EQ(call.received.size(), 5u) << call.script_error;
  const std::vector<std::vector<std::string>> expected = {
      {"in0", "in4", "in8"}, {"in1", "in5", "in9"}, {"in2", "in6"}, {"in3", "in7"}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const auto& message = call.received[1 + k];
    EXPECT_THAT(OutputIds(message), ElementsAreArray(expected[k])) << "answer " << k;
    EXPECT_EQ(message.runner_item_outputs(0).multi_output_response().status().description(),
              "in0-v" + std::to_string(k));
  }
  EXPECT_TRUE(call.half_closed);
}

// A chunk whose answer says it failed (with fewer outputs than inputs) must
// not be hidden behind the first chunk's SUCCESS: the merged answer carries
// the first status among the chunks that is not SUCCESS, whole. A chunk whose
// status is unset states nothing and leaves the answer's status alone.
struct ChunkStatusCase {
  const char* name;
  // The status code of the chunk that starts at each of these inputs; the
  // other chunks answer SUCCESS.
  std::vector<std::pair<std::string, api::status::StatusCode>> chunk_codes;
  api::status::StatusCode code;  // of the merged answer
  std::string description;       // of the merged answer
};

void PrintTo(const ChunkStatusCase& c, std::ostream* os) { *os << c.name; }

class ChunkStatusTest : public WorkLoopTest, public ::testing::WithParamInterface<ChunkStatusCase> {};

TEST_P(ChunkStatusTest, UnaryAnswerCarriesTheFirstChunkStatusThatIsNotSuccess) {
  const ChunkStatusCase& cc = GetParam();
  server_.QueueScript(AnswerScript("item-st", api::UNARY_UNARY, 10, 1));
  auto& runner = MakeRunner();
  runner.predict = [codes = cc.chunk_codes](const api::RunnerItem& item) {
    api::RunnerItemOutput out = EchoOutput(item);
    for (const auto& [first, code] : codes) {
      if (InputIds(item).front() != first) continue;
      auto* response = out.mutable_multi_output_response();
      response->mutable_status()->set_code(code);
      response->mutable_status()->set_details("details-" + first);
      // A failing model answers for part of its inputs only.
      if (code != api::status::SUCCESS) response->mutable_outputs()->DeleteSubrange(2, response->outputs_size() - 2);
    }
    return out;
  };
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  ASSERT_EQ(call.received.size(), 2u) << call.script_error;
  const auto& status = call.received[1].runner_item_outputs(0).multi_output_response().status();
  EXPECT_EQ(status.code(), cc.code) << api::status::StatusCode_Name(status.code());
  EXPECT_EQ(status.description(), cc.description);
  if (cc.code != api::status::SUCCESS) {
    // "chunk-<first input>" names the chunk whose status won.
    EXPECT_EQ(status.details(), "details-" + cc.description.substr(6)) << "the chunk's status is taken whole";
  }
  // The outputs are merged as ever, whatever the statuses say.
  std::vector<std::string> expected;
  for (const std::string first : {"in0", "in4", "in8"}) {
    const int start = std::stoi(first.substr(2));
    int count = std::min(4, 10 - start);
    for (const auto& [failing, code] : cc.chunk_codes) {
      if (failing == first && code != api::status::SUCCESS) count = std::min(count, 2);
    }
    for (int i = 0; i < count; ++i) expected.push_back("in" + std::to_string(start + i));
  }
  EXPECT_THAT(OutputIds(call.received[1]), ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ChunkStatusTest,
    ::testing::Values(
        ChunkStatusCase{"LaterChunkFails", {{"in4", api::status::FAILURE}}, api::status::FAILURE, "chunk-in4"},
        ChunkStatusCase{"FirstFailureAmongLaterChunksWins",
                        {{"in4", api::status::FAILURE}, {"in8", api::status::RUNNER_PROCESSING_FAILED}},
                        api::status::FAILURE, "chunk-in4"},
        ChunkStatusCase{"FirstChunkFails",
                        {{"in0", api::status::RUNNER_PROCESSING_FAILED}, {"in4", api::status::FAILURE}},
                        api::status::RUNNER_PROCESSING_FAILED, "chunk-in0"},
        ChunkStatusCase{"UnsetStatusStatesNothing", {{"in4", api::status::ZERO}}, api::status::SUCCESS,
                        "chunk-in0"},
        ChunkStatusCase{"AllSucceed", {}, api::status::SUCCESS, "chunk-in0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkingTest, ServerStreamingPassCarriesTheFirstChunkStatusThatIsNotSuccess) {
  server_.QueueScript(AnswerScript("item-sf", api::UNARY_STREAMING, 10, 4));
  auto& runner = MakeRunner();
  // The second value of the chunk that starts at in4 says it failed.
  runner.generate = [](api::RunnerItem item) -> base::Generator<api::RunnerItemOutput> {
    const bool failing = InputIds(item).front() == "in4";
    base::Generator<api::RunnerItemOutput> values = ValuePerInput(std::move(item));
    for (int k = 0;; ++k) {
      std::optional<api::RunnerItemOutput> value = values.next();
      if (!value) break;
      if (failing && k == 1) value->mutable_multi_output_response()->mutable_status()->set_code(api::status::FAILURE);
      co_yield std::move(*value);
    }
  };
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  ASSERT_EQ(call.received.size(), 5u) << call.script_error;
  const std::vector<std::pair<api::status::StatusCode, std::string>> expected = {
      {api::status::SUCCESS, "in0-v0"},
      {api::status::FAILURE, "in4-v1"},
      {api::status::SUCCESS, "in0-v2"},
      {api::status::SUCCESS, "in0-v3"}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const auto& status = call.received[1 + k].runner_item_outputs(0).multi_output_response().status();
    EXPECT_EQ(status.code(), expected[k].first) << "pass " << k;
    EXPECT_EQ(status.description(), expected[k].second) << "pass " << k;
  }
  EXPECT_THAT(OutputIds(call.received[2]), ElementsAre("in1", "in5", "in9")) << "outputs merged as ever";
}

// A failing chunk gives every permit back: a later request that needs all
// of them is still served.
struct FailingChunkCase {
  const char* name;
  api::RunnerMethodType method;
  int inputs;
};

class FailingChunkTest : public WorkLoopTest, public ::testing::WithParamInterface<FailingChunkCase> {};

TEST_P(FailingChunkTest, PermitsComeBackAndLaterChunksAreNotRun) {
  const FailingChunkCase& fc = GetParam();
  server_.QueueScript(AnswerScript("item-fail", fc.method, fc.inputs, 1));  // the failure message
  server_.QueueScript(AnswerScript("item-full", api::UNARY_UNARY, 4, 1));
  auto& runner = MakeRunner();
  // The chunk that starts at in4 fails.
  runner.predict = [](const api::RunnerItem& item) {
    if (InputIds(item).front() == "in4" && item.id() == "item-fail") throw base::RuntimeError("chunk broke");
    return EchoOutput(item);
  };
  runner.generate = [](api::RunnerItem item) -> base::Generator<api::RunnerItemOutput> {
    if (InputIds(item).front() == "in4") throw base::RuntimeError("chunk broke");
    co_yield EchoOutput(item);
  };
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  ASSERT_TRUE(server_.WaitForCallDone(1)) << "the permits of the failed request were not given back";
  StopLoop();

  const vp_test::CallRecord failed = server_.call(0);
  ASSERT_EQ(failed.received.size(), 2u) << failed.script_error;
  EXPECT_EQ(failed.received[1].status().code(), api::status::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(failed.received[1].status().details(), "chunk broke");
  if (fc.method == api::UNARY_UNARY) {
    EXPECT_EQ(ChunksOf(runner_->predicted(), "item-fail").size(), 2u) << "no chunk runs after a failed one";
  }
  const vp_test::CallRecord full = server_.call(1);
  ASSERT_EQ(full.received.size(), 2u) << full.script_error;
  EXPECT_EQ(full.received[1].status().code(), api::status::SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Methods, FailingChunkTest,
                         ::testing::Values(FailingChunkCase{"Unary", api::UNARY_UNARY, 10},
                                           FailingChunkCase{"ServerStreaming", api::UNARY_STREAMING, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkingTest, InputsInsideTheModelAcrossWorkersNeverExceedTheBatchSize) {
  constexpr int kBatch = 4;
  server_.QueueScript(AnswerScript("p-u10", api::UNARY_UNARY, 10, 1));
  server_.QueueScript(AnswerScript("p-u7", api::UNARY_UNARY, 7, 1));
  server_.QueueScript(AnswerScript("p-g6", api::UNARY_STREAMING, 6, 4));
  server_.QueueScript(AnswerScript("p-g3", api::UNARY_STREAMING, 3, 3));
  auto& runner = MakeRunner(4);
  auto in_flight = std::make_shared<InFlight>();
  runner.predict = [in_flight](const api::RunnerItem& item) {
    const int n = static_cast<int>(InputIds(item).size());
    in_flight->Enter(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    in_flight->Leave(n);
    return EchoOutput(item);
  };
  runner.generate = [in_flight](api::RunnerItem item) -> base::Generator<api::RunnerItemOutput> {
    // Counted while it computes a value, not while it waits to be resumed.
    const int n = static_cast<int>(InputIds(item).size());
    for (int k = 0; k < n; ++k) {
      in_flight->Enter(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      in_flight->Leave(n);
      co_yield OutputWithId(InputIds(item)[static_cast<std::size_t>(k)]);
    }
  };
  StartLoop();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(server_.WaitForCallDone(i, std::chrono::seconds(30)));
  StopLoop();

  EXPECT_GE(in_flight->max(), 1);
  EXPECT_LE(in_flight->max(), kBatch);
  for (int i = 0; i < 4; ++i) {
    const vp_test::CallRecord call = server_.call(i);
    EXPECT_TRUE(call.script_error.empty()) << call.script_error;
    for (std::size_t m = 1; m < call.received.size(); ++m) {
      EXPECT_EQ(call.received[m].status().code(), api::status::SUCCESS);
    }
  }
}

}  // namespace
}  // namespace vp_work_loop
