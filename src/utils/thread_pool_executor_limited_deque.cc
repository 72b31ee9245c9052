#include "vandelor_protocol/utils/thread_pool_executor_limited_deque.h"

#include <deque>
#include <exception>
#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "vandelor/utils/logging.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::utils {
namespace {

// The longest the idle consumer sleeps before testing its state again.
constexpr base::Seconds kConsumerWaitBound{5.0};

int validated_queue_size(int max_queue_size) {
  if (max_queue_size < 1) throw base::ValueError("max_queue_size must be greater than 0");
  return max_queue_size;
}

std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

struct ThreadPoolExecutorLimitedDeque::State {
  State(int max_workers, int max_queue_size, DropCallback drop_callback)
      : max_workers(max_workers),
        max_queue_size(static_cast<std::size_t>(max_queue_size)),
        drop_callback(std::move(drop_callback)) {}

  bool can_consume() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (backlog.empty()) return false;
    // A draining shutdown hands everything over at once: no new job can
    // arrive to overflow the backlog, and a shutdown called from one of the
    // jobs must not wait for that job's own slot.
    if (draining) return true;
    return !shutdown && running < max_workers;
  }
  bool can_consume_or_shutdown() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return can_consume() || shutdown;
  }

  // Removes the oldest waiting job and hands it to the drop callback, with
  // the lock released during the call. Passes on what the callback throws,
  // with the lock held again.
  // REQUIRES: mu held, backlog not empty.
  void drop_oldest_locked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Job job = std::move(backlog.front());
    backlog.pop_front();
    if (!drop_callback) return;
    mu.Unlock();
    try {
      drop_callback(std::move(job));
    } catch (...) {
      mu.Lock();
      throw;
    }
    mu.Lock();
  }

  // Hands a job that never ran to the drop callback; a failure is logged.
  // REQUIRES: mu not held.
  void drop_unlocked(Job job) noexcept ABSL_LOCKS_EXCLUDED(mu) {
    if (!drop_callback) return;
    try {
      drop_callback(std::move(job));
    } catch (...) {
      vandelor::logging::logger().exception("Drop callback failed");
    }
  }

  // The completion step of a handed-over job: frees its slot.
  void job_done() ABSL_LOCKS_EXCLUDED(mu) {
    absl::MutexLock lock(&mu);
    --running;
  }

  const int max_workers;
  const std::size_t max_queue_size;
  const DropCallback drop_callback;

  absl::Mutex mu;
  // Oldest at the front.
  std::deque<Job> backlog ABSL_GUARDED_BY(mu);
  // Handed to the inner pool and not yet completed (in transit included).
  int running ABSL_GUARDED_BY(mu) = 0;
  bool shutdown ABSL_GUARDED_BY(mu) = false;
  // Set by a shutdown that waits without cancelling: the consumer then hands
  // the whole backlog over before it ends, instead of leaving it.
  bool draining ABSL_GUARDED_BY(mu) = false;
};

ThreadPoolExecutorLimitedDeque::ThreadPoolExecutorLimitedDeque(int max_workers,
                                                               int max_queue_size,
                                                               DropCallback drop_callback)
    : state_(std::make_shared<State>(max_workers, validated_queue_size(max_queue_size),
                                     std::move(drop_callback))),
      executor_(max_workers) {
  absl::MutexLock lock(&join_mu_);
  consumer_ = std::thread(&ThreadPoolExecutorLimitedDeque::consume, this);
}

ThreadPoolExecutorLimitedDeque::~ThreadPoolExecutorLimitedDeque() {
  bool shut_down;
  {
    absl::MutexLock lock(&state_->mu);
    shut_down = state_->shutdown;
  }
  // An earlier shutdown stands as it was asked for (a draining one keeps
  // draining); only an executor still running is shut down here.
  if (!shut_down) {
    try {
      shutdown(/*wait=*/false, /*cancel_futures=*/true);
    } catch (...) {
      vandelor::logging::logger().exception("Drop callback failed while destroying the executor");
    }
  }
  // The consumer uses this object: it must end before the members go. The
  // inner pool's destructor then waits for the jobs still running.
  join_consumer();
}

int ThreadPoolExecutorLimitedDeque::max_queue_size() const {
  return static_cast<int>(state_->max_queue_size);
}

void ThreadPoolExecutorLimitedDeque::submit_job(Job job) {
  State& s = *state_;
  absl::MutexLock lock(&s.mu);
  // Tested before the overflow drop too: a refused job must not cost a
  // waiting one its place.
  if (s.shutdown) throw base::RuntimeError("Cannot submit new work after shutdown");
  // The lock is released while a drop callback runs, so test again each time.
  while (s.backlog.size() >= s.max_queue_size) s.drop_oldest_locked();
  if (s.shutdown) throw base::RuntimeError("Cannot submit new work after shutdown");
  s.backlog.push_back(std::move(job));
}

void ThreadPoolExecutorLimitedDeque::shutdown(bool wait, bool cancel_futures) {
  State& s = *state_;
  const bool drain = wait && !cancel_futures;
  std::exception_ptr first_failure;
  // Failures after the first, logged once the lock is released.
  std::vector<std::string> later_failures;
  {
    absl::MutexLock lock(&s.mu);
    if (!s.shutdown) {
      s.draining = drain;
    } else if (!drain) {
      s.draining = false;
    }
    s.shutdown = true;
    if (!s.draining) {
      while (!s.backlog.empty()) {
        try {
          s.drop_oldest_locked();
        } catch (...) {
          if (!first_failure) {
            first_failure = std::current_exception();
          } else {
            later_failures.push_back(what_of(std::current_exception()));
          }
        }
      }
    }
  }
  for (const std::string& failure : later_failures) {
    vandelor::logging::logger().error("Drop callback failed during shutdown: %s", failure);
  }
  if (wait) join_consumer();
  executor_.shutdown(wait, cancel_futures);
  if (first_failure) std::rethrow_exception(first_failure);
}

bool ThreadPoolExecutorLimitedDeque::shutdown_within(std::optional<base::SteadyClock::duration> limit,
                                                     std::stop_token cut) {
  State& s = *state_;
  std::atomic<bool> cut_short{false};
  {
    // Taking the lock makes the wait below look at its condition again.
    std::stop_callback on_cut(cut, [&s, &cut_short] {
      cut_short = true;
      absl::MutexLock lock(&s.mu);
    });
    absl::MutexLock lock(&s.mu);
    if (!s.shutdown) s.draining = true;
    s.shutdown = true;
    auto finished = [&s]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) { return s.backlog.empty() && s.running == 0; };
    auto finished_or_cut = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) { return finished() || cut_short.load(); };
    if (limit) {
      s.mu.AwaitWithTimeout(absl::Condition(&finished_or_cut), absl::FromChrono(*limit));
    } else {
      s.mu.Await(absl::Condition(&finished_or_cut));
    }
    if (!finished()) return false;
  }
  join_consumer();
  executor_.shutdown(/*wait=*/true, /*cancel_futures=*/false);
  return true;
}

void ThreadPoolExecutorLimitedDeque::join_consumer() {
  absl::MutexLock lock(&join_mu_);
  if (consumer_.joinable()) consumer_.join();
}

void ThreadPoolExecutorLimitedDeque::consume() noexcept {
  State& s = *state_;
  for (;;) {
    std::optional<Job> job;
    {
      absl::MutexLock lock(&s.mu);
      while (!s.can_consume()) {
        if (s.shutdown) return;
        s.mu.AwaitWithTimeout(absl::Condition(&s, &State::can_consume_or_shutdown),
                              absl::FromChrono(base::scaled(kConsumerWaitBound)));
      }
      job.emplace(std::move(s.backlog.front()));
      s.backlog.pop_front();
      ++s.running;
    }
    try {
      hand_over(std::move(*job));
    } catch (...) {
      // Out of memory while handing over; the job is lost, its slot is not.
      vandelor::logging::logger().exception("Could not hand a job to the thread pool");
      s.job_done();
    }
  }
}

void ThreadPoolExecutorLimitedDeque::hand_over(Job job) {
  auto shared_job = std::make_shared<Job>(std::move(job));
  base::Future<void> future;
  try {
    future = executor_.submit([shared_job] { (*shared_job)(); });
  } catch (...) {
    // Only a shutdown without waiting can close the inner pool while a job
    // is in transit. The job never runs: free its slot and drop it.
    vandelor::logging::logger().error("Thread pool refused a job; dropping it: %s",
                                      what_of(std::current_exception()));
    state_->job_done();
    state_->drop_unlocked(std::move(*shared_job));
    return;
  }
  // Captures the shared state, not this object, which may be gone by the
  // time the job completes. The future's copy inside its own callback is
  // released once the callback has run.
  future.add_done_callback([state = state_, shared_job, future]() {
    state->job_done();
    // A job cancelled by the inner pool's shutdown never ran: drop it.
    if (future.cancelled()) state->drop_unlocked(std::move(*shared_job));
  });
}

}  // namespace vandelor_protocol::utils
