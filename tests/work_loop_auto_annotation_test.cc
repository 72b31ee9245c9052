// Auto-annotation requests through the work loop: the primary worker starts,
// refreshes and replaces tasks under the task-table lock, other workers refuse
// them, failures are posted with nothing stored, and a cancellation from the
// control connection stops and removes the task.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_runner.h"
#include "work_loop_fixture.h"

namespace vp_work_loop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vp_test::FakeTask;

constexpr char kStarted[] = "Auto-annotation task started.";
constexpr char kNotPrimary[] = "Auto-annotation tasks can only be handled by the primary runner thread.";
constexpr char kMismatch[] =
    "Mismatched task ID in auto annotation request. item_id is 'task-b-1', but request.task.id is 'a'.";

// A work item of method UNARY_UNARY carrying an auto-annotation request for
// `task_id`.
api::MultiRunnerItemResponse AutoAnnotationItem(const std::string& item_id, const std::string& task_id) {
  api::MultiRunnerItemResponse message = vp_test::WorkItem(item_id, api::UNARY_UNARY);
  auto* request = message.mutable_runner_items(0)->mutable_auto_annotation_request();
  request->mutable_task()->set_id(task_id);
  request->set_authorization_value("upload-secret");
  return message;
}

// A runner whose auto-annotation tasks are fakes. By default each request
// gets a new FakeTask for its item; a test may replace `make` before the loop
// starts.
class TaskRunner : public FakeModelRunner {
 public:
  using Make = std::function<std::shared_ptr<FakeTask>(const std::string& item_id)>;
  using FakeModelRunner::FakeModelRunner;

  Make make = [](const std::string& item_id) { return std::make_shared<FakeTask>(item_id); };

  // The item ids the factory was asked for, in order.
  std::vector<std::string> asked() const {
    absl::MutexLock lock(&mu_);
    return asked_;
  }
  // The tasks the factory made, in order.
  std::vector<std::shared_ptr<FakeTask>> made() const {
    absl::MutexLock lock(&mu_);
    return made_;
  }

 protected:
  std::shared_ptr<vp::AutoAnnotationTaskBase> _make_auto_annotation_task(
      const std::string& item_id, const api::AutoAnnotationRequest& request) override {
    EXPECT_EQ(request.authorization_value(), "upload-secret") << "the task gets the whole request";
    {
      absl::MutexLock lock(&mu_);
      asked_.push_back(item_id);
    }
    std::shared_ptr<FakeTask> task = make(item_id);
    absl::MutexLock lock(&mu_);
    made_.push_back(task);
    return task;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> asked_ ABSL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<FakeTask>> made_ ABSL_GUARDED_BY(mu_);
};

// The task stored under `task_id`, or null.
std::shared_ptr<vp::AutoAnnotationTaskBase> StoredTask(vp::BaseRunner& runner, const std::string& task_id) {
  absl::MutexLock lock(&runner.auto_annotation_tasks_lock);
  for (const auto& [id, task] : runner.auto_annotation_tasks) {
    if (id == task_id) return task;
  }
  return nullptr;
}

void ClearTasks(vp::BaseRunner& runner) {
  absl::MutexLock lock(&runner.auto_annotation_tasks_lock);
  runner.auto_annotation_tasks.clear();
}

std::string RequestId(const vp_test::CallRecord& call) {
  for (const auto& [key, value] : call.client_metadata) {
    if (key == "x-request-id") return value;
  }
  return "";
}

class AutoAnnotationTest : public WorkLoopTest {
 protected:
  explicit AutoAnnotationTest(double time_scale = 0.01) : WorkLoopTest(time_scale) {}

  TaskRunner& MakeTaskRunner(int polls = 1) {
    auto runner = std::make_unique<TaskRunner>(Options(polls));
    TaskRunner& ref = *runner;
    runner_ = std::move(runner);
    return ref;
  }

  // One call that sends `item` and takes `answers` messages after the stream
  // start, then sees the request side closed.
  void QueueItemCall(const api::MultiRunnerItemResponse& item, int answers) {
    Script script;
    script.Expect(1).Send(item);
    if (answers > 0) script.Expect(answers);
    server_.QueueScript(script.ExpectHalfClose().Finish());
  }

  // The internal details of the stream start of call `index`.
  std::string StreamStartDetails(int index) {
    EXPECT_TRUE(server_.WaitForMessages(index, 1));
    const vp_test::CallRecord call = server_.call(index);
    if (call.received.empty()) return "<no stream start>";
    EXPECT_EQ(call.received[0].status().code(), api::status::RUNNER_STREAM_START);
    return call.received[0].status().internal_details();
  }
};

// What the primary worker finds in the table for the request's task id.
enum class Prior { kAbsent, kRunning, kDone };

struct PrimaryCase {
  const char* name;
  Prior prior;
};

class PrimaryWorkerTest : public AutoAnnotationTest, public ::testing::WithParamInterface<PrimaryCase> {};

TEST_P(PrimaryWorkerTest, StartsOrRefreshesTheTaskAndGivesTheLockBackForTheNextCycle) {
  const PrimaryCase& pc = GetParam();
  const bool starts = pc.prior != Prior::kRunning;
  QueueItemCall(AutoAnnotationItem("task-t1-new", "t1"), starts ? 1 : 0);
  TaskRunner& runner = MakeTaskRunner();
  std::shared_ptr<FakeTask> old_task;
  if (pc.prior != Prior::kAbsent) {
    old_task = std::make_shared<FakeTask>("task-t1-old");
    old_task->set_done(pc.prior == Prior::kDone);
    vp_test::AddTask(runner, "t0", std::make_shared<FakeTask>("task-t0-other"));
    vp_test::AddTask(runner, "t1", old_task);
  }
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  // The next cycle's stream start lists the table under the same lock: it
  // comes only once the request's sequence has given the lock back.
  const std::string next_details = StreamStartDetails(1);
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  EXPECT_TRUE(call.script_error.empty()) << call.script_error;
  EXPECT_TRUE(call.half_closed);
  EXPECT_TRUE(logs_.contains("Handling auto-annotation task with ID: t1"));
  EXPECT_FALSE(logs_.contains("upload-secret"));

  if (!starts) {
    // Refreshed with the new item; nothing posted; the task kept its item.
    EXPECT_EQ(call.received.size(), 1u) << "only the stream start";
    EXPECT_THAT(old_task->refreshes(), ElementsAre(std::pair<std::string, std::string>("task-t1-new", "t1")));
    EXPECT_THAT(runner.asked(), IsEmpty());
    EXPECT_EQ(StoredTask(runner, "t1"), old_task);
    EXPECT_EQ(next_details, "task runner item ids: task-t0-other, task-t1-old");
    EXPECT_THAT(old_task->stops(), ElementsAre(true)) << "only the runner's stop() touched it";
    ClearTasks(runner);
    return;
  }

  ASSERT_EQ(call.received.size(), 2u);
  const auto& answer = call.received[1];
  EXPECT_EQ(answer.runner_item_id(), "task-t1-new");
  EXPECT_EQ(answer.status().code(), api::status::SUCCESS);
  ASSERT_EQ(answer.runner_item_outputs_size(), 1);
  EXPECT_EQ(answer.runner_item_outputs(0).multi_output_response().status().description(), kStarted);
  EXPECT_THAT(OutputIds(answer), ElementsAre("task-t1-new"));

  ASSERT_THAT(runner.asked(), ElementsAre("task-t1-new"));
  const std::shared_ptr<FakeTask> new_task = runner.made().at(0);
  EXPECT_EQ(new_task->starts(), 1);
  EXPECT_EQ(StoredTask(runner, "t1"), new_task);
  if (pc.prior == Prior::kDone) {
    // Stopped without waiting as a replaced task (its run's uploads kept),
    // then replaced in place.
    EXPECT_THAT(old_task->stops(), ElementsAre(false));
    EXPECT_EQ(old_task->replacements(), 1);
    EXPECT_THAT(old_task->refreshes(), IsEmpty());
    EXPECT_THAT(vp_test::TaskIds(runner), ElementsAre("t0", "t1"));
    EXPECT_EQ(next_details, "task runner item ids: task-t0-other, task-t1-new");
  } else {
    EXPECT_THAT(vp_test::TaskIds(runner), ElementsAre("t1"));
    EXPECT_EQ(next_details, "task runner item ids: task-t1-new");
  }
  ClearTasks(runner);
}

INSTANTIATE_TEST_SUITE_P(Table, PrimaryWorkerTest,
                         ::testing::Values(PrimaryCase{"Absent", Prior::kAbsent},
                                           PrimaryCase{"Running", Prior::kRunning},
                                           PrimaryCase{"Done", Prior::kDone}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failure on the way to a stored task: posted for the item, the lock given
// back, no new task stored.
struct FailureCase {
  const char* name;
  bool done_task_present;   // a finished task of the same id is in the table
  bool fail_old_stop;       // stopping that finished task fails
  bool fail_construction;   // the factory throws
  bool fail_start;          // the new task's start() throws
  const char* details;
};

class TaskFailureTest : public AutoAnnotationTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TaskFailureTest, IsPostedForTheItemAndStoresNothing) {
  const FailureCase& fc = GetParam();
  QueueItemCall(AutoAnnotationItem("task-b-1", "a"), 1);
  TaskRunner& runner = MakeTaskRunner();
  runner.make = [&fc](const std::string& item_id) {
    if (fc.fail_construction) throw base::ValueError(kMismatch);
    auto task = std::make_shared<FakeTask>(item_id);
    task->set_fail_start(fc.fail_start);
    return task;
  };
  std::shared_ptr<FakeTask> old_task;
  if (fc.done_task_present) {
    old_task = std::make_shared<FakeTask>("task-a-0");
    old_task->set_done(true);
    old_task->set_fail_stop(fc.fail_old_stop);
    vp_test::AddTask(runner, "a", old_task);
  }
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  EXPECT_EQ(StreamStartDetails(1), "") << "the lock is free again and no live task is listed";
  // The runner's own stop() must get through.
  if (old_task) old_task->set_fail_stop(false);
  StopLoop();

  const vp_test::CallRecord call = server_.call(0);
  ASSERT_EQ(call.received.size(), 2u) << call.script_error;
  const auto& failure = call.received[1];
  EXPECT_EQ(failure.runner_item_id(), "task-b-1");
  EXPECT_EQ(failure.status().code(), api::status::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(failure.status().details(), fc.details);

  if (fc.done_task_present) {
    // The finished task was stopped without waiting and stays in the table.
    EXPECT_EQ(StoredTask(runner, "a"), old_task);
    ASSERT_FALSE(old_task->stops().empty());
    EXPECT_FALSE(old_task->stops().front());
  } else {
    EXPECT_THAT(vp_test::TaskIds(runner), IsEmpty());
  }
  if (fc.fail_old_stop) {
    EXPECT_THAT(runner.asked(), IsEmpty()) << "no new task after a failed stop";
  }
  if (fc.fail_start) {
    // A task that did not start is stopped without waiting before it is
    // dropped, so nothing it launched is left behind.
    ASSERT_EQ(runner.made().size(), 1u);
    EXPECT_THAT(runner.made()[0]->stops(), ElementsAre(false));
  }
  old_task.reset();
  ClearTasks(runner);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TaskFailureTest,
    ::testing::Values(FailureCase{"ConstructorRejectsTheItem", false, false, true, false, kMismatch},
                      FailureCase{"ConstructorFailsAfterStoppingAFinishedTask", true, false, true, false, kMismatch},
                      FailureCase{"StartFails", false, false, false, true, "task start failed"},
                      FailureCase{"StoppingTheFinishedTaskFails", true, true, false, false, "task stop failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutoAnnotationTest, AReplacedTaskIsLetGoOfWithoutHoldingUpTheWorkerOrTheTable) {
  QueueItemCall(AutoAnnotationItem("task-t1-new", "t1"), 1);
  TaskRunner& runner = MakeTaskRunner();
  absl::Notification gate;
  std::atomic<bool> released{false};
  auto old_task = std::make_shared<vp_test::SlowToReleaseTask>("task-t1-old", gate, released);
  old_task->set_done(true);
  vp_test::AddTask(runner, "t1", std::move(old_task));  // the table holds the only reference
  StartLoop();
  // The call ends and the next cycle lists the table while the finished task
  // is still being let go of.
  const bool call_done = server_.WaitForCallDone(0);
  const std::string next_details = call_done ? StreamStartDetails(1) : "<the call did not end>";
  const bool released_early = released;
  gate.Notify();
  EXPECT_EQ(next_details, "task runner item ids: task-t1-new");
  EXPECT_FALSE(released_early);
  StopLoop();
  ClearTasks(runner);
  runner_.reset();  // waits for the old task to be gone
  EXPECT_TRUE(released);
}

TEST_F(AutoAnnotationTest, OnlyThePrimaryWorkerHandlesThemAndOthersLeaveTheTableAlone) {
  // Each call carries a task of its own, so the table shows who handled it.
  constexpr int kCalls = 8;
  for (int i = 0; i < kCalls; ++i) {
    QueueItemCall(AutoAnnotationItem("task-w" + std::to_string(i) + "-x", "w" + std::to_string(i)), 1);
  }
  TaskRunner& runner = MakeTaskRunner(2);
  StartLoop();
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(server_.WaitForCallDone(i));
  StopLoop();

  bool primary_seen = false;
  bool other_seen = false;
  std::vector<std::string> primary_items;
  for (int i = 0; i < kCalls; ++i) {
    const vp_test::CallRecord call = server_.call(i);
    ASSERT_EQ(call.received.size(), 2u) << call.script_error;
    const std::string task_id = "w" + std::to_string(i);
    const auto& answer = call.received[1];
    if (RequestId(call).ends_with("-p")) {
      primary_seen = true;
      primary_items.push_back(answer.runner_item_id());
      EXPECT_EQ(answer.status().code(), api::status::SUCCESS);
      EXPECT_NE(StoredTask(runner, task_id), nullptr) << task_id;
    } else {
      other_seen = true;
      EXPECT_EQ(answer.status().code(), api::status::RUNNER_PROCESSING_FAILED);
      EXPECT_EQ(answer.status().details(), kNotPrimary);
      EXPECT_EQ(StoredTask(runner, task_id), nullptr) << task_id;
    }
  }
  EXPECT_TRUE(primary_seen && other_seen) << "both workers should have taken calls";
  EXPECT_EQ(runner.asked(), primary_items) << "only the primary worker builds tasks";
  ClearTasks(runner);
}

// A cancellation on the control connection ends the task that the item
// started. The waits are less shrunk here, so that the worker's parked call
// outlasts the control connection's first attempt.
class AutoAnnotationAbortTest : public AutoAnnotationTest {
 protected:
  AutoAnnotationAbortTest() : AutoAnnotationTest(0.05) {}
};

TEST_F(AutoAnnotationAbortTest, ControlConnectionCancellationStopsAndRemovesTheTask) {
  const std::string item_id = UniqueId("task-c1");
  // Call 0 starts the task; call 1 is the worker's next cycle, parked; call 2
  // is the control connection's, which cancels the task's item.
  QueueItemCall(AutoAnnotationItem(item_id, "c1"), 1);
  server_.QueueScript(Script().Expect(1));
  absl::Notification release_control;
  server_.QueueScript(Script()
                          .Expect(1)
                          .Send(vp_test::CancelledItem(item_id))
                          .Run([&release_control] {
                            release_control.WaitForNotificationWithTimeout(absl::FromChrono(vp_test::kDefaultWait));
                          })
                          .Finish());
  TaskRunner& runner = MakeTaskRunner();
  StartLoop();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  ASSERT_EQ(StreamStartDetails(1), "task runner item ids: " + item_id);
  ASSERT_NE(StoredTask(runner, "c1"), nullptr);

  std::thread control([&runner] { vp::_start_control_connection(runner); });
  const bool aborted = AbortRecorder::Get().WaitFor(item_id);
  // The task is stopped and removed before the abort callback runs.
  const std::vector<std::string> ids_after_abort = vp_test::TaskIds(runner);
  StopLoop();
  release_control.Notify();
  control.join();

  ASSERT_TRUE(aborted);
  ASSERT_GE(server_.call_count(), 3);
  EXPECT_TRUE(RequestId(server_.call(2)).starts_with("runner-control-")) << RequestId(server_.call(2));
  EXPECT_THAT(ids_after_abort, IsEmpty());
  ASSERT_EQ(runner.made().size(), 1u);
  EXPECT_THAT(runner.made()[0]->stops(), ElementsAre(false)) << "stopped once, without waiting";
  EXPECT_TRUE(logs_.contains("Stopping auto-annotation task 'c1'"));
}

}  // namespace
}  // namespace vp_work_loop
