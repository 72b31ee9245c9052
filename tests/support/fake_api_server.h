// An in-process stand-in of the API for tests.
//
// FakeApiServer listens on 127.0.0.1 (plaintext, a free port) and implements
// service V2. Every ProcessRunnerItems call runs one Script: the next queued
// one, calls being served in order of arrival, or the default script when the
// queue is empty. A script is a list of steps run on a thread of its own
// while the call's incoming messages are recorded as they arrive:
//
//   server.QueueScript(vp_test::Script()
//                          .SendInitialMetadata({{"req_id", "req-1"}})
//                          .Expect(1)                       // the stream start
//                          .Send(vp_test::WorkItem("item-1", api::UNARY_UNARY))
//                          .Expect(1)                       // the result
//                          .Finish(grpc::Status::OK));
//
// A script that ends without Finish keeps the call open until the client
// cancels it or the server shuts down; the default script is such an empty
// script, so an unscripted call waits for the client. When the client cancels,
// the script stops at once. An Expect that is not met within its bound ends
// the call with ABORTED and records why (CallRecord::script_error).
//
// Durations in scripts are real time; wrap them in base::scaled() to follow
// a test's time scale. Calls are numbered from 0 in order of arrival.
//
// PostAnnotations records each request and answers with a settable status.
//
// Thread-safe. Shutting down (also by the destructor) ends every open call
// with UNAVAILABLE and waits for the script threads.
#ifndef VP_TESTS_SUPPORT_FAKE_API_SERVER_H_
#define VP_TESTS_SUPPORT_FAKE_API_SERVER_H_

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include "vandelor/api/service.grpc.pb.h"
#include "vandelor/api/service.pb.h"
#include "vandelor/api/status/status_code.pb.h"

namespace vp_test {

using Metadata = std::vector<std::pair<std::string, std::string>>;
using Duration = std::chrono::steady_clock::duration;

// The bound of a test-side wait unless a test gives its own.
inline constexpr Duration kDefaultWait = std::chrono::seconds(10);

// The steps of one ProcessRunnerItems call, as the server plays them.
// A value: build it on one thread, then hand it to the server.
class Script {
 public:
  using Message = vandelor::api::PostRunnerItemOutputsRequest;
  using Match = std::function<bool(const Message&)>;

  struct SendInitialMetadataStep {
    Metadata pairs;
  };
  struct SendStep {
    vandelor::api::MultiRunnerItemResponse message;
  };
  // Consumes the next `count` messages, waiting at most `wait` for them.
  struct ExpectStep {
    int count;
    Duration wait;
  };
  // Consumes messages up to and including the first that `match` accepts.
  struct ExpectMatchStep {
    Match match;
    Duration wait;
  };
  // Waits until the client has ended its request stream.
  struct ExpectHalfCloseStep {
    Duration wait;
  };
  // Waits until the client cancels; the call then ends as cancelled.
  struct ExpectCancelStep {
    Duration wait;
  };
  struct SleepStep {
    Duration duration;
  };
  // Stops reading the client's messages: what the client sends from then on
  // fills gRPC's flow-control window, and past it holds up the client's
  // sender. The message being read still arrives.
  struct StopReadingStep {};
  // Runs a test's own code on the script thread (to signal, to record, ...).
  struct RunStep {
    std::function<void()> action;
  };
  struct FinishStep {
    grpc::Status status;
  };
  // Goes on with the steps that `next` makes from the messages received so
  // far, so that one script can serve calls of different kinds (the control
  // and the work streams of a runner, told apart by their first message).
  struct ChooseStep {
    std::function<Script(const std::vector<Message>& received)> next;
  };
  using Step = std::variant<SendInitialMetadataStep, SendStep, ExpectStep, ExpectMatchStep, ExpectHalfCloseStep,
                            ExpectCancelStep, SleepStep, StopReadingStep, RunStep, FinishStep, ChooseStep>;

  Script& SendInitialMetadata(Metadata pairs);
  Script& Send(vandelor::api::MultiRunnerItemResponse message);
  Script& Expect(int count, Duration wait = kDefaultWait);
  Script& Expect(Match match, Duration wait = kDefaultWait);
  Script& ExpectHalfClose(Duration wait = kDefaultWait);
  Script& ExpectCancel(Duration wait = kDefaultWait);
  Script& Sleep(Duration duration);
  Script& StopReading();
  Script& Run(std::function<void()> action);
  Script& Finish(grpc::Status status = grpc::Status::OK);
  Script& Choose(std::function<Script(const std::vector<Message>& received)> next);

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

// What the server saw of one ProcessRunnerItems call (a snapshot, a value).
struct CallRecord {
  int index = -1;
  std::vector<vandelor::api::PostRunnerItemOutputsRequest> received;
  // The client's metadata in the order gRPC delivered it, without gRPC's own
  // keys (user-agent, te, content-type, grpc-*).
  Metadata client_metadata;
  // The call's deadline as the server saw it; none for a call without one.
  std::optional<std::chrono::system_clock::time_point> deadline;
  // Time left until the deadline when the call arrived.
  std::optional<std::chrono::duration<double>> deadline_remaining;
  bool half_closed = false;  // the client ended its request stream
  bool cancelled = false;    // the call was cancelled (by the client, or by the transport)
  bool finished = false;     // the script has sent the call's status
  bool done = false;         // gRPC is done with the call
  std::optional<grpc::Status> status;  // the status the server ended the call with
  std::string script_error;            // why the script gave up, if it did
};

// One PostAnnotations call as the server saw it.
struct AnnotationCallRecord {
  vandelor::api::PostAnnotationsRequest request;
  Metadata client_metadata;
  std::optional<std::chrono::system_clock::time_point> deadline;
};

// Thread-safe. Owns its gRPC server, the calls' reactors and script threads.
class FakeApiServer {
 public:
  // Starts listening; throws std::runtime_error when the server cannot start.
  FakeApiServer();
  ~FakeApiServer();
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;

  // "127.0.0.1:PORT"
  std::string address() const;
  // "http://127.0.0.1:PORT", a base for the SDK client.
  std::string base_url() const;
  int port() const { return port_; }

  // The script of the next call that has none yet.
  void QueueScript(Script script);
  // The script of calls when the queue is empty (initially: an empty script).
  void SetDefaultScript(Script script);

  // The answer of PostAnnotations: a response with this status code and
  // description (default SUCCESS), or, when `error` is not OK, that gRPC error.
  void SetAnnotationsReply(vandelor::api::status::StatusCode code, std::string description = "");
  void SetAnnotationsError(grpc::Status error);
  // While held, PostAnnotations calls are recorded but not answered.
  // ReleaseAnnotations() answers the held calls and stops holding; Shutdown()
  // releases them too.
  void HoldAnnotations();
  void ReleaseAnnotations();

  // Test-side waits; each returns whether its condition came true within `bound`.
  bool WaitForCalls(int count, Duration bound = kDefaultWait) const;
  bool WaitForMessages(int call, int count, Duration bound = kDefaultWait) const;
  bool WaitForCallDone(int call, Duration bound = kDefaultWait) const;
  bool WaitForAnnotationCalls(int count, Duration bound = kDefaultWait) const;

  int call_count() const;
  // A snapshot of call `index` (0 = the first call). Requires index < call_count().
  CallRecord call(int index) const;
  std::vector<AnnotationCallRecord> annotation_calls() const;

  // Ends every open call with UNAVAILABLE and stops the server. Idempotent.
  void Shutdown();

 private:
  class Service;
  class CallHandler;
  friend class CallHandler;

  grpc::ServerBidiReactor<vandelor::api::PostRunnerItemOutputsRequest, vandelor::api::MultiRunnerItemResponse>*
  OpenCall(grpc::CallbackServerContext* context);
  void RunScript(CallHandler* handler, Script script);

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable absl::Mutex mu_;
  bool shutting_down_ ABSL_GUARDED_BY(mu_) = false;
  std::deque<Script> queued_ ABSL_GUARDED_BY(mu_);
  Script default_script_ ABSL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<CallHandler>> calls_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> script_threads_ ABSL_GUARDED_BY(mu_);
  std::vector<AnnotationCallRecord> annotation_calls_ ABSL_GUARDED_BY(mu_);
  vandelor::api::status::StatusCode annotations_code_ ABSL_GUARDED_BY(mu_);
  std::string annotations_description_ ABSL_GUARDED_BY(mu_);
  grpc::Status annotations_error_ ABSL_GUARDED_BY(mu_);
  bool hold_annotations_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::pair<grpc::ServerUnaryReactor*, grpc::Status>> held_annotations_ ABSL_GUARDED_BY(mu_);
};

// Message builders for scripts.

// A response carrying one work item.
vandelor::api::MultiRunnerItemResponse WorkItem(
    const std::string& item_id, vandelor::api::RunnerMethodType method,
    vandelor::api::PostModelOutputsRequest request = vandelor::api::PostModelOutputsRequest());
// A response carrying one item whose status is RUNNER_ITEM_CANCELLED.
vandelor::api::MultiRunnerItemResponse CancelledItem(const std::string& item_id);
// A response with only a status (RUNNER_NEEDS_RETRY, CONN_DOES_NOT_EXIST, ...).
vandelor::api::MultiRunnerItemResponse StatusOnly(vandelor::api::status::StatusCode code,
                                                   const std::string& description = "");

}  // namespace vp_test

#endif  // VP_TESTS_SUPPORT_FAKE_API_SERVER_H_
