#include "vandelor_protocol/base/thread_pool_executor.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

#include "absl/time/time.h"
#include "vandelor_protocol/base/error_reporter.h"

namespace vandelor_protocol::base {
namespace internal {

bool FutureStateBase::done() const {
  absl::MutexLock lock(&mu_);
  return is_done_locked();
}

bool FutureStateBase::running() const {
  absl::MutexLock lock(&mu_);
  return state_ == State::kRunning;
}

bool FutureStateBase::cancelled() const {
  absl::MutexLock lock(&mu_);
  return state_ == State::kCancelled;
}

bool FutureStateBase::cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    absl::MutexLock lock(&mu_);
    if (state_ == State::kCancelled) return true;
    if (state_ != State::kPending) return false;
    callbacks = complete_locked(State::kCancelled);
  }
  run_callbacks(std::move(callbacks));
  return true;
}

void FutureStateBase::wait() const {
  absl::MutexLock lock(&mu_);
  mu_.Await(absl::Condition(this, &FutureStateBase::is_done_locked));
}

bool FutureStateBase::wait_for(SteadyClock::duration timeout) const {
  absl::MutexLock lock(&mu_);
  return mu_.AwaitWithTimeout(absl::Condition(this, &FutureStateBase::is_done_locked),
                              absl::FromChrono(timeout));
}

void FutureStateBase::add_done_callback(std::function<void()> callback) {
  {
    absl::MutexLock lock(&mu_);
    if (!is_done_locked()) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  std::vector<std::function<void()>> now;
  now.push_back(std::move(callback));
  run_callbacks(std::move(now));
}

bool FutureStateBase::set_running_or_notify_cancel() {
  absl::MutexLock lock(&mu_);
  if (state_ != State::kPending) return false;
  state_ = State::kRunning;
  return true;
}

void FutureStateBase::set_exception(std::exception_ptr error) {
  std::vector<std::function<void()>> callbacks;
  {
    absl::MutexLock lock(&mu_);
    error_ = std::move(error);
    callbacks = complete_locked(State::kFinished);
  }
  run_callbacks(std::move(callbacks));
}

void FutureStateBase::await_outcome_locked() const {
  mu_.Await(absl::Condition(this, &FutureStateBase::is_done_locked));
  if (state_ == State::kCancelled) throw CancelledError("the future was cancelled");
  if (error_) std::rethrow_exception(error_);
}

std::vector<std::function<void()>> FutureStateBase::complete_locked(State state) {
  state_ = state;
  std::vector<std::function<void()>> callbacks;
  callbacks.swap(callbacks_);
  return callbacks;
}

void FutureStateBase::run_callbacks(std::vector<std::function<void()>> callbacks) noexcept {
  for (auto& callback : callbacks) {
    try {
      callback();
    } catch (...) {
      report_error(describe_exception("exception calling callback for future",
                                      std::current_exception()));
    }
  }
}

}  // namespace internal

namespace {

std::atomic<int> g_pool_counter{0};

// The pool whose worker the calling thread is, if any.
thread_local const void* t_current_pool = nullptr;

void set_thread_name(const std::string& name) {
  // Linux allows 15 characters plus the terminating NUL.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

struct ThreadPoolExecutor::Impl {
  Impl(int max_workers, std::string prefix) : max_workers(max_workers), prefix(std::move(prefix)) {}

  bool has_work_or_shutdown() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return !queue.empty() || shutdown;
  }

  const int max_workers;
  const std::string prefix;

  absl::Mutex mu;
  std::deque<std::unique_ptr<Task>> queue ABSL_GUARDED_BY(mu);
  // Started and not yet joined (or detached).
  std::vector<std::thread> threads ABSL_GUARDED_BY(mu);
  // Workers started so far; names the next one.
  int started ABSL_GUARDED_BY(mu) = 0;
  // Workers blocked waiting for a job.
  int idle ABSL_GUARDED_BY(mu) = 0;
  // Workers that have not left their loop yet.
  int live ABSL_GUARDED_BY(mu) = 0;
  bool shutdown ABSL_GUARDED_BY(mu) = false;
};

ThreadPoolExecutor::ThreadPoolExecutor(int max_workers, std::string thread_name_prefix)
    : max_workers_(max_workers),
      impl_([&]() {
        if (max_workers < 1) throw ValueError("max_workers must be greater than 0");
        if (thread_name_prefix.empty()) {
          thread_name_prefix = "ThreadPool-" + std::to_string(g_pool_counter.fetch_add(1));
        }
        return std::make_shared<Impl>(max_workers, std::move(thread_name_prefix));
      }()) {}

ThreadPoolExecutor::~ThreadPoolExecutor() { shutdown(/*wait=*/true); }

void ThreadPoolExecutor::enqueue(std::unique_ptr<Task> task) {
  absl::MutexLock lock(&impl_->mu);
  if (impl_->shutdown) throw RuntimeError("cannot schedule new futures after shutdown");
  impl_->queue.push_back(std::move(task));
  if (impl_->idle >= static_cast<int>(impl_->queue.size())) return;
  if (impl_->started >= impl_->max_workers) return;
  try {
    impl_->threads.emplace_back(&ThreadPoolExecutor::worker_main, impl_, impl_->started);
  } catch (const std::system_error&) {
    // Without any worker the job would never run: refuse it. Otherwise the
    // running workers get to it.
    if (impl_->started == 0) {
      impl_->queue.pop_back();
      throw RuntimeError("can't start new thread");
    }
    return;
  }
  ++impl_->started;
  ++impl_->live;
}

void ThreadPoolExecutor::worker_main(std::shared_ptr<Impl> impl, int index) noexcept {
  t_current_pool = impl.get();
  try {
    set_thread_name(impl->prefix + "_" + std::to_string(index));
  } catch (...) {
    // A thread without its name still works.
  }
  for (;;) {
    std::unique_ptr<Task> task;
    {
      absl::MutexLock lock(&impl->mu);
      ++impl->idle;
      impl->mu.Await(absl::Condition(impl.get(), &Impl::has_work_or_shutdown));
      --impl->idle;
      if (impl->queue.empty()) {
        --impl->live;
        break;
      }
      task = std::move(impl->queue.front());
      impl->queue.pop_front();
    }
    task->run();
    // Drop the job's captures before waiting for the next one.
    task.reset();
  }
  t_current_pool = nullptr;
}

bool ThreadPoolExecutor::is_shutdown() const {
  absl::MutexLock lock(&impl_->mu);
  return impl_->shutdown;
}

void ThreadPoolExecutor::shutdown(bool wait, bool cancel_futures) {
  Impl* impl = impl_.get();
  std::deque<std::unique_ptr<Task>> cancelled;
  {
    absl::MutexLock lock(&impl->mu);
    impl->shutdown = true;
    if (cancel_futures) cancelled.swap(impl->queue);
  }
  // Outside the lock: cancelling runs the futures' done callbacks.
  for (auto& task : cancelled) task->cancel();
  cancelled.clear();
  if (!wait) return;

  std::vector<std::thread> threads;
  {
    absl::MutexLock lock(&impl->mu);
    // Our own worker stays live until the job calling us returns.
    const int own = t_current_pool == impl ? 1 : 0;
    auto others_ended = [impl, own]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(impl->mu) {
      return impl->live <= own;
    };
    impl->mu.Await(absl::Condition(&others_ended));
    threads.swap(impl->threads);
  }
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      // Our own worker: it cannot join itself. It holds its own reference to
      // the shared state, so it may safely finish after the pool is gone.
      thread.detach();
    } else {
      thread.join();
    }
  }
}

}  // namespace vandelor_protocol::base
