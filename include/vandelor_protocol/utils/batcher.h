// Collects items and releases them in batches.
//
// A batch is due when a full batch is pending, when the interval has passed
// since the previous release, or when the caller forces it. The interval
// clock starts at the first get(), not at the first add(), and restarts at
// every release; it is only looked at when get() is called. Time is the
// library's monotonic clock, with waits following base::set_time_scale().
#ifndef VANDELOR_PROTOCOL_UTILS_BATCHER_H_
#define VANDELOR_PROTOCOL_UTILS_BATCHER_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::utils {

// Not thread-safe: confined to the one thread that adds, peeks and gets (a
// task's reader thread). Items are opaque to it.
template <class T>
class Batcher {
 public:
  // A new, empty batcher whose clock has not started. Throws
  // base::ValueError "batch_size must be at least 1" when batch_size < 1 (no
  // batch could ever be released). A max_interval of zero or less makes every
  // get() release.
  Batcher(int batch_size, std::chrono::microseconds max_interval)
      : batch_size_(batch_size), max_interval_(max_interval) {
    if (batch_size < 1) throw base::ValueError("batch_size must be at least 1");
  }

  // Appends `items`, in order. Releases nothing and does not touch the clock.
  void add(std::vector<T> items) {
    current_batch_.insert(current_batch_.end(), std::make_move_iterator(items.begin()),
                          std::make_move_iterator(items.end()));
  }

  // The last pending item, which stays pending, or nullptr when nothing is
  // pending. Valid until the next add() or get().
  const T* peek_last() const { return current_batch_.empty() ? nullptr : &current_batch_.back(); }

  // When a batch is due or `force` is set: the oldest pending items, at most
  // batch_size of them (possibly none), and the clock restarts. Otherwise
  // nothing, and nothing changes. The first call starts the clock.
  std::optional<std::vector<T>> get(bool force = false) {
    const base::SteadyClock::time_point now = base::monotonic_now();
    if (!last_flush_time_) last_flush_time_ = now;
    const bool batch_full = current_batch_.size() >= static_cast<std::size_t>(batch_size_);
    // In real seconds, so that no interval, however long, overflows the clock's ticks.
    const bool time_exceeded = base::Seconds(now - *last_flush_time_).count() >=
                               base::Seconds(max_interval_).count() * base::time_scale();
    if (!batch_full && !time_exceeded && !force) return std::nullopt;

    const std::size_t count = std::min(current_batch_.size(), static_cast<std::size_t>(batch_size_));
    const auto end = current_batch_.begin() + static_cast<std::ptrdiff_t>(count);
    std::vector<T> batch(std::make_move_iterator(current_batch_.begin()), std::make_move_iterator(end));
    current_batch_.erase(current_batch_.begin(), end);
    last_flush_time_ = now;
    return batch;
  }

  int batch_size() const { return batch_size_; }
  std::chrono::microseconds max_interval() const { return max_interval_; }
  std::size_t pending() const { return current_batch_.size(); }
  // The time of the last release; none until the first get().
  std::optional<base::SteadyClock::time_point> last_flush_time() const { return last_flush_time_; }

 private:
  const int batch_size_;
  const std::chrono::microseconds max_interval_;
  std::deque<T> current_batch_;
  std::optional<base::SteadyClock::time_point> last_flush_time_;
};

}  // namespace vandelor_protocol::utils

#endif  // VANDELOR_PROTOCOL_UTILS_BATCHER_H_
