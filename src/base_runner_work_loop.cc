// BaseRunner: the work loop (the pool of poll workers) and one worker's loop
// of request cycles.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "src/base_runner_work_loop.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/thread_pool_executor.h"
#include "vandelor_protocol/base_runner.h"
#include "vandelor_protocol/utils/constants.h"

namespace vandelor_protocol {
namespace work_loop {

namespace {

std::string SendItemText(const SendItem& item) {
  if (std::holds_alternative<utils::EndOfQueue>(item)) return "END_OF_QUEUE";
  return std::get<Request>(item).DebugString();
}

}  // namespace

void SendQueue::put(SendItem item) {
  absl::MutexLock lock(&mu_);
  if (ended_) return;
  if (!attached_) {
    held_.push_back(std::move(item));
    return;
  }
  ended_ = !Hand(std::move(item));
}

void SendQueue::attach(const std::shared_ptr<RunnerItemsCall>& call, std::shared_ptr<RequestSide> side) {
  absl::MutexLock lock(&mu_);
  call_ = call;
  side_ = std::move(side);
  attached_ = true;
  std::vector<SendItem> held = std::move(held_);
  held_.clear();
  for (SendItem& item : held) {
    if (ended_) break;
    ended_ = !Hand(std::move(item));
  }
}

bool SendQueue::Hand(SendItem item) {
  std::shared_ptr<RunnerItemsCall> call = call_.lock();
  if (!call) return false;
  auto& log = vandelor::logging::logger();
  if (std::holds_alternative<utils::EndOfQueue>(item)) {
    if (call->writes_done([side = side_] { side->mark_ended(); }) && extra_logs()) {
      log.debug("send_iterator got item: %s", SendItemText(item));
      log.debug("send_iterator got END_OF_QUEUE, breaking...");
    }
    return false;
  }
  // Logged as taken only when the call takes it: once its writes are over
  // nothing is taken any more.
  std::optional<std::string> text;
  if (extra_logs()) text = SendItemText(item);
  if (!call->write(std::get<Request>(std::move(item)))) return false;
  if (text) log.debug("send_iterator got item: %s", *text);
  return true;
}

std::optional<base::SteadyClock::time_point> RequestSide::ended_at() const {
  const base::SteadyClock::time_point ended = ended_at_.load();
  if (ended == kOpen) return std::nullopt;
  return ended;
}

namespace {
// How often a closing keeper looks whether its calls have ended.
constexpr auto kClosingPoll = std::chrono::milliseconds(20);
}  // namespace

KeptCalls::~KeptCalls() {
  MarkClosed();
  Join();
}

bool KeptCalls::MarkClosed() {
  absl::MutexLock lock(&mu_);
  if (!closed_at_) closed_at_ = base::monotonic_now();
  changed_ = true;
  return thread_.joinable();
}

void KeptCalls::Join() {
  std::thread thread;
  {
    absl::MutexLock lock(&mu_);
    thread.swap(thread_);
  }
  if (thread.joinable()) thread.join();
}

void KeptCalls::close() {
  if (!MarkClosed()) return;
  try {
    base::wait_with_checks(base::SteadyClock::time_point::max(), [this](base::SteadyClock::time_point until) {
      absl::MutexLock lock(&mu_);
      if (until == base::SteadyClock::time_point::max()) {
        mu_.Await(absl::Condition(&finished_));
        return true;
      }
      return mu_.AwaitWithTimeout(absl::Condition(&finished_),
                                  absl::FromChrono(std::max(until - base::monotonic_now(),
                                                            base::SteadyClock::duration::zero())));
    });
  } catch (...) {
    {
      absl::MutexLock lock(&mu_);
      cancel_all_ = true;
      changed_ = true;
    }
    Join();
    throw;
  }
  Join();
}

void KeptCalls::keep(std::string req_id, std::shared_ptr<RunnerItemsCall> call,
                     std::shared_ptr<RequestSide> request_side) {
  std::vector<Kept> ended;
  {
    absl::MutexLock lock(&mu_);
    // The calls of earlier cycles have mostly ended by now: let go of them
    // here rather than waking the thread for each new call.
    std::erase_if(kept_, [&](Kept& kept) {
      if (!kept.call->done()) return false;
      ended.push_back(std::move(kept));
      return true;
    });
    kept_.push_back({std::move(req_id), std::move(call), std::move(request_side)});
    // The new call needs a look within half its grace at the latest (while
    // it still sends); a thread that looks before then need not be woken.
    if (wake_at_ > base::monotonic_now() + base::scaled(grace_) / 2) changed_ = true;
    if (!thread_.joinable()) thread_ = std::thread(&KeptCalls::Run, this);
  }
  // Destroying a call waits for gRPC to let go of it: not under the lock.
  ended.clear();
}

void KeptCalls::Run() {
  auto& log = vandelor::logging::logger();
  mu_.Lock();
  for (;;) {
    wake_at_ = base::SteadyClock::time_point::max();  // until planned below, keep() wakes the thread
    const auto now = base::monotonic_now();
    const auto grace = base::scaled(grace_);
    std::vector<Kept> released;
    std::vector<std::string> warnings;
    std::optional<base::SteadyClock::time_point> next;
    bool any_sending = false;
    const std::optional<base::SteadyClock::time_point> closed_at = closed_at_;
    const bool cancel_all = cancel_all_;
    std::erase_if(kept_, [&](Kept& kept) {
      if (kept.call->done()) {
        released.push_back(std::move(kept));
        return true;
      }
      std::string why;
      if (cancel_all) {
        why = "its worker gave up waiting for it to end.";
      } else {
        const std::optional<base::SteadyClock::time_point> ended = kept.request_side->ended_at();
        std::optional<base::SteadyClock::time_point> give_up_at;
        if (ended) {
          give_up_at = *ended + grace;
        } else if (closed_at) {
          give_up_at = *closed_at + grace;
        } else {
          any_sending = true;
          return false;
        }
        if (now < *give_up_at) {
          next = next ? std::min(*next, *give_up_at) : *give_up_at;
          return false;
        }
        why = ended ? fmt::format("it was not ended by the API within {} seconds of its request side ending.",
                                  grace_.count())
                    : fmt::format("it was still sending {} seconds after its worker stopped.", grace_.count());
      }
      warnings.push_back(fmt::format("Cancelling call {}: {}", kept.req_id, why));
      kept.call->cancel();
      released.push_back(std::move(kept));
      return true;
    });
    const bool finished = closed_at_ && kept_.empty();
    if (!released.empty() || !warnings.empty()) {
      // Destroying a call waits for gRPC to let go of it, and log sinks are host code:
      // neither under the lock.
      mu_.Unlock();
      for (const std::string& warning : warnings) log.warning(warning);
      released.clear();
      mu_.Lock();
    }
    if (finished) {
      finished_ = true;
      break;
    }
    // A closing keeper looks often, to let go of ended calls at once; a call
    // still sending is looked at again well within its grace, so that its
    // grace counts from the end of its request side.
    base::SteadyClock::time_point wake = base::SteadyClock::time_point::max();
    if (closed_at_) wake = now + kClosingPoll;
    if (any_sending) wake = std::min(wake, now + grace / 2);
    if (next) wake = std::min(wake, *next);
    wake_at_ = wake;
    if (!changed_) {
      if (wake == base::SteadyClock::time_point::max()) {
        mu_.Await(absl::Condition(&changed_));
      } else {
        mu_.AwaitWithTimeout(absl::Condition(&changed_),
                             absl::FromChrono(std::max(wake - base::monotonic_now(), base::SteadyClock::duration::zero())));
      }
    }
    changed_ = false;
  }
  mu_.Unlock();
}

WorkerState::WorkerState(BaseRunner& r, bool primary) : runner(r), is_primary_thread(primary) {}

WorkerState::~WorkerState() {
  // A call that a failed cycle left behind may still have its request side
  // open; half-close it so the call can be let go.
  if (receive_grpc_stream && send_queue) send_queue->put(utils::END_OF_QUEUE);
  peek_iterator.reset();
  // Destroying a call that is still open cancels it. The kept calls are
  // waited for when kept_calls_ goes.
  receive_grpc_stream.reset();
}

void WorkerState::begin_cycle() {
  orig_req_id.clear();
  loop_st = base::monotonic_now();
  send_queue = std::make_shared<SendQueue>();
  request_side = std::make_shared<RequestSide>();
  current_stub_for_rpc.reset();
  receive_grpc_stream.reset();
  peek_iterator.reset();
  item_id.reset();
  call_error = nullptr;
}

void WorkerState::end_cycle() {
  // The receive sequence goes first: it borrows the call.
  peek_iterator.reset();
  if (receive_grpc_stream) {
    // Never cancelled here: the outputs queued on the call must still reach
    // the API, and the call ends once the API has answered the half-close.
    if (!receive_grpc_stream->done()) kept_calls_.keep(orig_req_id, std::move(receive_grpc_stream), request_side);
    receive_grpc_stream.reset();
  }
  current_stub_for_rpc.reset();
}

}  // namespace work_loop

void BaseRunner::_long_poll_loop() {
  auto& log = logger();
  try {
    log.info(fmt::format("Starting {} threads...", num_parallel_polls_));
    if (num_parallel_polls_ == 1) {
      _single_thread_loop(/*is_primary_thread=*/true);
      return;
    }
    // Fails for a count below 1, before any worker runs.
    auto pool = std::make_shared<base::ThreadPoolExecutor>(num_parallel_polls_, "poll");
    {
      absl::MutexLock lock(&pool_mu_);
      pool_ = pool;
    }
    constexpr int kPrimaryThreadIdx = 0;
    log.debug(fmt::format("Primary thread index: {}", kPrimaryThreadIdx));
    std::vector<base::Future<void>> futures;
    for (int i = 0; i < num_parallel_polls_; ++i) {
      try {
        futures.push_back(pool->submit([this, i] { _single_thread_loop(/*is_primary_thread=*/i == kPrimaryThreadIdx); }));
      } catch (const base::RuntimeError&) {
        // stop() shut the pool down while the workers were being started:
        // wait for the ones that started instead of failing the loop.
        if (!is_stop()) throw;
        break;
      }
      log.debug(fmt::format("Sleeping for {} second before starting thread %d", utils::TIME_DELAY_BETWEEN_THREAD_STARTS),
                i + 1);
      base::sleep_for(base::Seconds(utils::TIME_DELAY_BETWEEN_THREAD_STARTS));
    }
    for (base::Future<void>& future : futures) {
      // Rethrows the error that ended that worker; the others run on.
      future.get();
      log.debug("None");
    }
    pool->shutdown(/*wait=*/true);
  } catch (const base::KeyboardInterrupt&) {
    log.info("KeyboardInterrupt caught by main thread. Shutting down...");
    force_stop();
    work_loop::exit_now(130);
  }
}

void BaseRunner::_single_thread_loop(bool is_primary_thread) {
  try {
    work_loop::WorkerState state(*this, is_primary_thread);
    while (!is_stop()) {
      if (work_loop::run_request_cycle(state) == work_loop::CycleOutcome::kReturn) break;
    }
    // The calls of earlier cycles may take up to their grace to end; a host's
    // wait check (a second interrupt) may cut that short.
    state.close_kept_calls();
  } catch (const base::KeyboardInterrupt&) {
    // With a pool the error waits in the worker's future until the work loop
    // gets there, which may be never; say at once why this worker is gone.
    logger().error(fmt::format("Poll worker (thread {}) stopped by an interrupt.", ::gettid()));
    throw;
  } catch (...) {
    logger().exception(fmt::format("Poll worker (thread {}) stopped by an error.", ::gettid()));
    throw;
  }
}

}  // namespace vandelor_protocol
