/*
 * Formats a microsecond count as a clock text such as "1 day, 2:03:04.000005". Days are split off
 * with a floored division and the clock fields come from what is left, so a minus sign can appear
 * only on the days. The optional overload prints "None" when empty and otherwise defers to the
 * plain one.
 */
#include "vandelor_protocol/base/time_span.h"

#include <cstdint>
#include <cstdio>

namespace vandelor_protocol::base {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Division rounding towards negative infinity, so the remainder is never
// negative.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string format_time_span(std::chrono::microseconds span) {
  const int64_t total = span.count();
  // For -1 µs this gives -1 day, leaving 86399999999 µs, so the text is "-1 day, 23:59:59.999999".
  const int64_t days = floor_div(total, kMicrosPerDay);
  int64_t rest = total - days * kMicrosPerDay;  // in [0, one day)
  const int64_t micros = rest % kMicrosPerSecond;
  rest /= kMicrosPerSecond;
  const int64_t seconds = rest % 60;
  const int64_t minutes = (rest / 60) % 60;
  const int64_t hours = rest / 3600;

  char buffer[96];
  int len = 0;
  if (days != 0) {
    len = std::snprintf(buffer, sizeof buffer, "%lld day%s, ", static_cast<long long>(days),
                        (days == 1 || days == -1) ? "" : "s");
  }
  len += std::snprintf(buffer + len, sizeof buffer - len, "%lld:%02lld:%02lld",
                       static_cast<long long>(hours), static_cast<long long>(minutes),
                       static_cast<long long>(seconds));
  if (micros != 0) {
    std::snprintf(buffer + len, sizeof buffer - len, ".%06lld", static_cast<long long>(micros));
  }
  return buffer;
}

std::string format_time_span(std::optional<std::chrono::microseconds> span) {
  return span ? format_time_span(*span) : std::string("None");
}

}  // namespace vandelor_protocol::base
