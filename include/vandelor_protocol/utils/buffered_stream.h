// Scoped wrappers around a blocking source of items.
//
// A source is anything that gives the next item, reports its normal end
// (nullopt) or throws: a StreamSource<T> function, or a base::Generator<T>.
// Both wrappers offer the same operations, so a caller can hold either kind in
// the same place:
//
//   next()        the next item; nullopt at the normal end
//   begin()/end() input iteration up to the normal end
//   stop()        ends the wrapper's use; the destructor calls it
//
// UnbufferedStream passes the source through in the caller's thread.
// BufferedStream reads the source ahead on a pool shared by every buffered
// stream of the process and puts time limits on the consumer's waits.
#ifndef VANDELOR_PROTOCOL_UTILS_BUFFERED_STREAM_H_
#define VANDELOR_PROTOCOL_UTILS_BUFFERED_STREAM_H_

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/errors.h"
#include "vandelor_protocol/base/generator.h"
#include "vandelor_protocol/base/next_iterator.h"
#include "vandelor_protocol/base/thread_pool_executor.h"
#include "vandelor_protocol/utils/constants.h"

namespace vandelor_protocol::utils {

// Gives the next item, nullopt at the normal end, or throws.
template <typename T>
using StreamSource = std::function<std::optional<T>()>;

namespace internal {

// Adapts a move-only generator to the copyable StreamSource.
template <typename T>
StreamSource<T> source_from(base::Generator<T> generator) {
  auto shared = std::make_shared<base::Generator<T>>(std::move(generator));
  return [shared] { return shared->next(); };
}

// When LOG_LEVEL (read now; unset means "INFO") is exactly "DEBUG", logs the
// failure being handled as an error line whose message is its own text.
// REQUIRES: called inside a catch handler.
void log_source_failure_if_debug() noexcept;

// Logs a failure of a read-ahead job's source and tells what becomes of it:
// true when it goes on to the consumer, false when it ends the stream like the
// normal end (a failure of the gRPC call under the source).
// REQUIRES: called inside a catch handler.
bool report_read_ahead_failure() noexcept;

// Throws RequestStreamTimeout when the total time since `start_time` is spent,
// RequestStreamEmpty otherwise.
[[noreturn]] void throw_empty_wait(base::SteadyClock::time_point start_time);

}  // namespace internal

// Passes a source's items through unchanged, in the caller's thread, without
// reading ahead. A failure of the source reaches the caller unchanged (same
// exception object); when LOG_LEVEL is "DEBUG" at that moment it is first
// logged as an error line. An interrupt (base::KeyboardInterrupt) passes
// without reading LOG_LEVEL. stop() changes nothing: the source can still be
// read through the wrapper afterwards.
// Thread-compatible: it adds no locking; concurrent readers see whatever the
// source does under concurrent use. Owns the source.
template <typename T>
class UnbufferedStream {
 public:
  using iterator = base::NextIterator<UnbufferedStream, T>;

  explicit UnbufferedStream(StreamSource<T> source) : source_(std::move(source)) {}
  explicit UnbufferedStream(base::Generator<T> source)
      : UnbufferedStream(internal::source_from(std::move(source))) {}
  ~UnbufferedStream() { stop(); }

  UnbufferedStream(const UnbufferedStream&) = delete;
  UnbufferedStream& operator=(const UnbufferedStream&) = delete;

  // The source's next item, or nullopt at its normal end.
  std::optional<T> next() {
    try {
      return source_();
    } catch (const base::KeyboardInterrupt&) {
      throw;
    } catch (...) {
      internal::log_source_failure_if_debug();
      throw;
    }
  }

  // Nothing to release; present so that either stream kind fits one place.
  void stop() {}

  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  const StreamSource<T> source_;
};

// The read-ahead pool shared by every BufferedStream of the process, whatever
// its item type. Thread-safe.
class BufferedStreamPool {
 public:
  // The shared pool of BUFFERED_STREAM_THREAD_POOL_SIZE workers named
  // "BufferedStream...", made on first use.
  static std::shared_ptr<base::ThreadPoolExecutor> get_executor();

  // Shuts the shared pool down, waiting for every job already submitted, and
  // empties the slot so that the next get_executor() makes a fresh pool. Does
  // nothing without a pool. Constructions that need the pool meanwhile wait.
  static void shutdown_executor();
};

// Reads a source ahead on the shared pool, so that up to `buffer_size` items
// (no bound when it is 0 or less) already wait when the consumer asks.
//
// The consumer sees the source's items in order, then the end. A failure of
// the source reaches the consumer after the items read before it (the very
// exception object) and is followed by the end, so a broken source never
// passes for a complete one; a failure other than RequestStreamUserTooSlow and
// an interrupt is also logged as "Error fetching from stream". Only a failure
// of the gRPC call under the source ends the stream like the normal end (that
// call is over, so nothing more can be read or answered on it), after a log
// line. Once the end has been reported, next() reports it again at once
// instead of waiting for an item that cannot come.
//
// Each next() waits at most SINGLE_BUFFER_WAIT_SECONDS (scaled) for an item.
// An empty wait throws RequestStreamTimeout once TOTAL_BUFFER_EXECUTION_SECONDS
// (scaled) have passed since construction, RequestStreamEmpty before; either
// fails only that call.
//
// stop() (and destruction) keeps a job that has not started from running.
// After stop() a running job reads on while the consumer still takes items,
// but gives up once it finds no room for SINGLE_BUFFER_WAIT_SECONDS; after
// destruction it reads nothing more. A read of the source already in progress
// is not interrupted: it finishes on the pool thread, where the source is then
// destroyed, so the source must own (or share) what it reads from, and a
// source that can block for good must be unblocked by its owner (for instance
// by cancelling its call).
//
// next() and iteration are confined to one consumer thread; stop() may be
// called from any thread. Owns the source and hands it to the read-ahead job.
template <typename T>
class BufferedStream : public BufferedStreamPool {
  static_assert(!std::is_same_v<T, EndOfQueue>, "the end marker is not an item");

 public:
  using iterator = base::NextIterator<BufferedStream, T>;

  // Submits the read-ahead job at once. Throws base::RuntimeError "cannot
  // schedule new futures after shutdown" when shutdown_executor() shuts the
  // pool down between getting it and submitting.
  explicit BufferedStream(StreamSource<T> source, int buffer_size = 2)
      : shared_(std::make_shared<Shared>(std::move(source), buffer_size)) {
    future_ = get_executor()->submit([shared = shared_] { run(*shared); });
    start_time_ = base::monotonic_now();
  }
  explicit BufferedStream(base::Generator<T> source, int buffer_size = 2)
      : BufferedStream(internal::source_from(std::move(source)), buffer_size) {}

  ~BufferedStream() {
    stop();
    std::deque<Entry> unread;  // Destroyed here, outside the lock.
    absl::MutexLock lock(&shared_->mu);
    shared_->abandoned = true;
    unread.swap(shared_->buffer);
  }

  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  // The next item, or nullopt at the end. Throws RequestStreamEmpty or
  // RequestStreamTimeout after an empty wait, and the source's own failure
  // when the job handed one over.
  std::optional<T> next() {
    if (end_reported_) return std::nullopt;
    std::optional<Entry> entry;
    // In slices when the thread has a wait check, which runs without the lock.
    base::wait_with_checks(base::deadline_after(base::Seconds(SINGLE_BUFFER_WAIT_SECONDS)),
                           [&](base::SteadyClock::time_point until) {
                             absl::MutexLock lock(&shared_->mu);
                             if (!shared_->mu.AwaitWithTimeout(absl::Condition(shared_.get(), &Shared::has_entry),
                                                               absl::FromChrono(until - base::monotonic_now()))) {
                               return false;
                             }
                             entry.emplace(std::move(shared_->buffer.front()));
                             shared_->buffer.pop_front();
                             return true;
                           });
    if (!entry) internal::throw_empty_wait(start_time_);
    if (std::holds_alternative<EndOfQueue>(*entry)) {
      end_reported_ = true;
      return std::nullopt;
    }
    if (auto* failure = std::get_if<SourceFailure>(&*entry)) std::rethrow_exception(failure->error);
    return std::move(std::get<T>(*entry));
  }

  // Keeps the job from starting if it has not; marks the stream stopped.
  void stop() {
    future_.cancel();
    absl::MutexLock lock(&shared_->mu);
    shared_->stopped = true;
  }

  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  struct SourceFailure {
    std::exception_ptr error;
  };
  using Entry = std::variant<T, SourceFailure, EndOfQueue>;

  // What the consumer and the read-ahead job share. The job may outlive the
  // stream object. Thread-safe.
  struct Shared {
    Shared(StreamSource<T> s, int buffer_size)
        : source(std::move(s)), capacity(buffer_size > 0 ? static_cast<std::size_t>(buffer_size) : 0) {}

    bool has_entry() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return !buffer.empty(); }
    bool has_room() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      return capacity == 0 || buffer.size() < capacity;
    }
    bool room_or_abandoned() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return has_room() || abandoned; }
    bool room_or_stopped() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      return has_room() || abandoned || stopped;
    }

    // Read by the job only.
    const StreamSource<T> source;
    // 0: no bound.
    const std::size_t capacity;

    absl::Mutex mu;
    std::deque<Entry> buffer ABSL_GUARDED_BY(mu);
    // stop() was called: the consumer may have gone.
    bool stopped ABSL_GUARDED_BY(mu) = false;
    // The stream object is gone: nobody will take another entry.
    bool abandoned ABSL_GUARDED_BY(mu) = false;
  };

  // Puts `entry` into the buffer, waiting for room. False when the consumer is
  // gone: the stream was destroyed, or it was stopped and no room came up
  // within SINGLE_BUFFER_WAIT_SECONDS.
  static bool hand_over(Shared& s, Entry entry) {
    absl::MutexLock lock(&s.mu);
    while (!s.abandoned) {
      if (s.has_room()) {
        s.buffer.push_back(std::move(entry));
        return true;
      }
      if (!s.stopped) {
        s.mu.Await(absl::Condition(&s, &Shared::room_or_stopped));
      } else if (!s.mu.AwaitWithTimeout(
                     absl::Condition(&s, &Shared::room_or_abandoned),
                     absl::FromChrono(base::scaled(base::Seconds(SINGLE_BUFFER_WAIT_SECONDS))))) {
        return false;
      }
    }
    return false;
  }

  // The read-ahead job. Nothing escapes it: each failure of the source is
  // handed over or logged, and the end is put last while the consumer stays.
  static void run(Shared& s) {
    {
      absl::MutexLock lock(&s.mu);
      if (s.abandoned) return;
    }
    std::optional<Entry> failure;
    try {
      while (std::optional<T> item = s.source()) {
        if (!hand_over(s, Entry(std::in_place_index<0>, std::move(*item)))) return;
      }
    } catch (...) {
      if (internal::report_read_ahead_failure()) {
        failure.emplace(std::in_place_index<1>, SourceFailure{std::current_exception()});
      }
    }
    if (failure && !hand_over(s, std::move(*failure))) return;
    hand_over(s, Entry(std::in_place_index<2>, END_OF_QUEUE));
  }

  const std::shared_ptr<Shared> shared_;
  base::Future<void> future_;
  base::SteadyClock::time_point start_time_;
  // Consumer-confined.
  bool end_reported_ = false;
};

}  // namespace vandelor_protocol::utils

#endif  // VANDELOR_PROTOCOL_UTILS_BUFFERED_STREAM_H_
