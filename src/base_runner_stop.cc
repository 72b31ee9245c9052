// BaseRunner: the task table listing, stop and force_stop.
#include "vandelor_protocol/base_runner.h"

#include "absl/cleanup/cleanup.h"

namespace vandelor_protocol {

std::string BaseRunner::_task_runner_item_ids() {
  std::string ids;
  absl::MutexLock lock(&auto_annotation_tasks_lock);
  for (const auto& [task_id, task] : auto_annotation_tasks) {
    if (task->done()) continue;
    if (!ids.empty()) ids += ", ";
    ids += task->item_id();
  }
  return ids.empty() ? "" : "task runner item ids: " + ids;
}

void BaseRunner::StopTasks(bool wait) {
  // Held across every task's stop: meanwhile no task can start and no abort
  // job can remove one.
  absl::MutexLock lock(&auto_annotation_tasks_lock);
  for (const auto& [task_id, task] : auto_annotation_tasks) task->stop(wait);
}

void BaseRunner::BeginStop() {
  absl::MutexLock lock(&stops_mu_);
  ++stops_running_;
}

void BaseRunner::EndStop() {
  absl::MutexLock lock(&stops_mu_);
  --stops_running_;
}

void BaseRunner::stop() {
  // Counted for the whole stop, however it ends.
  BeginStop();
  absl::Cleanup end_stop = [this] { EndStop(); };
  is_stop_ = true;
  stop_source_.request_stop();
  HealthProbeRequestHandler::is_alive = false;
  logger().info("Stopping runner...");
  StopTasks(/*wait=*/true);
  if (std::shared_ptr<base::ThreadPoolExecutor> pool = this->pool()) {
    // From one of the pool's own workers this does not wait for that worker.
    pool->shutdown(/*wait=*/true);
  }
  shutdown_abort_executor();
}

void BaseRunner::force_stop() {
  BeginStop();
  absl::Cleanup end_stop = [this] { EndStop(); };
  is_stop_ = true;
  stop_source_.request_stop();
  HealthProbeRequestHandler::is_alive = false;
  logger().info("Force stopping runner...");
  StopTasks(/*wait=*/false);
  if (std::shared_ptr<base::ThreadPoolExecutor> pool = this->pool()) {
    pool->shutdown(/*wait=*/false, /*cancel_futures=*/true);
  }
}

}  // namespace vandelor_protocol
