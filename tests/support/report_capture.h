// Captures what base hands to its error reporter (instead of stderr).
//
// While a ReportCapture lives, every base::report_error text is recorded; the
// default reporter is restored when it goes. Thread-safe.
#ifndef VP_TESTS_SUPPORT_REPORT_CAPTURE_H_
#define VP_TESTS_SUPPORT_REPORT_CAPTURE_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "vandelor_protocol/base/error_reporter.h"

namespace vp_test {

class ReportCapture {
 public:
  ReportCapture() {
    vandelor_protocol::base::set_error_reporter([this](std::string_view text) {
      absl::MutexLock lock(&mu_);
      texts_.emplace_back(text);
    });
  }
  ~ReportCapture() { vandelor_protocol::base::set_error_reporter(nullptr); }
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  std::vector<std::string> texts() const {
    absl::MutexLock lock(&mu_);
    return texts_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> texts_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vp_test

#endif  // VP_TESTS_SUPPORT_REPORT_CAPTURE_H_
