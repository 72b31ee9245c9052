// A counting semaphore whose callers take and give back several permits in one
// operation, served strictly in arrival order.
//
// A request that cannot be served at once queues behind every earlier one, and
// a later, smaller request never overtakes it, even when enough permits are
// free for the smaller one. Permits freed by a release go straight to the head
// of the queue; a newcomer cannot take them while anyone waits. The price of
// that order: once callers queue, every hand-off costs a thread wake-up
// (microseconds), against tens of nanoseconds on the uncontended path.
#ifndef VANDELOR_PROTOCOL_UTILS_MULTI_ACQUIRE_SEMAPHORE_H_
#define VANDELOR_PROTOCOL_UTILS_MULTI_ACQUIRE_SEMAPHORE_H_

#include <deque>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace vandelor_protocol::utils {

// Thread-safe. Permits belong to nobody: any thread may release permits that
// another acquired. Not re-entrant: a thread that holds permits and asks for
// more queues like any other caller.
class MultiAcquireSemaphore {
 public:
  // `value` is the number of free permits to begin with, the capacity.
  // Throws base::ValueError when `value` is negative.
  explicit MultiAcquireSemaphore(int value);

  MultiAcquireSemaphore(const MultiAcquireSemaphore&) = delete;
  MultiAcquireSemaphore& operator=(const MultiAcquireSemaphore&) = delete;

  // Takes `n` permits, waiting without a time limit behind every request that
  // queued earlier. acquire(0) returns at once unless others wait, in which
  // case it waits for its turn like any request.
  // Throws base::ValueError, without waiting or taking anything, when `n` is
  // negative or greater than the capacity: such a request could never be
  // granted and would block every request behind it for good.
  void acquire(int n = 1);

  // Gives `n` permits back and grants queued requests from the head for as
  // long as the head fits in the free permits. Blocks only for the mutex.
  // Throws base::ValueError when `n` is negative.
  void release(int n = 1);

 private:
  // One queued request; it lives on the stack of its acquire() call and stays
  // queued until a release grants it.
  struct Waiter {
    explicit Waiter(int count) : n(count) {}
    const int n;
    bool granted = false;
    absl::CondVar granted_cv;
  };

  const int capacity_;

  absl::Mutex mu_;
  int value_ ABSL_GUARDED_BY(mu_);
  // Oldest at the front. Whenever mu_ is free, the queue is empty or its head
  // asks for more than value_.
  std::deque<Waiter*> waiters_ ABSL_GUARDED_BY(mu_);
};

// Holds permits of a MultiAcquireSemaphore for a scope: acquires `n` when
// built and releases them when destroyed, unless released earlier.
// Confined to one thread at a time; movable so it can be handed on.
class SemaphorePermits {
 public:
  SemaphorePermits(MultiAcquireSemaphore& semaphore, int n);
  ~SemaphorePermits();

  SemaphorePermits(SemaphorePermits&& other) noexcept;
  SemaphorePermits& operator=(SemaphorePermits&& other) noexcept;
  SemaphorePermits(const SemaphorePermits&) = delete;
  SemaphorePermits& operator=(const SemaphorePermits&) = delete;

  // Gives the permits back now; later calls and the destructor do nothing.
  void release();

  // The number of permits held: `n` until released, then 0.
  int count() const { return semaphore_ ? n_ : 0; }

 private:
  MultiAcquireSemaphore* semaphore_;  // Borrowed; null once released.
  int n_;
};

}  // namespace vandelor_protocol::utils

#endif  // VANDELOR_PROTOCOL_UTILS_MULTI_ACQUIRE_SEMAPHORE_H_
