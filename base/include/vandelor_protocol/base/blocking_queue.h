// A thread-safe FIFO queue whose takes (and, when bounded, puts) block.
//
// BlockingQueue<T> hands values from producers to consumers in the order they
// were put. A queue made with maxsize 0 is unbounded and put() never blocks;
// with maxsize > 0 at most maxsize values wait and put() blocks while full.
// Time-outs are taken as given: callers scale them (base::scaled).
#ifndef VANDELOR_PROTOCOL_BASE_BLOCKING_QUEUE_H_
#define VANDELOR_PROTOCOL_BASE_BLOCKING_QUEUE_H_

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "vandelor_protocol/base/clock.h"

namespace vandelor_protocol::base {

// Thread-safe.
template <typename T>
class BlockingQueue {
 public:
  // maxsize 0: unbounded.
  explicit BlockingQueue(std::size_t maxsize = 0) : maxsize_(maxsize) {}

  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends `value`, waiting while the queue is full.
  void put(T value) {
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(this, &BlockingQueue::has_room_locked));
    items_.push_back(std::move(value));
  }

  // Appends `value` unless the queue stays full for `timeout`; true when put.
  bool put(T value, SteadyClock::duration timeout) {
    absl::MutexLock lock(&mu_);
    if (!mu_.AwaitWithTimeout(absl::Condition(this, &BlockingQueue::has_room_locked),
                              absl::FromChrono(timeout))) {
      return false;
    }
    items_.push_back(std::move(value));
    return true;
  }

  // Takes the oldest value, waiting while the queue is empty.
  T get() {
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(this, &BlockingQueue::has_items_locked));
    return take_locked();
  }

  // Takes the oldest value; nullopt when none arrives within `timeout`.
  std::optional<T> get(SteadyClock::duration timeout) {
    absl::MutexLock lock(&mu_);
    if (!mu_.AwaitWithTimeout(absl::Condition(this, &BlockingQueue::has_items_locked),
                              absl::FromChrono(timeout))) {
      return std::nullopt;
    }
    return take_locked();
  }

  // Takes the oldest value if there is one; never waits.
  std::optional<T> try_get() {
    absl::MutexLock lock(&mu_);
    if (items_.empty()) return std::nullopt;
    return take_locked();
  }

  std::size_t size() const {
    absl::MutexLock lock(&mu_);
    return items_.size();
  }

  bool empty() const { return size() == 0; }

  std::size_t maxsize() const { return maxsize_; }

 private:
  bool has_room_locked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return maxsize_ == 0 || items_.size() < maxsize_;
  }
  bool has_items_locked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !items_.empty(); }

  // REQUIRES: mu_ held and the queue not empty.
  T take_locked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  const std::size_t maxsize_;

  mutable absl::Mutex mu_;
  std::deque<T> items_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_BLOCKING_QUEUE_H_
