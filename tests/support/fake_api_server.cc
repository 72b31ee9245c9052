/*
 * Runs a real gRPC server on a loopback port that plays scripted replies and records what clients
 * send. Each streaming call gets a CallHandler and, unless the server is shutting down, a thread
 * in RunScript. gRPC's callbacks update the call's record while the script waits for conditions on
 * it. One mutex, mu_, guards the records, script queue and flags, and releasing it wakes waiters
 * whose condition has come true. Annotation uploads need no script: they get the configured reply
 * at once or are parked until released. A script has to be queued before the call it is meant for
 * arrives.
 */
#include "support/fake_api_server.h"

#include <stdexcept>

#include <absl/time/time.h>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include "vandelor/api/status/status_code.pb.h"

namespace vp_test {
namespace api = vandelor::api;

namespace {

// Keys that gRPC or HTTP/2 adds by itself. Leaving them out lets a test look at just the metadata
// the client chose to send.
bool IsGrpcOwnKey(std::string_view key) {
  return key == "user-agent" || key == "te" || key == "content-type" || key.starts_with("grpc-") ||
         key.starts_with(":");
}

// The string_refs point into memory of the call and are not null-terminated, so keys and values
// are copied by length. The record can then outlive the call. A key sent twice gives two entries.
Metadata ClientMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  Metadata out;
  for (const auto& [key, value] : metadata) {
    std::string_view k(key.data(), key.size());
    if (IsGrpcOwnKey(k)) continue;
    out.emplace_back(std::string(k), std::string(value.data(), value.size()));
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> DeadlineOf(const grpc::CallbackServerContext& context) {
  const auto deadline = context.deadline();
  // gRPC reports a call without a deadline as the largest time point; the record shows that as
  // nullopt.
  if (deadline == std::chrono::system_clock::time_point::max()) return std::nullopt;
  return deadline;
}

absl::Duration ToAbsl(Duration d) { return absl::FromChrono(d); }

}  // namespace

// --- Script ------------------------------------------------------------------

Script& Script::SendInitialMetadata(Metadata pairs) {
  // The builder methods just append a step and return the script for chaining. Nothing happens
  // until RunScript plays the steps in the order they were added.
  steps_.push_back(SendInitialMetadataStep{std::move(pairs)});
  return *this;
}
Script& Script::Send(api::MultiRunnerItemResponse message) {
  steps_.push_back(SendStep{std::move(message)});
  return *this;
}
// The count is of further messages, beyond those that earlier Expect steps have taken.
Script& Script::Expect(int count, Duration wait) {
  steps_.push_back(ExpectStep{count, wait});
  return *this;
}
Script& Script::Expect(Match match, Duration wait) {
  steps_.push_back(ExpectMatchStep{std::move(match), wait});
  return *this;
}
Script& Script::ExpectHalfClose(Duration wait) {
  steps_.push_back(ExpectHalfCloseStep{wait});
  return *this;
}
Script& Script::ExpectCancel(Duration wait) {
  steps_.push_back(ExpectCancelStep{wait});
  return *this;
}
Script& Script::Sleep(Duration duration) {
  steps_.push_back(SleepStep{duration});
  return *this;
}
Script& Script::StopReading() {
  steps_.push_back(StopReadingStep{});
  return *this;
}
Script& Script::Run(std::function<void()> action) {
  steps_.push_back(RunStep{std::move(action)});
  return *this;
}
Script& Script::Finish(grpc::Status status) {
  steps_.push_back(FinishStep{std::move(status)});
  return *this;
}
// The callback runs when the step is reached, not when the script is built, so it can decide by
// what the client has sent so far.
Script& Script::Choose(std::function<Script(const std::vector<Message>& received)> next) {
  steps_.push_back(ChooseStep{std::move(next)});
  return *this;
}

// --- one call ------------------------------------------------------------------

// The reactor of one ProcessRunnerItems call. Reactions run on gRPC's
// threads, the Start* operations on the call's script thread; shared state is
// guarded by the server's mutex. Owned by the server until it is destroyed.
class FakeApiServer::CallHandler final
    : public grpc::ServerBidiReactor<api::PostRunnerItemOutputsRequest, api::MultiRunnerItemResponse> {
 public:
  CallHandler(FakeApiServer* server, grpc::CallbackServerContext* context, int index)
      : server_(server), context_(context) {
    record.index = index;
    record.client_metadata = ClientMetadata(context->client_metadata());
    record.deadline = DeadlineOf(*context);
    // The time left is worked out on arrival, because a test reads the record later, when the
    // difference would have shrunk.
    if (record.deadline) {
      record.deadline_remaining =
          std::chrono::duration<double>(*record.deadline - std::chrono::system_clock::now());
    }
    // Starts the chain of reads: each successful read starts the next from OnReadDone, so a single
    // read is outstanding at a time and incoming_ needs no lock.
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      bool reading = true;
      {
        absl::MutexLock lock(&server_->mu_);
        record.received.push_back(std::move(incoming_));
        // The flag is read under the lock, but the next read is started after releasing it.
        reading = !stop_reading;
      }
      // Moving the message into the record leaves it in an unspecified state, so it is emptied
      // before gRPC fills it again.
      incoming_.Clear();
      if (reading) StartRead(&incoming_);
      return;
    }
    absl::MutexLock lock(&server_->mu_);
    // A read also ends when the call is cancelled or finished; only a clean end
    // of the client's stream counts as a half-close.
    if (!record.cancelled && !record.finished && !context_->IsCancelled()) record.half_closed = true;
  }
  // Both kinds of send report to the same place. That works because Send waits for one operation
  // before the script can start another.
  void OnSendInitialMetadataDone(bool ok) override { OpDone(ok); }
  void OnWriteDone(bool ok) override { OpDone(ok); }
  void OnCancel() override {
    absl::MutexLock lock(&server_->mu_);
    // Releasing the mutex after this change makes the script's waits look at their conditions
    // again, so a cancelled call does not sit out its full bound.
    record.cancelled = true;
  }
  // gRPC is finished with the reactor at this point. The handler does not delete itself, since the
  // server owns it and tests still read its record; the flag tells Shutdown that it may be freed.
  void OnDone() override {
    absl::MutexLock lock(&server_->mu_);
    record.done = true;
  }

  // --- script thread -------------------------------------------------------

  // Sends the initial metadata, or `message` when given; false when it failed.
  bool Send(const Metadata* metadata, const api::MultiRunnerItemResponse* message) {
    {
      absl::MutexLock lock(&server_->mu_);
      // Set before the operation starts, since its reaction may run on another thread before the
      // Start call returns. Setting it afterwards could overwrite that result, and the wait below
      // would never end.
      op_in_flight_ = true;
    }
    if (metadata != nullptr) {
      for (const auto& [key, value] : *metadata) context_->AddInitialMetadata(key, value);
      StartSendInitialMetadata();
    } else {
      StartWrite(message);
    }
    absl::MutexLock lock(&server_->mu_);
    // Waits without a bound of its own: a send that a slow client holds up ends when the client
    // reads or the call dies. Blocking here also keeps `message` alive for as long as gRPC needs
    // it.
    server_->mu_.Await(absl::Condition(+[](bool* in_flight) { return !*in_flight; }, &op_in_flight_));
    return op_ok_;
  }

  void End(const grpc::Status& status) {
    {
      absl::MutexLock lock(&server_->mu_);
      // Marked before Finish, because finishing ends the outstanding read, and OnReadDone must not
      // take that for a half-close by the client.
      record.finished = true;
      record.status = status;
    }
    Finish(status);
  }

  CallRecord record;   // guarded by server_->mu_
  bool stop_reading = false;  // guarded by server_->mu_
  int consumed = 0;    // messages taken by Expect steps; script thread only

 private:
  void OpDone(bool ok) {
    absl::MutexLock lock(&server_->mu_);
    op_in_flight_ = false;
    op_ok_ = ok;
  }

  FakeApiServer* const server_;
  grpc::CallbackServerContext* const context_;
  api::PostRunnerItemOutputsRequest incoming_;  // read reactions only
  // Together with op_ok_ this hands the result of a send from gRPC's thread to the waiting script
  // thread.
  bool op_in_flight_ = false;                   // guarded by server_->mu_
  bool op_ok_ = true;                           // guarded by server_->mu_
};

class FakeApiServer::Service final : public api::V2::CallbackService {
 public:
  explicit Service(FakeApiServer* server) : server_(server) {}

  grpc::ServerBidiReactor<api::PostRunnerItemOutputsRequest, api::MultiRunnerItemResponse>* ProcessRunnerItems(
      grpc::CallbackServerContext* context) override {
    // The returned handler is the reactor of the call; the server keeps ownership of it.
    return server_->OpenCall(context);
  }

  grpc::ServerUnaryReactor* PostAnnotations(grpc::CallbackServerContext* context,
                                            const api::PostAnnotationsRequest* request,
                                            api::MultiAnnotationResponse* response) override {
    grpc::Status status;
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    {
      absl::MutexLock lock(&server_->mu_);
      // Recorded before the outcome is decided, so rejected and held uploads count as calls too.
      server_->annotation_calls_.push_back(
          AnnotationCallRecord{*request, ClientMetadata(context->client_metadata()), DeadlineOf(*context)});
      status = server_->annotations_error_;
      response->mutable_status()->set_code(server_->annotations_code_);
      response->mutable_status()->set_description(server_->annotations_description_);
      // Returning the reactor without finishing it leaves the client waiting. The status is stored
      // with it, so a later SetAnnotationsError does not change uploads that are already held.
      if (server_->hold_annotations_) {
        server_->held_annotations_.emplace_back(reactor, status);
        return reactor;
      }
    }
    // Finished after the lock is released, as ReleaseAnnotations does for held uploads.
    reactor->Finish(status);
    return reactor;
  }

 private:
  FakeApiServer* const server_;
};

// --- the server ------------------------------------------------------------------

FakeApiServer::FakeApiServer()
    : service_(std::make_unique<Service>(this)), annotations_code_(api::status::SUCCESS) {
  // One reference on gRPC for the whole test process: tearing the library
  // down with the last server or channel of a test can block for seconds.
  static const bool initialized = [] {
    grpc_init();
    return true;
  }();
  (void)initialized;
  grpc::ServerBuilder builder;
  // Port 0 asks the system for a free port, which lets several servers run side by side. port_ is
  // filled in when the server starts.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  // -1 lifts the size limits, so a large test message is not rejected by the server itself.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // Tests may give their clients a keep-alive far quicker than a real server
  // would take; answer every ping instead of closing the connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 0);
  // Zero means no limit on the number of too-frequent pings, not that the first one closes the
  // connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Flow-control windows of a fixed size: grown by bandwidth probes, a window
  // may swallow a whole large message the server has stopped reading, and a
  // test that holds up a sender that way would depend on the probes' timing.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  server_ = builder.BuildAndStart();
  // A port of 0 after the start means the address could not be bound, and clients would have
  // nowhere to connect.
  if (!server_ || port_ == 0) throw std::runtime_error("FakeApiServer: could not start");
}

// A test may have called Shutdown already; the second run finds shutting_down_ set and returns
// early.
FakeApiServer::~FakeApiServer() { Shutdown(); }

std::string FakeApiServer::address() const { return fmt::format("127.0.0.1:{}", port_); }
std::string FakeApiServer::base_url() const { return "http://" + address(); }

void FakeApiServer::QueueScript(Script script) {
  absl::MutexLock lock(&mu_);
  // Each arriving call takes one script from the front, so scripts are used in the order they were
  // queued.
  queued_.push_back(std::move(script));
}

void FakeApiServer::SetDefaultScript(Script script) {
  absl::MutexLock lock(&mu_);
  // Used by calls that find the queue empty. It is copied for each of them and so is not used up.
  default_script_ = std::move(script);
}

void FakeApiServer::SetAnnotationsReply(api::status::StatusCode code, std::string description) {
  absl::MutexLock lock(&mu_);
  annotations_code_ = code;
  annotations_description_ = std::move(description);
  // Clears an error set earlier, which would otherwise go on overriding the reply.
  annotations_error_ = grpc::Status::OK;
}

void FakeApiServer::SetAnnotationsError(grpc::Status error) {
  absl::MutexLock lock(&mu_);
  // The configured code and description stay in place, but while this status is not OK the client
  // sees the RPC fail.
  annotations_error_ = std::move(error);
}

grpc::ServerBidiReactor<api::PostRunnerItemOutputsRequest, api::MultiRunnerItemResponse>* FakeApiServer::OpenCall(
    grpc::CallbackServerContext* context) {
  absl::MutexLock lock(&mu_);
  // The index is the number of calls so far, which is also the handler's position in calls_: the
  // first call is 0. Tests use the same number in call() and the Wait functions.
  auto handler = std::make_unique<CallHandler>(this, context, static_cast<int>(calls_.size()));
  CallHandler* raw = handler.get();
  calls_.push_back(std::move(handler));
  // Shutdown has already taken the list of script threads to join, so a thread started now would
  // be joined by nobody. The call is finished here instead.
  if (shutting_down_) {
    raw->record.finished = true;
    raw->record.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake server shutting down");
    raw->Finish(*raw->record.status);
    return raw;
  }
  Script script = default_script_;
  if (!queued_.empty()) {
    script = std::move(queued_.front());
    queued_.pop_front();
  }
  // The raw pointer stays valid for the thread's life, because handlers stay in calls_ and
  // Shutdown joins the script threads.
  script_threads_.emplace_back([this, raw, script = std::move(script)]() mutable { RunScript(raw, std::move(script)); });
  return raw;
}

void FakeApiServer::RunScript(CallHandler* call, Script script) {
  // Every wait of a script ends early when the call is cancelled or the
  // server shuts down.
  auto stopped = [this, call]() {
    mu_.AssertReaderHeld();
    return call->record.cancelled || shutting_down_;
  };
  // Waits for the condition, the bound or a stop, whichever comes first. It returns the condition
  // itself and not the result of the wait, so a message that arrived just before a cancel still
  // counts, while a wake-up by the cancel alone does not.
  auto wait_until = [&](auto&& condition, Duration bound) {
    auto ready = [&]() {
      mu_.AssertReaderHeld();
      return stopped() || condition();
    };
    absl::MutexLock lock(&mu_);
    mu_.AwaitWithTimeout(absl::Condition(&ready), ToAbsl(bound));
    return condition();
  };

  std::optional<grpc::Status> status;
  std::string error;
  // A Choose step splices the steps it makes in after itself.
  std::vector<Script::Step> steps = script.steps();
  // The size is read again in each round because a Choose step makes the list longer.
  for (size_t index = 0; index < steps.size(); ++index) {
    // A copy, since the insertion made by a Choose step can move the list's storage while that
    // step is still being visited.
    const Script::Step step = steps[index];
    {
      absl::MutexLock lock(&mu_);
      // Leaves status and error unset; the code after the loop picks the status that fits the
      // reason for stopping.
      if (stopped()) break;
    }
    bool go_on = true;
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, Script::SendInitialMetadataStep> ||
                        std::is_same_v<S, Script::SendStep>) {
            bool sent = false;
            if constexpr (std::is_same_v<S, Script::SendStep>) {
              sent = call->Send(nullptr, &s.message);
            } else {
              sent = call->Send(&s.pairs, nullptr);
            }
            // A send fails only on a dead call: end it rather than wait for news.
            if (!sent) status = grpc::Status(grpc::StatusCode::CANCELLED, "send failed");
            go_on = sent;
          } else if constexpr (std::is_same_v<S, Script::ExpectStep>) {
            // received holds the whole history of the call. With 2 messages consumed and a count
            // of 3, the step waits until 5 are there.
            const size_t wanted = static_cast<size_t>(call->consumed + s.count);
            if (wait_until([&] { mu_.AssertReaderHeld(); return call->record.received.size() >= wanted; },
                           s.wait)) {
              // Messages beyond the count stay unconsumed and are available to the next Expect
              // step.
              call->consumed += s.count;
            } else {
              absl::MutexLock lock(&mu_);
              // A cancel or a shutdown also ends the wait, and that is not a fault of the script,
              // so it leaves no error.
              if (!stopped()) {
                error = fmt::format("expected {} more messages after {}, got {} in all", s.count, call->consumed,
                                    call->record.received.size());
              }
              go_on = false;
            }
          } else if constexpr (std::is_same_v<S, Script::ExpectMatchStep>) {
            std::optional<size_t> found;
            auto matched = [&]() {
              mu_.AssertReaderHeld();
              for (size_t i = static_cast<size_t>(call->consumed); i < call->record.received.size(); ++i) {
                // Runs with mu_ held and may be repeated for the same message while waiting. The
                // matcher must therefore not call server methods that lock mu_, since the mutex is
                // not recursive.
                if (s.match(call->record.received[i])) {
                  found = i;
                  return true;
                }
              }
              return false;
            };
            if (wait_until(matched, s.wait) && found) {
              // Messages skipped on the way to the match are consumed as well. With 1 consumed and
              // a match at index 3, the next step starts at message 4.
              call->consumed = static_cast<int>(*found) + 1;
            } else {
              absl::MutexLock lock(&mu_);
              if (!stopped()) {
                error = fmt::format("no matching message after {}, {} received", call->consumed,
                                    call->record.received.size());
              }
              go_on = false;
            }
          } else if constexpr (std::is_same_v<S, Script::ExpectHalfCloseStep>) {
            if (!wait_until([&] { mu_.AssertReaderHeld(); return call->record.half_closed; }, s.wait)) {
              absl::MutexLock lock(&mu_);
              if (!stopped()) error = "the client did not end its request stream";
              go_on = false;
            }
          } else if constexpr (std::is_same_v<S, Script::ExpectCancelStep>) {
            if (!wait_until([&] { mu_.AssertReaderHeld(); return call->record.cancelled; }, s.wait)) {
              absl::MutexLock lock(&mu_);
              // Tests shutting_down_ alone and not stopped(), since here a cancel is the awaited
              // event and not an interruption.
              if (!shutting_down_) error = "the client did not cancel the call";
            }
            // Ends the script in either case: a cancelled call cannot carry further steps, and a
            // missing cancel is an error.
            go_on = false;
          } else if constexpr (std::is_same_v<S, Script::SleepStep>) {
            // The condition is never true, so this sleeps for the full duration unless a cancel or
            // a shutdown cuts it short.
            wait_until([] { return false; }, s.duration);
          } else if constexpr (std::is_same_v<S, Script::StopReadingStep>) {
            absl::MutexLock lock(&mu_);
            // Takes effect when the outstanding read completes, so one more message may still be
            // recorded after this step.
            call->stop_reading = true;
          } else if constexpr (std::is_same_v<S, Script::RunStep>) {
            // Runs on the script's thread with mu_ released, so the action may call locking
            // methods such as QueueScript.
            s.action();
          } else if constexpr (std::is_same_v<S, Script::FinishStep>) {
            status = s.status;
            go_on = false;
          } else if constexpr (std::is_same_v<S, Script::ChooseStep>) {
            std::vector<Script::Message> received;
            {
              absl::MutexLock lock(&mu_);
              // Copied so that the callback runs without the lock and sees a list that does not
              // change under it.
              received = call->record.received;
            }
            const Script next = s.next(received);
            // The new steps go right after the current one, ahead of the rest. If Expect, Choose,
            // Finish is at Choose and it returns Send, Sleep, the list becomes Expect, Choose,
            // Send, Sleep, Finish.
            steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(index) + 1, next.steps().begin(),
                         next.steps().end());
          }
        },
        step);
    if (!go_on) break;
  }

  // A loop that was left because of a cancel or a shutdown comes through here too, and its wait
  // returns at once.
  if (!status && error.empty()) {
    // No Finish step: hold the call open until the client or the server ends it.
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(&stopped));
  }
  bool cancelled = false;
  bool shutting_down = false;
  {
    absl::MutexLock lock(&mu_);
    cancelled = call->record.cancelled;
    shutting_down = shutting_down_;
    call->record.script_error = error;
  }
  // The order decides which cause the client sees. A script error comes first, even over a status,
  // so that a broken expectation shows up as ABORTED with its text. A status from a Finish step or
  // a failed send follows, then a cancel, then the shutdown.
  if (!error.empty()) {
    status = grpc::Status(grpc::StatusCode::ABORTED, "fake server script: " + error);
  } else if (!status && cancelled) {
    status = grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  } else if (!status && shutting_down) {
    status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake server shutting down");
  } else if (!status) {
    status = grpc::Status::OK;
  }
  // Reached once per scripted call, whichever way the script ended.
  call->End(*status);
}

// Counts the calls since the server started, not new ones, and returns at once if there are
// already enough. False means the bound ran out first.
bool FakeApiServer::WaitForCalls(int count, Duration bound) const {
  auto ready = [&]() {
    mu_.AssertReaderHeld();
    return static_cast<int>(calls_.size()) >= count;
  };
  absl::MutexLock lock(&mu_);
  return mu_.AwaitWithTimeout(absl::Condition(&ready), ToAbsl(bound));
}

bool FakeApiServer::WaitForMessages(int call, int count, Duration bound) const {
  auto ready = [&]() {
    mu_.AssertReaderHeld();
    // The call may not have arrived yet, so its index is checked before it is used. A test can
    // therefore wait for a message on a call that is still to come.
    return call < static_cast<int>(calls_.size()) &&
           static_cast<int>(calls_[static_cast<size_t>(call)]->record.received.size()) >= count;
  };
  absl::MutexLock lock(&mu_);
  return mu_.AwaitWithTimeout(absl::Condition(&ready), ToAbsl(bound));
}

bool FakeApiServer::WaitForCallDone(int call, Duration bound) const {
  auto ready = [&]() {
    mu_.AssertReaderHeld();
    // done is set when gRPC lets go of the reactor, which is later than the moment the script
    // finishes the call.
    return call < static_cast<int>(calls_.size()) && calls_[static_cast<size_t>(call)]->record.done;
  };
  absl::MutexLock lock(&mu_);
  return mu_.AwaitWithTimeout(absl::Condition(&ready), ToAbsl(bound));
}

bool FakeApiServer::WaitForAnnotationCalls(int count, Duration bound) const {
  auto ready = [&]() {
    mu_.AssertReaderHeld();
    // Held uploads count as well, so a test can wait for one to arrive and then release it.
    return static_cast<int>(annotation_calls_.size()) >= count;
  };
  absl::MutexLock lock(&mu_);
  return mu_.AwaitWithTimeout(absl::Condition(&ready), ToAbsl(bound));
}

int FakeApiServer::call_count() const {
  absl::MutexLock lock(&mu_);
  return static_cast<int>(calls_.size());
}

CallRecord FakeApiServer::call(int index) const {
  absl::MutexLock lock(&mu_);
  if (index < 0 || index >= static_cast<int>(calls_.size())) {
    throw std::out_of_range(fmt::format("FakeApiServer: no call {} ({} so far)", index, calls_.size()));
  }
  // Returns a copy made under the lock, a snapshot that does not follow later messages. Call again
  // to see progress.
  return calls_[static_cast<size_t>(index)]->record;
}

std::vector<AnnotationCallRecord> FakeApiServer::annotation_calls() const {
  absl::MutexLock lock(&mu_);
  return annotation_calls_;
}

void FakeApiServer::HoldAnnotations() {
  absl::MutexLock lock(&mu_);
  hold_annotations_ = true;
}

void FakeApiServer::ReleaseAnnotations() {
  std::vector<std::pair<grpc::ServerUnaryReactor*, grpc::Status>> held;
  {
    absl::MutexLock lock(&mu_);
    hold_annotations_ = false;
    // The list is taken over under the lock and finished outside it. Clearing the flag in the same
    // section means that a new upload is either in this list or answered directly, and none is
    // left behind.
    held.swap(held_annotations_);
  }
  for (auto& [reactor, status] : held) reactor->Finish(status);
}

void FakeApiServer::Shutdown() {
  // Held uploads are open calls and would otherwise keep the server's shutdown waiting through the
  // grace period.
  ReleaseAnnotations();
  std::vector<std::thread> threads;
  {
    absl::MutexLock lock(&mu_);
    if (shutting_down_) return;
    shutting_down_ = true;  // wakes every script, which then ends its call
    // The threads are moved out so that they can be joined without the mutex, which the scripts
    // need in order to end.
    threads.swap(script_threads_);
  }
  // Calls still open after the grace period (a script stuck in a write the
  // client never reads) are cancelled by gRPC, which unblocks their scripts.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  // Joined before the handlers can be freed, since the scripts use them through raw pointers.
  for (std::thread& t : threads) t.join();
  server_->Wait();
  auto all_done = [this]() {
    mu_.AssertReaderHeld();
    for (const auto& call : calls_) {
      if (!call->record.done) return false;
    }
    return true;
  };
  absl::MutexLock lock(&mu_);
  // The scripts have ended by now, but gRPC may still have to deliver OnDone, which touches the
  // handler and mu_.
  if (!mu_.AwaitWithTimeout(absl::Condition(&all_done), absl::Seconds(10))) {
    // gRPC still holds a reactor: leak the handlers rather than free them under it.
    for (auto& call : calls_) call.release();
  }
}

// --- message builders ------------------------------------------------------------

api::MultiRunnerItemResponse WorkItem(const std::string& item_id, api::RunnerMethodType method,
                                      api::PostModelOutputsRequest request) {
  api::MultiRunnerItemResponse response;
  // The status of the envelope says that the response as a whole is good; the item below carries
  // the work.
  response.mutable_status()->set_code(api::status::SUCCESS);
  api::RunnerItem* item = response.add_runner_items();
  item->set_id(item_id);
  item->mutable_processing_info()->set_runner_method_type(method);
  *item->mutable_post_model_outputs_request() = std::move(request);
  return response;
}

api::MultiRunnerItemResponse CancelledItem(const std::string& item_id) {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::status::SUCCESS);
  api::RunnerItem* item = response.add_runner_items();
  item->set_id(item_id);
  // The cancellation is in the item's own status while the envelope stays SUCCESS. A client that
  // looks at just the outer status would miss it.
  item->mutable_processing_info()->mutable_status()->set_code(api::status::RUNNER_ITEM_CANCELLED);
  return response;
}

api::MultiRunnerItemResponse StatusOnly(api::status::StatusCode code, const std::string& description) {
  // Carries no items at all, so a client has to act on the envelope's status alone.
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(code);
  response.mutable_status()->set_description(description);
  return response;
}

}  // namespace vp_test
