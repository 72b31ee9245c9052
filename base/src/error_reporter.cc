/*
 * Hands error texts to one process-wide reporter, and writes them to stderr when none is set or
 * the reporter throws. The reporter is swapped and fetched under a mutex but called outside it.
 * describe_exception() builds a text from a caught exception and, like report_error(), lets no
 * exception out.
 */
#include "vandelor_protocol/base/error_reporter.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::base {
namespace {

struct ReporterSlot {
  absl::Mutex mu;
  std::shared_ptr<const ErrorReporter> reporter ABSL_GUARDED_BY(mu);
};

// Never destroyed, so threads may report during exit.
ReporterSlot& slot() {
  static ReporterSlot& s = *new ReporterSlot;
  return s;
}

void write_stderr(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // write() may take only part of the line, so the loop sends the rest.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void set_error_reporter(ErrorReporter reporter) {
  // An empty function is stored as null, which brings back the stderr output.
  auto next = reporter ? std::make_shared<const ErrorReporter>(std::move(reporter)) : nullptr;
  absl::MutexLock lock(&slot().mu);
  slot().reporter = std::move(next);
}

void report_error(std::string_view text) noexcept {
  std::shared_ptr<const ErrorReporter> reporter;
  {
    // The copied pointer keeps the reporter alive if another thread replaces it during the call,
    // and a reporter may itself report or set a reporter without deadlock.
    absl::MutexLock lock(&slot().mu);
    reporter = slot().reporter;
  }
  if (reporter) {
    try {
      (*reporter)(text);
      return;
    } catch (...) {
      // Fall back to stderr below.
    }
  }
  try {
    write_stderr(text);
  } catch (...) {
  }
}

std::string describe_exception(std::string_view context, std::exception_ptr error) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      // Rethrowing leaves this block, so the next line is reached only for a null pointer.
      if (error) std::rethrow_exception(error);
      what = "no exception";
    } catch (const std::exception& e) {
      what = e.what();
    } catch (const KeyboardInterrupt&) {
      what = "KeyboardInterrupt";
    } catch (...) {
    }
    std::string text(context);
    text += ": ";
    text += what;
    return text;
  } catch (...) {
    return std::string();
  }
}

}  // namespace vandelor_protocol::base
