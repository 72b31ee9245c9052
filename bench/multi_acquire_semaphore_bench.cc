// MultiAcquireSemaphore: the uncontended quick path, and many threads taking
// and giving back several permits at once.
#include <benchmark/benchmark.h>

#include "vandelor_protocol/utils/multi_acquire_semaphore.h"

namespace {

using vandelor_protocol::utils::MultiAcquireSemaphore;

// One thread, free permits, nobody queued: acquire and release take only the
// mutex.
void BM_SemaphoreUncontended(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  MultiAcquireSemaphore semaphore(8);
  for (auto _ : state) {
    semaphore.acquire(n);
    semaphore.release(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SemaphoreUncontended)->Arg(1)->Arg(4);

// Threads share a semaphore of 4 permits; each takes range(0) of them and
// gives them back. With more demand than permits, requests queue and releases
// grant them in arrival order.
constexpr int kSharedCapacity = 4;
MultiAcquireSemaphore& shared_semaphore() {
  static MultiAcquireSemaphore& semaphore = *new MultiAcquireSemaphore(kSharedCapacity);
  return semaphore;
}

void BM_SemaphoreContended(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  MultiAcquireSemaphore& semaphore = shared_semaphore();
  for (auto _ : state) {
    semaphore.acquire(n);
    semaphore.release(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SemaphoreContended)
    ->ArgName("n")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
