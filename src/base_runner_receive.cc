// BaseRunner: the receive path of a work call (timed reads, the pace of a
// client's request stream, the sorting of the API's answers by status).
//
// The call object bounds each read itself, so the reads run in the pulling
// thread: no read is left behind on another thread after a time-out.
#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "src/base_runner_work_loop.h"
#include "vandelor/client/errors.h"
#include "vandelor_protocol/base/url_redaction.h"
#include "vandelor_protocol/base/uuid.h"

namespace vandelor_protocol::work_loop {
namespace {

using vandelor::client::RpcError;

// How long a drain waits for the next message of a call that has been
// cancelled or has ended (it returns at once then); only a bound.
constexpr auto kDrainReadBound = std::chrono::hours(1);

bool IsRecentlyAborted(const std::string& item_id) {
  absl::MutexLock lock(&_recently_aborted_lock);
  return _is_recently_aborted(item_id);
}

// The first message of `call`, as get_next_with_timeout() reads it, unless the
// runner stops first: a stopping runner cancels a call that has brought no
// work yet, so that a long poll does not hold up the stop. Nothing when the
// call was cancelled so.
std::optional<std::optional<Response>> ReadFirstUnlessStopping(BaseRunner& runner, RunnerItemsCall& call,
                                                               base::Seconds timeout) {
  std::optional<Response> first;
  try {
    // Runs at once when the runner is stopping already.
    std::stop_callback cancel_on_stop(runner._stop_token(), [&call] { call.cancel(); });
    first = get_next_with_timeout(call, timeout);
  } catch (const RpcError& e) {
    if (e.code() == grpc::StatusCode::CANCELLED && runner.is_stop()) return std::nullopt;
    throw;
  }
  // A message that arrived just as the stop cancelled the call can no longer
  // be answered on it; taken up, it would pass for an item cancelled by the
  // API. It is left to the API, like the item of any call that ends early.
  if (first && runner.is_stop() && call.cancelled()) return std::nullopt;
  return first;
}

// Runs `read(time-out)`, which throws base::TimeoutError when nothing comes
// within its time-out, until it succeeds or `timeout` (scaled) has passed; in
// slices, with the thread's wait check between them, when it has one. False
// when the time-out ran out.
template <typename Read>
bool ReadWithChecks(base::Seconds timeout, Read&& read) {
  return base::wait_with_checks(base::deadline_after(timeout), [&](base::SteadyClock::time_point until) {
    try {
      read(std::max(until - base::monotonic_now(), base::SteadyClock::duration::zero()));
      return true;
    } catch (const base::TimeoutError&) {
      return false;
    }
  });
}

}  // namespace

std::string redacted_text(const Response& message) {
  // The credential of an auto-annotation request, and the user information
  // and query string of its video URLs.
  auto hides_something = [](const api::RunnerItem& item) {
    if (!item.has_auto_annotation_request()) return false;
    const api::AutoAnnotationRequest& request = item.auto_annotation_request();
    if (!request.authorization_value().empty()) return true;
    for (const auto& input : request.post_model_outputs_request().inputs()) {
      if (base::redacted_url(input.data().video().url()) != input.data().video().url()) return true;
    }
    return false;
  };
  const auto& items = message.runner_items();
  if (std::none_of(items.begin(), items.end(), hides_something)) return message.DebugString();
  Response copy = message;
  for (api::RunnerItem& item : *copy.mutable_runner_items()) {
    if (!hides_something(item)) continue;
    api::AutoAnnotationRequest& request = *item.mutable_auto_annotation_request();
    if (!request.authorization_value().empty()) request.set_authorization_value("[REDACTED]");
    for (auto& input : *request.mutable_post_model_outputs_request()->mutable_inputs()) {
      if (input.data().has_video()) {
        auto* video = input.mutable_data()->mutable_video();
        video->set_url(base::redacted_url(video->url()));
      }
    }
  }
  return copy.DebugString();
}

std::optional<Response> get_next_with_timeout(RunnerItemsCall& call, base::Seconds timeout) {
  auto& log = vandelor::logging::logger();
  try {
    std::optional<Response> message;
    const bool arrived =
        ReadWithChecks(timeout, [&](base::SteadyClock::duration slice) { message = call.read(slice); });
    if (!arrived) {
      log.warning("Timed out getting message. Server may be slow or unresponsive.");
      throw utils::RequestStreamTimeout(
          fmt::format("Timed out after {} seconds waiting for a message from gRPC stream.", timeout.count()));
    }
    return message;
  } catch (const RpcError& e) {
    if (e.code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      // Carries the gRPC error as its cause (std::rethrow_if_nested).
      std::throw_with_nested(utils::RequestStreamTimeout("Deadline exceeded while waiting for message from gRPC stream."));
    }
    throw;
  }
}

CallMetadata check_for_metadata(RunnerItemsCall& call, base::Seconds timeout) {
  auto& log = vandelor::logging::logger();
  std::multimap<std::string, std::string> metadata;
  const bool arrived =
      ReadWithChecks(timeout, [&](base::SteadyClock::duration slice) { metadata = call.initial_metadata(slice); });
  if (!arrived) {
    log.warning("Timed out getting initial RPC metadata. Server may be slow or unresponsive.");
    throw utils::RequestStreamTimeout(
        fmt::format("Timed out after {} seconds waiting for metadata from gRPC stream.", timeout.count()));
  }
  std::optional<std::string> req_id;
  CallMetadata result;
  // Pairs with the same key keep their order; the last one wins.
  for (const auto& [key, value] : metadata) {
    if (key == utils::REQ_ID_METADATA_KEY) req_id = value;
    if (key == utils::TRACING_METADATA_KEY) result.span = value;
  }
  result.req_id = req_id ? *req_id : "unset-rpc-" + base::uuid4_hex();
  log.debug("Got RPC initial metadata: req_id=%s, span=%s", result.req_id, result.span.value_or("None"));
  return result;
}

void drain_call(RunnerItemsCall& call) {
  try {
    while (call.read(kDrainReadBound)) {
    }
  } catch (const std::exception& e) {
    vandelor::logging::logger().debug(std::string("Exception while draining request stream: ") + e.what());
  }
}

base::Generator<ReceiveValue> receive_iterator(WorkerState& s, std::shared_ptr<RunnerItemsCall> call,
                                               std::shared_ptr<SendQueue> send_queue) {
  BaseRunner& runner = s.runner;
  auto& log = runner.logger();
  auto st = base::monotonic_now();
  int w = 0;
  try {
    try {
      for (;;) {
        std::optional<Response> multi_runner_item_response;
        if (w == 0) {
          std::optional<std::optional<Response>> first = ReadFirstUnlessStopping(runner, *call, s.per_message_timeout);
          if (!first) {
            log.debug("Runner is stopping; the call had no work yet. Exiting receive_iterator.");
            co_return;
          }
          multi_runner_item_response = std::move(*first);
        } else {
          multi_runner_item_response = get_next_with_timeout(*call, s.per_message_timeout);
        }
        if (!multi_runner_item_response) {
          log.debug("gRPC stream finished cleanly. Exiting receive_iterator.");
          // A call that the API ends at once: pace the next attempt.
          if (w == 0) runner._pause_unless_stopping(base::Seconds(utils::TIME_BEFORE_RETRY));
          co_return;
        }
        const auto arrival = base::monotonic_now();
        const auto duration_for_message = arrival - st;
        st = arrival;
        if (w > 0 && duration_for_message > base::scaled(base::Seconds(utils::TIME_BETWEEN_STREAM_REQUESTS))) {
          log.error("Time between messages is too long after first message: %f. Stopping the receive_iterator.",
                    std::chrono::duration<double>(duration_for_message).count());
          throw utils::RequestStreamUserTooSlow(fmt::format(
              "Timeout waiting for runner item after {} seconds. This could indicate the user is sending a request "
              "stream too slowly between chunks.",
              utils::TIME_BETWEEN_STREAM_REQUESTS));
        }
        const CallMetadata metadata = check_for_metadata(*call, s.per_message_timeout);
        Response& message = *multi_runner_item_response;
        if (message.status().req_id().empty()) message.mutable_status()->set_req_id(metadata.req_id);
        vandelor::logging::set_logger_context(metadata.req_id, s.orig_req_id);
        log.debug("receive_iterator loop %d", w);
        if (extra_logs()) log.debug("Got multi_runner_item_response: %s", redacted_text(message));

        const auto code = message.status().code();
        if (message.runner_items_size() > 0 && !message.runner_items(0).id().empty() &&
            IsRecentlyAborted(message.runner_items(0).id())) {
          // The lock covers the test only; the drain needs no lock.
          log.debug(fmt::format("Item {} found in recently aborted IDs, cancelling request stream",
                                message.runner_items(0).id()));
          call->cancel();
          log.debug("Draining remaining request items after abort detection");
          drain_call(*call);
          co_return;
        }
        if (code == api::status::RUNNER_NEEDS_RETRY) {
          log.debug("Signalled to retry. Starting a new request...");
          call->cancel();
          co_return;
        }
        if (message.runner_items_size() == 1 &&
            message.runner_items(0).processing_info().status().code() == api::status::RUNNER_ITEM_CANCELLED) {
          log.debug("Request was cancelled by user, stopping work. Starting a new request...");
          const std::string& id = message.runner_items(0).id();
          if (!id.empty()) _trigger_abort(runner, id);
          call->cancel();
          log.debug("Draining remaining request items after cancellation");
          drain_call(*call);
          co_return;
        }
        if (code == api::status::RUNNER_STREAM_END) {
          log.debug("Signalled the end of request from the client. Breaking out of loop...");
          co_yield ReceiveValue(utils::END_OF_QUEUE);
        } else if (code == api::status::CONN_DOES_NOT_EXIST) {
          log.info("Runner got a CONN_DOES_NOT_EXIST status: %s. Waiting for pod to terminate...",
                   message.status().DebugString());
          call->cancel();
          runner._pause_unless_stopping(base::Seconds(utils::TIME_TO_WAIT_FOR_DELETION));
          co_return;
        } else if (code != api::status::SUCCESS) {
          log.error(
              "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: %s. Backing off "
              "then starting a new request...",
              message.status().DebugString());
          call->cancel();
          runner._pause_unless_stopping(base::Seconds(utils::TIME_BEFORE_RETRY));
          co_return;
        } else if (message.runner_items_size() == 0) {
          log.error("No work to do. Waiting then starting a new request...");
          call->cancel();
          // Paced like a failure status, so an idle API is not polled in a spin.
          runner._pause_unless_stopping(base::Seconds(utils::TIME_BEFORE_RETRY));
          co_return;
        } else {
          co_yield ReceiveValue(std::move(message));
        }

        // Pulled again after a hand-out.
        ++w;
        if (!call->running()) {
          log.error("GRPC Stream is not running, stopping the receive_iterator. Starting a new request...");
          send_queue->put(utils::END_OF_QUEUE);
          runner._pause_unless_stopping(base::Seconds(utils::TIME_BEFORE_RETRY));
          co_return;
        }
      }
    } catch (const utils::RequestStreamTimeout&) {
      log.error("Receive stream timed out waiting for next message. Forcing retry.");
      call->cancel();
      throw;
    }
  } catch (const utils::RequestStreamUserTooSlow&) {
    s.call_error = std::current_exception();
    throw;
  } catch (const RpcError& e) {
    log.exception(e.what());
    s.call_error = std::current_exception();
    throw;
  } catch (const std::exception& e) {
    log.exception(e.what());
    s.call_error = std::current_exception();
    throw;
  }
}

base::Generator<api::RunnerItem> single_item_iterator(base::Generator<ReceiveValue> multi_runner_item_iterator) {
  for (;;) {
    std::optional<ReceiveValue> value = multi_runner_item_iterator.next();
    if (!value || std::holds_alternative<utils::EndOfQueue>(*value)) co_return;
    Response& message = std::get<Response>(*value);
    if (message.runner_items_size() != 1) {
      std::cout << redacted_text(message) << std::endl;
      throw base::Error(fmt::format("Expected one item. Please contact {}", kSupportAddress));
    }
    co_yield std::move(*message.mutable_runner_items(0));
  }
}

}  // namespace vandelor_protocol::work_loop
