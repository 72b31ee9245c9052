// A moment that one thread records and another reads, for tests that assert
// the time between two events.
#ifndef VP_TESTS_SUPPORT_MOMENT_H_
#define VP_TESTS_SUPPORT_MOMENT_H_

#include <chrono>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

namespace vp_test {

// Thread-safe. Keeps the first mark.
class Moment {
 public:
  using Clock = std::chrono::steady_clock;

  void Mark() {
    absl::MutexLock lock(&mu_);
    if (at_ == Clock::time_point()) at_ = Clock::now();
  }
  // The recorded moment; the epoch of the clock until one is recorded.
  Clock::time_point at() const {
    absl::MutexLock lock(&mu_);
    return at_;
  }
  bool marked() const { return at() != Clock::time_point(); }

 private:
  mutable absl::Mutex mu_;
  Clock::time_point at_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vp_test

#endif  // VP_TESTS_SUPPORT_MOMENT_H_
