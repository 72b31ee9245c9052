// base::BlockingQueue: values handed from one producer thread to one consumer
// thread.
#include <cstddef>
#include <cstdint>
#include <thread>

#include <benchmark/benchmark.h>

#include "vandelor_protocol/base/blocking_queue.h"

namespace {

using vandelor_protocol::base::BlockingQueue;

// Values per iteration; the consumer acknowledges each batch, so the time
// covers the gets as well as the puts.
constexpr std::int64_t kBatch = 4096;
constexpr std::int64_t kStop = -1;

// range(0) is the queue's maxsize (0: unbounded; 1: strict hand-over).
void BM_BlockingQueuePutGet(benchmark::State& state) {
  BlockingQueue<std::int64_t> queue(static_cast<std::size_t>(state.range(0)));
  BlockingQueue<std::int64_t> acks;
  std::thread consumer([&] {
    std::int64_t taken = 0;
    for (;;) {
      const std::int64_t value = queue.get();
      if (value == kStop) return;
      if (++taken % kBatch == 0) acks.put(taken);
    }
  });
  std::int64_t next = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kBatch; ++i) queue.put(next++);
    benchmark::DoNotOptimize(acks.get());
  }
  queue.put(kStop);
  consumer.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BlockingQueuePutGet)->ArgName("maxsize")->Arg(0)->Arg(1)->Arg(1024)->UseRealTime();

}  // namespace
