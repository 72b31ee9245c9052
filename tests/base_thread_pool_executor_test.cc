/*
 * Runs jobs on a small thread pool and checks the futures that come back: results, exceptions,
 * cancellation, callbacks and the ways to shut down. Jobs wait in a queue for a worker, and
 * workers are started as needed up to a limit. To make timing certain, tests park a job on a
 * Notification, look at the state while it is held, and then release it. Such a job has to be
 * released before anything waits for it, or the wait would not end.
 */
#include "vandelor_protocol/base/thread_pool_executor.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/report_capture.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kLong = std::chrono::seconds(30);
constexpr auto kShort = std::chrono::milliseconds(20);

// Linux keeps thread names in 16 bytes including the final null, so at most 15 characters come
// back.
std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

using vp_test::ReportCapture;

TEST(ThreadPoolExecutorTest, RejectsFewerThanOneWorker) {
  for (int max_workers : {0, -1}) {
    try {
      ThreadPoolExecutor pool(max_workers);
      FAIL() << "accepted max_workers " << max_workers;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "max_workers must be greater than 0");
    }
  }
  ThreadPoolExecutor one(1);
  EXPECT_EQ(one.max_workers(), 1);
}

// Four producers submit 200 jobs each. Numbers do not overlap between producers: p = 2 and i = 5
// give 2005, whose future must return 4010, so a result delivered to the wrong future shows up.
TEST(ThreadPoolExecutorTest, FuturesUnderContentionGetTheirOwnResults) {
  constexpr int kWorkers = 4;
  ThreadPoolExecutor pool(kWorkers, "contention");
  absl::Mutex mu;
  int concurrent = 0;
  int peak = 0;
  std::set<std::thread::id> worker_ids;

  std::vector<std::thread> producers;
  // Sized before the threads start, so each producer appends to its own inner list and the lists
  // need no lock.
  std::vector<std::vector<std::pair<int, Future<int>>>> submitted(4);
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i) {
        const int n = p * 1000 + i;
        submitted[p].emplace_back(n, pool.submit([&, n] {
          {
            absl::MutexLock lock(&mu);
            peak = std::max(peak, ++concurrent);
            worker_ids.insert(std::this_thread::get_id());
          }
          // Yields outside the lock while still counted as running, which gives other jobs a
          // chance to overlap and raise the peak.
          std::this_thread::yield();
          absl::MutexLock lock(&mu);
          --concurrent;
          return n * 2;
        }));
      }
    });
  }
  for (auto& t : producers) t.join();
  for (auto& list : submitted) {
    for (auto& [n, future] : list) EXPECT_EQ(future.get(), n * 2);
  }
  absl::MutexLock lock(&mu);
  EXPECT_LE(peak, kWorkers);
  EXPECT_LE(worker_ids.size(), static_cast<size_t>(kWorkers));
}

// Names of this process's threads that start with `prefix`.
std::vector<std::string> threads_named(const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between being listed and being read. The name then stays empty and does not
    // match the prefix.
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  // Directory order is unspecified, so names are sorted to make them comparable with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ThreadPoolExecutorTest, StartsWorkersOnDemandUpToMaxWorkers) {
  // A fresh prefix per run: a joined thread may linger in /proc for a moment.
  static int run = 0;
  const std::string prefix = "od" + std::to_string(run++);
  ThreadPoolExecutor pool(3, prefix);
  // The underscore belongs to the search, or "od1" would also find threads of "od10".
  EXPECT_THAT(threads_named(prefix + "_"), ElementsAre()) << "no job, no thread";

  absl::Notification release;
  std::atomic<int> started{0};
  // Counts itself, then occupies its worker until release, so the count shows how many workers
  // have picked up a job.
  auto block = [&] {
    ++started;
    release.WaitForNotification();
  };
  std::vector<Future<void>> futures;
  futures.push_back(pool.submit(block));
  while (started < 1) std::this_thread::yield();
  EXPECT_THAT(threads_named(prefix + "_"), ElementsAre(prefix + "_0"));

  // Makes five jobs for three workers: three start and two stay queued until release.
  for (int i = 0; i < 4; ++i) futures.push_back(pool.submit(block));
  while (started < 3) std::this_thread::yield();
  EXPECT_THAT(threads_named(prefix + "_"),
              ElementsAre(prefix + "_0", prefix + "_1", prefix + "_2"));
  EXPECT_EQ(started, 3) << "the other jobs wait for a free worker";

  // One Notify() frees the waiting jobs and also those that reach the wait later, so the two
  // queued jobs run straight through.
  release.Notify();
  for (auto& f : futures) f.get();
  EXPECT_EQ(started, 5);
}

TEST(ThreadPoolExecutorTest, WorkersAreNamedAfterThePrefix) {
  struct Case {
    std::string prefix;
    std::string expected;
  };
  // The worker number is added before the name is cut: "a-very-long-prefix_0" keeps its first 15
  // characters, "a-very-long-pre", and loses the number.
  for (const Case& c : {Case{"abort-", "abort-_0"}, Case{"a-very-long-prefix", "a-very-long-pre"}}) {
    ThreadPoolExecutor pool(2, c.prefix);
    EXPECT_EQ(pool.submit(current_thread_name).get(), c.expected);
  }
  ThreadPoolExecutor unnamed(1);
  EXPECT_THAT(unnamed.submit(current_thread_name).get(), HasSubstr("ThreadPool-"));
}

// An exception must not end the worker that ran the job. It is kept in the future and thrown again
// by get() with its own type.
TEST(ThreadPoolExecutorTest, JobExceptionsComeOutOfGet) {
  ThreadPoolExecutor pool(2);
  // The return type is spelled out because the body only throws, and the future would otherwise be
  // one of void.
  auto value_error = pool.submit([]() -> int { throw ValueError("bad value"); });
  auto std_error = pool.submit([] { throw std::logic_error("logic"); });
  auto interrupt = pool.submit([] { throw KeyboardInterrupt{}; });

  try {
    value_error.get();
    FAIL() << "no exception";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "bad value");
  }
  EXPECT_THROW(std_error.get(), std::logic_error);
  EXPECT_THROW(interrupt.get(), KeyboardInterrupt);
  // get() may be repeated and gives the same failure.
  EXPECT_THROW(value_error.get(), ValueError);
  // A failed job counts as done, but not as cancelled.
  EXPECT_TRUE(value_error.done());
  EXPECT_FALSE(value_error.cancelled());
  // The workers survived.
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

TEST(ThreadPoolExecutorTest, VoidAndMoveOnlyResults) {
  ThreadPoolExecutor pool(1);
  std::atomic<bool> ran{false};
  Future<void> v = pool.submit([&] { ran = true; });
  v.get();
  EXPECT_TRUE(ran);

  Future<std::unique_ptr<int>> p = pool.submit([] { return std::make_unique<int>(5); });
  // get() moves the value out, as a unique_ptr cannot be copied. That is why asking a second time
  // throws, while a stored exception can be fetched repeatedly.
  std::unique_ptr<int> value = p.get();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 5);
  EXPECT_THROW(p.get(), RuntimeError);
}

TEST(ThreadPoolExecutorTest, StatesAndWaitFollowTheJob) {
  ThreadPoolExecutor pool(1);
  absl::Notification started, release;
  auto future = pool.submit([&] {
    started.Notify();
    release.WaitForNotification();
    return 1;
  });
  // Without this wait the job might still be queued, and cancel() below would succeed.
  started.WaitForNotification();
  EXPECT_TRUE(future.running());
  EXPECT_FALSE(future.done());
  EXPECT_FALSE(future.wait_for(kShort));
  EXPECT_FALSE(future.cancel()) << "a running job cannot be cancelled";
  release.Notify();
  EXPECT_TRUE(future.wait_for(kLong));
  EXPECT_TRUE(future.done());
  EXPECT_FALSE(future.running());
  EXPECT_FALSE(future.cancel()) << "a finished job cannot be cancelled";
  EXPECT_EQ(future.get(), 1);
}

TEST(ThreadPoolExecutorTest, CancelBeforeStartSkipsTheJob) {
  ThreadPoolExecutor pool(1);
  absl::Notification started, release;
  auto blocker = pool.submit([&] {
    started.Notify();
    release.WaitForNotification();
  });
  // The only worker is now occupied, so the next job is certain to stay in the queue and can be
  // cancelled.
  started.WaitForNotification();

  std::atomic<bool> ran{false};
  auto queued = pool.submit([&] { ran = true; });
  std::atomic<int> callbacks{0};
  queued.add_done_callback([&] { ++callbacks; });

  EXPECT_TRUE(queued.cancel());
  EXPECT_TRUE(queued.cancel()) << "cancelling again still reports cancelled";
  EXPECT_TRUE(queued.cancelled());
  EXPECT_TRUE(queued.done());
  // Read right after cancel() without any wait: the callback ran inside that call, and the second
  // cancel() did not run it again.
  EXPECT_EQ(callbacks, 1);
  EXPECT_THROW(queued.get(), CancelledError);

  release.Notify();
  blocker.get();
  // Waits for the worker to end. Only then does an unset flag prove that the cancelled job was
  // skipped and not just late.
  pool.shutdown(true);
  EXPECT_FALSE(ran);
  EXPECT_EQ(callbacks, 1);
}

TEST(ThreadPoolExecutorTest, DoneCallbacksRunOnceWhereTheJobCompletes) {
  ReportCapture reports;
  ThreadPoolExecutor pool(1);
  absl::Notification release;
  // Held back until the callbacks are registered; on a finished job they would run at once in this
  // thread instead of on the worker.
  auto future = pool.submit([&] { release.WaitForNotification(); });

  absl::Mutex mu;
  std::vector<std::string> order;
  std::thread::id callback_thread;
  future.add_done_callback([&] {
    absl::MutexLock lock(&mu);
    order.push_back("first");
    callback_thread = std::this_thread::get_id();
  });
  // Its exception is reported and must not keep the third callback from running.
  future.add_done_callback([] { throw std::runtime_error("callback broke"); });
  future.add_done_callback([&] {
    absl::MutexLock lock(&mu);
    order.push_back("third");
  });
  release.Notify();
  future.get();
  pool.shutdown(true);  // the callbacks have run once the worker has ended

  {
    absl::MutexLock lock(&mu);
    EXPECT_THAT(order, ElementsAre("first", "third"));
    EXPECT_NE(callback_thread, std::this_thread::get_id());
  }
  EXPECT_THAT(reports.texts(), ElementsAre(HasSubstr("callback broke")));

  // Already done: runs at once, in the calling thread.
  std::thread::id late_thread;
  future.add_done_callback([&] { late_thread = std::this_thread::get_id(); });
  EXPECT_EQ(late_thread, std::this_thread::get_id());
}

// After shutdown a job could wait forever for a worker, so submit() refuses it with an exception
// instead of returning a future.
TEST(ThreadPoolExecutorTest, SubmitAfterShutdownFails) {
  ThreadPoolExecutor pool(1);
  pool.shutdown(false);
  try {
    pool.submit([] {});
    FAIL() << "submit accepted after shutdown";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "cannot schedule new futures after shutdown");
  }
  pool.shutdown(true);  // may be called again
}

TEST(ThreadPoolExecutorTest, ShutdownWithoutWaitCancelsQueuedJobs) {
  ThreadPoolExecutor pool(1);
  absl::Notification started, release;
  auto running = pool.submit([&] {
    started.Notify();
    release.WaitForNotification();
    return 1;
  });
  started.WaitForNotification();
  std::atomic<int> ran{0};
  std::atomic<int> callbacks{0};
  std::vector<Future<void>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(pool.submit([&] { ++ran; }));
    queued.back().add_done_callback([&] { ++callbacks; });
  }

  // The running job keeps its worker, while the three queued ones are cancelled before the call
  // returns. Their callbacks have therefore run here too, so the counts can be checked without
  // waiting.
  pool.shutdown(/*wait=*/false, /*cancel_futures=*/true);
  for (auto& f : queued) EXPECT_TRUE(f.cancelled());
  EXPECT_EQ(callbacks, 3) << "cancelled futures run their callbacks in the caller";
  EXPECT_FALSE(running.done()) << "shutdown without wait returned before the running job";

  release.Notify();
  EXPECT_EQ(running.get(), 1);
  // A later shutdown may still wait for the worker. After it no job can start, so the zero below
  // is final.
  pool.shutdown(true);
  EXPECT_EQ(ran, 0);
}

// Two workers and jobs that sleep leave a backlog when shutdown begins. Without cancel_futures
// that backlog must still be worked off.
TEST(ThreadPoolExecutorTest, WaitingShutdownRunsEveryAcceptedJob) {
  ThreadPoolExecutor pool(2);
  absl::Mutex mu;
  std::vector<int> done;
  std::vector<Future<void>> futures;
  for (int i = 0; i < 20; ++i) {
    futures.push_back(pool.submit([&, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      absl::MutexLock lock(&mu);
      done.push_back(i);
    }));
  }
  pool.shutdown(/*wait=*/true);
  for (auto& f : futures) EXPECT_TRUE(f.done());
  absl::MutexLock lock(&mu);
  // Only the number is checked, since two workers may finish jobs in another order than they were
  // submitted.
  EXPECT_EQ(done.size(), 20u);
}

TEST(ThreadPoolExecutorTest, ShutdownFromOwnWorkerDoesNotDeadlock) {
  ThreadPoolExecutor pool(2);
  absl::Notification other_started, release_other;
  auto other = pool.submit([&] {
    other_started.Notify();
    release_other.WaitForNotification();
    return 2;
  });
  // With the first worker held, the next job must go to the second one, so the shutdown below has
  // another worker to wait for.
  other_started.WaitForNotification();
  auto self = pool.submit([&] {
    // Has to come before the shutdown, which waits for the other job and would otherwise block for
    // good.
    release_other.Notify();
    pool.shutdown(/*wait=*/true);
    // The other worker has finished by now.
    return other.done();
  });
  EXPECT_TRUE(self.get());
  EXPECT_EQ(other.get(), 2);
  EXPECT_THROW(pool.submit([] {}), RuntimeError);
}

TEST(ThreadPoolExecutorTest, PoolMayBeDestroyedByItsOwnJob) {
  // The pool's owner sits in a shared holder of which the job keeps a copy, so the job can reset
  // the owner whatever the test still holds.
  auto pool = std::make_shared<std::unique_ptr<ThreadPoolExecutor>>(
      std::make_unique<ThreadPoolExecutor>(1));
  absl::Notification destroyed;
  (*pool)->submit([pool, &destroyed] {
    // The destructor must not join the thread it is running on. Afterwards the job touches just
    // its own captures, not the destroyed pool.
    pool->reset();  // runs ~ThreadPoolExecutor on its own worker
    destroyed.Notify();
  });
  EXPECT_TRUE(destroyed.WaitForNotificationWithTimeout(absl::Seconds(30)));
}

}  // namespace
}  // namespace vandelor_protocol::base
