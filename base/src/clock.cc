/*
 * Converts nominal seconds into steady-clock durations, deadlines and sleeps, all multiplied by
 * one process-wide factor. The factor is read at each conversion, so a change leaves deadlines
 * already computed as they were; wall_time() ignores it.
 */
#include "vandelor_protocol/base/clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vandelor_protocol::base {
namespace {
std::atomic<double> g_time_scale{1.0};
}  // namespace

void set_time_scale(double scale) {
  // Negated so that NaN, for which every comparison is false, is refused too.
  if (!(scale > 0)) throw std::invalid_argument("time scale must be > 0");
  g_time_scale.store(scale, std::memory_order_relaxed);
}

double time_scale() { return g_time_scale.load(std::memory_order_relaxed); }

// With a scale of 0.5, 10 s becomes 5 s.
SteadyClock::duration scaled(Seconds d) {
  return std::chrono::duration_cast<SteadyClock::duration>(d * time_scale());
}

SteadyClock::time_point deadline_after(Seconds d) { return SteadyClock::now() + scaled(d); }

void sleep_for(Seconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(scaled(d));
}

// Returns false if a stop was requested, even when d is zero or negative and nothing is waited
// for.
bool sleep_for(Seconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // Only a stop request ends the wait early; spurious wake-ups go back to sleep.
  wake.wait_for(lock, stop, d.count() > 0 ? scaled(d) : SteadyClock::duration::zero(), [] { return false; });
  return !stop.stop_requested();
}

double wall_time() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vandelor_protocol::base
