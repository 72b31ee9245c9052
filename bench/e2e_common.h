// What the end-to-end benchmark's processes share: arguments, the timing
// window and the memory figures of /proc/self/status.
#ifndef VANDELOR_PROTOCOL_BENCH_E2E_COMMON_H_
#define VANDELOR_PROTOCOL_BENCH_E2E_COMMON_H_

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "vandelor/api/service.pb.h"

namespace e2e {

namespace api = vandelor::api;
using Clock = std::chrono::steady_clock;
using Request = api::PostRunnerItemOutputsRequest;
using Response = api::MultiRunnerItemResponse;

// Output rates are computed from these two constants, not counted, so they hold only if a generate
// item really yields 8 outputs and a stream item 4.
constexpr int kGenerateWords = 8;
constexpr int kStreamItems = 4;

// ---- small helpers -----------------------------------------------------------

using Args = std::map<std::string, std::string>;

// Turns "--port 50 --quick" into {port: "50", quick: "1"}. A word that starts with "--" is never
// taken as a value, though "-1" is; a repeated flag keeps its last value.
inline Args ParseArgs(int argc, char** argv, int first) {
  Args args;
  for (int i = first; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag.rfind("--", 0) != 0) continue;
    flag = flag.substr(2);
    if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
      args[flag] = argv[++i];
    } else {
      args[flag] = "1";
    }
  }
  return args;
}

// The fallback covers only a missing key: text that is not a number reads as 0.
inline long ArgInt(const Args& args, const std::string& key, long fallback) {
  auto it = args.find(key);
  return it == args.end() ? fallback : std::atol(it->second.c_str());
}

inline std::string ArgStr(const Args& args, const std::string& key, const std::string& fallback = "") {
  auto it = args.find(key);
  return it == args.end() ? fallback : it->second;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
inline long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon makes the whole field name match, and atol then skips the blanks and stops before
  // the unit.
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// User plus system time of the whole process, so with several busy threads it can grow faster than
// wall time.
inline double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline std::string Words(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? " word" : "word") + std::to_string(i);
  return text;
}

// The window between the end of the warm-up and the last item.
class Window {
 public:
  Window(long warmup, long items) : warmup_(warmup), total_(warmup + items) {}

  // One item finished.
  void Tick() {
    // The atomic increment gives each finishing thread its own n, so one thread alone records each
    // edge and the other ticks skip the mutex. Each block frees the lock at its end, as one tick
    // may enter both.
    const long n = ++count_;
    if (n == warmup_ + 1) {
      std::lock_guard<std::mutex> lock(mu_);
      start_wall_ = Clock::now();
      start_cpu_ = CpuSeconds();
      start_rss_ = StatusKiB("VmRSS");
    }
    if (n == total_) {
      std::lock_guard<std::mutex> lock(mu_);
      end_wall_ = Clock::now();
      end_cpu_ = CpuSeconds();
      end_rss_ = StatusKiB("VmRSS");
      // Set under the mutex after the end figures, so a woken waiter finds them complete.
      full_ = true;
      cv_.notify_all();
    }
  }
  // Claims the next item to run; false once every item is claimed.
  bool claim(long* index) {
    *index = claimed_++;
    // Indexes include the warm-up: warmup 2 and items 3 hand out 0 to 4. Later claims still raise
    // the counter but return false.
    return *index < total_;
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return full_; });
  }
  // Prints the window as key=value lines.
  void Print(long items, long outputs_per_item) {
    // Expects a full window and the item count without warm-up. For 1000 items in 2 s it prints
    // 2000 us per item and 500 items per second.
    std::lock_guard<std::mutex> lock(mu_);
    const double wall = std::chrono::duration<double>(end_wall_ - start_wall_).count();
    const double cpu = end_cpu_ - start_cpu_;
    std::printf("us_per_item=%.2f\ncpu_us_per_item=%.2f\nitems_per_s=%.1f\noutputs_per_s=%.1f\n",
                wall * 1e6 / static_cast<double>(items), cpu * 1e6 / static_cast<double>(items),
                static_cast<double>(items) / wall, static_cast<double>(items * outputs_per_item) / wall);
    // VmHWM is the process's peak so far, so it can stem from before the window.
    std::printf("rss_start_kib=%ld\nrss_end_kib=%ld\nhwm_kib=%ld\n", start_rss_, end_rss_, StatusKiB("VmHWM"));
    std::fflush(stdout);
  }

 private:
  const long warmup_;
  const long total_;
  std::atomic<long> count_{0};
  std::atomic<long> claimed_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
  Clock::time_point start_wall_{}, end_wall_{};
  double start_cpu_ = 0, end_cpu_ = 0;
  long start_rss_ = 0, end_rss_ = 0;
};

// Any other mode counts as one output per item.
inline long OutputsPerItem(const std::string& mode) {
  if (mode == "generate") return kGenerateWords;
  if (mode == "stream") return kStreamItems;
  return 1;
}

}  // namespace e2e

#endif  // VANDELOR_PROTOCOL_BENCH_E2E_COMMON_H_
