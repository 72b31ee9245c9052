#include "vandelor/client/runner_items_call.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include "internal.h"
#include "vandelor/api/service.grpc.pb.h"
#include "vandelor/client/errors.h"
#include "vandelor/utils/logging.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor::client {
namespace base = vandelor_protocol::base;
namespace {

constexpr char kLocallyCancelled[] = "Locally cancelled by application!";
constexpr char kRequestsFailed[] = "Exception iterating requests!";

// Threads that pull blocking request sources, reused from call to call: a
// call borrows one for as long as its request side is open, so no thread is
// started per call once the pool has as many threads as calls are open at
// once. Process-wide and never destroyed (its threads may outlive main()).
class SourcePool {
 public:
  static SourcePool& instance() {
    static SourcePool* pool = new SourcePool();
    return *pool;
  }

  // Runs `job` on an idle pool thread, starting one when none is idle.
  // Throws std::system_error when no thread can be started and no other
  // thread has taken the job meanwhile; the job then never runs.
  void run(std::function<void()> job) {
    bool start_thread = false;
    std::uint64_t ticket = 0;
    {
      absl::MutexLock lock(&mu_);
      ticket = next_ticket_++;
      jobs_.push_back({ticket, std::move(job)});
      if (idle_ < jobs_.size()) {
        start_thread = true;
        ++idle_;  // the new thread counts as idle until it takes a job
      }
    }
    if (start_thread) {
      try {
        std::thread([this] { Serve(); }).detach();
      } catch (...) {
        absl::MutexLock lock(&mu_);
        --idle_;
        // Other calls may have queued behind this job, and a thread that
        // became idle may have taken it: withdraw this job only, if still queued.
        auto queued = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.ticket == ticket; });
        if (queued == jobs_.end()) return;
        jobs_.erase(queued);
        throw;
      }
    }
  }

 private:
  void Serve() {
    // A new thread inherits its maker's name; this one serves every call.
    pthread_setname_np(pthread_self(), "call-sender");
    for (;;) {
      std::function<void()> job;
      {
        absl::MutexLock lock(&mu_);
        mu_.Await(absl::Condition(+[](std::deque<Job>* jobs) { return !jobs->empty(); }, &jobs_));
        job = std::move(jobs_.front().run);
        jobs_.pop_front();
        --idle_;
      }
      job();
      job = nullptr;  // what the job holds goes before the thread counts as idle
      absl::MutexLock lock(&mu_);
      ++idle_;
    }
  }

  struct Job {
    std::uint64_t ticket;
    std::function<void()> run;
  };

  absl::Mutex mu_;
  std::deque<Job> jobs_ ABSL_GUARDED_BY(mu_);
  std::uint64_t next_ticket_ ABSL_GUARDED_BY(mu_) = 0;
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

// The gRPC reactor of one call and the state that its reactions share with
// the caller's threads.
//
// Lifetime: the reactor holds a reference to itself from Start() until OnDone,
// so gRPC never sees it destroyed early; the context lives in it, so cancel()
// is safe for as long as the caller holds the reactor.
//
// Writes: at most one is in flight. A pulled request side's sender starts
// each and waits for it; a pushed one's writes are started by whoever finds
// none in flight: the thread that pushes, or the completion of the previous
// write on gRPC's thread. A hold, taken before StartCall, keeps gRPC from
// finishing the call while a write may still be started; it is removed once
// writes are over: after the half-close, after a failed write, or when the
// response side ends (nothing more can be sent then, and a sender may be
// blocked in its source).
//
// Thread-safe: reactions run on gRPC's threads, the rest on the caller's and
// the sender's; all shared state is guarded by mu_. No Start* call, no
// TryCancel and no RemoveHold is made with mu_ held.
class RunnerItemsCall::Reactor final : public grpc::ClientBidiReactor<Request, Response>,
                                       public std::enable_shared_from_this<Reactor> {
 public:
  grpc::ClientContext* context() { return &context_; }

  // Starts the call on `channel`, with the options already set on context().
  void Start(const std::shared_ptr<grpc::Channel>& channel) {
    {
      absl::MutexLock lock(&mu_);
      self_ = shared_from_this();
    }
    stub_ = vandelor::api::V2::NewStub(channel);
    stub_->async()->ProcessRunnerItems(&context_, this);
    AddHold();  // the writes' hold, removed by MaybeReleaseWriteHold()
    StartRead(&incoming_);
    StartCall();
  }

  // --- sender side -------------------------------------------------------

  bool writes_closed() const {
    absl::MutexLock lock(&mu_);
    return writes_closed_;
  }

  // Sends `message`, or half-closes when it is null, and waits until gRPC is
  // done with it. Returns false when writes are over (nothing was sent, or
  // the send failed); the sender then stops.
  bool Send(const Request* message) {
    {
      absl::MutexLock lock(&mu_);
      if (writes_closed_) return false;
      write_in_flight_ = true;
    }
    if (message != nullptr) {
      StartWrite(message);
    } else {
      StartWritesDone();
    }
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(
        +[](bool* in_flight) { return !*in_flight; }, &write_in_flight_));
    return write_ok_ && !writes_closed_;
  }

  // The sender is finished, whatever the reason.
  void EndWrites() {
    bool release = false;
    {
      absl::MutexLock lock(&mu_);
      writes_closed_ = true;
      release = MaybeReleaseWriteHold();
    }
    if (release) RemoveHold();
  }

  // The sender's thread, while it runs: set when it starts, cleared when it
  // has returned (after EndWrites and after letting go of the source).
  void SenderStarted() {
    absl::MutexLock lock(&mu_);
    sender_thread_ = std::this_thread::get_id();
  }
  void SenderReturned() {
    absl::MutexLock lock(&mu_);
    sender_thread_ = std::thread::id();
    sender_returned_ = true;
  }
  // Waits for the sender to return, unless called by the sender itself (from
  // inside the request source), which then finishes on its own.
  void AwaitSender() {
    absl::MutexLock lock(&mu_);
    if (sender_thread_ == std::this_thread::get_id()) return;
    mu_.Await(absl::Condition(&sender_returned_));
  }

  // --- pushed request side -------------------------------------------------

  // Queues `message` and starts its write when none is in flight.
  bool Push(Request message) {
    {
      absl::MutexLock lock(&mu_);
      if (writes_closed_ || end_queued_) return false;
      pushed_.push_back(std::move(message));
    }
    StartNextPushed();
    return true;
  }

  // Queues the half-close after the messages queued so far.
  bool PushEnd(std::function<void()> on_taken) {
    {
      absl::MutexLock lock(&mu_);
      if (writes_closed_ || end_queued_) return false;
      end_queued_ = true;
      on_end_taken_ = std::move(on_taken);
    }
    StartNextPushed();
    return true;
  }

  // The request source threw: the call cannot go on.
  void FailRequests() {
    {
      absl::MutexLock lock(&mu_);
      if (finished_ || cancel_requested_) return;
      local_failure_ = grpc::Status(grpc::StatusCode::UNKNOWN, kRequestsFailed);
    }
    context_.TryCancel();
  }

  // --- reactions ---------------------------------------------------------

  void OnReadInitialMetadataDone(bool ok) override {
    std::multimap<std::string, std::string> metadata;
    if (ok) {
      for (const auto& [key, value] : context_.GetServerInitialMetadata()) {
        metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
      }
    }
    absl::MutexLock lock(&mu_);
    initial_metadata_ = std::move(metadata);
    metadata_ready_ = true;
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      {
        absl::MutexLock lock(&mu_);
        arrivals_.push_back(std::move(incoming_));
      }
      incoming_.Clear();
      StartRead(&incoming_);
      return;
    }
    bool release = false;
    {
      absl::MutexLock lock(&mu_);
      writes_closed_ = true;
      release = MaybeReleaseWriteHold();
    }
    if (release) RemoveHold();
  }

  void OnWriteDone(bool ok) override {
    NextWrite next;
    {
      absl::MutexLock lock(&mu_);
      write_in_flight_ = false;
      write_ok_ = ok;
      if (!ok) writes_closed_ = true;
      next = TakeNextWrite();
    }
    Perform(std::move(next));
  }
  void OnWritesDoneDone(bool ok) override {
    bool release = false;
    {
      absl::MutexLock lock(&mu_);
      write_in_flight_ = false;
      write_ok_ = ok;
      writes_closed_ = true;
      release = MaybeReleaseWriteHold();
    }
    if (release) RemoveHold();
  }

  void OnDone(const grpc::Status& status) override {
    std::shared_ptr<Reactor> keep;
    {
      absl::MutexLock lock(&mu_);
      status_ = status;
      finished_ = true;
      keep = std::move(self_);
    }
    // `keep` may be the last reference and end this object on return; gRPC
    // no longer touches a reactor once OnDone has been called.
  }

  // --- caller side -------------------------------------------------------

  std::optional<Response> Read(base::SteadyClock::duration timeout) {
    absl::MutexLock lock(&mu_);
    auto ready = [this]() {
      mu_.AssertReaderHeld();
      return cancel_requested_ || !arrivals_.empty() || finished_;
    };
    mu_.AwaitWithTimeout(absl::Condition(&ready), absl::FromChrono(timeout));
    if (cancel_requested_) throw RpcError(grpc::StatusCode::CANCELLED, kLocallyCancelled);
    if (!arrivals_.empty()) {
      Response message = std::move(arrivals_.front());
      arrivals_.pop_front();
      return message;
    }
    if (finished_) {
      const grpc::Status& status = FinalStatus();
      if (status.ok()) return std::nullopt;
      throw RpcError(status);
    }
    throw vandelor_protocol::base::TimeoutError("Timed out waiting for a message on the ProcessRunnerItems call");
  }

  std::multimap<std::string, std::string> InitialMetadata(base::SteadyClock::duration timeout) {
    absl::MutexLock lock(&mu_);
    auto ready = [this]() {
      mu_.AssertReaderHeld();
      return metadata_ready_ || finished_ || cancel_requested_;
    };
    if (!mu_.AwaitWithTimeout(absl::Condition(&ready), absl::FromChrono(timeout))) {
      throw vandelor_protocol::base::TimeoutError(
          "Timed out waiting for the initial metadata of the ProcessRunnerItems call");
    }
    return initial_metadata_;
  }

  bool Done() const {
    absl::MutexLock lock(&mu_);
    return finished_ || cancel_requested_;
  }

  bool Cancelled() const {
    absl::MutexLock lock(&mu_);
    return cancel_requested_ || (finished_ && FinalStatus().error_code() == grpc::StatusCode::CANCELLED);
  }

  void Cancel() {
    {
      absl::MutexLock lock(&mu_);
      if (finished_ || cancel_requested_) return;
      cancel_requested_ = true;
    }
    context_.TryCancel();
  }

  // Ends the call if it still runs and waits for OnDone.
  void Shutdown() {
    bool running = false;
    {
      absl::MutexLock lock(&mu_);
      running = !finished_;
    }
    if (running) context_.TryCancel();
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(&finished_));
  }

 private:
  // REQUIRES: mu_ held. Whether the caller must now remove the writes' hold.
  bool MaybeReleaseWriteHold() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!writes_closed_ || write_in_flight_ || write_hold_released_) return false;
    write_hold_released_ = true;
    return true;
  }

  // What comes after a pushed message was queued or a write finished.
  struct NextWrite {
    enum { kNothing, kReleaseHold, kWrite, kHalfClose } what = kNothing;
    std::function<void()> on_taken;  // for kHalfClose
  };

  // REQUIRES: mu_ held. Takes the next pushed message, or the queued
  // half-close, unless a write is in flight; once writes are over, whether
  // the writes' hold must go. The message being written stays in outgoing_,
  // which only the starter of the write in flight touches.
  NextWrite TakeNextWrite() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    NextWrite next;
    if (writes_closed_) {
      pushed_.clear();
      if (MaybeReleaseWriteHold()) next.what = NextWrite::kReleaseHold;
    } else if (write_in_flight_) {
    } else if (!pushed_.empty()) {
      outgoing_ = std::move(pushed_.front());
      pushed_.pop_front();
      write_in_flight_ = true;
      next.what = NextWrite::kWrite;
    } else if (end_queued_) {
      next.on_taken = std::move(on_end_taken_);
      write_in_flight_ = true;
      next.what = NextWrite::kHalfClose;
    }
    return next;
  }

  // Without mu_ held; the last use of this object when it removes the hold.
  void Perform(NextWrite next) {
    switch (next.what) {
      case NextWrite::kNothing:
        return;
      case NextWrite::kReleaseHold:
        RemoveHold();
        return;
      case NextWrite::kWrite:
        StartWrite(&outgoing_);
        return;
      case NextWrite::kHalfClose:
        if (next.on_taken) next.on_taken();
        StartWritesDone();
        return;
    }
  }

  void StartNextPushed() {
    NextWrite next;
    {
      absl::MutexLock lock(&mu_);
      next = TakeNextWrite();
    }
    Perform(std::move(next));
  }

  const grpc::Status& FinalStatus() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return local_failure_ ? *local_failure_ : status_;
  }

  grpc::ClientContext context_;
  std::unique_ptr<vandelor::api::V2::Stub> stub_;  // set by Start(), then constant
  Response incoming_;                              // touched only by the read reactions
  Request outgoing_;                               // the pushed message being written


  mutable absl::Mutex mu_;
  std::shared_ptr<Reactor> self_ ABSL_GUARDED_BY(mu_);
  std::deque<Response> arrivals_ ABSL_GUARDED_BY(mu_);
  std::multimap<std::string, std::string> initial_metadata_ ABSL_GUARDED_BY(mu_);
  bool metadata_ready_ ABSL_GUARDED_BY(mu_) = false;
  bool writes_closed_ ABSL_GUARDED_BY(mu_) = false;
  bool write_in_flight_ ABSL_GUARDED_BY(mu_) = false;
  bool write_ok_ ABSL_GUARDED_BY(mu_) = true;
  bool write_hold_released_ ABSL_GUARDED_BY(mu_) = false;
  // Pushed request side: the messages waiting for the write in flight, and
  // the half-close queued after them.
  std::deque<Request> pushed_ ABSL_GUARDED_BY(mu_);
  bool end_queued_ ABSL_GUARDED_BY(mu_) = false;
  std::function<void()> on_end_taken_ ABSL_GUARDED_BY(mu_);
  bool cancel_requested_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  std::thread::id sender_thread_ ABSL_GUARDED_BY(mu_);
  bool sender_returned_ ABSL_GUARDED_BY(mu_) = false;
  grpc::Status status_ ABSL_GUARDED_BY(mu_);
  std::optional<grpc::Status> local_failure_ ABSL_GUARDED_BY(mu_);
};

RunnerItemsCall::RunnerItemsCall(std::shared_ptr<grpc::Channel> channel, RequestSource requests,
                                 const CallOptions& options)
    : reactor_(std::make_shared<Reactor>()) {
  internal::apply_call_options(options, reactor_->context());
  reactor_->Start(channel);
  auto send = [reactor = reactor_, requests = std::move(requests)]() mutable {
    reactor->SenderStarted();
    try {
      while (!reactor->writes_closed()) {
        std::optional<Request> next;
        try {
          next = requests();
        } catch (...) {
          vandelor::logging::logger().exception(kRequestsFailed);
          reactor->FailRequests();
          break;
        }
        if (!reactor->Send(next ? &*next : nullptr) || !next) break;
      }
    } catch (...) {
      // Nothing above is expected to throw; a thread must not let anything escape.
      vandelor::logging::logger().exception("Request stream sender failed");
      reactor->FailRequests();
    }
    reactor->EndWrites();
    // The source goes with the sender: it may own what feeds it.
    requests = nullptr;
    reactor->SenderReturned();
  };
  try {
    SourcePool::instance().run(std::move(send));
  } catch (...) {
    // No sender: release the writes' hold so that the call can end.
    reactor_->EndWrites();
    reactor_->SenderReturned();
    reactor_->Shutdown();
    throw;
  }
}

RunnerItemsCall::RunnerItemsCall(std::shared_ptr<grpc::Channel> channel, const CallOptions& options)
    : reactor_(std::make_shared<Reactor>()) {
  internal::apply_call_options(options, reactor_->context());
  reactor_->Start(channel);
  // No sender: the writes' hold goes once writes are over and none is in flight.
  reactor_->SenderReturned();
}

RunnerItemsCall::~RunnerItemsCall() {
  reactor_->Shutdown();
  reactor_->AwaitSender();
}

std::optional<RunnerItemsCall::Response> RunnerItemsCall::read(base::SteadyClock::duration timeout) {
  return reactor_->Read(timeout);
}

std::multimap<std::string, std::string> RunnerItemsCall::initial_metadata(base::SteadyClock::duration timeout) {
  return reactor_->InitialMetadata(timeout);
}

bool RunnerItemsCall::running() const { return !reactor_->Done(); }
bool RunnerItemsCall::done() const { return reactor_->Done(); }
bool RunnerItemsCall::cancelled() const { return reactor_->Cancelled(); }
void RunnerItemsCall::cancel() { reactor_->Cancel(); }
bool RunnerItemsCall::write(Request message) { return reactor_->Push(std::move(message)); }
bool RunnerItemsCall::writes_done(std::function<void()> on_taken) { return reactor_->PushEnd(std::move(on_taken)); }

}  // namespace vandelor::client
