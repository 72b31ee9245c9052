// The library's one clock and sleeper.
//
// Every wait the library makes (time-outs, pauses, retries) goes through
// scaled(), so tests can shrink a 46 s time-out to milliseconds with
// set_time_scale(). Log texts keep the configured, unscaled values.
// Thread-safe.
#ifndef VANDELOR_PROTOCOL_BASE_CLOCK_H_
#define VANDELOR_PROTOCOL_BASE_CLOCK_H_

#include <chrono>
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

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_CLOCK_H_
