// The library's one clock and sleeper.
//
// Every wait the library makes (time-outs, pauses, retries) goes through
// scaled(), so tests can shrink a 46 s time-out to milliseconds with
// set_time_scale(). Log texts keep the configured, unscaled values.
// Thread-safe.
#ifndef VANDELOR_PROTOCOL_BASE_CLOCK_H_
#define VANDELOR_PROTOCOL_BASE_CLOCK_H_

#include <chrono>
#include <functional>
#include <stop_token>

namespace vandelor_protocol::base {

// Seconds as a real number, the unit the runner's settings are given in.
using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;

// The factor applied to every wait; 1.0 unless a test changes it. Must be > 0.
void set_time_scale(double scale);
double time_scale();

// `d` multiplied by the time scale, as a steady-clock duration.
SteadyClock::duration scaled(Seconds d);

// A steady-clock deadline `d` (scaled) from now.
SteadyClock::time_point deadline_after(Seconds d);

// Sleeps for `d` (scaled).
void sleep_for(Seconds d);

// Sleeps for `d` (scaled), or until a stop is requested on `stop`, whichever
// comes first. Returns false when the sleep was cut short (also when the stop
// had been requested before the call).
bool sleep_for(Seconds d, std::stop_token stop);

// Monotonic now.
inline SteadyClock::time_point monotonic_now() { return SteadyClock::now(); }

// Wall-clock seconds since the Unix epoch.
double wall_time();

// A check that the waits of one thread run while they wait, at least every
// `slice` (unscaled): a host that must see its own events while the library
// waits in its thread installs one for a scope (the Python binding lets the
// interpreter's signal handlers run there, so Ctrl-C reaches a waiting
// worker). The check may throw to end the wait; what it throws passes out of
// the wait unchanged. It is called with none of the library's locks held.
// Waits on threads without a check are not cut into slices. Confined to the
// thread that makes it; scopes nest, the innermost check applies.
class ScopedWaitCheck {
 public:
  ScopedWaitCheck(std::function<void()> check, SteadyClock::duration slice);
  ~ScopedWaitCheck();
  ScopedWaitCheck(const ScopedWaitCheck&) = delete;
  ScopedWaitCheck& operator=(const ScopedWaitCheck&) = delete;

  // The calling thread's innermost check, or null.
  static const ScopedWaitCheck* current();

  const std::function<void()>& check() const { return check_; }
  SteadyClock::duration slice() const { return slice_; }

 private:
  const std::function<void()> check_;
  const SteadyClock::duration slice_;
  const ScopedWaitCheck* const outer_;
};

// Waits until `deadline` through `wait_until(until)`, which waits at most
// until `until` and returns true once what it waits for has come. With a wait
// check on the calling thread the wait is cut into slices and the check runs
// between them. Returns true when `wait_until` did, false at the deadline.
template <typename WaitUntil>
bool wait_with_checks(SteadyClock::time_point deadline, WaitUntil&& wait_until) {
  const ScopedWaitCheck* check = ScopedWaitCheck::current();
  if (check == nullptr) return wait_until(deadline);
  for (;;) {
    const SteadyClock::time_point now = SteadyClock::now();
    const SteadyClock::time_point until = deadline - now > check->slice() ? now + check->slice() : deadline;
    if (wait_until(until)) return true;
    if (until >= deadline) return false;
    check->check()();
  }
}

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_CLOCK_H_
