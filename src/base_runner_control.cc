// BaseRunner: the control connection, which only listens for cancellations.
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "vandelor_protocol/base/blocking_queue.h"
#include "vandelor_protocol/base/uuid.h"
#include "vandelor_protocol/base_runner.h"
#include "vandelor_protocol/utils/constants.h"

namespace vandelor_protocol {
namespace {

using Request = api::PostRunnerItemOutputsRequest;
using SendItem = std::variant<Request, utils::EndOfQueue>;
using SendQueue = base::BlockingQueue<SendItem>;

// Puts the end-of-stream marker on the queue when the attempt's call goes out
// of scope, so that the call's sender (blocked on the queue) can finish.
class EndStreamOnExit {
 public:
  explicit EndStreamOnExit(SendQueue& queue) : queue_(queue) {}
  ~EndStreamOnExit() { queue_.put(utils::END_OF_QUEUE); }
  EndStreamOnExit(const EndStreamOnExit&) = delete;
  EndStreamOnExit& operator=(const EndStreamOnExit&) = delete;

 private:
  SendQueue& queue_;
};

// Reads `call` until it ends, handing each cancelled single item to the
// aborts of `runner`. Throws what ends the call with an error.
void ReadCancellations(BaseRunner& runner, vandelor::client::RunnerItemsCall& call) {
  auto& log = runner.logger();
  for (;;) {
    std::optional<api::MultiRunnerItemResponse> response;
    try {
      // The control stream has no deadline; wake up now and then only to keep
      // the read bounded.
      response = call.read(std::chrono::hours(1));
    } catch (const base::TimeoutError&) {
      continue;
    }
    if (!response) return;
    if (response->runner_items_size() == 1 &&
        response->runner_items(0).processing_info().status().code() == api::status::RUNNER_ITEM_CANCELLED) {
      const std::string& item_id = response->runner_items(0).id();
      log.info(fmt::format("Cancellation received on control connection for item_id: {}", item_id));
      _trigger_abort(runner, item_id);
    }
  }
}

}  // namespace

void _start_control_connection(BaseRunner& base_runner) { base_runner.RunControlConnection(); }

void BaseRunner::RunControlConnection() {
  auto& log = logger();
  try {
    const std::string control_runner_id = "control-" + runner_id_;
    log.info(fmt::format("Starting control connection with runner_id: {}", control_runner_id));
    while (!is_stop()) {
      std::shared_ptr<SendQueue> send_queue;
      bool failed = false;
      try {
        std::shared_ptr<vandelor::client::V2Stub> stub = this->stub();
        if (!stub) {
          if (!_pause_unless_stopping(base::Seconds(1))) break;
          continue;
        }
        send_queue = std::make_shared<SendQueue>();
        Request start;
        *start.mutable_user_app_id() = user_app_id();
        start.set_runner_id(control_runner_id);
        start.set_runner_replica_id(runner_replica_id_);
        start.set_nodepool_id(nodepool_id_);
        start.set_compute_cluster_id(compute_cluster_id_);
        start.mutable_status()->set_code(api::status::RUNNER_STREAM_START);
        start.mutable_status()->set_description("Control connection");
        send_queue->put(std::move(start));

        vandelor::client::RequestSource requests = [send_queue]() -> std::optional<Request> {
          SendItem item = send_queue->get();
          if (std::holds_alternative<utils::EndOfQueue>(item)) return std::nullopt;
          return std::get<Request>(std::move(item));
        };
        const auto& auth_metadata = auth_helper()->metadata();
        if (auth_metadata.empty()) throw base::IndexError("the client has no authorization metadata");
        vandelor::client::CallOptions call_options;
        call_options.metadata = {{std::string(utils::REQ_ID_METADATA_REQUEST_KEY),
                                  "runner-control-" + base::uuid4_hex()},
                                 auth_metadata.front()};
        call_options.timeout = std::nullopt;
        call_options.wait_for_ready = false;
        call_options.background = true;

        std::shared_ptr<vandelor::client::RunnerItemsCall> call =
            stub->ProcessRunnerItems(std::move(requests), std::move(call_options));
        {
          // Ends the request stream when the stream ends, before the line
          // that says so, and on every failure.
          EndStreamOnExit end_stream(*send_queue);
          {
            absl::MutexLock lock(&lifetime_mu_);
            control_call_ = call;
            control_channel_ = stub->channel();
            // A refresh that closed the channel between the opening and
            // this point has not seen the call.
            if (destroying_ || control_channel_->closed()) call->cancel();
          }
          log.info("Control connection established, listening for cancellations...");
          ReadCancellations(*this, *call);
        }
        log.info("Control connection stream ended, reconnecting...");
      } catch (const vandelor::client::RpcError& e) {
        failed = true;
        log.warning(fmt::format("Control connection gRPC error: {}, reconnecting in 5s...", e.what()));
      } catch (const std::exception& e) {
        failed = true;
        log.error(fmt::format("Control connection error: {}, reconnecting in 5s...", e.what()));
      }
      std::shared_ptr<vandelor::client::RunnerItemsCall> last_reference;
      {
        absl::MutexLock lock(&lifetime_mu_);
        last_reference = std::move(control_call_);
        control_channel_.reset();
      }
      // Destroying the call waits until gRPC lets go of it: not under the
      // lock that aborts and the runner's destructor take.
      last_reference.reset();
      if (failed && !_pause_unless_stopping(base::Seconds(5))) break;
      if (!_pause_unless_stopping(base::Seconds(1))) break;
    }
    log.info("Control connection stopped");
  } catch (...) {
    // Nothing may escape the thread; reaching here means logging itself failed.
    log.exception("Control connection thread failed");
  }
}

void BaseRunner::EndControlCallOn(const std::shared_ptr<vandelor::client::Channel>& channel) {
  std::shared_ptr<vandelor::client::RunnerItemsCall> call;
  {
    absl::MutexLock lock(&lifetime_mu_);
    if (control_channel_ == channel) call = control_call_;
  }
  // The stream then ends with a gRPC error, and the next attempt takes the
  // new stub.
  if (call) call->cancel();
}

}  // namespace vandelor_protocol
