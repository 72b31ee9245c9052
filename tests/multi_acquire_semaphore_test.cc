#include "vandelor_protocol/utils/multi_acquire_semaphore.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vandelor_protocol/base/errors.h"

namespace {

using vandelor_protocol::base::ValueError;
using vandelor_protocol::utils::MultiAcquireSemaphore;
using vandelor_protocol::utils::SemaphorePermits;
using namespace std::chrono_literals;

// One acquire(n) on its own thread. The semaphore offers no query of its
// queue, so "has queued" is observed from the outside: the thread has entered
// acquire() and the kernel reports it asleep, and nothing else it does sleeps.
class Acquirer {
 public:
  Acquirer(MultiAcquireSemaphore& sem, int n)
      : thread_([this, &sem, n] {
          tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          sem.acquire(n);
          granted_.store(true);
        }) {}
  ~Acquirer() { thread_.join(); }

  bool granted() const { return granted_.load(); }

  // True once the thread sleeps inside acquire(), i.e. it queued. A short
  // sleep on its way there (the allocator's lock when it is contended) ends
  // within microseconds, so the sleep must hold over several looks in a row.
  bool WaitQueued() {
    constexpr int kLooksInARow = 5;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int asleep = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (granted()) return false;
      pid_t tid = tid_.load();
      asleep = tid != 0 && Sleeping(tid) ? asleep + 1 : 0;
      if (asleep == kLooksInARow) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  bool WaitGranted() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!granted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return granted();
  }

 private:
  static bool Sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "tid (comm) S ...": the state follows the closing parenthesis.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
  }

  std::atomic<pid_t> tid_{0};
  std::atomic<bool> granted_{false};
  std::thread thread_;
};

// Whether `n` permits are free right now and nobody waits: an acquirer that is
// granted at once. Takes the permits and gives them back.
bool FreeNow(MultiAcquireSemaphore& sem, int n) {
  Acquirer probe(sem, n);
  const bool ok = probe.WaitGranted();
  // On failure, free the probe so that joining it cannot hang the test.
  sem.release(ok ? n : 2 * n);
  return ok;
}

TEST(MultiAcquireSemaphore, FullCapacityThenWaiterGrantedByRelease) {
  MultiAcquireSemaphore sem(4);
  sem.acquire(4);  // Exactly the free number, nobody waiting: at once.
  Acquirer one(sem, 1);
  ASSERT_TRUE(one.WaitQueued());
  sem.release(4);
  ASSERT_TRUE(one.WaitGranted());
  EXPECT_TRUE(FreeNow(sem, 3));
  sem.release(1);
  EXPECT_TRUE(FreeNow(sem, 4));
}

TEST(MultiAcquireSemaphore, GrantsInArrivalOrder) {
  MultiAcquireSemaphore sem(1);
  sem.acquire(1);
  std::vector<std::unique_ptr<Acquirer>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(std::make_unique<Acquirer>(sem, 1));
    ASSERT_TRUE(waiters.back()->WaitQueued()) << i;
  }
  // Each release frees one permit, which goes to the oldest waiter only.
  for (int i = 0; i < 5; ++i) {
    sem.release(1);
    ASSERT_TRUE(waiters[i]->WaitGranted()) << i;
    std::this_thread::sleep_for(5ms);
    for (int later = i + 1; later < 5; ++later) EXPECT_FALSE(waiters[later]->granted()) << later;
  }
  sem.release(1);
  EXPECT_TRUE(FreeNow(sem, 1));
}

TEST(MultiAcquireSemaphore, LargeRequestIsNotOvertakenBySmallerLaterOnes) {
  MultiAcquireSemaphore sem(4);
  sem.acquire(3);
  Acquirer a(sem, 3);
  ASSERT_TRUE(a.WaitQueued());
  // One permit is free, yet B queues behind A; so does C asking for none.
  Acquirer b(sem, 1);
  ASSERT_TRUE(b.WaitQueued());
  Acquirer c(sem, 0);
  ASSERT_TRUE(c.WaitQueued());

  // Two free: enough for B and C, not for A, so nobody is granted.
  sem.release(1);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(a.granted());
  EXPECT_FALSE(b.granted());
  EXPECT_FALSE(c.granted());

  // Four free: one release grants A, B and C.
  sem.release(2);
  ASSERT_TRUE(a.WaitGranted());
  ASSERT_TRUE(b.WaitGranted());
  ASSERT_TRUE(c.WaitGranted());

  // Nothing left over: a newcomer for one permit queues.
  Acquirer d(sem, 1);
  ASSERT_TRUE(d.WaitQueued());
  sem.release(4);
  ASSERT_TRUE(d.WaitGranted());
  sem.release(1);
  EXPECT_TRUE(FreeNow(sem, 4));
}

TEST(MultiAcquireSemaphore, ReleaseStopsAtFirstHeadThatDoesNotFit) {
  MultiAcquireSemaphore sem(6);
  sem.acquire(6);
  std::vector<std::unique_ptr<Acquirer>> waiters;
  for (int n : {2, 1, 4, 1}) {
    waiters.push_back(std::make_unique<Acquirer>(sem, n));
    ASSERT_TRUE(waiters.back()->WaitQueued()) << waiters.size();
  }
  auto granted = [&] {
    std::vector<bool> flags;
    for (auto& waiter : waiters) flags.push_back(waiter->granted());
    return flags;
  };
  sem.release(0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(granted(), (std::vector<bool>{false, false, false, false}));

  sem.release(4);  // The first two fit; the third (4) not in the 1 left, though the fourth would.
  ASSERT_TRUE(waiters[0]->WaitGranted());
  ASSERT_TRUE(waiters[1]->WaitGranted());
  sem.release(2);  // The rest of the main thread's permits: 3 free, still not enough for the third.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(granted(), (std::vector<bool>{true, true, false, false}));

  sem.release(2);  // On behalf of the first: 5 free, the third then the fourth.
  ASSERT_TRUE(waiters[2]->WaitGranted());
  ASSERT_TRUE(waiters[3]->WaitGranted());
  sem.release(1 + 4 + 1);  // What the others hold.
  EXPECT_TRUE(FreeNow(sem, 6));
}

TEST(MultiAcquireSemaphore, ZeroPermitsWithNobodyWaitingReturnsAtOnce) {
  MultiAcquireSemaphore empty(0);
  empty.acquire(0);
  MultiAcquireSemaphore sem(2);
  sem.acquire(0);
  EXPECT_TRUE(FreeNow(sem, 2));
}

TEST(MultiAcquireSemaphore, RequestsThatCanNeverBeGrantedAreRefused) {
  EXPECT_THROW(MultiAcquireSemaphore(-1), ValueError);
  MultiAcquireSemaphore sem(3);
  EXPECT_THROW(sem.acquire(4), ValueError);
  EXPECT_THROW(sem.acquire(-1), ValueError);
  EXPECT_THROW(sem.release(-1), ValueError);
  // A refused request neither took permits nor stayed queued.
  EXPECT_TRUE(FreeNow(sem, 3));
}

TEST(MultiAcquireSemaphore, NeverMorePermitsOutThanExistUnderContention) {
  constexpr int kCapacity = 5;
  constexpr int kThreads = 12;
  constexpr int kRounds = 500;
  MultiAcquireSemaphore sem(kCapacity);
  std::atomic<int> in_use{0};
  std::atomic<int> worst{0};
  std::atomic<long> grants{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int n = 1 + (t + i) % kCapacity;
        SemaphorePermits permits(sem, n);
        const int now = in_use.fetch_add(n) + n;
        int seen = worst.load();
        while (now > seen && !worst.compare_exchange_weak(seen, now)) {
        }
        grants.fetch_add(1);
        in_use.fetch_sub(n);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(worst.load(), kCapacity);
  EXPECT_EQ(grants.load(), long{kThreads} * kRounds);
  EXPECT_EQ(in_use.load(), 0);
  // Every permit came back.
  EXPECT_TRUE(FreeNow(sem, kCapacity));
}

TEST(SemaphorePermits, ReleasesOnceWhetherEarlyMovedOrAtScopeEnd) {
  MultiAcquireSemaphore sem(3);
  {
    SemaphorePermits outer(sem, 2);
    EXPECT_EQ(outer.count(), 2);
    SemaphorePermits moved(std::move(outer));
    EXPECT_EQ(outer.count(), 0);  // NOLINT(bugprone-use-after-move): a moved-from guard holds nothing.
    EXPECT_EQ(moved.count(), 2);
    SemaphorePermits single(sem, 1);
    single.release();
    single.release();
    EXPECT_EQ(single.count(), 0);
    EXPECT_TRUE(FreeNow(sem, 1));
    single = std::move(moved);  // Takes over the two permits.
    EXPECT_EQ(single.count(), 2);
  }
  // Exactly the three permits are free again: one more would not be.
  EXPECT_TRUE(FreeNow(sem, 3));
  sem.acquire(3);
  Acquirer extra(sem, 1);
  ASSERT_TRUE(extra.WaitQueued());
  sem.release(3);
  ASSERT_TRUE(extra.WaitGranted());
}

}  // namespace
