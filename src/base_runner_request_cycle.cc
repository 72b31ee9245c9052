// BaseRunner: one request cycle on ProcessRunnerItems, from the stream start
// to the closing of the call's request side.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "src/base_runner_work_loop.h"
#include "vandelor_protocol/base/uuid.h"
#include "vandelor_protocol/utils/health.h"

namespace vandelor_protocol::work_loop {
namespace {

double SecondsSince(base::SteadyClock::time_point start) {
  return std::chrono::duration<double>(base::monotonic_now() - start).count();
}

std::string OutputValueText(const OutputValue& value) {
  if (std::holds_alternative<utils::EndOfQueue>(value)) return "END_OF_QUEUE";
  return std::get<api::RunnerItemOutput>(value).DebugString();
}

Request StreamStartMessage(BaseRunner& runner, bool is_primary_thread) {
  Request message;
  *message.mutable_user_app_id() = runner.user_app_id();
  message.set_runner_id(runner.runner_id());
  message.set_runner_replica_id(runner.runner_replica_id());
  message.set_nodepool_id(runner.nodepool_id());
  message.set_compute_cluster_id(runner.compute_cluster_id());
  auto* status = message.mutable_status();
  status->set_code(api::status::RUNNER_STREAM_START);
  status->set_description("Success");
  status->set_internal_details(is_primary_thread ? runner._task_runner_item_ids() : "");
  return message;
}

Request ResultMessage(BaseRunner& runner, const std::string& item_id, api::RunnerItemOutput output) {
  Request message;
  *message.mutable_user_app_id() = runner.user_app_id();
  message.set_runner_id(runner.runner_id());
  message.set_nodepool_id(runner.nodepool_id());
  message.set_compute_cluster_id(runner.compute_cluster_id());
  message.set_runner_item_id(item_id);
  message.mutable_status()->set_code(api::status::SUCCESS);
  message.mutable_status()->set_description("Success");
  *message.add_runner_item_outputs() = std::move(output);
  return message;
}

// The work messages of the call: the first, already read, then the rest.
base::Generator<ReceiveValue> ChainFirst(ReceiveValue first, utils::UnbufferedStream<ReceiveValue>& rest) {
  co_yield std::move(first);
  for (;;) {
    std::optional<ReceiveValue> next = rest.next();
    if (!next) co_return;
    co_yield std::move(*next);
  }
}

// Pulls `outputs` to its end, dropping every value.
void DrainOutputs(base::Generator<OutputValue>& outputs) {
  try {
    while (outputs.next()) {
    }
  } catch (const std::exception& e) {
    vandelor::logging::logger().debug(std::string("Exception while draining output stream: ") + e.what());
  }
}

bool IsRecentlyAborted(const std::string& item_id) {
  absl::MutexLock lock(&_recently_aborted_lock);
  return _is_recently_aborted(item_id);
}

// Pulls the outputs and queues them as result messages until END_OF_QUEUE,
// an abort of the item or the call's end.
void ResultLoop(WorkerState& s, base::Generator<OutputValue>& outputs) {
  BaseRunner& runner = s.runner;
  auto& log = runner.logger();
  RunnerItemsCall& call = *s.receive_grpc_stream;
  const std::string item_id = s.item_id.value_or("");

  log.debug("Before stream iterator");
  const auto st = base::monotonic_now();
  for (;;) {
    std::optional<OutputValue> result = outputs.next();
    if (!result) break;
    // The lock covers the test only: draining can run the model for long,
    // and every worker and the control connection need this lock meanwhile.
    if (!item_id.empty() && IsRecentlyAborted(item_id)) {
      log.debug("Item " + item_id + " found in recently aborted IDs, cancelling result stream");
      call.cancel();
      log.debug("Draining remaining output items from stream after abort detection");
      DrainOutputs(outputs);
      log.debug("Draining remaining request items after abort detection");
      drain_call(call);
      break;
    }
    if (call.done() || call.cancelled()) {
      if (extra_logs()) log.debug("Protocol is done, stopping the stream loop.");
      if (!item_id.empty()) _trigger_abort(runner, item_id);
      log.debug("Draining remaining output items from stream after abort");
      DrainOutputs(outputs);
      log.debug("Draining remaining request items after abort");
      drain_call(call);
      break;
    }
    if (extra_logs()) log.debug("Posting result for item %s %s", item_id, OutputValueText(*result));
    if (std::holds_alternative<utils::EndOfQueue>(*result)) {
      if (extra_logs()) log.debug("result was END_OF_QUEUE, breaking out of loop.");
      s.send_queue->put(utils::END_OF_QUEUE);
      break;
    }
    auto [truncated_result, was_truncated] =
        runner._truncate_runner_item_output(&std::get<api::RunnerItemOutput>(*result));
    (void)was_truncated;
    s.send_queue->put(ResultMessage(runner, item_id, std::move(*truncated_result)));
  }
  log.debug("Duration of stream iterator %f", SecondsSince(st));
}

// The protected region of a cycle: everything up to leaving the receive
// wrapper. The sequences made here are destroyed before it returns or
// throws, so permits they hold are back before the failure policy runs.
void ProtectedRegion(WorkerState& s) {
  BaseRunner& runner = s.runner;
  auto& log = runner.logger();

  vandelor::logging::clear_logger_context();
  s.orig_req_id = "runner-" + base::uuid4_hex();
  if (s.is_primary_thread) s.orig_req_id += "-p";
  vandelor::logging::set_logger_context(s.orig_req_id, s.orig_req_id);
  const auto& auth_metadata = runner.auth_helper()->metadata();
  if (auth_metadata.empty()) throw base::IndexError("the client has no authorization metadata");
  vandelor::client::CallOptions options;
  options.metadata = {{utils::REQ_ID_METADATA_REQUEST_KEY, s.orig_req_id}, auth_metadata.front()};
  options.timeout = base::Seconds(utils::REQUEST_STREAM_TOTAL_TIMEOUT);
  options.wait_for_ready = false;
  utils::HealthProbeRequestHandler::is_alive = true;
  log.debug("Loop iteration: %d for thread %d", s.c, ::gettid());

  s.current_stub_for_rpc = runner.stub();
  s.send_queue->put(StreamStartMessage(runner, s.is_primary_thread));

  if (!s.current_stub_for_rpc) {
    // Without a stub no call can be opened; make one, and pace the attempts.
    log.warning("No gRPC stub available, creating a new channel before the next request...");
    runner._create_stub_if_missing();
    runner._pause_unless_stopping(base::Seconds(utils::TIME_BEFORE_RETRY));
    return;
  }

  s.receive_grpc_stream = s.current_stub_for_rpc->ProcessRunnerItems(options);
  s.send_queue->attach(s.receive_grpc_stream, s.request_side);
  s.peek_iterator = std::make_unique<utils::UnbufferedStream<ReceiveValue>>(
      receive_iterator(s, s.receive_grpc_stream, s.send_queue));

  std::optional<ReceiveValue> first = s.peek_iterator->next();
  // The call ended, or the API ended a client's stream before any item:
  // nothing to answer.
  if (!first || std::holds_alternative<utils::EndOfQueue>(*first)) return;
  Response& first_multi_runner_item = std::get<Response>(*first);
  if (first_multi_runner_item.runner_items_size() > 1) {
    throw base::Error(fmt::format("More than one item is not supported currently. Please contact {}", kSupportAddress));
  }
  vandelor::logging::set_logger_context(first_multi_runner_item.status().req_id(), s.orig_req_id);
  const api::RunnerItem& item = first_multi_runner_item.runner_items(0);
  s.item_id = item.id();
  detail::set_item_id(item.id());
  const api::RunnerMethodType method = item.processing_info().runner_method_type();

  base::Generator<ReceiveValue> multi_runner_item_iterator = ChainFirst(std::move(*first), *s.peek_iterator);
  base::Generator<OutputValue> runner_item_output_iterator;
  switch (method) {
    case api::UNARY_UNARY:
      runner_item_output_iterator = predict_iterator(s, std::move(multi_runner_item_iterator));
      break;
    case api::UNARY_STREAMING:
      runner_item_output_iterator = generate_iterator(s, std::move(multi_runner_item_iterator));
      break;
    case api::STREAMING_STREAMING:
      runner_item_output_iterator = stream_iterator(s, std::move(multi_runner_item_iterator));
      break;
    default: {
      // Answered with a failure for the item rather than left unanswered. A
      // value from newer definitions has no name here: say its number.
      const std::string& name = api::RunnerMethodType_Name(method);
      throw base::Error(
          fmt::format("Unsupported runner method type: {}", name.empty() ? std::to_string(method) : name));
    }
  }
  ResultLoop(s, runner_item_output_iterator);
}

// Runs after every cycle, however it ended.
void ClosingSteps(WorkerState& s) {
  s.send_queue->put(utils::END_OF_QUEUE);
  detail::set_item_id(std::nullopt);
  s.runner.logger().debug("Loop iteration: %s for thread %d completed in %f seconds.", std::to_string(s.c), ::gettid(),
                          SecondsSince(s.loop_st));
  ++s.c;
  s.end_cycle();
}

}  // namespace

CycleOutcome run_request_cycle(WorkerState& s) {
  s.begin_cycle();
  CycleOutcome outcome = CycleOutcome::kNextCycle;
  std::exception_ptr escaping;
  try {
    ProtectedRegion(s);
  } catch (...) {
    try {
      outcome = handle_cycle_failure(s, std::current_exception());
    } catch (...) {
      escaping = std::current_exception();
    }
  }
  ClosingSteps(s);
  if (escaping) std::rethrow_exception(escaping);
  return outcome;
}

}  // namespace vandelor_protocol::work_loop
