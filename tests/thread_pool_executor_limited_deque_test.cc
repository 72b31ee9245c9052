#include "vandelor_protocol/utils/thread_pool_executor_limited_deque.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/log_capture.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Job = ThreadPoolExecutorLimitedDeque::Job;

const absl::Duration kLong = absl::Seconds(30);

// What the jobs and the drop callback saw, in order.
class Record {
 public:
  void ran(const std::string& name) {
    absl::MutexLock lock(&mu_);
    ran_.push_back(name);
  }
  // Drop callback body: records the first argument (the job's name) and the
  // thread it was called on.
  void dropped(const Job& job) {
    const std::string* name = job.arg<std::string>(0);
    absl::MutexLock lock(&mu_);
    dropped_.push_back(name ? *name : "<no name>");
    drop_threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> ran_names() const {
    absl::MutexLock lock(&mu_);
    return ran_;
  }
  std::vector<std::string> dropped_names() const {
    absl::MutexLock lock(&mu_);
    return dropped_;
  }
  std::vector<std::thread::id> drop_threads() const {
    absl::MutexLock lock(&mu_);
    return drop_threads_;
  }
  bool wait_ran(size_t n) const {
    absl::MutexLock lock(&mu_);
    auto enough = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return ran_.size() >= n; };
    return mu_.AwaitWithTimeout(absl::Condition(&enough), kLong);
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> ran_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> dropped_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread::id> drop_threads_ ABSL_GUARDED_BY(mu_);
};

// One worker held busy by a first job, so later jobs wait in the backlog.
class BusyWorkerTest : public ::testing::Test {
 protected:
  void make(int max_queue_size, ThreadPoolExecutorLimitedDeque::DropCallback callback) {
    executor_ = std::make_unique<ThreadPoolExecutorLimitedDeque>(1, max_queue_size,
                                                                 std::move(callback));
    executor_->submit([this] {
      started_.Notify();
      release_.WaitForNotification();
      record_.ran("blocker");
    });
    ASSERT_TRUE(started_.WaitForNotificationWithTimeout(kLong));
  }
  void TearDown() override {
    // A failed assertion must not leave the blocker holding the destructor.
    if (!release_.HasBeenNotified()) release_.Notify();
    executor_.reset();
  }
  ThreadPoolExecutorLimitedDeque::DropCallback recording_drops() {
    return [this](Job job) { record_.dropped(job); };
  }
  void submit_named(const std::string& name) {
    executor_->submit([this](const std::string& n) { record_.ran(n); }, name);
  }

  Record record_;
  absl::Notification started_, release_;
  std::unique_ptr<ThreadPoolExecutorLimitedDeque> executor_;
};

TEST(ThreadPoolExecutorLimitedDequeTest, RejectsBadSizesBeforeStartingAnything) {
  struct Case {
    int max_workers;
    int max_queue_size;
    const char* message;
  };
  for (const Case& c : {Case{1, 0, "max_queue_size must be greater than 0"},
                        Case{1, -3, "max_queue_size must be greater than 0"},
                        Case{0, 0, "max_queue_size must be greater than 0"},
                        Case{0, 1, "max_workers must be greater than 0"}}) {
    std::atomic<int> drops{0};
    try {
      ThreadPoolExecutorLimitedDeque executor(c.max_workers, c.max_queue_size,
                                              [&](Job) { ++drops; });
      FAIL() << "accepted " << c.max_workers << ", " << c.max_queue_size;
    } catch (const base::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(drops, 0);
  }
  ThreadPoolExecutorLimitedDeque smallest(1, 1);
  EXPECT_EQ(smallest.max_queue_size(), 1);
  EXPECT_EQ(smallest.max_workers(), 1);
}

TEST_F(BusyWorkerTest, FullBacklogDropsTheOldestWithItsArguments) {
  std::vector<Job> dropped;
  make(2, [&](Job job) { dropped.push_back(std::move(job)); });
  std::vector<std::string> seen_by_dropped_job;
  executor_->submit(
      [&](const std::string& name, int n) { seen_by_dropped_job.push_back(name + std::to_string(n)); },
      std::string("B"), 1);
  submit_named("C");
  EXPECT_THAT(dropped, IsEmpty());
  submit_named("D");

  ASSERT_EQ(dropped.size(), 1u) << "D drops B, the oldest waiting job";
  const Job& b = dropped[0];
  ASSERT_EQ(b.args().size(), 2u);
  ASSERT_NE(b.arg<std::string>(0), nullptr);
  EXPECT_EQ(*b.arg<std::string>(0), "B");
  ASSERT_NE(b.arg<int>(1), nullptr);
  EXPECT_EQ(*b.arg<int>(1), 1);
  EXPECT_EQ(b.arg<int>(0), nullptr) << "wrong type";
  EXPECT_EQ(b.arg<int>(2), nullptr) << "no such argument";
  dropped[0]();  // the dropped job is still the submitted call
  EXPECT_THAT(seen_by_dropped_job, ElementsAre("B1"));

  release_.Notify();
  executor_->shutdown(true);
  EXPECT_THAT(record_.ran_names(), ElementsAre("blocker", "C", "D"));
}

TEST_F(BusyWorkerTest, OverflowWithoutCallbackJustForgetsTheOldest) {
  make(1, nullptr);
  submit_named("B");
  submit_named("C");
  release_.Notify();
  executor_->shutdown(true);
  EXPECT_THAT(record_.ran_names(), ElementsAre("blocker", "C"));
}

TEST_F(BusyWorkerTest, WaitingShutdownRunsTheBacklogInOrder) {
  make(5, recording_drops());
  for (const char* name : {"B", "C", "D"}) submit_named(name);
  std::atomic<bool> shutting_down{false};
  std::thread releaser([&] {
    while (!shutting_down) std::this_thread::yield();
    // Give shutdown the time to begin while the backlog is still full. The
    // outcome below holds either way.
    base::sleep_for(base::Seconds(0.05));
    release_.Notify();
  });
  shutting_down = true;
  executor_->shutdown(/*wait=*/true, /*cancel_futures=*/false);
  // Everything has run by the time a waiting shutdown returns.
  EXPECT_THAT(record_.ran_names(), ElementsAre("blocker", "B", "C", "D"));
  EXPECT_THAT(record_.dropped_names(), IsEmpty());
  releaser.join();
}

TEST_F(BusyWorkerTest, ABoundedWaitingShutdownLeavesWhatItCouldNotFinishForACancellingOne) {
  make(5, recording_drops());
  for (const char* name : {"B", "C"}) submit_named(name);
  // The blocker holds past the bound: nothing is settled, nothing is dropped.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(executor_->shutdown_within(std::chrono::milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_THAT(record_.dropped_names(), IsEmpty());
  EXPECT_THROW(submit_named("late"), base::RuntimeError) << "shut down all the same";
  // A stop of the cut token ends the wait before its bound.
  std::stop_source cut;
  std::thread cutter([&] {
    base::sleep_for(base::Seconds(0.05));
    cut.request_stop();
  });
  EXPECT_FALSE(executor_->shutdown_within(std::chrono::seconds(30), cut.get_token()));
  cutter.join();
  // The cancelling shutdown drops what still waits; the blocker runs on.
  executor_->shutdown(/*wait=*/false, /*cancel_futures=*/true);
  EXPECT_THAT(record_.dropped_names(), ElementsAre("B", "C"));
  release_.Notify();
  executor_->shutdown(/*wait=*/true, /*cancel_futures=*/true);
  EXPECT_THAT(record_.ran_names(), ElementsAre("blocker"));
}

TEST_F(BusyWorkerTest, ABoundedWaitingShutdownThatFinishesInTimeRunsEverything) {
  make(5, recording_drops());
  for (const char* name : {"B", "C"}) submit_named(name);
  release_.Notify();
  EXPECT_TRUE(executor_->shutdown_within(std::chrono::seconds(30)));
  EXPECT_THAT(record_.ran_names(), ElementsAre("blocker", "B", "C"));
  EXPECT_THAT(record_.dropped_names(), IsEmpty());
}

TEST_F(BusyWorkerTest, ShutdownThatDoesNotDrainDropsTheBacklogInTheCallingThread) {
  struct Case {
    bool wait;
    bool cancel_futures;
  };
  for (const Case& c : {Case{false, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "wait=" << c.wait << " cancel_futures=" << c.cancel_futures);
    Record record;
    absl::Notification started, release;
    std::atomic<int> drops{0};
    ThreadPoolExecutorLimitedDeque executor(1, 5, [&](Job job) {
      record.dropped(job);
      // The running job may finish once every waiting job has been dropped.
      if (++drops == 3) release.Notify();
    });
    executor.submit([&] {
      started.Notify();
      release.WaitForNotification();
      record.ran("blocker");
    });
    ASSERT_TRUE(started.WaitForNotificationWithTimeout(kLong));
    for (const char* name : {"B", "C", "D"}) {
      executor.submit([&](const std::string& n) { record.ran(n); }, std::string(name));
    }

    executor.shutdown(c.wait, c.cancel_futures);
    EXPECT_THAT(record.dropped_names(), ElementsAre("B", "C", "D"));
    for (std::thread::id id : record.drop_threads()) EXPECT_EQ(id, std::this_thread::get_id());
    if (c.wait) {
      EXPECT_THAT(record.ran_names(), ElementsAre("blocker"));
    }
    ASSERT_TRUE(record.wait_ran(1));
    executor.shutdown(true);
    EXPECT_THAT(record.ran_names(), ElementsAre("blocker")) << "dropped jobs never run";
  }
}

TEST_F(BusyWorkerTest, SubmitAfterShutdownFailsWithoutDropping) {
  make(1, recording_drops());
  release_.Notify();
  executor_->shutdown(true);
  for (int i = 0; i < 2; ++i) {
    try {
      submit_named("late");
      FAIL() << "submit accepted after shutdown";
    } catch (const base::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Cannot submit new work after shutdown");
    }
  }
  EXPECT_THAT(record_.dropped_names(), IsEmpty());
  EXPECT_THAT(record_.ran_names(), ElementsAre("blocker"));
}

TEST(ThreadPoolExecutorLimitedDequeTest, FailingJobFreesItsSlot) {
  Record record;
  ThreadPoolExecutorLimitedDeque executor(1, 3);
  executor.submit([] { throw std::runtime_error("upload failed"); });
  executor.submit([] { throw base::KeyboardInterrupt{}; });
  executor.submit([&] { record.ran("next"); });
  EXPECT_TRUE(record.wait_ran(1));
  executor.shutdown(true);
  EXPECT_THAT(record.ran_names(), ElementsAre("next"));
}

TEST_F(BusyWorkerTest, FailingDropCallbackInSubmitLeavesTheExecutorUsable) {
  std::atomic<int> calls{0};
  make(1, [&](Job job) {
    record_.dropped(job);
    if (++calls == 1) throw std::runtime_error("drop failed");
  });
  submit_named("B");
  try {
    submit_named("C");
    FAIL() << "the drop callback's failure was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "drop failed");
  }
  submit_named("D");  // B is gone and C was not queued: D fits without a drop
  EXPECT_THAT(record_.dropped_names(), ElementsAre("B"));
  release_.Notify();
  executor_->shutdown(true);
  EXPECT_THAT(record_.ran_names(), ElementsAre("blocker", "D"));
}

TEST_F(BusyWorkerTest, FailingDropCallbackInShutdownStillCompletesIt) {
  vp_test::LogCapture logs;
  std::atomic<int> calls{0};
  make(5, [&](Job job) {
    record_.dropped(job);
    const int n = ++calls;
    if (n == 3) release_.Notify();
    if (n <= 2) throw std::runtime_error("drop failed " + std::to_string(n));
  });
  for (const char* name : {"B", "C", "D"}) submit_named(name);
  try {
    executor_->shutdown(/*wait=*/true, /*cancel_futures=*/true);
    FAIL() << "the drop callback's failure was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "drop failed 1") << "the first failure is the one rethrown";
  }
  EXPECT_THAT(record_.dropped_names(), ElementsAre("B", "C", "D"));
  // The shutdown went all the way: it waited for the running job...
  EXPECT_THAT(record_.ran_names(), ElementsAre("blocker"));
  // ...and the executor refuses work.
  EXPECT_THROW(submit_named("late"), base::RuntimeError);
  EXPECT_TRUE(logs.contains("drop failed 2")) << logs.all_text();
}

TEST(ThreadPoolExecutorLimitedDequeTest, JobsStartInOrderAtMostMaxWorkersAtATime) {
  constexpr int kWorkers = 2;
  constexpr int kJobs = 40;
  ThreadPoolExecutorLimitedDeque executor(kWorkers, kJobs);
  absl::Mutex mu;
  std::vector<int> starts;
  int running = 0;
  int peak = 0;
  auto job = [&](int n) {
    absl::MutexLock lock(&mu);
    starts.push_back(n);
    peak = std::max(peak, ++running);
    // Each job holds its worker until the next one has started, so a job two
    // places on can only be taken once its elder has been seen to start.
    auto next_started = [&] {
      mu.AssertReaderHeld();
      return n == kJobs - 1 || static_cast<int>(starts.size()) > n + 1;
    };
    mu.AwaitWithTimeout(absl::Condition(&next_started), absl::Seconds(10));
    --running;
  };
  // The first job is seen to start before the others are queued: from then on
  // at most one worker is free at a time, so the starts are recorded in the
  // order the jobs are taken, however the threads are scheduled. (Two jobs
  // taken by two idle workers at once may record their starts either way.)
  executor.submit(job, 0);
  {
    absl::MutexLock lock(&mu);
    auto first_started = [&] {
      mu.AssertReaderHeld();
      return !starts.empty();
    };
    EXPECT_TRUE(mu.AwaitWithTimeout(absl::Condition(&first_started), absl::Seconds(10)));
  }
  for (int i = 1; i < kJobs; ++i) executor.submit(job, i);
  executor.shutdown(true);
  absl::MutexLock lock(&mu);
  ASSERT_EQ(starts.size(), static_cast<size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(starts[i], i);
  EXPECT_LE(peak, kWorkers);
}

TEST_F(BusyWorkerTest, ShutdownFromARunningJobDoesNotDeadlock) {
  make(5, recording_drops());
  absl::Notification returned;
  executor_->submit([&] {
    executor_->shutdown(/*wait=*/true);
    returned.Notify();
  });
  submit_named("after");
  release_.Notify();
  ASSERT_TRUE(returned.WaitForNotificationWithTimeout(kLong));
  executor_.reset();  // waits for the drained jobs still running
  EXPECT_THAT(record_.ran_names(), ElementsAre("blocker", "after"));
  EXPECT_THAT(record_.dropped_names(), IsEmpty());
}

TEST_F(BusyWorkerTest, DestroyingARunningExecutorDropsTheBacklogAndWaitsForRunningJobs) {
  make(5, recording_drops());
  submit_named("B");
  submit_named("C");
  std::thread releaser([&] {
    // Released only once the backlog has been dropped, so the order is fixed.
    while (record_.dropped_names().size() < 2) std::this_thread::yield();
    release_.Notify();
  });
  executor_.reset();
  releaser.join();
  EXPECT_THAT(record_.dropped_names(), ElementsAre("B", "C"));
  EXPECT_THAT(record_.ran_names(), ElementsAre("blocker")) << "the destructor waited for it";
}

}  // namespace
}  // namespace vandelor_protocol::utils
