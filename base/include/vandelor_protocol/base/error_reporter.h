// Where base reports failures that have no caller to go to.
//
// Some failures happen where nobody waits for them: a done callback of a
// future that throws, a signal callback that throws. base sits below the
// SDK's logger, so it hands the text of such a failure to one process-wide
// reporter, which writes to stderr unless the host (or the runner library)
// installs its own, typically one that logs through the SDK logger.
// Thread-safe.
#ifndef VANDELOR_PROTOCOL_BASE_ERROR_REPORTER_H_
#define VANDELOR_PROTOCOL_BASE_ERROR_REPORTER_H_

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace vandelor_protocol::base {

// Receives one finished text. Must not throw; a reporter that does is ignored
// for that report.
using ErrorReporter = std::function<void(std::string_view text)>;

// Installs `reporter` for every later report; an empty function restores the
// default (one line on stderr).
void set_error_reporter(ErrorReporter reporter);

// Hands `text` to the current reporter. Never throws.
void report_error(std::string_view text) noexcept;

// "<context>: <type-free description of `error`>", e.g. the what() of a
// std::exception, or "unknown exception" for anything else. Never throws.
std::string describe_exception(std::string_view context, std::exception_ptr error) noexcept;

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_ERROR_REPORTER_H_
