// Stopping a runner: the listing of live tasks, stop() and force_stop(), and
// a stop() called from one of the runner's own poll workers.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/notification.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_api_server.h"
#include "support/log_capture.h"
#include "support/test_runner.h"
#include "support/sigterm_guard.h"
#include "vandelor_protocol/base_runner.h"

namespace {

namespace vp = vandelor_protocol;
namespace api = vandelor::api;
using ::testing::ElementsAre;
using vandelor::logging::Level;
using vp_test::FakeTask;
using vp_test::Script;
using vp_test::TestRunner;

class StopTest : public ::testing::Test {
 protected:
  // Also called by hand between the cases of a loop below, so it has to leave everything fresh.
  // The log is cleared last, which drops any line written while the runner was built.
  void SetUp() override {
    vp_test::EndOnSigterm();
    runner_ = std::make_unique<TestRunner>(vp_test::RunnerOptions(server_.base_url()));
    log_.clear();
  }

  // The item id is built from the task id, so "a" gives "task-a-item", the text the listing
  // prints. The returned pointer is shared with the runner's table and lets a test inspect the
  // task after a stop.
  std::shared_ptr<FakeTask> AddTask(const std::string& task_id, bool done = false) {
    auto task = std::make_shared<FakeTask>("task-" + task_id + "-item");
    task->set_done(done);
    vp_test::AddTask(*runner_, task_id, task);
    return task;
  }

  vp_test::FakeApiServer server_;
  vp_test::LogCapture log_;
  std::unique_ptr<TestRunner> runner_;
};

// Order is that of insertion, not of the alphabet: adding b, c (done) and a lists b before a and
// skips c. With no live task the text is empty, without even the prefix.
TEST_F(StopTest, TheListingNamesTheLiveTasksInTableOrder) {
  struct ListingCase {
    std::string name;
    std::vector<std::pair<std::string, bool>> tasks;  // task id, done
    std::string text;
  };
  const std::vector<ListingCase> cases = {
      {"no task", {}, ""},
      {"only finished tasks", {{"a", true}, {"b", true}}, ""},
      {"one live task", {{"a", true}, {"b", false}}, "task runner item ids: task-b-item"},
      {"two live tasks", {{"b", false}, {"c", true}, {"a", false}},
       "task runner item ids: task-b-item, task-a-item"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The block ends the lock before the tasks are added and listed; absl::Mutex is not
      // reentrant, so holding it any longer could block this thread on itself.
      absl::MutexLock lock(&runner_->auto_annotation_tasks_lock);
      runner_->auto_annotation_tasks.clear();
    }
    for (const auto& [task_id, done] : c.tasks) AddTask(task_id, done);
    EXPECT_EQ(runner_->_task_runner_item_ids(), c.text);
  }
}

TEST_F(StopTest, StopWaitsForEveryTaskAndForceStopWaitsForNone) {
  struct StopCase {
    std::string name;
    std::function<void(vp::BaseRunner&)> stop;
    std::string line;
    bool wait;
  };
  const std::vector<StopCase> cases = {
      {"stop", [](vp::BaseRunner& r) { r.stop(); }, "Stopping runner...", true},
      {"force_stop", [](vp::BaseRunner& r) { r.force_stop(); }, "Force stopping runner...", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the runner, so that the second case does not start with the stop flag and tasks of
    // the first.
    SetUp();
    auto first = AddTask("first");
    auto second = AddTask("second");
    // This flag is static and the previous case left it false; without setting it again the check
    // below would prove nothing.
    vp::utils::HealthProbeRequestHandler::is_alive = true;

    c.stop(*runner_);
    c.stop(*runner_);  // a second stop repeats every step

    EXPECT_TRUE(runner_->is_stop());
    EXPECT_FALSE(vp::utils::HealthProbeRequestHandler::is_alive);
    EXPECT_EQ(log_.texts(Level::kInfo), (std::vector<std::string>{c.line, c.line}));
    // Each entry is the wait argument of one stop call on the task, so two calls to stop() give
    // {true, true} and two to force_stop() give {false, false}.
    EXPECT_EQ(first->stops(), (std::vector<bool>{c.wait, c.wait}));
    EXPECT_EQ(second->stops(), (std::vector<bool>{c.wait, c.wait}));
    EXPECT_THAT(vp_test::TaskIds(*runner_), ElementsAre("first", "second")) << "stopping removes no task";
  }
}

TEST_F(StopTest, AFailingTaskStopEndsTheStopAfterTheFlags) {
  auto failing = AddTask("failing");
  failing->set_fail_stop(true);
  auto later = AddTask("later");

  EXPECT_THROW(runner_->stop(), vp::base::RuntimeError);
  EXPECT_TRUE(runner_->is_stop());
  // The exception leaves stop() at the first task, so tasks after it in the table are never asked
  // to stop.
  EXPECT_TRUE(later->stops().empty());

  // The table lock was let go: the listing still works.
  EXPECT_EQ(runner_->_task_runner_item_ids(), "task runner item ids: task-failing-item, task-later-item");
}

// A worker that calls stop() must not be joined by itself, or start() would never return. Two
// workers are used so that there is another one to wait for.
TEST_F(StopTest, StopFromAPollWorkerDoesNotWaitForItself) {
  vp_test::ScopedTimeScale fast(0.02);
  vp::BaseRunnerOptions options = vp_test::RunnerOptions(server_.base_url());
  options.num_parallel_polls = 2;
  runner_ = std::make_unique<TestRunner>(options);
  // Every call gets one work item after its first message; the control call
  // ignores it.
  server_.SetDefaultScript(Script().Expect(1).Send(vp_test::WorkItem("stop-item", api::UNARY_UNARY)).Expect(1));
  absl::Notification stopped;
  std::atomic<int> stops{0};
  runner_->set_on_predict([&](const api::RunnerItem&) {
    // fetch_add returns the value before the increment, so just the first prediction sees 0 and
    // goes on. A second one would notify the same Notification again, which absl treats as a fatal
    // error.
    if (stops.fetch_add(1) > 0) return;
    runner_->stop();  // on a pool worker: waits for the other worker only
    stopped.Notify();
  });

  // start() blocks until the workers are finished, so it gets a thread of its own while the test
  // waits for the notification.
  std::thread host([&] { runner_->start(); });
  ASSERT_TRUE(stopped.WaitForNotificationWithTimeout(absl::Seconds(20))) << log_.all_text();
  host.join();  // start() returns once both workers have left their loops
  // Stopping ends the workers but leaves the pool object in place.
  EXPECT_NE(runner_->pool(), nullptr);
  EXPECT_TRUE(runner_->is_stop());
}

}  // namespace
