#include "vandelor/client/runner_items_call.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>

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
// How long queued writes may wait for their call's own thread before the
// backstop takes in the write in flight for them.
constexpr auto kOwnerGrace = std::chrono::milliseconds(1);
// How often the state queries of a call take in what has arrived.
constexpr auto kQueryTakeInInterval = std::chrono::microseconds(200);

// How many received messages a call holds that nobody has taken yet. The
// next read starts only when one is taken, so a sender that outpaces the
// reader is held back by gRPC's flow control instead of filling memory.
constexpr size_t kMaxUnread = 1;

// The operations of a call.
enum class Op : unsigned char { kStart, kMetadata, kRead, kWrite, kWritesDone, kFinish };
constexpr int kOpCount = 6;

// The tag of one operation on a completion queue: a call's own queue, or the
// backstop's, which background calls share.
class Tagged {
 public:
  virtual void HandleFromBackstop(Op op, bool ok) = 0;

 protected:
  ~Tagged() = default;
};
struct Tag {
  Tagged* call;
  Op op;
};

// What the API sends, on the wire; parsed by the call itself, so that a
// message that cannot be parsed is told apart from the end of the stream.
std::string ProcessRunnerItemsMethod() {
  return "/" + std::string(vandelor::api::V2::service_full_name()) + "/ProcessRunnerItems";
}

// A deadline on both clocks the waits use: gRPC's for the completion queue,
// absl's for the mutex. None means no deadline.
struct Deadline {
  std::optional<base::SteadyClock::time_point> at;

  static Deadline After(base::SteadyClock::duration timeout) {
    // A bound beyond a day is no bound in practice; it also keeps the sum
    // from overflowing for duration::max().
    timeout = std::min<base::SteadyClock::duration>(timeout, std::chrono::hours(24));
    return Deadline{base::SteadyClock::now() + timeout};
  }
  static Deadline Past() { return Deadline{base::SteadyClock::time_point::min()}; }

  bool passed() const { return at && base::SteadyClock::now() >= *at; }
  // A passed deadline is gRPC's "past": a poll then only takes what is there.
  // (A deadline of "now" is rounded up to the next millisecond, and the poll
  // would sleep until then.)
  gpr_timespec grpc() const {
    if (!at) return gpr_inf_future(GPR_CLOCK_MONOTONIC);
    const auto now = base::SteadyClock::now();
    if (*at <= now) return gpr_inf_past(GPR_CLOCK_MONOTONIC);
    const auto left = *at - now;
    return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                        gpr_time_from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(),
                                            GPR_TIMESPAN));
  }
  absl::Time absl() const {
    if (!at) return absl::InfiniteFuture();
    const auto now = base::SteadyClock::now();
    if (*at <= now) return absl::InfinitePast();
    return absl::Now() + absl::FromChrono(*at - now);
  }
};

// What a look at a watched call found.
enum class Look {
  kDone,   // nothing more to look at
  kAgain,  // writes still wait: look again
};

// The thread that takes in what nobody else waits for: every event of the
// background calls (see CallOptions::background), whose operations all
// complete on its own completion queue, and the write in flight of a pushed
// call whose queued writes wait for it while nobody waits on the call (a
// model sending outputs as it goes).
//
// While some call has an item in hand (and for half a second after), or a
// watched call has writes waiting, it looks every millisecond without
// waiting: a waiting poller would become the one that gRPC's epoll engine
// leaves the socket work of every call to, and hand each event over to the
// call's own thread; polls that never wait also do that work while no call's
// own thread polls. With no item in hand there is no
// such work to take from anyone, so it blocks in its queue until an event of
// a background call comes, or until it is woken (an item comes in hand, a
// call is to be watched): an idle process is not woken by it.
class Backstop {
 public:
  static Backstop& instance() {
    static Backstop* backstop = new Backstop();  // never destroyed: its thread may outlive main()
    return *backstop;
  }

  // The queue of the background calls; their events are handled on the
  // backstop's thread, which this starts.
  grpc::CompletionQueue* background_queue() {
    absl::MutexLock lock(&mu_);
    StartLocked();
    return &cq_;
  }

  // `look` takes in what a call's queue holds without waiting and tells
  // what it found. Called on the backstop's thread until it returns kDone.
  void Watch(std::function<Look()> look) {
    absl::MutexLock lock(&mu_);
    watched_.push_back(std::move(look));
    StartLocked();
    WakeLocked();
  }

  // A call has received its first message (+1), or has let go of its item
  // (-1): its request side is closing, or the call has ended.
  void CountItemInHand(int delta) {
    if (items_in_hand_.fetch_add(delta, std::memory_order_relaxed) != 0 || delta < 0) return;
    absl::MutexLock lock(&mu_);
    WakeLocked();
  }

 private:
  static constexpr auto kBusyInterval = std::chrono::milliseconds(1);
  // Between the items of a worker the count drops to zero for a moment.
  static constexpr auto kBusyAfterItem = std::chrono::milliseconds(500);
  // Only a bound: a blocked backstop is woken by what needs it.
  static constexpr auto kIdleWait = std::chrono::seconds(10);

  void StartLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (started_) return;
    started_ = true;
    std::thread([this] { Run(); }).detach();
  }

  // REQUIRES: mu_ held. Ends a blocking wait of the thread, if it is in one.
  void WakeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!blocking_ || wake_alarm_) return;
    wake_alarm_ = std::make_unique<grpc::Alarm>();
    wake_alarm_->Set(&cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), WakeTag());
  }
  static void* WakeTag() {
    static char tag;
    return &tag;
  }

  // Handles what the queue holds, waiting at most until `until` for the
  // first event.
  void TakeIn(gpr_timespec until) {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.AsyncNext(&tag, &ok, until) == grpc::CompletionQueue::GOT_EVENT) {
      until = gpr_inf_past(GPR_CLOCK_MONOTONIC);
      if (tag == WakeTag()) {
        absl::MutexLock lock(&mu_);
        wake_alarm_.reset();
        continue;
      }
      const Tag& t = *static_cast<Tag*>(tag);
      t.call->HandleFromBackstop(t.op, ok);
    }
  }

  void Run() {
    pthread_setname_np(pthread_self(), "call-backstop");
    auto busy_until = base::SteadyClock::time_point::min();
    for (;;) {
      std::vector<std::function<Look()>> watched;
      bool idle = false;
      {
        absl::MutexLock lock(&mu_);
        watched.swap(watched_);
        const auto now = base::SteadyClock::now();
        if (items_in_hand_.load(std::memory_order_relaxed) > 0) busy_until = std::max(busy_until, now + kBusyAfterItem);
        idle = watched.empty() && now >= busy_until;
        // Set under the lock with the test, so that an item that comes in
        // hand from now on wakes the wait below.
        blocking_ = idle;
      }
      const gpr_timespec until =
          idle ? gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                              gpr_time_from_millis(std::chrono::milliseconds(kIdleWait).count(), GPR_TIMESPAN))
               : gpr_inf_past(GPR_CLOCK_MONOTONIC);
      TakeIn(until);
      if (idle) {
        absl::MutexLock lock(&mu_);
        blocking_ = false;
      }
      std::erase_if(watched, [](const std::function<Look()>& look) { return look() == Look::kDone; });
      if (!idle) std::this_thread::sleep_for(kBusyInterval);
      absl::MutexLock lock(&mu_);
      for (auto& look : watched) watched_.push_back(std::move(look));
    }
  }

  grpc::CompletionQueue cq_;
  std::atomic<int> items_in_hand_{0};
  absl::Mutex mu_;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  // The thread waits in its queue for events, not just looking.
  bool blocking_ ABSL_GUARDED_BY(mu_) = false;
  // Set while a wake-up is on its way through the queue.
  std::unique_ptr<grpc::Alarm> wake_alarm_ ABSL_GUARDED_BY(mu_);
  std::vector<std::function<Look()>> watched_ ABSL_GUARDED_BY(mu_);
};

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

// One call on gRPC's asynchronous API, with a completion queue of its own,
// driven by the threads that wait on it: a read waiting for a message, a
// sender waiting for its write, the destructor waiting for the end. One of
// them at a time polls the queue and handles every event it gets; the others
// wait on the mutex for the state to change. So a message is read, and a
// write completes, in the thread that waits for it, with no hop through a
// thread of gRPC's or of ours. The state queries take in what has arrived
// without waiting, so a call that nobody reads still sees its end. A
// background call's operations complete on the backstop's queue instead, and
// only the backstop handles them.
//
// Reads are on demand: one is outstanding while fewer than kMaxUnread
// received messages wait in arrivals_, and taking one out starts the next.
// The status is asked for at the start, so a cancellation, a reset or a
// transport failure is seen while messages wait unread (an ordinary status
// comes behind the messages before it). A message that cannot be parsed ends
// the call at once.
// Writes: at most one in flight (the start of the call counts as one: it
// sends the metadata). A pushed message is written at once by the pushing
// thread when none is in flight; otherwise it waits for the completion of the
// one in flight, which whoever polls next handles (and the backstop, when
// nobody waits on the call).
//
// Thread-safe: all state is guarded by mu_; gRPC operations are started with
// it held (their completions come only through the queue), except TryCancel,
// which any thread may call at any time. The state goes only once every
// operation has completed.
class RunnerItemsCall::State final : public std::enable_shared_from_this<State>, private Tagged {
 public:
  State(bool background, bool pushed)
      : background_(background),
        pushed_side_(pushed),
        own_cq_(background ? nullptr : std::make_unique<grpc::CompletionQueue>()),
        cq_(background ? Backstop::instance().background_queue() : own_cq_.get()) {
    for (int i = 0; i < kOpCount; ++i) tags_[i] = Tag{this, static_cast<Op>(i)};
    // A pushed request side sends the call's metadata with its first
    // message, in one write: nothing is sent before that message anyway.
    if (pushed_side_) context_.set_initial_metadata_corked(true);
  }

  ~State() {
    // Every operation has completed (Shutdown waited for them).
    if (own_cq_) {
      own_cq_->Shutdown();
      void* tag = nullptr;
      bool ok = false;
      while (own_cq_->Next(&tag, &ok)) {
      }
    }
    absl::MutexLock lock(&mu_);
    LetGoOfItemLocked();
  }

  grpc::ClientContext* context() { return &context_; }

  void Start(const std::shared_ptr<grpc::Channel>& channel) {
    stub_ = std::make_unique<grpc::GenericStub>(channel);
    absl::MutexLock lock(&mu_);
    stream_ = stub_->PrepareCall(&context_, ProcessRunnerItemsMethod(), cq_);
    // The start sends the metadata, unless corked (then it does nothing and
    // never completes): it counts as a write in flight.
    stream_->StartCall(TagOf(Op::kStart));
    if (!pushed_side_) {
      write_in_flight_ = true;
      ++pending_ops_;
    }
    stream_->ReadInitialMetadata(TagOf(Op::kMetadata));
    stream_->Finish(&status_, TagOf(Op::kFinish));
    pending_ops_ += 2;
    StartReadLocked();
  }

  // --- pulled request side -------------------------------------------------

  // Waits until the previous write is done. False when writes are over.
  bool AwaitWriteSlot() {
    absl::MutexLock lock(&mu_);
    WaitFor([this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !write_in_flight_ || writes_closed_; },
            Deadline{});
    return !writes_closed_;
  }

  // Starts writing `message`, or the half-close when there is none. False
  // when writes are over.
  bool Send(std::optional<Request> message) {
    grpc::ByteBuffer wire;
    if (message && !Serialize(*message, &wire)) return false;
    absl::MutexLock lock(&mu_);
    if (writes_closed_ || write_in_flight_) return false;
    if (message) {
      outgoing_.Swap(&wire);
      StartWriteLocked();
    } else {
      StartWritesDoneLocked();
    }
    return true;
  }

  // The sender is finished, whatever the reason.
  void EndWrites() {
    absl::MutexLock lock(&mu_);
    writes_closed_ = true;
  }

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

  // The request source threw: the call cannot go on.
  void FailRequests() {
    {
      absl::MutexLock lock(&mu_);
      if (finished_ || cancel_requested_ || local_failure_) return;
      local_failure_ = grpc::Status(grpc::StatusCode::UNKNOWN, kRequestsFailed);
    }
    context_.TryCancel();
  }

  // --- pushed request side -------------------------------------------------

  bool Push(Request message) {
    grpc::ByteBuffer wire;
    if (!Serialize(message, &wire)) return false;
    absl::MutexLock lock(&mu_);
    // The write in flight may be done: take that in first, so that this
    // message can go at once.
    if (write_in_flight_) TakeInWriteLocked();
    if (writes_closed_ || end_queued_) return false;
    pushed_.emplace_back();
    pushed_.back().Swap(&wire);
    StartNextPushedLocked();
    WatchIfStuckLocked();
    return true;
  }

  bool PushEnd(std::function<void()> on_taken) {
    absl::MutexLock lock(&mu_);
    if (write_in_flight_) TakeInWriteLocked();
    if (writes_closed_ || end_queued_) return false;
    end_queued_ = true;
    on_end_taken_ = std::move(on_taken);
    StartNextPushedLocked();
    WatchIfStuckLocked();
    return true;
  }

  // --- caller side -----------------------------------------------------------

  std::optional<Response> Read(base::SteadyClock::duration timeout) {
    absl::MutexLock lock(&mu_);
    WaitFor(
        [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
          return cancel_requested_ || unparsable_ || !arrivals_.empty() || finished_;
        },
        Deadline::After(timeout));
    if (cancel_requested_) throw RpcError(grpc::StatusCode::CANCELLED, kLocallyCancelled);
    if (unparsable_) throw RpcError(*local_failure_);
    if (!arrivals_.empty()) {
      Response message = std::move(arrivals_.front());
      arrivals_.pop_front();
      // Room for one more: read on.
      if (!read_outstanding_ && !response_ended_ && !finished_) StartReadLocked();
      return message;
    }
    if (finished_) {
      const grpc::Status& status = FinalStatus();
      if (status.ok()) return std::nullopt;
      throw RpcError(status);
    }
    throw base::TimeoutError("Timed out waiting for a message on the ProcessRunnerItems call");
  }

  std::multimap<std::string, std::string> InitialMetadata(base::SteadyClock::duration timeout) {
    absl::MutexLock lock(&mu_);
    if (!WaitFor([this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(
                     mu_) { return metadata_ready_ || finished_ || cancel_requested_ || unparsable_; },
                 Deadline::After(timeout))) {
      throw base::TimeoutError("Timed out waiting for the initial metadata of the ProcessRunnerItems call");
    }
    return initial_metadata_;
  }

  bool Done() {
    absl::MutexLock lock(&mu_);
    RefreshForQueryLocked();
    return finished_ || cancel_requested_ || unparsable_;
  }

  bool Cancelled() {
    absl::MutexLock lock(&mu_);
    RefreshForQueryLocked();
    // A message that could not be parsed ends the call as cancelled here.
    return cancel_requested_ || unparsable_ ||
           (finished_ && FinalStatus().error_code() == grpc::StatusCode::CANCELLED);
  }

  void Cancel() {
    {
      absl::MutexLock lock(&mu_);
      if (finished_ || cancel_requested_) return;
      cancel_requested_ = true;
    }
    context_.TryCancel();
  }

  // Ends the call if it still runs and waits until every operation is done.
  void Shutdown() {
    bool running = false;
    {
      absl::MutexLock lock(&mu_);
      running = !finished_;
    }
    if (running) context_.TryCancel();
    absl::MutexLock lock(&mu_);
    WaitFor([this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return pending_ops_ == 0; }, Deadline{});
  }

  // For the backstop: takes in what the call's queue holds while queued
  // writes wait for the one in flight.
  Look LookForBackstop() {
    absl::MutexLock lock(&mu_);
    if (!StuckLocked()) {
      watched_ = false;
      return Look::kDone;
    }
    // The call's own thread mostly comes back to it soon (to read) and takes
    // the write in itself; a poll from here would only contend with it.
    if (base::SteadyClock::now() - watched_since_ < kOwnerGrace) return Look::kAgain;
    TakeInWithoutWaitingLocked();
    watched_ = StuckLocked();
    return watched_ ? Look::kAgain : Look::kDone;
  }

 private:
  // A background call's event, on the backstop's thread. The call is alive:
  // an operation of it was outstanding, and Shutdown() waits for them all.
  void HandleFromBackstop(Op op, bool ok) override {
    bool cancel = false;
    {
      absl::MutexLock lock(&mu_);
      Handle(op, ok);
      cancel = std::exchange(cancel_now_, false);
    }
    if (cancel) context_.TryCancel();
  }

  static bool Serialize(const Request& message, grpc::ByteBuffer* wire) {
    bool own = false;
    return grpc::SerializationTraits<Request>::Serialize(message, wire, &own).ok();
  }

  void* TagOf(Op op) { return &tags_[static_cast<int>(op)]; }

  // REQUIRES: mu_ held. Waits until `ready` holds or `deadline` passes,
  // polling the queue while no other thread does (a background call's only
  // the backstop polls). Returns `ready()`.
  template <typename Ready>
  bool WaitFor(Ready ready, const Deadline& deadline) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    while (!ready()) {
      if (!polling_ && !background_) {
        PollOnceLocked(deadline, ready);
        if (deadline.passed()) return ready();
        continue;
      }
      auto changed = [this, &ready]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return (!polling_ && !background_) || ready();
      };
      if (!mu_.AwaitWithDeadline(absl::Condition(&changed), deadline.absl())) return ready();
    }
    return true;
  }

  // REQUIRES: mu_ held, nobody polling, not a background call. Polls once (up
  // to `deadline`) and handles what comes; then takes in what else is there
  // until `enough` holds (an empty look costs a system call). Whether it
  // handled any.
  template <typename Enough>
  bool PollOnceLocked(const Deadline& deadline, Enough enough) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    polling_ = true;
    const gpr_timespec until = deadline.grpc();
    mu_.Unlock();
    void* tag = nullptr;
    bool ok = false;
    auto status = own_cq_->AsyncNext(&tag, &ok, until);
    mu_.Lock();
    last_take_in_ = base::SteadyClock::now();
    const bool handled = status == grpc::CompletionQueue::GOT_EVENT;
    while (status == grpc::CompletionQueue::GOT_EVENT) {
      Handle(static_cast<Tag*>(tag)->op, ok);
      if (cancel_now_) {
        cancel_now_ = false;
        mu_.Unlock();
        context_.TryCancel();
        mu_.Lock();
      }
      if (enough()) break;
      mu_.Unlock();
      status = own_cq_->AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
      mu_.Lock();
    }
    polling_ = false;
    return handled;
  }

  // REQUIRES: mu_ held. Handles what the queue already holds (until
  // `enough`), unless another thread polls it (that one handles it) or it is
  // the backstop's.
  template <typename Enough>
  bool TakeInWithoutWaitingLocked(Enough enough) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return !background_ && !polling_ && pending_ops_ > 0 && PollOnceLocked(Deadline::Past(), enough);
  }
  bool TakeInWithoutWaitingLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return TakeInWithoutWaitingLocked([] { return false; });
  }
  // REQUIRES: mu_ held. Takes in the completion of the write in flight if it
  // is there, so that the next write can start.
  void TakeInWriteLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    TakeInWithoutWaitingLocked([this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !write_in_flight_; });
  }

  // REQUIRES: mu_ held. The state queries take in what has arrived, but at
  // most every kQueryTakeInInterval: a poll costs system calls, and loops
  // ask after every message.
  void RefreshForQueryLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const auto now = base::SteadyClock::now();
    if (now - last_take_in_ < kQueryTakeInInterval) return;
    TakeInWithoutWaitingLocked();
  }

  // REQUIRES: mu_ held.
  void Handle(Op op, bool ok) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    switch (op) {
      case Op::kStart:
      case Op::kWrite:
        --pending_ops_;
        write_in_flight_ = false;
        if (!ok) writes_closed_ = true;
        StartNextPushedLocked();
        return;
      case Op::kWritesDone:
        --pending_ops_;
        write_in_flight_ = false;
        writes_closed_ = true;
        return;
      case Op::kMetadata:
        --pending_ops_;
        if (ok) {
          for (const auto& [key, value] : context_.GetServerInitialMetadata()) {
            initial_metadata_.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
          }
        }
        metadata_ready_ = true;
        return;
      case Op::kRead:
        --pending_ops_;
        read_outstanding_ = false;
        if (ok) {
          TakeArrivalLocked();
          return;
        }
        // The response side has ended: nothing more can be sent.
        response_ended_ = true;
        writes_closed_ = true;
        pushed_.clear();
        return;
      case Op::kFinish:
        --pending_ops_;
        finished_ = true;
        LetGoOfItemLocked();
        writes_closed_ = true;
        pushed_.clear();
        return;
    }
  }

  // REQUIRES: mu_ held, a message just read into incoming_.
  void TakeArrivalLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Response message;
    if (!grpc::SerializationTraits<Response>::Deserialize(&incoming_, &message).ok()) {
      // Reading on could only time out: the call ends here, as cancelled,
      // and says what could not be parsed (never what it held).
      response_ended_ = true;
      unparsable_ = true;
      if (!local_failure_) {
        local_failure_ = grpc::Status(grpc::StatusCode::CANCELLED,
                                      "The API sent a message that could not be parsed (" +
                                          Response::descriptor()->full_name() + "); the call is ended.");
      }
      cancel_now_ = true;
      writes_closed_ = true;
      pushed_.clear();
      LetGoOfItemLocked();
      return;
    }
    if (!background_ && !item_in_hand_ && !end_started_) {
      item_in_hand_ = true;
      Backstop::instance().CountItemInHand(+1);
    }
    arrivals_.push_back(std::move(message));
    if (arrivals_.size() < kMaxUnread) StartReadLocked();
  }

  void StartReadLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    read_outstanding_ = true;
    ++pending_ops_;
    stream_->Read(&incoming_, TagOf(Op::kRead));
  }

  // REQUIRES: mu_ held. Starts the next pushed message, or the queued
  // half-close, unless a write is in flight.
  void StartNextPushedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (writes_closed_) {
      pushed_.clear();
      return;
    }
    if (write_in_flight_) return;
    if (!pushed_.empty()) {
      outgoing_.Swap(&pushed_.front());
      pushed_.pop_front();
      StartWriteLocked();
    } else if (end_queued_ && !end_started_) {
      end_started_ = true;
      StartWritesDoneLocked();
      // The call's item is answered: what is left is the API's end of it.
      LetGoOfItemLocked();
      if (on_end_taken_) std::exchange(on_end_taken_, nullptr)();
    }
  }

  void StartWriteLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    write_in_flight_ = true;
    ++pending_ops_;
    stream_->Write(outgoing_, TagOf(Op::kWrite));
  }
  void StartWritesDoneLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    write_in_flight_ = true;
    ++pending_ops_;
    stream_->WritesDone(TagOf(Op::kWritesDone));
  }

  void LetGoOfItemLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (std::exchange(item_in_hand_, false)) Backstop::instance().CountItemInHand(-1);
  }

  // Pushed messages or the half-close wait for the write in flight.
  bool StuckLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return !writes_closed_ && write_in_flight_ && (!pushed_.empty() || (end_queued_ && !end_started_));
  }

  // REQUIRES: mu_ held. When queued writes wait and nobody may come to take
  // in the write in flight, has the backstop look at the call now and then
  // (a background call's events all reach the backstop anyway).
  void WatchIfStuckLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (background_ || watched_ || !StuckLocked()) return;
    watched_ = true;
    watched_since_ = base::SteadyClock::now();
    Backstop::instance().Watch([weak = weak_from_this()]() {
      std::shared_ptr<State> state = weak.lock();
      return state ? state->LookForBackstop() : Look::kDone;
    });
  }

  const grpc::Status& FinalStatus() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return local_failure_ ? *local_failure_ : status_;
  }

  const bool background_;
  const bool pushed_side_;
  const std::unique_ptr<grpc::CompletionQueue> own_cq_;  // none for a background call
  grpc::CompletionQueue* const cq_;                      // own_cq_, or the backstop's
  Tag tags_[kOpCount];
  grpc::ClientContext context_;
  std::unique_ptr<grpc::GenericStub> stub_;  // set by Start(), then constant

  mutable absl::Mutex mu_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_ ABSL_GUARDED_BY(mu_);
  int pending_ops_ ABSL_GUARDED_BY(mu_) = 0;
  bool polling_ ABSL_GUARDED_BY(mu_) = false;
  base::SteadyClock::time_point last_take_in_ ABSL_GUARDED_BY(mu_);

  // Response side. Filled by gRPC while a read / the finish is outstanding.
  grpc::ByteBuffer incoming_ ABSL_GUARDED_BY(mu_);
  grpc::Status status_ ABSL_GUARDED_BY(mu_);
  bool read_outstanding_ ABSL_GUARDED_BY(mu_) = false;
  bool response_ended_ ABSL_GUARDED_BY(mu_) = false;
  std::deque<Response> arrivals_ ABSL_GUARDED_BY(mu_);  // at most kMaxUnread
  std::multimap<std::string, std::string> initial_metadata_ ABSL_GUARDED_BY(mu_);
  bool metadata_ready_ ABSL_GUARDED_BY(mu_) = false;

  // Request side.
  grpc::ByteBuffer outgoing_ ABSL_GUARDED_BY(mu_);  // the message being written
  bool writes_closed_ ABSL_GUARDED_BY(mu_) = false;
  bool write_in_flight_ ABSL_GUARDED_BY(mu_) = false;
  // Pushed request side: the messages waiting for the write in flight, and
  // the half-close queued after them.
  std::deque<grpc::ByteBuffer> pushed_ ABSL_GUARDED_BY(mu_);
  bool end_queued_ ABSL_GUARDED_BY(mu_) = false;
  bool end_started_ ABSL_GUARDED_BY(mu_) = false;
  std::function<void()> on_end_taken_ ABSL_GUARDED_BY(mu_);
  bool watched_ ABSL_GUARDED_BY(mu_) = false;
  base::SteadyClock::time_point watched_since_ ABSL_GUARDED_BY(mu_);
  std::thread::id sender_thread_ ABSL_GUARDED_BY(mu_);
  bool sender_returned_ ABSL_GUARDED_BY(mu_) = false;

  // The end of the call.
  // Counted by the backstop as a call with an item in hand (see Backstop):
  // from its first message until its half-close starts or it ends.
  bool item_in_hand_ ABSL_GUARDED_BY(mu_) = false;
  bool cancel_requested_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  // A message could not be parsed; local_failure_ says so.
  bool unparsable_ ABSL_GUARDED_BY(mu_) = false;
  // The poller is to cancel the call once it lets go of the lock.
  bool cancel_now_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> local_failure_ ABSL_GUARDED_BY(mu_);
};

RunnerItemsCall::RunnerItemsCall(std::shared_ptr<grpc::Channel> channel, RequestSource requests,
                                 const CallOptions& options)
    : state_(std::make_shared<State>(options.background, /*pushed=*/false)) {
  internal::apply_call_options(options, state_->context());
  state_->Start(channel);
  auto send = [state = state_, requests = std::move(requests)]() mutable {
    state->SenderStarted();
    try {
      while (state->AwaitWriteSlot()) {
        std::optional<Request> next;
        try {
          next = requests();
        } catch (...) {
          vandelor::logging::logger().exception(kRequestsFailed);
          state->FailRequests();
          break;
        }
        const bool last = !next;
        if (!state->Send(std::move(next)) || last) break;
      }
    } catch (...) {
      // Nothing above is expected to throw; a thread must not let anything escape.
      vandelor::logging::logger().exception("Request stream sender failed");
      state->FailRequests();
    }
    state->EndWrites();
    // The source goes with the sender: it may own what feeds it.
    requests = nullptr;
    state->SenderReturned();
  };
  try {
    SourcePool::instance().run(std::move(send));
  } catch (...) {
    state_->EndWrites();
    state_->SenderReturned();
    state_->Shutdown();
    throw;
  }
}

RunnerItemsCall::RunnerItemsCall(std::shared_ptr<grpc::Channel> channel, const CallOptions& options)
    : state_(std::make_shared<State>(options.background, /*pushed=*/true)) {
  internal::apply_call_options(options, state_->context());
  state_->Start(channel);
  state_->SenderReturned();  // no sender
}

RunnerItemsCall::~RunnerItemsCall() {
  state_->Shutdown();
  state_->AwaitSender();
}

std::optional<RunnerItemsCall::Response> RunnerItemsCall::read(base::SteadyClock::duration timeout) {
  return state_->Read(timeout);
}

std::multimap<std::string, std::string> RunnerItemsCall::initial_metadata(base::SteadyClock::duration timeout) {
  return state_->InitialMetadata(timeout);
}

bool RunnerItemsCall::running() const { return !state_->Done(); }
bool RunnerItemsCall::done() const { return state_->Done(); }
bool RunnerItemsCall::cancelled() const { return state_->Cancelled(); }
void RunnerItemsCall::cancel() { state_->Cancel(); }
bool RunnerItemsCall::write(Request message) { return state_->Push(std::move(message)); }
bool RunnerItemsCall::writes_done(std::function<void()> on_taken) { return state_->PushEnd(std::move(on_taken)); }

}  // namespace vandelor::client
