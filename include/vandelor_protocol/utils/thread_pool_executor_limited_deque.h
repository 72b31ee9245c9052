// An executor whose backlog of waiting jobs is bounded.
//
// ThreadPoolExecutorLimitedDeque runs jobs on an inner pool of max_workers
// threads and keeps every job that waits in its own backlog of at most
// max_queue_size jobs. A submit that finds the backlog full drops the oldest
// waiting job (handing it to the drop callback, if one is set) and queues the
// new one: producers never wait for capacity. A consumer thread hands jobs to
// the inner pool in submission order, only while fewer than max_workers handed
// jobs are unfinished, so waiting jobs stay where overflow can drop them.
//
// Shutting down:
//   shutdown(wait=true, cancel_futures=false)  runs every job still waiting,
//                                               then returns when all are done;
//   shutdown_within(limit)                      the same, for at most `limit`;
//   any other shutdown                          drops the waiting jobs through
//                                               the drop callback instead.
// A job's result or failure is never reported by the executor.
#ifndef VANDELOR_PROTOCOL_UTILS_THREAD_POOL_EXECUTOR_LIMITED_DEQUE_H_
#define VANDELOR_PROTOCOL_UTILS_THREAD_POOL_EXECUTOR_LIMITED_DEQUE_H_

#include <any>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/thread_pool_executor.h"

namespace vandelor_protocol::utils {

// Thread-safe: submit and shutdown may be called from any thread, also from a
// running job. The drop callback is called in the thread that calls submit or
// shutdown (for a job that a shutdown without waiting catches on its way into
// the inner pool, in the executor's own consumer thread), never under the
// executor's lock.
class ThreadPoolExecutorLimitedDeque {
 public:
  // One submitted call: the callable and its positional arguments, kept as
  // they were submitted so a drop callback can see what it drops.
  class Job {
   public:
    template <class F, class... Args>
      requires(!std::same_as<std::decay_t<F>, Job>) && std::invocable<F&, Args&...> &&
              std::copy_constructible<F> &&
               (std::copy_constructible<Args> && ...)
    explicit Job(F fn, Args... args) {
      args_.reserve(sizeof...(Args));
      (args_.emplace_back(std::move(args)), ...);
      call_ = [fn = std::move(fn)](std::vector<std::any>& stored) mutable {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          std::invoke(fn, std::any_cast<Args&>(stored[I])...);
        }(std::index_sequence_for<Args...>{});
      };
    }

    // Calls the callable with the arguments (as lvalues); may throw what it
    // throws.
    void operator()() { call_(args_); }

    // The positional arguments, in order.
    const std::vector<std::any>& args() const { return args_; }

    // The argument at `index` if it is there and is a T, else nullptr.
    template <class T>
    const T* arg(std::size_t index) const {
      return index < args_.size() ? std::any_cast<T>(&args_[index]) : nullptr;
    }

   private:
    std::vector<std::any> args_;
    std::function<void(std::vector<std::any>&)> call_;
  };

  // Receives a dropped job, which it then owns.
  using DropCallback = std::function<void(Job dropped)>;

  // Throws ValueError "max_queue_size must be greater than 0" when
  // max_queue_size < 1, and ValueError "max_workers must be greater than 0"
  // when max_workers < 1; nothing has been started then. Otherwise the
  // consumer thread is running when the constructor returns.
  ThreadPoolExecutorLimitedDeque(int max_workers, int max_queue_size,
                                 DropCallback drop_callback = nullptr);

  // An executor not yet shut down is shut down without waiting and with
  // cancelling (the waiting jobs go to the drop callback, so what it uses must
  // still be alive; a failure of it is logged). Then waits for the consumer
  // thread and for every job handed to the inner pool (after an earlier
  // draining shutdown, that is every job still waiting too).
  ~ThreadPoolExecutorLimitedDeque();

  ThreadPoolExecutorLimitedDeque(const ThreadPoolExecutorLimitedDeque&) = delete;
  ThreadPoolExecutorLimitedDeque& operator=(const ThreadPoolExecutorLimitedDeque&) = delete;

  // Queues the call fn(args...). While the backlog is full, drops its oldest
  // job first (the new job is never the one dropped). Returns at once; never
  // waits for a job to run. Throws RuntimeError "Cannot submit new work after
  // shutdown" after shutdown (nothing is dropped then), and passes on what the
  // drop callback throws (the dropped job is gone, the new one is not queued,
  // the executor stays usable).
  template <class F, class... Args>
    requires std::invocable<F&, Args&...>
  void submit(F fn, Args... args) {
    submit_job(Job(std::move(fn), std::move(args)...));
  }
  void submit_job(Job job);

  // Refuses new jobs from now on. With wait and without cancel_futures the
  // waiting jobs still run, in order, and this returns when every job has
  // finished. Otherwise the waiting jobs are dropped, oldest first, through
  // the drop callback in the calling thread; with wait it returns when the
  // jobs already handed to the inner pool have finished (with cancel_futures,
  // those that had not started are dropped too). A drop callback that fails
  // does not stop the shutdown: every waiting job is still dropped, the
  // shutdown completes, and the first failure is rethrown at the end.
  // May be called again; a later call can turn a draining shutdown into a
  // dropping one, never the other way.
  void shutdown(bool wait = true, bool cancel_futures = false);

  // The waiting shutdown, shutdown(true, false), for at most `limit` (none:
  // without a limit) and until a stop of `cut`: true once every job has
  // finished. Otherwise false, with the jobs still waiting or running left as
  // they are, for a later shutdown (typically one that cancels) to settle.
  bool shutdown_within(std::optional<base::SteadyClock::duration> limit, std::stop_token cut = {});

  int max_workers() const { return executor_.max_workers(); }
  int max_queue_size() const;

 private:
  struct State;

  void consume() noexcept;
  // Hands `job` (already counted as running) to the inner pool.
  void hand_over(Job job);
  void join_consumer();

  // Shared with the inner pool's completion steps, which may outlive this
  // object when it is destroyed from one of its own jobs.
  const std::shared_ptr<State> state_;
  base::ThreadPoolExecutor executor_;
  absl::Mutex join_mu_;
  std::thread consumer_ ABSL_GUARDED_BY(join_mu_);
};

}  // namespace vandelor_protocol::utils

#endif  // VANDELOR_PROTOCOL_UTILS_THREAD_POOL_EXECUTOR_LIMITED_DEQUE_H_
