// ThreadPoolExecutorLimitedDeque: submitting into a full backlog. Producers
// never wait; every submit drops the oldest waiting job through the callback.
#include <atomic>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "absl/synchronization/notification.h"
#include "vandelor_protocol/utils/thread_pool_executor_limited_deque.h"

namespace {

using vandelor_protocol::utils::ThreadPoolExecutorLimitedDeque;

constexpr int kBacklog = 64;

// One worker held by a job that waits for `release`, so nothing leaves the
// backlog but drops.
struct FullExecutor {
  FullExecutor()
      : executor(/*max_workers=*/1, kBacklog,
                 [this](ThreadPoolExecutorLimitedDeque::Job) { drops.fetch_add(1, std::memory_order_relaxed); }) {
    executor.submit([this] {
      started.Notify();
      release.WaitForNotification();
    });
    started.WaitForNotification();
    for (int i = 0; i < kBacklog; ++i) executor.submit([](int) {}, i);
  }
  ~FullExecutor() {
    release.Notify();
    executor.shutdown(/*wait=*/true, /*cancel_futures=*/true);
  }

  absl::Notification started;
  absl::Notification release;
  std::atomic<std::int64_t> drops{0};
  // Last: destroyed first, while what the callback uses is alive.
  ThreadPoolExecutorLimitedDeque executor;
};

FullExecutor* full_executor = nullptr;

void SetUpFull(const benchmark::State&) { full_executor = new FullExecutor(); }
void TearDownFull(const benchmark::State&) {
  delete full_executor;
  full_executor = nullptr;
}

void BM_LimitedDequeSubmitWhenFull(benchmark::State& state) {
  FullExecutor& full = *full_executor;
  // Read before the loop's start barrier and after its end barrier, so thread
  // 0 sees every drop that the threads' submits caused.
  const std::int64_t drops_before = full.drops.load();
  std::int64_t i = 0;
  for (auto _ : state) full.executor.submit([](std::int64_t) {}, i++);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const auto submits = static_cast<double>(state.iterations()) * state.threads();
    state.counters["drops_per_submit"] = static_cast<double>(full.drops.load() - drops_before) / submits;
  }
}
BENCHMARK(BM_LimitedDequeSubmitWhenFull)
    ->Setup(SetUpFull)
    ->Teardown(TearDownFull)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
