// Sets the library's time scale for one scope and restores it after, so a
// test can shrink the library's long waits without leaking the scale.
#ifndef VP_TESTS_SUPPORT_TIME_SCALE_H_
#define VP_TESTS_SUPPORT_TIME_SCALE_H_

#include "vandelor_protocol/base/clock.h"

namespace vp_test {

class ScopedTimeScale {
 public:
  explicit ScopedTimeScale(double scale) : saved_(vandelor_protocol::base::time_scale()) {
    vandelor_protocol::base::set_time_scale(scale);
  }
  ~ScopedTimeScale() { vandelor_protocol::base::set_time_scale(saved_); }
  ScopedTimeScale(const ScopedTimeScale&) = delete;
  ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;

 private:
  double saved_;
};

}  // namespace vp_test

#endif  // VP_TESTS_SUPPORT_TIME_SCALE_H_
