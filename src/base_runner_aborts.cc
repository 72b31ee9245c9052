// The cancellation machinery: item-id context, abort callback, abort executor
// and the recently aborted ids.
#include <algorithm>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "vandelor_protocol/base_runner.h"

namespace vandelor_protocol {

ABSL_CONST_INIT absl::Mutex _recently_aborted_lock(absl::kConstInit);

namespace {

constexpr std::size_t kMaxRecentlyAborted = 1000;
constexpr int kAbortWorkers = 4;

thread_local std::optional<std::string> tls_item_id;

// Process-wide state; never destroyed, so aborts may run during exit.
struct AbortState {
  absl::Mutex callback_mu;
  ItemAbortCallback callback ABSL_GUARDED_BY(callback_mu) = _default_abort_callback;

  absl::Mutex executor_mu;
  std::shared_ptr<base::ThreadPoolExecutor> executor ABSL_GUARDED_BY(executor_mu);

  std::deque<std::string> recently_aborted ABSL_GUARDED_BY(_recently_aborted_lock);
};

AbortState& state() {
  static AbortState& s = *new AbortState();
  return s;
}

std::shared_ptr<base::ThreadPoolExecutor> GetAbortExecutor() {
  AbortState& s = state();
  absl::MutexLock lock(&s.executor_mu);
  if (!s.executor) s.executor = std::make_shared<base::ThreadPoolExecutor>(kAbortWorkers, "abort-");
  return s.executor;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Stops the auto-annotation task that `item_id` started, if it is still in
// the runner's table, and hands it to `removed` once it is out of the table.
// The caller lets go of it with the lock released: the last reference joins
// the task's reader, which may be in the middle of a frame's prediction.
void StopTaskOfItem(BaseRunner& runner, const std::string& item_id,
                    std::shared_ptr<AutoAnnotationTaskBase>& removed) {
  if (!StartsWith(item_id, "task-")) return;
  std::string task_id = extract_task_id_from_runner_item_id(item_id);
  auto& log = vandelor::logging::logger();
  absl::MutexLock lock(&runner.auto_annotation_tasks_lock);
  auto& tasks = runner.auto_annotation_tasks;
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const auto& entry) { return entry.first == task_id; });
  if (it == tasks.end()) return;
  AutoAnnotationTaskBase& task = *it->second;
  if (task.item_id() != item_id) {
    log.warning(fmt::format(
        "Ignoring request to stop auto-annotation task with ID '{}' because cancellation item_id {} does not "
        "match current task item_id {}.",
        task_id, item_id, task.item_id()));
    return;
  }
  log.info(fmt::format("Stopping auto-annotation task '{}'", task_id));
  removed = std::move(it->second);
  tasks.erase(it);
  removed->stop(/*wait=*/false);
}

// The task part, then the callback part. Returns the task that the task part
// removed from the table, if any, for the caller to let go of.
std::shared_ptr<AutoAnnotationTaskBase> RunAbort(BaseRunner& runner, const std::string& item_id,
                                                 const ItemAbortCallback& callback) {
  auto& log = vandelor::logging::logger();
  std::shared_ptr<AutoAnnotationTaskBase> removed;
  try {
    StopTaskOfItem(runner, item_id, removed);
  } catch (const std::exception& e) {
    log.warning(
        fmt::format("Stopping auto-annotation task raised exception for item_id {}: {}", item_id, e.what()));
  } catch (...) {
    log.warning(fmt::format("Stopping auto-annotation task raised exception for item_id {}: unknown error",
                            item_id));
  }
  if (!callback) return removed;
  try {
    callback(item_id);
  } catch (const std::exception& e) {
    log.warning(fmt::format("Abort callback raised exception for item_id {}: {}", item_id, e.what()));
  } catch (...) {
    log.warning(fmt::format("Abort callback raised exception for item_id {}: unknown error", item_id));
  }
  return removed;
}

}  // namespace

void _default_abort_callback(const std::string& item_id) {
  vandelor::logging::logger().info(
      fmt::format("Item {} was cancelled, but abort callback not implemented for this model", item_id));
}

std::optional<std::string> get_item_id() { return tls_item_id; }

namespace detail {
void set_item_id(std::optional<std::string> item_id) { tls_item_id = std::move(item_id); }
}  // namespace detail

void register_item_abort_callback(ItemAbortCallback callback) {
  AbortState& s = state();
  {
    absl::MutexLock lock(&s.callback_mu);
    s.callback.swap(callback);
  }
  // The old callback goes outside the lock: letting go of a host's callable
  // runs host code (a Python object's __del__), which may wait for a thread
  // that is registering at that moment.
  callback = nullptr;
}

void shutdown_abort_executor() {
  AbortState& s = state();
  std::shared_ptr<base::ThreadPoolExecutor> executor;
  {
    absl::MutexLock lock(&s.executor_mu);
    executor = std::move(s.executor);
    s.executor.reset();
    // Jobs already submitted still run; nobody waits for them.
    if (executor) executor->shutdown(/*wait=*/false);
  }
  if (executor) {
    // Destroying a pool joins its threads, which waits for the running
    // aborts. A thread of its own, detached deliberately, waits for them and
    // only then lets go; so whoever drops the last reference later (a trigger
    // that still held this pool) finds the workers gone and never blocks.
    std::thread([retired = std::move(executor)]() mutable {
      try {
        retired->shutdown(/*wait=*/true);
        retired.reset();
      } catch (...) {
        // Nothing may escape the thread.
        vandelor::logging::logger().exception("Error while retiring the abort executor");
      }
    }).detach();
  }
}

bool _is_recently_aborted(const std::string& item_id) {
  const auto& ring = state().recently_aborted;
  return std::find(ring.begin(), ring.end(), item_id) != ring.end();
}

void BaseRunner::LetGoOfTask(std::shared_ptr<AutoAnnotationTaskBase> task) noexcept {
  if (!task) return;
  {
    absl::MutexLock lock(&lifetime_mu_);
    ++pending_aborts_;
  }
  try {
    // Detached: the thread holds this runner through pending_aborts_, which
    // the destructor waits for, and nothing else waits for it.
    std::thread([this, task = std::move(task)]() mutable {
      task.reset();
      absl::MutexLock lock(&lifetime_mu_);
      --pending_aborts_;
    }).detach();
  } catch (...) {
    // No thread to be had: the failed start has let go of the task here.
    absl::MutexLock lock(&lifetime_mu_);
    --pending_aborts_;
  }
}

void _trigger_abort(BaseRunner& base_runner, const std::string& item_id) {
  AbortState& s = state();
  auto& log = vandelor::logging::logger();
  ItemAbortCallback callback;
  {
    absl::MutexLock lock(&s.callback_mu);
    callback = s.callback;
  }
  if (item_id.empty()) return;
  if (!callback && !StartsWith(item_id, "task-")) return;
  bool duplicate = false;
  {
    absl::MutexLock lock(&_recently_aborted_lock);
    if (_is_recently_aborted(item_id)) {
      duplicate = true;
    } else {
      s.recently_aborted.push_back(item_id);
      if (s.recently_aborted.size() > kMaxRecentlyAborted) s.recently_aborted.pop_front();
    }
  }
  if (duplicate) {
    log.debug(fmt::format("Skipping duplicate abort for item_id {}", item_id));
    return;
  }
  log.info(fmt::format("Abort item id '{}'", item_id));

  {
    absl::MutexLock lock(&base_runner.lifetime_mu_);
    ++base_runner.pending_aborts_;
  }
  BaseRunner* runner = &base_runner;
  auto job = [runner, item_id, callback] {
    // Not here: this pool is shared by every abort and its next callbacks.
    runner->LetGoOfTask(RunAbort(*runner, item_id, callback));
    absl::MutexLock lock(&runner->lifetime_mu_);
    --runner->pending_aborts_;
  };
  try {
    for (;;) {
      std::shared_ptr<base::ThreadPoolExecutor> executor = GetAbortExecutor();
      try {
        executor->submit(job);
        return;
      } catch (const base::RuntimeError& e) {
        if (std::string_view(e.what()).find(RUNTIME_EXECUTOR_SHUTDOWN_ERROR) == std::string_view::npos) throw;
        // The executor was shut down between getting it and submitting: the id
        // is already recorded, so without a new submission this abort would
        // never run and every later cancel of it would be skipped. Forget that
        // executor (if it is still the current one) and use a fresh one.
        absl::MutexLock lock(&s.executor_mu);
        if (s.executor == executor) s.executor.reset();
      }
    }
  } catch (...) {
    absl::MutexLock lock(&base_runner.lifetime_mu_);
    --base_runner.pending_aborts_;
    throw;
  }
}

}  // namespace vandelor_protocol
