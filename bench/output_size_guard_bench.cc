// The output size guard: an output within the limit costs one size
// computation; an oversized one is cut in place, without a second copy.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "src/output_size_guard.h"
#include "vandelor/api/service.pb.h"

namespace {

namespace api = vandelor::api;
namespace detail = vandelor_protocol::detail;

constexpr std::size_t kLimit = detail::MAX_RUNNER_RESPONSE_SIZE;
constexpr std::size_t kMiB = 1024 * 1024;

// An output with one text of about `text_bytes`, grown or shrunk so that it
// serialises to exactly `total` bytes when `total` is not 0.
api::RunnerItemOutput make_output(std::size_t text_bytes, std::size_t total = 0) {
  api::RunnerItemOutput out;
  std::string* raw =
      out.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->mutable_raw();
  raw->assign(text_bytes, 'x');
  for (int round = 0; total != 0 && round < 8 && out.ByteSizeLong() != total; ++round) {
    const std::size_t now = out.ByteSizeLong();
    if (now < total) {
      raw->append(total - now, 'x');
    } else {
      raw->resize(raw->size() - (now - total));
    }
  }
  return out;
}

// A VmHWM / VmRSS value of /proc/self/status in bytes, or -1.
long long proc_status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t key_len = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, key_len, key) == 0 && line.size() > key_len && line[key_len] == ':') {
      return std::stoll(line.substr(key_len + 1)) * 1024;  // the file gives kB
    }
  }
  return -1;
}

// Sets the peak RSS back to the current RSS, so that the next peak belongs to
// what runs after. False where the kernel does not allow it.
bool reset_peak_rss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

void BM_GuardWithinLimit(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  api::RunnerItemOutput out = make_output(total > 64 ? total - 64 : total, total);
  if (out.ByteSizeLong() != total) {
    state.SkipWithError("could not size the output");
    return;
  }
  for (auto _ : state) {
    auto got = detail::truncate_runner_item_output(&out);
    benchmark::DoNotOptimize(got);
  }
  state.counters["output_bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_GuardWithinLimit)
    ->ArgName("bytes")
    ->Arg(256)
    ->Arg(64 * 1024)
    ->Arg(static_cast<std::int64_t>(kLimit) - 1)
    ->Arg(static_cast<std::int64_t>(kLimit));

// A ~130 MiB text output, cut down in place. Each iteration builds a fresh
// output outside the timing; the peak RSS counter is how far the process's
// peak rose during the cut alone (a second copy would add ~120 MiB).
void BM_GuardCutsOversized(benchmark::State& state) {
  const std::size_t text_bytes = 130 * kMiB;
  const bool can_reset = reset_peak_rss();
  long long worst_growth = 0;
  std::size_t final_size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    api::RunnerItemOutput out = make_output(text_bytes);
    if (can_reset) reset_peak_rss();
    const long long before = proc_status_bytes("VmHWM");
    state.ResumeTiming();

    auto got = detail::truncate_runner_item_output(&out);
    benchmark::DoNotOptimize(got);

    state.PauseTiming();
    const long long after = proc_status_bytes("VmHWM");
    if (after - before > worst_growth) worst_growth = after - before;
    final_size = out.ByteSizeLong();
    {
      api::RunnerItemOutput freed;
      out.Swap(&freed);
    }
    state.ResumeTiming();
  }
  state.counters["input_MiB"] = static_cast<double>(text_bytes) / kMiB;
  state.counters["final_MiB"] = static_cast<double>(final_size) / kMiB;
  state.counters["peak_rss_growth_MiB"] =
      can_reset ? static_cast<double>(worst_growth) / kMiB : -1.0;
}
BENCHMARK(BM_GuardCutsOversized)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
