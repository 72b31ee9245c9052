#include "vandelor_protocol/base/time_span.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace vandelor_protocol::base {
namespace {

using std::chrono::microseconds;
using namespace std::chrono_literals;

TEST(TimeSpanTest, TextForm) {
  const std::pair<microseconds, const char*> cases[] = {
      {0us, "0:00:00"},
      {7s, "0:00:07"},
      {65040ms, "0:01:05.040000"},
      {1us, "0:00:00.000001"},
      {10h + 2min + 3s, "10:02:03"},
      {23h + 59min + 59s + 999999us, "23:59:59.999999"},
      {24h, "1 day, 0:00:00"},
      {48h + 3h + 4min + 5s + 6us, "2 days, 3:04:05.000006"},
      {-500ms, "-1 day, 23:59:59.500000"},
      {-1us, "-1 day, 23:59:59.999999"},
      {-24h, "-1 day, 0:00:00"},
      {-24h - 1s, "-2 days, 23:59:59"},
      {-300s, "-1 day, 23:55:00"},
      {24h * 400 + 1s, "400 days, 0:00:01"},
  };
  for (const auto& [span, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_time_span(span), text);
  }
}

TEST(TimeSpanTest, AbsentSpanIsNone) {
  EXPECT_EQ(format_time_span(std::optional<microseconds>()), "None");
  EXPECT_EQ(format_time_span(std::optional<microseconds>(10s)), "0:00:10");
}

}  // namespace
}  // namespace vandelor_protocol::base
