// BaseRunner: dispatch of a work item by method type, with the cutting of
// unary and server-streaming requests into chunks under the input permits,
// and the starting of auto-annotation tasks on the primary worker.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "absl/synchronization/mutex.h"
#include "src/base_runner_work_loop.h"
#include "vandelor_protocol/auto_annotation_task.h"
#include "vandelor_protocol/utils/multi_acquire_semaphore.h"

namespace vandelor_protocol::work_loop {

// The dispatch's way to the runner's task factory.
class AutoAnnotationPath {
 public:
  static std::shared_ptr<AutoAnnotationTaskBase> make_task(BaseRunner& runner, const std::string& item_id,
                                                           const api::AutoAnnotationRequest& request) {
    return runner._make_auto_annotation_task(item_id, request);
  }
  static void let_go(BaseRunner& runner, std::shared_ptr<AutoAnnotationTaskBase> task) {
    runner.LetGoOfTask(std::move(task));
  }
};

namespace {

int NumInputs(const api::RunnerItem& req) {
  return req.has_post_model_outputs_request() ? req.post_model_outputs_request().inputs_size() : 0;
}

// The batch size when `req` must be cut, else none.
std::optional<int> CutSize(const BaseRunner& runner, const api::RunnerItem& req) {
  const std::optional<int> batch = runner.max_batch_inputs();
  if (!batch || *batch <= 0 || NumInputs(req) <= *batch) return std::nullopt;
  return *batch;
}

// Holds `n` permits of the runner's semaphore (none without one) from
// construction, which waits for them, to destruction, which logs
// `release_line` and gives them back.
class HeldPermits {
 public:
  HeldPermits(utils::MultiAcquireSemaphore* semaphore, int n, std::string release_line)
      : release_line_(std::move(release_line)) {
    if (semaphore != nullptr) permits_.emplace(*semaphore, n);
  }
  ~HeldPermits() {
    vandelor::logging::logger().debug(release_line_);
    permits_.reset();
  }
  HeldPermits(const HeldPermits&) = delete;
  HeldPermits& operator=(const HeldPermits&) = delete;

 private:
  std::string release_line_;
  std::optional<utils::SemaphorePermits> permits_;
};

// The chunk requests of `req`, built one at a time as they are asked for:
// every field of the request, and `batch` consecutive inputs (the last chunk
// the rest). `req` must outlive the sequence.
base::Generator<api::RunnerItem> ChunkRequests(const api::RunnerItem& req, int batch) {
  api::RunnerItem base_req;
  base_req.CopyFrom(req);
  base_req.mutable_post_model_outputs_request()->clear_inputs();
  const auto& inputs = req.post_model_outputs_request().inputs();
  for (int i = 0; i < inputs.size(); i += batch) {
    api::RunnerItem chunk_req;
    chunk_req.CopyFrom(base_req);
    auto* chunk_inputs = chunk_req.mutable_post_model_outputs_request()->mutable_inputs();
    const int end = std::min(i + batch, inputs.size());
    chunk_inputs->Reserve(end - i);
    for (int j = i; j < end; ++j) *chunk_inputs->Add() = inputs.Get(j);
    co_yield std::move(chunk_req);
  }
}

// The unary hook on `req` under as many permits as it has inputs.
api::RunnerItemOutput ProcessWithSemaphore(BaseRunner& runner, const api::RunnerItem& req) {
  auto& log = runner.logger();
  const int num_inputs = NumInputs(req);
  log.debug(fmt::format("Acquiring {} permits from semaphore", num_inputs));
  HeldPermits permits(runner.input_semaphore(), num_inputs,
                      fmt::format("Releasing {} permits to semaphore", num_inputs));
  log.debug(fmt::format("Running model on chunk of {} inputs", num_inputs));
  return runner.runner_item_predict(req);
}

// The streaming hook's values on `req`. Unless `permits_held` (the caller
// holds the permits of the whole request), takes as many permits as `req` has
// inputs at the first advance and holds them until the sequence ends, fails
// or is destroyed.
base::Generator<api::RunnerItemOutput> ProcessWithSemaphoreStreaming(BaseRunner& runner, api::RunnerItem req,
                                                                     bool permits_held) {
  auto& log = runner.logger();
  const int num_inputs = NumInputs(req);
  std::optional<HeldPermits> permits;
  if (!permits_held) {
    log.debug(fmt::format("Acquiring {} permits from semaphore for streaming", num_inputs));
    permits.emplace(runner.input_semaphore(), num_inputs,
                    fmt::format("Releasing {} permits to semaphore after streaming", num_inputs));
  }
  log.debug(fmt::format("Running streaming model on chunk of {} inputs", num_inputs));
  // Declared after the permits, so it is released before they are.
  base::Generator<api::RunnerItemOutput> generator = runner.runner_item_generate(std::move(req));
  for (;;) {
    std::optional<api::RunnerItemOutput> item = generator.next();
    if (!item) co_return;
    co_yield std::move(*item);
  }
}

// Whether a chunk's answer says that it failed. An unset code states nothing.
bool StatesFailure(const api::RunnerItemOutput& res) {
  const api::status::StatusCode code = res.multi_output_response().status().code();
  return code != api::status::SUCCESS && code != api::status::ZERO;
}

// The merge of chunk results: the first result is the answer; the outputs of
// each later one are appended to it in order, the rest of it dropped, except
// that the first failure status among the chunks becomes the answer's: a
// failed chunk must not be posted as a success.
void Merge(std::optional<api::RunnerItemOutput>& response, api::RunnerItemOutput res) {
  if (!response) {
    response = std::move(res);
    return;
  }
  auto* merged = response->mutable_multi_output_response();
  if (!StatesFailure(*response) && StatesFailure(res)) {
    *merged->mutable_status() = std::move(*res.mutable_multi_output_response()->mutable_status());
  }
  auto* outputs = merged->mutable_outputs();
  for (api::Output& output : *res.mutable_multi_output_response()->mutable_outputs()) {
    *outputs->Add() = std::move(output);
  }
}

// The unary answer of `req`: the hook on the request, or on each chunk in
// turn with the results merged.
api::RunnerItemOutput PredictAnswer(BaseRunner& runner, const api::RunnerItem& req) {
  const std::optional<int> batch = CutSize(runner, req);
  if (!batch) return ProcessWithSemaphore(runner, req);
  std::optional<api::RunnerItemOutput> response;
  base::Generator<api::RunnerItem> chunks = ChunkRequests(req, *batch);
  while (std::optional<api::RunnerItem> chunk_req = chunks.next()) {
    Merge(response, ProcessWithSemaphore(runner, *chunk_req));
  }
  return std::move(*response);
}

BaseRunner::TaskTable::iterator FindTask(BaseRunner::TaskTable& tasks, const std::string& task_id) {
  return std::find_if(tasks.begin(), tasks.end(), [&](const auto& entry) { return entry.first == task_id; });
}

// Starts `task`. One whose start fails is stopped without waiting before it is
// dropped, so that nothing it launched (its subprocess, its upload executor)
// is left running; the start's failure passes on.
api::RunnerItemOutput StartTask(BaseRunner& runner, AutoAnnotationTaskBase& task) {
  try {
    return task.start();
  } catch (...) {
    try {
      task.stop(/*wait=*/false);
    } catch (const std::exception& e) {
      runner.logger().warning(fmt::format("Stopping auto-annotation task {} after its failed start raised: {}",
                                          task.item_id(), e.what()));
    } catch (...) {
      runner.logger().warning(fmt::format(
          "Stopping auto-annotation task {} after its failed start raised: unknown error", task.item_id()));
    }
    throw;
  }
}

// An auto-annotation request, handled on the primary worker only: a live task
// of the same task id is refreshed and the request gets no answer; otherwise a
// new task (replacing a finished one, which is stopped without waiting) is
// built, started and stored, and its start output is the answer.
//
// The task-table lock is held from the lookup until the sequence is pulled
// past the start output, closed or destroyed, so that the output is queued
// for the API before anyone else (an abort of the item, stop(), the next
// stream start) sees the new task. Failures pass on with the lock given back
// and nothing stored. `req` must outlive the sequence.
base::Generator<api::RunnerItemOutput> AutoAnnotationOutputs(WorkerState& s, const api::RunnerItem& req) {
  if (!s.is_primary_thread) {
    throw base::Error("Auto-annotation tasks can only be handled by the primary runner thread.");
  }
  BaseRunner& runner = s.runner;
  const api::AutoAnnotationRequest& request = req.auto_annotation_request();
  // Declared before the lock, so that a finished task that a new one
  // replaces is let go of once the lock is given back, and not on this worker.
  struct Replaced {
    BaseRunner& runner;
    std::shared_ptr<AutoAnnotationTaskBase> task;
    ~Replaced() { AutoAnnotationPath::let_go(runner, std::move(task)); }
  } replaced{runner, nullptr};
  absl::MutexLock lock(&runner.auto_annotation_tasks_lock);
  BaseRunner::TaskTable& tasks = runner.auto_annotation_tasks;
  const std::string& task_id = request.task().id();
  runner.logger().info(fmt::format("Handling auto-annotation task with ID: {}", task_id));

  auto entry = FindTask(tasks, task_id);
  bool exists = entry != tasks.end();
  if (exists && entry->second->done()) {
    // Stays in the table until the new task replaces it; what its run handed
    // over is still uploaded.
    entry->second->stop_replaced();
    exists = false;
  }
  if (exists) {
    entry->second->refresh(req.id(), request);
    co_return;
  }

  std::shared_ptr<AutoAnnotationTaskBase> task = AutoAnnotationPath::make_task(runner, req.id(), request);
  if (!task) throw base::RuntimeError("No auto-annotation task was made for item " + req.id());
  api::RunnerItemOutput runner_item_output = StartTask(runner, *task);
  entry = FindTask(tasks, task_id);
  if (entry != tasks.end()) {
    replaced.task = std::exchange(entry->second, std::move(task));
  } else {
    tasks.emplace_back(task_id, std::move(task));
  }
  co_yield std::move(runner_item_output);
}

}  // namespace

base::Generator<OutputValue> predict_iterator(WorkerState& s, base::Generator<ReceiveValue> multi_runner_item_iterator) {
  auto& log = s.runner.logger();
  if (extra_logs()) log.debug("run_iterator");
  base::Generator<api::RunnerItem> items = single_item_iterator(std::move(multi_runner_item_iterator));
  for (int idx = 0;; ++idx) {
    std::optional<api::RunnerItem> req = items.next();
    if (!req) co_return;
    if (idx == 0) {
      if (req->request_case() == api::RunnerItem::kAutoAnnotationRequest) {
        base::Generator<api::RunnerItemOutput> outputs = AutoAnnotationOutputs(s, *req);
        for (;;) {
          std::optional<api::RunnerItemOutput> output = outputs.next();
          if (!output) break;
          co_yield OutputValue(std::move(*output));
        }
      } else {
        co_yield OutputValue(PredictAnswer(s.runner, *req));
      }
      co_yield OutputValue(utils::END_OF_QUEUE);
    }
    if (extra_logs()) log.debug("run_iterator just yielded %d", idx);
  }
}

base::Generator<OutputValue> generate_iterator(WorkerState& s,
                                               base::Generator<ReceiveValue> multi_runner_item_iterator) {
  BaseRunner& runner = s.runner;
  auto& log = runner.logger();
  if (extra_logs()) log.debug("generate_iterator");
  base::Generator<api::RunnerItem> items = single_item_iterator(std::move(multi_runner_item_iterator));
  for (int idx = 0;; ++idx) {
    std::optional<api::RunnerItem> req = items.next();
    if (!req) co_return;
    if (idx != 0) continue;

    const std::optional<int> batch = CutSize(runner, *req);
    std::vector<base::Generator<api::RunnerItemOutput>> chunk_generators;
    if (batch) {
      base::Generator<api::RunnerItem> chunks = ChunkRequests(*req, *batch);
      while (std::optional<api::RunnerItem> chunk_req = chunks.next()) {
        chunk_generators.push_back(ProcessWithSemaphoreStreaming(runner, std::move(*chunk_req), /*permits_held=*/true));
      }
    } else {
      chunk_generators.push_back(ProcessWithSemaphoreStreaming(runner, std::move(*req), /*permits_held=*/false));
    }
    if (extra_logs()) log.debug("generate_iterator before yield");
    {
      // A cut request takes its permits once, for all its chunks: the passes
      // advance the chunks in turn in this one thread, so a chunk waiting for
      // permits that an earlier, suspended chunk holds would wait for ever.
      // The whole capacity is taken, so the permits in use across the
      // workers never exceed the batch size.
      std::optional<HeldPermits> request_permits;
      if (batch) {
        log.debug(fmt::format("Acquiring {} permits from semaphore for streaming", *batch));
        request_permits.emplace(runner.input_semaphore(), *batch,
                                fmt::format("Releasing {} permits to semaphore after streaming", *batch));
      }
      std::vector<bool> generators_active(chunk_generators.size(), true);
      while (std::find(generators_active.begin(), generators_active.end(), true) != generators_active.end()) {
        std::optional<api::RunnerItemOutput> response;
        for (std::size_t i = 0; i < chunk_generators.size(); ++i) {
          if (!generators_active[i]) continue;
          std::optional<api::RunnerItemOutput> res = chunk_generators[i].next();
          if (res) {
            Merge(response, std::move(*res));
          } else {
            generators_active[i] = false;
          }
        }
        if (response) {
          co_yield OutputValue(std::move(*response));
          if (extra_logs()) log.debug("generate_iterator AFTER yield");
        }
      }
    }
    if (extra_logs()) log.debug("generate_iterator before yield END_OF_QUEUE");
    co_yield OutputValue(utils::END_OF_QUEUE);
    if (extra_logs()) log.debug("generate_iterator after yield END_OF_QUEUE");
  }
}

base::Generator<OutputValue> stream_iterator(WorkerState& s, base::Generator<ReceiveValue> multi_runner_item_iterator) {
  // The hook is called at the first pull, so building the sequence runs
  // nothing of it.
  base::Generator<api::RunnerItemOutput> outputs =
      s.runner.runner_item_stream(single_item_iterator(std::move(multi_runner_item_iterator)));
  for (;;) {
    std::optional<api::RunnerItemOutput> output = outputs.next();
    if (!output) break;
    co_yield OutputValue(std::move(*output));
  }
  co_yield OutputValue(utils::END_OF_QUEUE);
}

}  // namespace vandelor_protocol::work_loop
