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

WorkerState::WorkerState(BaseRunner& r, bool primary) : runner(r), is_primary_thread(primary) {}

namespace {
// How often a worker that is going away looks whether the request side of a
// retired call has ended yet.
constexpr auto kRetiredCallPoll = std::chrono::milliseconds(20);
}  // namespace

WorkerState::~WorkerState() {
  // A call that a failed cycle left behind still has a sender waiting on its
  // queue; end that queue so the call can be let go.
  if (receive_grpc_stream && send_queue) send_queue->put(utils::END_OF_QUEUE);
  peek_iterator.reset();
  receive_grpc_stream.reset();
  for (RetiredCall& retired : retired_calls_) {
    // Reading is how a call is waited for: it returns at the call's end. The
    // call's own deadline bounds the wait for a request side that never ends.
    for (;;) {
      const auto now = base::monotonic_now();
      if (can_let_go(retired, now)) break;
      const auto bound = retired.give_up_at ? *retired.give_up_at - now
                                            : std::chrono::duration_cast<base::SteadyClock::duration>(kRetiredCallPoll);
      try {
        if (!retired.call->read(bound)) break;
      } catch (const base::TimeoutError&) {
        // Look again.
      } catch (...) {
        break;  // the call ended with an error
      }
    }
  }
  // Destroying a call that is still open cancels it.
  retired_calls_.clear();
}

void WorkerState::begin_cycle() {
  orig_req_id.clear();
  loop_st = base::monotonic_now();
  send_queue = std::make_shared<SendQueue>();
  request_side_ended = std::make_shared<std::atomic<bool>>(false);
  current_stub_for_rpc.reset();
  receive_grpc_stream.reset();
  peek_iterator.reset();
  item_id.reset();
  call_error = nullptr;
  reap_retired_calls();
}

void WorkerState::end_cycle() {
  // The receive sequence goes first: it borrows the call.
  peek_iterator.reset();
  if (receive_grpc_stream) {
    // Never cancelled here: the outputs queued on the call must still reach
    // the API, and the call ends once the API has answered the half-close.
    if (!receive_grpc_stream->done()) {
      retired_calls_.push_back({std::move(receive_grpc_stream), request_side_ended, std::nullopt});
    }
    receive_grpc_stream.reset();
  }
  current_stub_for_rpc.reset();
  reap_retired_calls();
}

bool WorkerState::can_let_go(RetiredCall& retired, base::SteadyClock::time_point now) const {
  if (retired.call->done()) return true;
  if (!retired.give_up_at) {
    if (!retired.request_side_ended->load()) return false;
    retired.give_up_at = now + base::scaled(per_message_timeout);
  }
  return now >= *retired.give_up_at;
}

void WorkerState::reap_retired_calls() {
  const auto now = base::monotonic_now();
  std::erase_if(retired_calls_, [this, now](RetiredCall& retired) { return can_let_go(retired, now); });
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
