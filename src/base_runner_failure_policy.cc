// BaseRunner: what happens when an error leaves a request cycle, and the
// connection-error budget.
#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

#include <fmt/format.h>

#include "src/base_runner_work_loop.h"
#include "vandelor/client/errors.h"

namespace vandelor_protocol::work_loop {
namespace {

using vandelor::client::RpcError;

constexpr char kTooSlowDescription[] =
    "Receive queue in runner timed out waiting on a request from customer. Please send requests faster to the API.";
constexpr char kGenericDescription[] = "Failed to process with runner";

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// "<type>: <text>" for `e` and each error nested in it (its causes).
std::string TraceText(const std::exception& e) {
  std::string text = Demangle(typeid(e).name()) + ": " + e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    text += "\nCaused by: " + TraceText(cause);
  } catch (...) {
    text += "\nCaused by: unknown error";
  }
  return text;
}

api::status::Status FailureStatus(const std::exception& e, std::string_view description) {
  api::status::Status status;
  status.set_code(api::status::RUNNER_PROCESSING_FAILED);
  status.set_description(std::string(description));
  status.set_details(e.what());
  const std::string trace = TraceText(e);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = trace.find('\n', start);
    status.add_stack_trace(trace.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  status.set_internal_details(e.what());
  return status;
}

Request FailureMessage(BaseRunner& runner, const std::string& item_id, const api::status::Status& status,
                       api::RunnerItemOutput rio) {
  Request message;
  *message.mutable_user_app_id() = runner.user_app_id();
  message.set_runner_id(runner.runner_id());
  message.set_nodepool_id(runner.nodepool_id());
  message.set_compute_cluster_id(runner.compute_cluster_id());
  message.set_runner_item_id(item_id);
  *message.mutable_status() = status;
  *message.add_runner_item_outputs() = std::move(rio);
  return message;
}

bool IsRecoverable(grpc::StatusCode code) {
  return code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNAVAILABLE ||
         code == grpc::StatusCode::DEADLINE_EXCEEDED;
}

// Refreshes the stub this cycle used (unless another worker already did) and
// pauses before the next cycle.
void RefreshAndPause(WorkerState& s) {
  s.runner._update_stub(s.current_stub_for_rpc);
  s.runner._pause_unless_stopping(base::Seconds(utils::TIME_BEFORE_RETRY));
}

// Counts one recoverable connection error; ends the process when more than
// MAX_CONN_ERRORS have been counted and the budget's window has passed since
// the last successful connection.
void CountConnectionError(BaseRunner& runner) {
  absl::MutexLock lock(&runner._error_lock);
  ++runner._conn_error_count;
  if (runner._conn_error_count > utils::MAX_CONN_ERRORS &&
      base::wall_time() - runner._last_successful_conn_time >
          static_cast<double>(runner.max_conn_error_interval_sec())) {
    runner.logger().fatal(fmt::format("Exceeded max consecutive errors in the last {} seconds. Exiting.",
                                      runner.max_conn_error_interval_sec()));
    exit_now(1);
  }
}

// Queues the failure of the cycle's item (or of the cycle, before any item)
// with the output the host makes for it.
void PostFailure(WorkerState& s, const api::status::Status& status) {
  api::RunnerItemOutput rio = s.runner.get_runner_item_output_for_status(status);
  s.send_queue->put(FailureMessage(s.runner, s.item_id.value_or(""), status, std::move(rio)));
}

// Any ordinary error: a failure of the request, posted for the item.
void HandleOrdinaryError(WorkerState& s, const std::exception& e) {
  if (dynamic_cast<const utils::RequestStreamTimeout*>(&e) != nullptr) {
    RefreshAndPause(s);
    return;
  }
  if (dynamic_cast<const utils::RequestStreamEmpty*>(&e) != nullptr ||
      dynamic_cast<const utils::RequestStreamUserTooSlow*>(&e) != nullptr) {
    PostFailure(s, FailureStatus(e, kTooSlowDescription));
    return;
  }
  s.runner.logger().exception(e.what());
  PostFailure(s, FailureStatus(e, kGenericDescription));
}

}  // namespace

void exit_now(int status) {
  vandelor::logging::logger().flush();
  std::fflush(nullptr);
  ::_exit(status);
}

CycleOutcome handle_cycle_failure(WorkerState& s, std::exception_ptr error) {
  BaseRunner& runner = s.runner;
  auto& log = runner.logger();
  // Once the item is in hand, what did not come from the cycle's own call
  // comes from the work on the item (the host's hooks): a failure of that
  // request, whatever its type. A hook's gRPC error is the trouble of a
  // service the model called, not of the runner's connection.
  const bool failure_of_the_item = s.item_id && error != s.call_error;
  try {
    std::rethrow_exception(error);
  } catch (const base::KeyboardInterrupt&) {
    log.info("Worker thread interrupted, exiting.");
    if (s.peek_iterator) {
      s.receive_grpc_stream->cancel();
      s.peek_iterator->stop();
    }
    log.exception("KeyboardInterrupt");
    return CycleOutcome::kReturn;
  } catch (const base::ValueError& e) {
    // A hook's closed channel is one of a service the model calls.
    if (!failure_of_the_item &&
        std::string_view(e.what()).find(vandelor::client::kChannelClosedError) != std::string_view::npos) {
      log.warning("ValueError: %s. This is a recoverable connection error.", e.what());
      RefreshAndPause(s);
      return CycleOutcome::kNextCycle;
    }
    // Once the item is in hand a value error fails the item, also one of the
    // call: it is no reason to end the worker that the next request would
    // meet.
    if (s.item_id) {
      HandleOrdinaryError(s, e);
      return CycleOutcome::kNextCycle;
    }
    throw;
  } catch (const RpcError& e) {
    if (failure_of_the_item) {
      HandleOrdinaryError(s, e);
      return CycleOutcome::kNextCycle;
    }
    if (IsRecoverable(e.code())) {
      log.info("Encountered a recoverable gRPC error: %s. Reconnecting...",
               std::string(vandelor::client::status_code_name(e.code())));
      CountConnectionError(runner);
      RefreshAndPause(s);
      return CycleOutcome::kNextCycle;
    }
    log.exception("Encountered a non-recoverable gRPC error: %s", e.what());
    throw;
  } catch (const std::exception& e) {
    HandleOrdinaryError(s, e);
    return CycleOutcome::kNextCycle;
  }
}

}  // namespace vandelor_protocol::work_loop
