// Time-outs, limits and metadata keys shared by the runner, its work loop and
// the stream wrappers; the end-of-stream sentinel; the request-stream errors.
//
// A few base values are given and the other time-outs are derived from them,
// so moving XREAD_DURATION, SERVER_TIMEOUT or RUNNER_RESPONSE_BUFFER moves every
// value built on it. Eight consistency checks on the time-outs run at compile
// time: a set of values that breaks one does not build, and the compiler names
// the first check that fails. Durations are plain numbers of seconds so that
// log texts print them as configured; waits scale them through base::scaled().
//
// Everything here is immutable and safe to read from any thread.
#ifndef VANDELOR_PROTOCOL_UTILS_CONSTANTS_H_
#define VANDELOR_PROTOCOL_UTILS_CONSTANTS_H_

#include <optional>
#include <string_view>

#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::utils {

// Recoverable connection errors a worker may meet before the error budget of
// MAX_CONN_ERROR_INTERVAL_SEC can end the process.
inline constexpr int MAX_CONN_ERRORS = 120;
// Default of the environment variable of the same name.
inline constexpr int MAX_CONN_ERROR_INTERVAL_SEC = 1800;

// Base values of the time-outs.
inline constexpr int XREAD_DURATION = 40;
inline constexpr int SERVER_TIMEOUT = 1850;
inline constexpr int RUNNER_RESPONSE_BUFFER = 5;

// Derived time-outs.
// The deadline of each work-stream call.
inline constexpr int REQUEST_STREAM_TOTAL_TIMEOUT = SERVER_TIMEOUT - RUNNER_RESPONSE_BUFFER;
// The total time limit of a buffered stream.
inline constexpr int TOTAL_BUFFER_EXECUTION_SECONDS = REQUEST_STREAM_TOTAL_TIMEOUT - RUNNER_RESPONSE_BUFFER;
inline constexpr int MAX_MODEL_EXECUTION_SECONDS =
    REQUEST_STREAM_TOTAL_TIMEOUT - XREAD_DURATION - RUNNER_RESPONSE_BUFFER;
// The wait for one item of a buffered stream.
inline constexpr int SINGLE_BUFFER_WAIT_SECONDS = XREAD_DURATION + 3;
// The wait for a new stub and channel, for each message of a work stream and
// for a call's initial metadata.
inline constexpr int GRPC_STREAM_READ_MESSAGE_TIMEOUT = XREAD_DURATION + 6;

// Worker threads shared by all buffered streams of the process.
inline constexpr int BUFFERED_STREAM_THREAD_POOL_SIZE = 32;
// The longest allowed gap between two messages of a client's request stream.
inline constexpr int TIME_BETWEEN_STREAM_REQUESTS = 30;

// The time-out values the consistency checks look at. Checks 6 to 8 compute
// their right-hand side from the base values held here, so a set whose derived
// values disagree with its base values is caught.
struct TimeoutValues {
  int xread_duration;
  int server_timeout;
  int runner_response_buffer;
  int request_stream_total_timeout;
  int total_buffer_execution_seconds;
  int max_model_execution_seconds;
  int single_buffer_wait_seconds;
  int time_between_stream_requests;
};

// The values derived from the given base values by the rules above.
constexpr TimeoutValues derive_timeout_values(int xread_duration, int server_timeout,
                                              int runner_response_buffer,
                                              int time_between_stream_requests) {
  const int total = server_timeout - runner_response_buffer;
  return TimeoutValues{
      .xread_duration = xread_duration,
      .server_timeout = server_timeout,
      .runner_response_buffer = runner_response_buffer,
      .request_stream_total_timeout = total,
      .total_buffer_execution_seconds = total - runner_response_buffer,
      .max_model_execution_seconds = total - xread_duration - runner_response_buffer,
      .single_buffer_wait_seconds = xread_duration + 3,
      .time_between_stream_requests = time_between_stream_requests,
  };
}

// Runs the eight consistency checks in order and returns the message of the
// first one that does not hold, or nullopt when all hold. Checks 1 to 5 are
// strict, checks 6 to 8 allow equality.
constexpr std::optional<std::string_view> first_failed_check(const TimeoutValues& v) {
  if (!(v.time_between_stream_requests < v.single_buffer_wait_seconds)) {
    return "Stream request too slow [1]";
  }
  if (!(v.xread_duration < v.single_buffer_wait_seconds)) return "Buffer wait too short [2]";
  if (!(v.single_buffer_wait_seconds < v.total_buffer_execution_seconds)) {
    return "Buffer waiting too long [3]";
  }
  if (!(v.single_buffer_wait_seconds < v.max_model_execution_seconds)) {
    return "Buffer waits too long [4]";
  }
  if (!(v.max_model_execution_seconds < v.total_buffer_execution_seconds)) {
    return "Model execution too long [5]";
  }
  if (!(v.max_model_execution_seconds <=
        v.request_stream_total_timeout - v.xread_duration - v.runner_response_buffer)) {
    return "Model execution too long [6]";
  }
  if (!(v.total_buffer_execution_seconds <= v.request_stream_total_timeout - v.runner_response_buffer)) {
    return "Buffer execution too long [7]";
  }
  if (!(v.request_stream_total_timeout <= v.server_timeout - v.runner_response_buffer)) {
    return "Total timeout too long [7]";
  }
  return std::nullopt;
}

// The values configured above.
inline constexpr TimeoutValues CONFIGURED_TIMEOUT_VALUES{
    .xread_duration = XREAD_DURATION,
    .server_timeout = SERVER_TIMEOUT,
    .runner_response_buffer = RUNNER_RESPONSE_BUFFER,
    .request_stream_total_timeout = REQUEST_STREAM_TOTAL_TIMEOUT,
    .total_buffer_execution_seconds = TOTAL_BUFFER_EXECUTION_SECONDS,
    .max_model_execution_seconds = MAX_MODEL_EXECUTION_SECONDS,
    .single_buffer_wait_seconds = SINGLE_BUFFER_WAIT_SECONDS,
    .time_between_stream_requests = TIME_BETWEEN_STREAM_REQUESTS,
};

// One assertion per check: only the first failing check fires, with its own
// message.
static_assert(first_failed_check(CONFIGURED_TIMEOUT_VALUES) != "Stream request too slow [1]",
              "Stream request too slow [1]");
static_assert(first_failed_check(CONFIGURED_TIMEOUT_VALUES) != "Buffer wait too short [2]",
              "Buffer wait too short [2]");
static_assert(first_failed_check(CONFIGURED_TIMEOUT_VALUES) != "Buffer waiting too long [3]",
              "Buffer waiting too long [3]");
static_assert(first_failed_check(CONFIGURED_TIMEOUT_VALUES) != "Buffer waits too long [4]",
              "Buffer waits too long [4]");
static_assert(first_failed_check(CONFIGURED_TIMEOUT_VALUES) != "Model execution too long [5]",
              "Model execution too long [5]");
static_assert(first_failed_check(CONFIGURED_TIMEOUT_VALUES) != "Model execution too long [6]",
              "Model execution too long [6]");
static_assert(first_failed_check(CONFIGURED_TIMEOUT_VALUES) != "Buffer execution too long [7]",
              "Buffer execution too long [7]");
static_assert(first_failed_check(CONFIGURED_TIMEOUT_VALUES) != "Total timeout too long [7]",
              "Total timeout too long [7]");

// The work loop's pause before a new attempt after certain failures.
inline constexpr double TIME_BEFORE_RETRY = 1.0;
// The pause after the API reports that the runner's connection no longer exists.
inline constexpr int TIME_TO_WAIT_FOR_DELETION = 300;

// Ends a queue or a stream of items. Queues carry std::variant<T, EndOfQueue>,
// so the end is told apart by its type: no ordinary item, whatever it holds
// (an empty message, an empty text), can end a stream.
struct EndOfQueue {};
inline constexpr EndOfQueue END_OF_QUEUE{};

// gRPC metadata keys (lowercase). The first two are read from the initial
// metadata the API sends back; the third is sent with every call.
inline constexpr char REQ_ID_METADATA_KEY[] = "req_id";
inline constexpr char TRACING_METADATA_KEY[] = "tracing-span-info";
inline constexpr char REQ_ID_METADATA_REQUEST_KEY[] = "x-request-id";

// The pause between the starts of two pool workers.
inline constexpr double TIME_DELAY_BETWEEN_THREAD_STARTS = 0.02;

// A request stream timed out: a work-stream message or a call's initial
// metadata did not arrive in time, or a buffered stream ran out of total time.
class RequestStreamTimeout : public base::Error {
 public:
  using base::Error::Error;
};

// A buffered stream's wait for one item ran out before its total time was spent.
class RequestStreamEmpty : public base::Error {
 public:
  using base::Error::Error;
};

// The client's request stream left too long a gap between two messages.
class RequestStreamUserTooSlow : public base::Error {
 public:
  using base::Error::Error;
};

}  // namespace vandelor_protocol::utils

#endif  // VANDELOR_PROTOCOL_UTILS_CONSTANTS_H_
