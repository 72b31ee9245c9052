// What the work loop's sources share: one poll worker's state and the operations
// that a request cycle is made of.
//
// A worker repeats request cycles. Each cycle opens one ProcessRunnerItems
// call, announces the runner, reads and sorts the API's answers (receive
// path), hands the work item to the host's hooks by method type (dispatch,
// with chunking under the runner's input permits), queues every output on the
// call and closes its request side. What leaves a cycle with an error goes to
// the failure policy.
//
// The sequences of a cycle are base::Generator coroutines that borrow the
// worker's state by reference; they are built, pulled and destroyed within
// the cycle, in the worker's thread (a bidirectional request's items are
// pulled by the host's stream, in the same thread).
#ifndef VANDELOR_PROTOCOL_SRC_BASE_RUNNER_WORK_LOOP_H_
#define VANDELOR_PROTOCOL_SRC_BASE_RUNNER_WORK_LOOP_H_

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "vandelor/api/service.pb.h"
#include "vandelor/client/base.h"
#include "vandelor_protocol/base/blocking_queue.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/generator.h"
#include "vandelor_protocol/base_runner.h"
#include "vandelor_protocol/utils/buffered_stream.h"
#include "vandelor_protocol/utils/constants.h"

namespace vandelor_protocol::work_loop {

// Where the two "Please contact" errors send the reader.
inline constexpr char kSupportAddress[] = "support@vandelor.com";

using Request = api::PostRunnerItemOutputsRequest;
using Response = api::MultiRunnerItemResponse;
using RunnerItemsCall = vandelor::client::RunnerItemsCall;

// What a cycle sends: messages, then END_OF_QUEUE, which half-closes the call.
using SendItem = std::variant<Request, utils::EndOfQueue>;

class RequestSide;

// A cycle's send queue: holds what is put until the cycle's call is
// attached, then hands each item to the call's pushed request side at once,
// from the thread that puts it (the call starts the write when none is in
// flight). END_OF_QUEUE half-closes the call after the earlier messages;
// what is put after it, or once the call's writes are over or the call is
// gone, is dropped, as nothing would send it. Thread-safe.
class SendQueue {
 public:
  void put(SendItem item);
  // Hands what is held, then every later item, to `call`; marks `side` ended
  // when the call starts its half-close.
  void attach(const std::shared_ptr<RunnerItemsCall>& call, std::shared_ptr<RequestSide> side);

 private:
  // REQUIRES: attached. Whether the queue is still open.
  bool Hand(SendItem item) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Mutex mu_;
  std::vector<SendItem> held_ ABSL_GUARDED_BY(mu_);
  bool attached_ ABSL_GUARDED_BY(mu_) = false;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
  std::weak_ptr<RunnerItemsCall> call_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<RequestSide> side_ ABSL_GUARDED_BY(mu_);
};
// What the receive path hands out: work messages, and END_OF_QUEUE for the
// end of a client's request stream.
using ReceiveValue = std::variant<Response, utils::EndOfQueue>;
// What a dispatch sequence hands out: outputs to post, then END_OF_QUEUE.
using OutputValue = std::variant<api::RunnerItemOutput, utils::EndOfQueue>;

// The end of a call's request side, set once when the call starts its
// half-close: every earlier message has then been written. Thread-safe.
class RequestSide {
 public:
  void mark_ended() { ended_at_.store(base::monotonic_now()); }
  // Empty while the request side is still open.
  std::optional<base::SteadyClock::time_point> ended_at() const;

 private:
  static constexpr base::SteadyClock::time_point kOpen = base::SteadyClock::time_point::min();
  std::atomic<base::SteadyClock::time_point> ended_at_{kOpen};
};

// The calls of a worker's finished cycles that the API has not ended yet.
// Kept, so that the messages queued on them still reach the API, until each
// ends or its grace runs out: `grace` (scaled) after its request side ended,
// or, for a call still sending when the keeper closes, `grace` after that. A
// call whose grace ran out is cancelled with a warning. The graces are
// watched by a thread of the keeper's own, so they hold while the worker is
// inside a long cycle. Thread-safe.
class KeptCalls {
 public:
  explicit KeptCalls(base::Seconds grace) : grace_(grace) {}
  // Closes the keeper (unless close() did): returns once every kept call has
  // ended or been cancelled.
  ~KeptCalls();
  // Closes the keeper and waits as the destructor does, but with the calling
  // thread's wait check between slices: what the check throws (a second
  // interrupt) cancels the calls still kept and passes on once they are let
  // go. Called once, by the thread that keeps the calls.
  void close();
  KeptCalls(const KeptCalls&) = delete;
  KeptCalls& operator=(const KeptCalls&) = delete;

  // Keeps `call`, whose request id is `req_id`. REQUIRES: its request stream
  // has been given its end (END_OF_QUEUE queued).
  void keep(std::string req_id, std::shared_ptr<RunnerItemsCall> call, std::shared_ptr<RequestSide> request_side);

 private:
  struct Kept {
    std::string req_id;
    std::shared_ptr<RunnerItemsCall> call;
    std::shared_ptr<RequestSide> request_side;
  };
  // The watching thread: lets go of ended calls and cancels the ones whose
  // grace ran out, until the keeper is closed and holds no call.
  void Run();
  // Marks the keeper closed; false when it never started its thread.
  bool MarkClosed();
  void Join();

  const base::Seconds grace_;

  absl::Mutex mu_;
  std::vector<Kept> kept_ ABSL_GUARDED_BY(mu_);
  // Set by keep() and by closing, so that the thread looks again.
  bool changed_ ABSL_GUARDED_BY(mu_) = false;
  // When the thread looks next unless woken; max() while it waits to be
  // woken or has not planned its next look yet.
  base::SteadyClock::time_point wake_at_ ABSL_GUARDED_BY(mu_) = base::SteadyClock::time_point::max();
  std::optional<base::SteadyClock::time_point> closed_at_ ABSL_GUARDED_BY(mu_);
  // Set when a close is given up on: every kept call is cancelled at once.
  bool cancel_all_ ABSL_GUARDED_BY(mu_) = false;
  // Set by the thread as it ends.
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  // Started by the first keep(); joined by the destructor.
  std::thread thread_ ABSL_GUARDED_BY(mu_);
};

// One poll worker's state: set when the worker starts, and per cycle.
// Confined to the worker's thread. Borrows the runner, which outlives it.
class WorkerState {
 public:
  WorkerState(BaseRunner& runner, bool is_primary_thread);
  // Waits, within each one's grace, for the calls of earlier cycles to end
  // (see KeptCalls).
  ~WorkerState();
  WorkerState(const WorkerState&) = delete;
  WorkerState& operator=(const WorkerState&) = delete;

  // Resets the per-cycle state and gives the cycle a new send queue.
  void begin_cycle();
  // Lets go of the cycle's call and receive wrapper; a call still open is
  // kept until it ends or its grace runs out. REQUIRES: END_OF_QUEUE already
  // queued.
  void end_cycle();
  // Waits for the calls of earlier cycles as the destructor would, with the
  // thread's wait check running meanwhile (see KeptCalls::close). Called
  // once, when the worker returns.
  void close_kept_calls() { kept_calls_.close(); }

  BaseRunner& runner;
  const bool is_primary_thread;
  // The longest wait for one message of the call or for its initial metadata.
  const base::Seconds per_message_timeout{utils::GRPC_STREAM_READ_MESSAGE_TIMEOUT};
  // Cycles run so far.
  int c = 0;

  // ---- Per cycle.
  std::string orig_req_id;
  base::SteadyClock::time_point loop_st;
  std::shared_ptr<SendQueue> send_queue;
  std::shared_ptr<RequestSide> request_side;
  std::shared_ptr<vandelor::client::V2Stub> current_stub_for_rpc;
  std::shared_ptr<RunnerItemsCall> receive_grpc_stream;
  // The receive sequence wrapped; set once the call is open.
  std::unique_ptr<utils::UnbufferedStream<ReceiveValue>> peek_iterator;
  // The id of the cycle's work item; set once the first item is read.
  std::optional<std::string> item_id;
  // The last error the receive path raised to its puller: the failure of the
  // cycle's own call. It may reach the cycle through a host's hook (a
  // bidirectional stream pulls the requests itself), and must not be taken
  // for a failure of the hook.
  std::exception_ptr call_error;

 private:
  // After per_message_timeout: it is the calls' grace.
  KeptCalls kept_calls_{per_message_timeout};
};

// What the worker does after a cycle.
enum class CycleOutcome { kNextCycle, kReturn };

// ---- Request cycle (base_runner_request_cycle.cc) ----------------------------

// Runs one request cycle with its failure policy and closing steps. Returns
// whether the worker goes on; throws what the failure policy lets escape.
CycleOutcome run_request_cycle(WorkerState& s);

// ---- Receive path and timed reads (base_runner_receive.cc) -----------------

// The API's answers on `call`, read with time-outs and sorted by status.
base::Generator<ReceiveValue> receive_iterator(WorkerState& s, std::shared_ptr<RunnerItemsCall> call,
                                               std::shared_ptr<SendQueue> send_queue);

// The single item of each message, up to END_OF_QUEUE or the end.
base::Generator<api::RunnerItem> single_item_iterator(base::Generator<ReceiveValue> multi_runner_item_iterator);

// The next message of `call`; nullopt once the API has ended the call
// cleanly. Throws RequestStreamTimeout after `timeout` (scaled) or on the
// call's deadline, RpcError for any other failed end.
std::optional<Response> get_next_with_timeout(RunnerItemsCall& call, base::Seconds timeout);

struct CallMetadata {
  std::string req_id;
  std::optional<std::string> span;
};
// The request id and tracing span of `call`'s initial metadata. Throws
// RequestStreamTimeout after `timeout` (scaled).
CallMetadata check_for_metadata(RunnerItemsCall& call, base::Seconds timeout);

// Reads `call` to its end, dropping what comes; logs and drops the error
// that ends it. Only after the call was cancelled or has ended.
void drain_call(RunnerItemsCall& call);

// `message` in its text form with upload credentials replaced, and the
// credentials and query strings of auto-annotation video URLs.
std::string redacted_text(const Response& message);

// ---- Dispatch (base_runner_dispatch.cc) ------------------------------------

// A unary request's one merged answer, then END_OF_QUEUE. An auto-annotation
// request instead gives its new task's start output (or nothing, for a live
// task) while holding the runner's task-table lock until the next pull, close
// or destruction: the caller must end the sequence before it takes that lock.
base::Generator<OutputValue> predict_iterator(WorkerState& s,
                                              base::Generator<ReceiveValue> multi_runner_item_iterator);
// A server-streaming request's answers, one per pass over its chunks, then
// END_OF_QUEUE.
base::Generator<OutputValue> generate_iterator(WorkerState& s,
                                               base::Generator<ReceiveValue> multi_runner_item_iterator);
// A bidirectional request: the host's stream over the request items, then
// END_OF_QUEUE. Neither cut nor counted against the permits.
base::Generator<OutputValue> stream_iterator(WorkerState& s,
                                             base::Generator<ReceiveValue> multi_runner_item_iterator);

// ---- Failure policy (base_runner_failure_policy.cc) ------------------------

// Handles the error that left a cycle's protected region: logs, posts a
// failure for the item, refreshes the stub and pauses, as the error asks.
// Rethrows what must end the worker; ends the process when the
// connection-error budget is spent.
CycleOutcome handle_cycle_failure(WorkerState& s, std::exception_ptr error);

// Flushes the logger and the standard streams, then ends the process at once
// with `status`, running no exit hooks.
[[noreturn]] void exit_now(int status);

}  // namespace vandelor_protocol::work_loop

#endif  // VANDELOR_PROTOCOL_SRC_BASE_RUNNER_WORK_LOOP_H_
