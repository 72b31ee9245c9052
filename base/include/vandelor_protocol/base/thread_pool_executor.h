// A thread pool with futures.
//
// ThreadPoolExecutor runs submitted callables on at most `max_workers`
// threads, which it starts on demand. Every submit returns a Future: a
// copyable handle on the job's outcome (its value, its exception, or its
// cancellation). A job's exception never escapes a worker thread; it is kept
// in the job's future and rethrown by Future::get().
//
// Shutting down refuses further jobs; it may cancel the jobs that have not
// started and may wait for the rest. Calling shutdown (or destroying the pool)
// from one of the pool's own jobs is allowed and does not deadlock.
#ifndef VANDELOR_PROTOCOL_BASE_THREAD_POOL_EXECUTOR_H_
#define VANDELOR_PROTOCOL_BASE_THREAD_POOL_EXECUTOR_H_

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::base {

class ThreadPoolExecutor;

namespace internal {

// The outcome of one job, shared by its future handles and the job itself.
// Thread-safe.
class FutureStateBase {
 public:
  FutureStateBase() = default;
  FutureStateBase(const FutureStateBase&) = delete;
  FutureStateBase& operator=(const FutureStateBase&) = delete;
  virtual ~FutureStateBase() = default;

  bool done() const;
  bool running() const;
  bool cancelled() const;
  bool cancel();
  void wait() const;
  bool wait_for(SteadyClock::duration timeout) const;
  void add_done_callback(std::function<void()> callback);

  // Moves a pending job to running and returns true; returns false when the
  // job was cancelled, in which case it must not run.
  bool set_running_or_notify_cancel();
  // Finishes the job with a failure.
  void set_exception(std::exception_ptr error);

 protected:
  enum class State { kPending, kRunning, kFinished, kCancelled };

  bool is_done_locked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return state_ == State::kFinished || state_ == State::kCancelled;
  }
  // Waits until the job is done, then throws CancelledError when it was
  // cancelled or rethrows its exception when it failed.
  // REQUIRES: mu_ held.
  void await_outcome_locked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Enters the final `state` and hands back the callbacks to run, which the
  // caller runs with run_callbacks() after releasing mu_.
  // REQUIRES: mu_ held.
  std::vector<std::function<void()>> complete_locked(State state)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Runs each callback, reporting (never passing on) what one throws.
  static void run_callbacks(std::vector<std::function<void()>> callbacks) noexcept;

  mutable absl::Mutex mu_;
  State state_ ABSL_GUARDED_BY(mu_) = State::kPending;
  std::exception_ptr error_ ABSL_GUARDED_BY(mu_);
  std::vector<std::function<void()>> callbacks_ ABSL_GUARDED_BY(mu_);
};

// Thread-safe.
template <typename T>
class FutureState final : public FutureStateBase {
 public:
  void set_value(T value) {
    std::vector<std::function<void()>> callbacks;
    {
      absl::MutexLock lock(&mu_);
      value_.emplace(std::move(value));
      callbacks = complete_locked(State::kFinished);
    }
    run_callbacks(std::move(callbacks));
  }

  T get() {
    absl::MutexLock lock(&mu_);
    await_outcome_locked();
    if constexpr (std::is_copy_constructible_v<T>) {
      return *value_;
    } else {
      if (!value_) throw RuntimeError("the result of this future was already taken");
      T value = std::move(*value_);
      value_.reset();
      return value;
    }
  }

 private:
  std::optional<T> value_ ABSL_GUARDED_BY(mu_);
};

// Thread-safe.
template <>
class FutureState<void> final : public FutureStateBase {
 public:
  void set_value() {
    std::vector<std::function<void()>> callbacks;
    {
      absl::MutexLock lock(&mu_);
      callbacks = complete_locked(State::kFinished);
    }
    run_callbacks(std::move(callbacks));
  }

  void get() {
    absl::MutexLock lock(&mu_);
    await_outcome_locked();
  }
};

}  // namespace internal

// A handle on the outcome of one submitted job. Copies share the same job.
// A default-constructed Future has no job (valid() is false); every other
// operation REQUIRES valid(). Thread-safe.
template <typename T>
class Future {
 public:
  Future() = default;

  bool valid() const { return state_ != nullptr; }

  // Blocks until the job is done and returns its value. Rethrows the job's
  // exception; throws CancelledError when the job was cancelled. For a T that
  // cannot be copied the value is moved out, so only the first get() has it.
  T get() const { return state_->get(); }

  // Blocks until the job is done.
  void wait() const { state_->wait(); }

  // Blocks until the job is done or `timeout` has passed; true when done.
  // The time-out is taken as given: callers scale it (base::scaled).
  bool wait_for(SteadyClock::duration timeout) const { return state_->wait_for(timeout); }

  // Finished, failed or cancelled.
  bool done() const { return state_->done(); }
  // Started and not yet finished.
  bool running() const { return state_->running(); }
  bool cancelled() const { return state_->cancelled(); }

  // Cancels the job if it has not started. True when the job is (now or
  // already) cancelled, false when it is running or finished. Cancelling
  // runs the done callbacks in the calling thread.
  bool cancel() { return state_->cancel(); }

  // Runs `callback` exactly once when the job finishes, fails or is
  // cancelled, in the thread that completes it; at once in the calling
  // thread when the job is already done. An exception from `callback` is
  // reported through base::report_error and goes no further.
  void add_done_callback(std::function<void()> callback) {
    state_->add_done_callback(std::move(callback));
  }

 private:
  friend class ThreadPoolExecutor;
  explicit Future(std::shared_ptr<internal::FutureState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::FutureState<T>> state_;
};

// Runs jobs on up to max_workers threads, started on demand and named
// "<prefix>_<n>" (cut to the 15 characters a thread name may have).
// Thread-safe: submit and shutdown may be called from any thread, including
// the pool's own workers.
class ThreadPoolExecutor {
 public:
  // Throws ValueError "max_workers must be greater than 0" when max_workers
  // is below 1. An empty prefix gives "ThreadPool-<k>", k counting pools.
  explicit ThreadPoolExecutor(int max_workers, std::string thread_name_prefix = "");
  // shutdown(true): waits for every accepted job that was not cancelled.
  ~ThreadPoolExecutor();

  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

  // Queues `fn` (called once, with no arguments) and returns its future.
  // Jobs start in submission order. After shutdown, throws RuntimeError
  // "cannot schedule new futures after shutdown".
  template <class F>
  auto submit(F&& fn) -> Future<std::decay_t<std::invoke_result_t<std::decay_t<F>>>> {
    using Fn = std::decay_t<F>;
    using T = std::decay_t<std::invoke_result_t<Fn>>;
    auto state = std::make_shared<internal::FutureState<T>>();
    enqueue(std::make_unique<TaskImpl<Fn, T>>(std::forward<F>(fn), state));
    return Future<T>(std::move(state));
  }

  // Refuses new jobs from now on. With `cancel_futures`, cancels every job
  // that has not started (their futures report cancelled and their done
  // callbacks run in the calling thread). With `wait`, returns only when the
  // workers have run every remaining job and ended; when called from one of
  // the pool's own jobs it waits for the other workers only, and its own
  // worker ends after that job returns. Idempotent; may be called again.
  void shutdown(bool wait = true, bool cancel_futures = false);

  int max_workers() const { return max_workers_; }

  // Whether shutdown() has been called; the pool then refuses every job.
  bool is_shutdown() const;

 private:
  // A queued job with its future's state. Run or cancel it, never both.
  class Task {
   public:
    virtual ~Task() = default;
    // Runs the job unless it was cancelled. Never throws.
    virtual void run() noexcept = 0;
    virtual void cancel() noexcept = 0;
  };

  template <class Fn, class T>
  class TaskImpl final : public Task {
   public:
    template <class G>
    TaskImpl(G&& fn, std::shared_ptr<internal::FutureState<T>> state)
        : fn_(std::forward<G>(fn)), state_(std::move(state)) {}

    void run() noexcept override {
      if (!state_->set_running_or_notify_cancel()) return;
      try {
        if constexpr (std::is_void_v<T>) {
          std::invoke(std::move(fn_));
          state_->set_value();
        } else {
          state_->set_value(std::invoke(std::move(fn_)));
        }
      } catch (...) {
        state_->set_exception(std::current_exception());
      }
    }

    void cancel() noexcept override { state_->cancel(); }

   private:
    Fn fn_;
    std::shared_ptr<internal::FutureState<T>> state_;
  };

  struct Impl;

  // Queues `task`, starting a worker if none is idle for it.
  void enqueue(std::unique_ptr<Task> task);
  static void worker_main(std::shared_ptr<Impl> impl, int index) noexcept;

  const int max_workers_;
  // Shared with the worker threads, so a worker that outlives the pool
  // object (the pool was destroyed from its own job) stays valid.
  const std::shared_ptr<Impl> impl_;
};

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_THREAD_POOL_EXECUTOR_H_
