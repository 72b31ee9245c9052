#include "vandelor_protocol/utils/multi_acquire_semaphore.h"

#include <string>
#include <utility>

#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::utils {

MultiAcquireSemaphore::MultiAcquireSemaphore(int value) : capacity_(value), value_(value) {
  if (value < 0) {
    throw base::ValueError("semaphore capacity must not be negative, got " + std::to_string(value));
  }
}

void MultiAcquireSemaphore::acquire(int n) {
  if (n < 0) {
    throw base::ValueError("cannot acquire a negative number of permits: " + std::to_string(n));
  }
  if (n > capacity_) {
    throw base::ValueError("cannot acquire " + std::to_string(n) + " permits from a semaphore of " +
                           std::to_string(capacity_));
  }
  Waiter self(n);
  absl::MutexLock lock(&mu_);
  // While anyone waits the quick path is closed, so a newcomer cannot take
  // permits that a release is handing to the queue.
  if (waiters_.empty() && value_ >= n) {
    value_ -= n;
    return;
  }
  // Queuing and waiting without letting go of mu_ in between: no grant can be
  // missed, since only a release holding mu_ sets the flag.
  waiters_.push_back(&self);
  while (!self.granted) self.granted_cv.Wait(&mu_);
  // The releasing thread already took our permits off value_.
}

void MultiAcquireSemaphore::release(int n) {
  if (n < 0) {
    throw base::ValueError("cannot release a negative number of permits: " + std::to_string(n));
  }
  absl::MutexLock lock(&mu_);
  value_ += n;
  while (!waiters_.empty() && waiters_.front()->n <= value_) {
    Waiter* head = waiters_.front();
    waiters_.pop_front();
    value_ -= head->n;
    head->granted = true;
    // Signalled under mu_: the waiter cannot return (and destroy its Waiter)
    // before we let go of the lock.
    head->granted_cv.Signal();
  }
}

SemaphorePermits::SemaphorePermits(MultiAcquireSemaphore& semaphore, int n)
    : semaphore_(&semaphore), n_(n) {
  semaphore.acquire(n);
}

SemaphorePermits::~SemaphorePermits() { release(); }

SemaphorePermits::SemaphorePermits(SemaphorePermits&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)), n_(other.n_) {}

SemaphorePermits& SemaphorePermits::operator=(SemaphorePermits&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
    n_ = other.n_;
  }
  return *this;
}

void SemaphorePermits::release() {
  if (semaphore_ != nullptr) std::exchange(semaphore_, nullptr)->release(n_);
}

}  // namespace vandelor_protocol::utils
