// Item aborts: the record of recently aborted ids, the abort executor, the
// abort callback and the stopping of auto-annotation tasks.
//
// The abort state is process-wide, so every test uses ids of its own and the
// default callback is put back after each test.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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
#include "vandelor_protocol/base_runner.h"

namespace {

namespace vp = vandelor_protocol;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using vandelor::logging::Level;
using vp_test::FakeTask;
using vp_test::TestRunner;

// The limit on each wait for a job. The waits return as soon as their condition holds, so a
// passing test does not spend it.
constexpr auto kBound = std::chrono::seconds(20);

// Linux thread names hold at most 15 characters and a terminator, which is why 16 bytes are
// enough.
std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What the abort callback saw, shared with the abort jobs (which may outlive
// a test). Ids whose text begins with "block" wait for the gate. Thread-safe.
class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  // One finished callback. Its fields are read when the callback starts, but it reaches the list
  // when the callback ends.
  struct Call {
    std::string item_id;
    std::string thread_name;
    std::optional<std::string> context_item_id;  // get_item_id() inside the callback
  };

  // The returned function owns a reference, so a job that runs late still finds the recorder
  // alive. shared_from_this() needs a shared_ptr owner, so create recorders with make_shared.
  vp::ItemAbortCallback callback() {
    return [self = shared_from_this()](const std::string& item_id) { self->Run(item_id); };
  }

  // Runs on each call, before it is recorded (and before the gate).
  void set_on_call(std::function<void(const std::string&)> on_call) {
    // Run() copies the hook under this same lock, so a new hook applies to calls that start later;
    // a call already under way keeps the one it copied.
    absl::MutexLock lock(&mu_);
    on_call_ = std::move(on_call);
  }
  // Called from the test's thread only.
  void OpenGate() {
    // A Notification may be notified only once. The check lets a test open the gate itself and
    // TearDown() open it again, but check and notify are two steps, hence the rule of one thread.
    if (!gate_.HasBeenNotified()) gate_.Notify();
  }

  // Counts finished calls, including those whose hook threw. The mutex evaluates the condition
  // again when another holder releases it, so Run() needs no explicit signal. False means the time
  // ran out.
  bool WaitForCalls(std::size_t count) {
    absl::MutexLock lock(&mu_);
    auto reached = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return calls_.size() >= count; };
    return mu_.AwaitWithTimeout(absl::Condition(&reached), absl::FromChrono(kBound));
  }
  // Unlike the list of calls, this number also falls, so wait for it with ids that block at the
  // gate; a quick job could come and go unseen.
  bool WaitForRunning(int count) {
    absl::MutexLock lock(&mu_);
    auto reached = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_ >= count; };
    return mu_.AwaitWithTimeout(absl::Condition(&reached), absl::FromChrono(kBound));
  }
  bool WaitForCall(const std::string& item_id) {
    absl::MutexLock lock(&mu_);
    auto seen = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return std::any_of(calls_.begin(), calls_.end(), [&](const Call& c) { return c.item_id == item_id; });
    };
    return mu_.AwaitWithTimeout(absl::Condition(&seen), absl::FromChrono(kBound));
  }

  std::vector<Call> calls() const {
    absl::MutexLock lock(&mu_);
    return calls_;
  }
  // Ids in the order the callbacks finished, which need not be the order of the triggers. The lock
  // is taken inside calls(), so it must not be held here.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.item_id);
    return out;
  }
  // Ids that have entered the callback, including those still held at the gate and so missing from
  // calls().
  std::vector<std::string> started() const {
    absl::MutexLock lock(&mu_);
    return started_;
  }
  int running() const {
    absl::MutexLock lock(&mu_);
    return running_;
  }
  int max_running() const {
    absl::MutexLock lock(&mu_);
    return max_running_;
  }

 private:
  // A call is counted as started, held at the gate if its id asks for that, passed to the hook,
  // and finally recorded as finished.
  void Run(const std::string& item_id) {
    std::function<void(const std::string&)> on_call;
    {
      // The lock must end with this block. Held across the gate or the hook, it would keep other
      // jobs from entering and the test from reading the counts.
      absl::MutexLock lock(&mu_);
      started_.push_back(item_id);
      ++running_;
      max_running_ = std::max(max_running_, running_);
      on_call = on_call_;
    }
    // Recording happens in a destructor so that a hook that throws is recorded too. The count
    // falls and the call is added under one lock, so a reader sees both changes or neither.
    struct Done {
      Recorder* self;
      Call call;
      ~Done() {
        absl::MutexLock lock(&self->mu_);
        --self->running_;
        self->calls_.push_back(std::move(call));
      }
    } done{this, {item_id, ThreadName(), vp::get_item_id()}};
    // A prefix test: "block-0-..." waits here, while an id with "block" further along does not.
    if (item_id.rfind("block", 0) == 0) gate_.WaitForNotification();
    if (on_call) on_call(item_id);
  }

  absl::Notification gate_;
  mutable absl::Mutex mu_;
  std::function<void(const std::string&)> on_call_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> started_ ABSL_GUARDED_BY(mu_);
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  int max_running_ ABSL_GUARDED_BY(mu_) = 0;
};

// The record is shared by the whole process, so its lock is held around the lookup.
bool Recorded(const std::string& item_id) {
  absl::MutexLock lock(&vp::_recently_aborted_lock);
  return vp::_is_recently_aborted(item_id);
}

// The line logged once for each abort that is accepted. Counting it tells accepted triggers from
// skipped duplicates: two triggers of one id give a count of 1.
std::string AbortLine(const std::string& item_id) { return "Abort item id '" + item_id + "'"; }

// Each test gets a fresh runner, recorder and log, while the API server is shared by the suite.
// The recorder is registered as the abort callback before the test body starts.
class AbortTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new vp_test::FakeApiServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    vp_test::EndOnSigterm();
    runner_ = std::make_unique<TestRunner>(vp_test::RunnerOptions(server_->base_url()));
    recorder_ = std::make_shared<Recorder>();
    vp::register_item_abort_callback(recorder_->callback());
    // Drops whatever was logged during setup, since some tests compare the complete log.
    log_.clear();
  }
  void TearDown() override {
    // Must come before the runner is destroyed: destruction waits for pending jobs, and a job
    // still at the gate would hold it forever. This also covers a test that left early on a failed
    // ASSERT.
    recorder_->OpenGate();
    vp::register_item_abort_callback(vp::_default_abort_callback);
    runner_.reset();  // waits for the aborts still to run for it
  }

  // An id no other test uses.
  std::string Id(const std::string& stem) {
    // The stem comes first so that prefixes with a meaning, such as "block" and "task-", stay in
    // front. The same stem used twice in one test gives the same id.
    return stem + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The caller's reference keeps the task readable after the runner has dropped it from its table.
  std::shared_ptr<FakeTask> AddTask(const std::string& task_id, const std::string& item_id) {
    auto task = std::make_shared<FakeTask>(item_id);
    vp_test::AddTask(*runner_, task_id, task);
    return task;
  }

  // Destroys the runner on a thread of its own, checks that the destruction
  // is still waiting a while later, then calls `release` and waits for it.
  void ExpectDestructionWaitsFor(const std::function<void()>& release, const char* why) {
    // The destroyer thread changes runner_, so neither the test nor `release` may touch runner_
    // until the join.
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
      runner_.reset();
      destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // An EXPECT, not an ASSERT: returning here would skip the release and destroy a thread that is
    // still joinable, which ends the process.
    EXPECT_FALSE(destroyed) << why;
    release();
    destroyer.join();
  }

  static vp_test::FakeApiServer* server_;
  std::unique_ptr<TestRunner> runner_;
  std::shared_ptr<Recorder> recorder_;
  vp_test::LogCapture log_;
};

vp_test::FakeApiServer* AbortTest::server_ = nullptr;

TEST_F(AbortTest, EmptyAndDuplicateIdsAreSkipped) {
  const std::string id = Id("dup");

  // An empty id is dropped before anything is logged, even the debug line that a duplicate gets.
  vp::_trigger_abort(*runner_, "");
  EXPECT_TRUE(log_.lines().empty()) << log_.all_text();

  vp::_trigger_abort(*runner_, id);
  vp::_trigger_abort(*runner_, id);

  EXPECT_TRUE(Recorded(id));
  EXPECT_EQ(log_.count(AbortLine(id)), 1);
  EXPECT_EQ(log_.texts(Level::kDebug), std::vector<std::string>{"Skipping duplicate abort for item_id " + id});
  ASSERT_TRUE(recorder_->WaitForCalls(1));
  EXPECT_THAT(recorder_->ids(), ElementsAre(id));
}

TEST_F(AbortTest, OnlyTheLast1000IdsCountAsDuplicates) {
  const std::string first = Id("window-first");
  std::vector<std::string> others;
  for (int i = 0; i < 1000; ++i) others.push_back(Id("window-" + std::to_string(i)));

  // `first` and the next 999 ids fill the record with 1000 entries, `first` being the oldest.
  vp::_trigger_abort(*runner_, first);
  for (int i = 0; i < 999; ++i) vp::_trigger_abort(*runner_, others[i]);
  vp::_trigger_abort(*runner_, first);  // 1000 ids held: still a duplicate
  EXPECT_EQ(log_.count(AbortLine(first)), 1);

  // The 1001st distinct id evicts the oldest. That this is `first`, although it was triggered
  // again just before, shows that a skipped duplicate does not renew its place.
  vp::_trigger_abort(*runner_, others[999]);  // pushes `first` out
  EXPECT_FALSE(Recorded(first));
  vp::_trigger_abort(*runner_, first);
  EXPECT_EQ(log_.count(AbortLine(first)), 2);
  EXPECT_TRUE(Recorded(first));
  EXPECT_FALSE(Recorded(others[0])) << "the oldest made room for the re-recorded id";

  // 1 for `first`, 999 for the others, 1 for the last of them and 1 for the repeat of `first` make
  // 1002; the skipped duplicate adds none.
  ASSERT_TRUE(recorder_->WaitForCalls(1002));
  const auto ids = recorder_->ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), first), 2);
}

TEST_F(AbortTest, FourCallbacksRunAtOnceOnAbortThreadsWithoutItemContext) {
  // The triggering thread's own item id does not travel to the abort threads.
  vp::detail::set_item_id("item-of-the-worker");
  std::vector<std::string> ids;
  // Five jobs for four threads, all held at the gate, so one has to stay queued.
  for (int i = 0; i < 5; ++i) ids.push_back(Id("block-" + std::to_string(i)));
  for (const auto& id : ids) vp::_trigger_abort(*runner_, id);
  vp::detail::set_item_id(std::nullopt);

  ASSERT_TRUE(recorder_->WaitForRunning(4));
  // Give a fifth thread, if there were one, the time to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // All jobs are still blocked, so these numbers cannot fall between the wait and the checks.
  EXPECT_EQ(recorder_->running(), 4);
  EXPECT_EQ(recorder_->started().size(), 4u) << "the fifth job waits in the queue";

  recorder_->OpenGate();
  ASSERT_TRUE(recorder_->WaitForCalls(5));
  // The peak is read after the gate has opened, so it also covers the moment when the fifth job
  // takes over a freed thread.
  EXPECT_EQ(recorder_->max_running(), 4);
  std::set<std::string> threads;
  for (const auto& call : recorder_->calls()) {
    EXPECT_EQ(call.thread_name.rfind("abort-", 0), 0u) << call.thread_name;
    EXPECT_EQ(call.context_item_id, std::nullopt);
    threads.insert(call.thread_name);
  }
  EXPECT_LE(threads.size(), 4u);
  EXPECT_THAT(recorder_->ids(), UnorderedElementsAreArray(ids));
}

TEST_F(AbortTest, EachAbortKeepsTheCallbackRegisteredWhenItWasTriggered) {
  // Four blocked jobs hold every abort thread, so the next two jobs only run
  // after the second registration.
  for (int i = 0; i < 4; ++i) vp::_trigger_abort(*runner_, Id("block-" + std::to_string(i)));
  // Without this wait a thread could still be free and run `early` before the second registration,
  // and the test would prove nothing.
  ASSERT_TRUE(recorder_->WaitForRunning(4));
  const std::string early = Id("early");
  const std::string late = Id("late");
  vp::_trigger_abort(*runner_, early);
  auto second = std::make_shared<Recorder>();
  vp::register_item_abort_callback(second->callback());
  vp::_trigger_abort(*runner_, late);

  recorder_->OpenGate();
  // Five calls belong to the first recorder: the four blocked jobs and `early`, which was queued
  // before the switch though it runs after it.
  ASSERT_TRUE(recorder_->WaitForCalls(5));
  ASSERT_TRUE(second->WaitForCalls(1));
  EXPECT_TRUE(recorder_->WaitForCall(early));
  EXPECT_THAT(second->ids(), ElementsAre(late));
}

TEST_F(AbortTest, AnEmptiedSlotDropsPlainIdsButStillStopsTasks) {
  vp::register_item_abort_callback(nullptr);
  const std::string plain = Id("plain");
  // With no callback and no task to stop there is nothing to do, so the id is not even recorded.
  vp::_trigger_abort(*runner_, plain);
  EXPECT_FALSE(Recorded(plain));
  EXPECT_TRUE(log_.lines().empty()) << log_.all_text();

  // The task id is the part between the first two dashes, here "emptied"; the rest makes the item
  // id unique.
  const std::string item = "task-emptied-" + Id("x");
  auto task = AddTask("emptied", item);
  vp::_trigger_abort(*runner_, item);
  EXPECT_TRUE(Recorded(item));
  EXPECT_EQ(log_.count(AbortLine(item)), 1);

  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // With the slot empty, no callback reports the end of the job, so the test polls the task
  // itself.
  while (task->stops().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(task->stops(), ElementsAre(false));
  EXPECT_EQ(task->replacements(), 0) << "a cancellation is no replacement: what waits is dropped";
  EXPECT_TRUE(vp_test::TaskIds(*runner_).empty());
  runner_.reset();  // the job has run to its end
  // Checked after the runner is gone, because an unwanted line or call could otherwise still
  // arrive after the check.
  EXPECT_FALSE(log_.contains("abort callback not implemented"));
  EXPECT_TRUE(recorder_->calls().empty());
}

TEST_F(AbortTest, TheTaskPartStopsOnlyAMatchingTaskAndNeverKeepsTheCallbackFromRunning) {
  // One row for each outcome of the task part. Each row has its own ids, since an id used before
  // would be skipped as a duplicate.
  struct TaskCase {
    std::string name;
    std::string table_item_id;  // the task under task id `task_id`; "" for none
    std::string task_id;
    std::string aborted_item_id;
    bool fail_stop = false;
    std::vector<bool> stops;     // what the task's stop() was called with
    bool stays_in_table = true;
    std::string line;            // the task part's one line; "" for none
    Level level = Level::kInfo;
  };
  const std::vector<TaskCase> cases = {
      {"a matching task is removed and stopped without waiting", "task-tm-1", "tm", "task-tm-1", false, {false},
       false, "Stopping auto-annotation task 'tm'", Level::kInfo},
      {"a task of another item is kept", "task-tk-old", "tk", "task-tk-new", false, {}, true,
       "Ignoring request to stop auto-annotation task with ID 'tk' because cancellation item_id task-tk-new does "
       "not match current task item_id task-tk-old.",
       Level::kWarning},
      {"no task under that id", "task-tnx-1", "tnx", "task-tn-1", false, {}, true, "", Level::kInfo},
      {"an id without a task id", "", "", "task--x", false, {}, true,
       "Stopping auto-annotation task raised exception for item_id task--x: Invalid format for auto annotation "
       "task item id 'task--x'; missing task ID.",
       Level::kWarning},
      {"a stop that fails has already removed the task", "task-tf-1", "tf", "task-tf-1", true, {false}, false,
       "Stopping auto-annotation task raised exception for item_id task-tf-1: task stop failed", Level::kWarning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    std::shared_ptr<FakeTask> task;
    if (!c.table_item_id.empty()) task = AddTask(c.task_id, c.table_item_id);
    if (task) task->set_fail_stop(c.fail_stop);
    // A second, unrelated task in the same table, to show that an abort touches nothing but the
    // task it names.
    auto bystander = AddTask("bystander-" + c.task_id, "task-bystander-" + c.task_id);
    // What the task had been through when the callback ran.
    std::atomic<std::size_t> stops_seen_by_callback{99};
    // The hook refers to a local of this loop pass, so it is removed at the end of the pass. The
    // starting value 99 matches no expected number of stops, so a hook that did not run would show
    // up.
    recorder_->set_on_call([&, task](const std::string&) {
      stops_seen_by_callback = task ? task->stops().size() : 0;
    });

    vp::_trigger_abort(*runner_, c.aborted_item_id);
    // The callback comes after the task part, so once it is recorded the task, the table and the
    // log lines have settled.
    ASSERT_TRUE(recorder_->WaitForCall(c.aborted_item_id));

    if (task) {
      EXPECT_EQ(task->stops(), c.stops);
      EXPECT_EQ(stops_seen_by_callback.load(), c.stops.size()) << "the callback runs after the task part";
    }
    const auto ids = vp_test::TaskIds(*runner_);
    // True on both sides only for a task that exists and should stay. In the row without a task
    // both sides are false.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), c.task_id) == 1, c.stays_in_table && task != nullptr);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "bystander-" + c.task_id), 1);
    EXPECT_TRUE(bystander->stops().empty());
    const auto warnings = log_.texts(Level::kWarning);
    if (c.line.empty()) {
      EXPECT_TRUE(warnings.empty()) << log_.all_text();
      EXPECT_FALSE(log_.contains("Stopping auto-annotation task"));
    } else if (c.level == Level::kWarning) {
      // The whole list is compared, so a second warning would fail as well.
      EXPECT_EQ(warnings, std::vector<std::string>{c.line});
    } else {
      // Counted rather than compared as a list, because the abort line is logged at info level
      // too.
      EXPECT_EQ(log_.count(c.line), 1) << log_.all_text();
      EXPECT_TRUE(warnings.empty()) << log_.all_text();
    }
    recorder_->set_on_call(nullptr);
  }
}

TEST_F(AbortTest, TheDefaultCallbackLogsAfterTheTaskIsStopped) {
  vp::register_item_abort_callback(vp::_default_abort_callback);
  const std::string item = "task-td-" + Id("x");
  auto task = AddTask("td", item);

  vp::_trigger_abort(*runner_, item);
  const std::string cancelled = "Item " + item + " was cancelled, but abort callback not implemented for this model";
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // The default callback reports to the log and not to the recorder, so the log is what can be
  // polled.
  while (!log_.contains(cancelled) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The order matters: abort accepted, task stopped, callback run.
  EXPECT_THAT(log_.texts(Level::kInfo),
              ElementsAre(AbortLine(item), "Stopping auto-annotation task 'td'", cancelled));
  EXPECT_THAT(task->stops(), ElementsAre(false));
}

TEST_F(AbortTest, AFailingCallbackIsLoggedAndTheNextAbortStillWorks) {
  const std::string failing = Id("failing");
  const std::string next = Id("next");
  recorder_->set_on_call([failing](const std::string& id) {
    if (id == failing) throw vp::base::ValueError("model refused");
  });

  vp::_trigger_abort(*runner_, failing);
  // The failing call is recorded as well, because the recorder adds it while the exception
  // unwinds.
  ASSERT_TRUE(recorder_->WaitForCall(failing));
  vp::_trigger_abort(*runner_, next);
  ASSERT_TRUE(recorder_->WaitForCall(next));
  // The recorder sees the call before the exception reaches the code that logs it. Destroying the
  // runner waits for the job's end, so the warning is there to read.
  runner_.reset();  // both jobs have ended

  EXPECT_EQ(log_.texts(Level::kWarning),
            std::vector<std::string>{"Abort callback raised exception for item_id " + failing + ": model refused"});
}

TEST_F(AbortTest, ShutdownLetsQueuedJobsRunAndTheNextTriggerMakesANewPool) {
  std::vector<std::string> ids;
  // Four of the six jobs occupy the threads and two are still queued when the pool is shut down.
  for (int i = 0; i < 6; ++i) ids.push_back(Id("block-" + std::to_string(i)));
  for (const auto& id : ids) vp::_trigger_abort(*runner_, id);
  ASSERT_TRUE(recorder_->WaitForRunning(4));

  // The gate is still closed, so a shutdown that waited for its jobs would hang here.
  vp::shutdown_abort_executor();
  vp::shutdown_abort_executor();  // nothing left to shut down
  recorder_->OpenGate();
  ASSERT_TRUE(recorder_->WaitForCalls(6)) << "jobs submitted before the shutdown still run";

  const std::string after = Id("after-shutdown");
  vp::_trigger_abort(*runner_, after);
  EXPECT_TRUE(recorder_->WaitForCall(after));
}

TEST_F(AbortTest, NoAbortIsLostToAShutdownRacingTheTrigger) {
  std::atomic<bool> triggering{true};
  std::vector<std::thread> shutters;
  for (int i = 0; i < 2; ++i) {
    shutters.emplace_back([&] {
      while (triggering) vp::shutdown_abort_executor();
    });
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    ids.push_back(Id("race-" + std::to_string(i)));
    // An exception leaving the test here would destroy the running shutdown threads unjoined and
    // end the process, so it is turned into a failure.
    try {
      vp::_trigger_abort(*runner_, ids.back());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the trigger for " << ids.back() << " failed: " << e.what();
    }
  }
  triggering = false;
  for (auto& shutter : shutters) shutter.join();

  // Every recorded id gets its job, even when its pool went away in between.
  ASSERT_TRUE(recorder_->WaitForCalls(ids.size())) << recorder_->ids().size() << " of " << ids.size();
  // Compared as a full set, so a job that ran twice would fail just like a lost one.
  EXPECT_THAT(recorder_->ids(), UnorderedElementsAreArray(ids));
}

TEST_F(AbortTest, ATaskIsLetGoOfOutsideTheTableLockAndAfterTheCallback) {
  const std::string item = "task-slow-" + Id("x");
  absl::Notification gate;
  std::atomic<bool> released{false};
  // The table holds the only reference.
  vp_test::AddTask(*runner_, "slow", std::make_shared<vp_test::SlowToReleaseTask>(item, gate, released));
  // More tasks slow to let go of than the abort pool has threads.
  std::vector<std::string> more;
  // Eight of these and the first make nine tasks, against four abort threads.
  for (int i = 0; i < 8; ++i) {
    more.push_back("task-slow" + std::to_string(i) + "-" + Id("x"));
    vp_test::AddTask(*runner_, "slow" + std::to_string(i),
                     std::make_shared<vp_test::SlowToReleaseTask>(more.back(), gate, released));
  }
  // This task is not aborted and has to be the one left in the table.
  AddTask("other", "task-other-1");

  vp::_trigger_abort(*runner_, item);
  for (const std::string& id : more) vp::_trigger_abort(*runner_, id);
  // Neither the callback nor the table waits for the task to be let go of.
  EXPECT_TRUE(recorder_->WaitForCall(item));
  // Nor does the abort pool: a thread of it that let go of a task itself
  // would be held, and the aborts behind it would wait.
  EXPECT_TRUE(recorder_->WaitForCalls(1 + more.size()));
  // Reading the ids needs the table, so this would block if a task were let go of under the
  // table's lock. Only the task that was not aborted is still listed.
  EXPECT_EQ(runner_->_task_runner_item_ids(), "task runner item ids: task-other-1");
  // The gate is still closed, so all the callbacks above ran while the tasks were yet to be let go
  // of.
  EXPECT_FALSE(released) << "the task was let go of before the callback ran";

  // The runner goes only once the task is gone.
  ExpectDestructionWaitsFor([&] { gate.Notify(); }, "the runner went while its task was still being let go of");
  EXPECT_TRUE(released);
}

TEST_F(AbortTest, DestroyingARunnerWaitsForItsPendingAborts) {
  const std::string id = Id("block-pending");
  vp::_trigger_abort(*runner_, id);
  // Makes sure the job is inside the callback, and not merely queued, when the destruction begins.
  ASSERT_TRUE(recorder_->WaitForRunning(1));

  ExpectDestructionWaitsFor([&] { recorder_->OpenGate(); }, "the job still holds the runner");
  // Read after the destroyer has been joined: the pending job was finished, not dropped.
  EXPECT_THAT(recorder_->ids(), ElementsAre(id));
}

}  // namespace
