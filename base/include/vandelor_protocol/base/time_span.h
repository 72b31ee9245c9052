// The text form of a signed time span, as log lines show it.
//
// Hours, minutes and seconds separated by colons ("0:00:07"), six digits of
// microseconds after a point only when they are not zero ("0:01:05.040000"),
// whole days in front ("1 day, 0:00:00", "2 days, 3:04:05"). A negative span
// is a negative number of days plus a positive remainder, so -0.5 s reads
// "-1 day, 23:59:59.500000". An absent span reads "None".
// Pure functions; thread-safe.
#ifndef VANDELOR_PROTOCOL_BASE_TIME_SPAN_H_
#define VANDELOR_PROTOCOL_BASE_TIME_SPAN_H_

#include <chrono>
#include <optional>
#include <string>

namespace vandelor_protocol::base {

// The text form of `span`.
std::string format_time_span(std::chrono::microseconds span);

// The text form of `span`, or "None" when there is none.
std::string format_time_span(std::optional<std::chrono::microseconds> span);

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_TIME_SPAN_H_
