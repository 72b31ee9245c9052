/*
 * Turns nominal durations into real waits: one process-wide factor scales a duration into a
 * steady-clock deadline, and both sleeps wait against it. Scoped checks form a per-thread chain,
 * innermost current. Wall time ignores the factor.
 */
#include "vandelor_protocol/base/clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vandelor_protocol::base {
namespace {
std::atomic<double> g_time_scale{1.0};
}  // namespace

void set_time_scale(double scale) {
  // Negated so that NaN is refused too; `scale <= 0` would let it through.
  if (!(scale > 0)) throw std::invalid_argument("time scale must be > 0");
  g_time_scale.store(scale, std::memory_order_relaxed);
}

double time_scale() { return g_time_scale.load(std::memory_order_relaxed); }

SteadyClock::duration scaled(Seconds d) {
  // At scale 0.5, 2 s becomes 1 s; the cast drops any fraction of a clock tick.
  return std::chrono::duration_cast<SteadyClock::duration>(d * time_scale());
}

// Reads the scale once, so a later set_time_scale() leaves existing deadlines alone.
SteadyClock::time_point deadline_after(Seconds d) { return SteadyClock::now() + scaled(d); }

namespace {
thread_local const ScopedWaitCheck* tls_wait_check = nullptr;
}  // namespace

ScopedWaitCheck::ScopedWaitCheck(std::function<void()> check, SteadyClock::duration slice)
    : check_(std::move(check)), slice_(slice), outer_(tls_wait_check) {
  tls_wait_check = this;
}

// Nested checks must end in reverse order on their own thread, or this restores the wrong one.
ScopedWaitCheck::~ScopedWaitCheck() { tls_wait_check = outer_; }

const ScopedWaitCheck* ScopedWaitCheck::current() { return tls_wait_check; }

void sleep_for(Seconds d) {
  if (d.count() <= 0) return;
  wait_with_checks(deadline_after(d), [](SteadyClock::time_point until) {
    std::this_thread::sleep_until(until);
    return false;
  });
}

bool sleep_for(Seconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  const SteadyClock::time_point deadline = deadline_after(d.count() > 0 ? d : Seconds(0));
  // Only a stop request ends the wait early; spurious wake-ups go back to sleep.
  wait_with_checks(deadline, [&](SteadyClock::time_point until) {
    std::unique_lock lock(mu);
    // The mutex guards no data; the wait merely requires a lock.
    wake.wait_until(lock, stop, until, [] { return false; });
    return stop.stop_requested();
  });
  return !stop.stop_requested();
}

double wall_time() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vandelor_protocol::base
