// BaseRunner: refresh of the channel and stub.
#include <exception>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base_runner.h"
#include "vandelor_protocol/utils/constants.h"

namespace vandelor_protocol {
namespace {

using StubAndChannel =
    std::pair<std::shared_ptr<vandelor::client::V2Stub>, std::shared_ptr<vandelor::client::Channel>>;
using Factory = std::function<StubAndChannel()>;

std::string ErrorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// One creation of a stub and channel, shared between the refresh that waits
// for it and the thread that makes it.
struct Creation {
  absl::Mutex mu;
  bool finished ABSL_GUARDED_BY(mu) = false;
  // Set by a refresh that stopped waiting; a late result is then closed, never stored.
  bool abandoned ABSL_GUARDED_BY(mu) = false;
  StubAndChannel result ABSL_GUARDED_BY(mu);
  std::exception_ptr error ABSL_GUARDED_BY(mu);
  // Set when the runner begins to stop: the refresh then stops waiting.
  bool stopping ABSL_GUARDED_BY(mu) = false;

  bool Settled() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return finished || stopping; }
};

void RunCreation(std::shared_ptr<Creation> creation, Factory factory) {
  StubAndChannel result;
  std::exception_ptr error;
  try {
    result = factory();
    if (!result.first || !result.second) {
      throw base::ValueError("the client returned no stub and channel");
    }
  } catch (...) {
    error = std::current_exception();
  }
  // What the factory holds (the client, its credentials) goes before the
  // refresh learns the result: a refresh that returns, and a process that
  // then exits, must not race this thread freeing them.
  factory = nullptr;
  std::shared_ptr<vandelor::client::Channel> late;
  {
    absl::MutexLock lock(&creation->mu);
    creation->finished = true;
    if (creation->abandoned) {
      late = result.second;
    } else {
      creation->result = std::move(result);
      creation->error = error;
    }
  }
  if (late) {
    try {
      late->close();
    } catch (...) {
    }
  }
}

}  // namespace

std::function<BaseRunner::StubAndChannel()> BaseRunner::_stub_and_channel_factory() const {
  return [auth = auth_helper()] { return auth->get_stub_and_channel(); };
}

void BaseRunner::_update_stub(std::shared_ptr<vandelor::client::V2Stub> current_active_stub) {
  if (current_active_stub && current_active_stub != stub()) return;
  absl::MutexLock update_lock(&_stub_update_lock);
  if (current_active_stub && current_active_stub != stub()) return;
  RefreshStubLocked();
}

void BaseRunner::_create_stub_if_missing() {
  if (stub()) return;
  absl::MutexLock update_lock(&_stub_update_lock);
  if (stub()) return;
  RefreshStubLocked();
}

void BaseRunner::RefreshStubLocked() {
  // A stopping runner opens no new call, so it makes no new channel either;
  // a refresh asked for by a failing worker would only delay its end.
  if (is_stop()) {
    logger().info("Runner is stopping; no new gRPC channel is created.");
    return;
  }
  if (std::shared_ptr<vandelor::client::Channel> old_channel = channel()) {
    try {
      old_channel->close();
      logger().info("Existing gRPC channel closed before creating new stub.");
    } catch (const std::exception& e) {
      logger().warning(fmt::format("Error closing existing gRPC channel: {}", e.what()));
    }
    // Work calls on the old channel run on to their own end, but the control
    // stream never ends by itself: on a connection that has gone silent it
    // would wait for good, and every cancellation would be lost.
    EndControlCallOn(old_channel);
  }

  // The creation may hang on an unreachable API; it runs on a thread of its
  // own so that the refresh can stop waiting for it. That thread is detached
  // deliberately: it may outlive the refresh, owns all it touches through
  // shared pointers, and ends once the client's own connect bound runs out.
  auto creation = std::make_shared<Creation>();
  std::thread(RunCreation, creation, _stub_and_channel_factory()).detach();

  const base::SteadyClock::time_point deadline =
      base::deadline_after(base::Seconds(utils::GRPC_STREAM_READ_MESSAGE_TIMEOUT));
  bool finished = false;
  bool stopping = false;
  StubAndChannel result;
  std::exception_ptr error;
  {
    // Outlives the lock below: it takes the lock itself, and its destructor
    // waits for a callback that is running.
    std::stop_callback on_stop(_stop_token(), [&creation] {
      absl::MutexLock lock(&creation->mu);
      creation->stopping = true;
    });
    try {
      // The thread's wait check (if any) runs between slices, without the lock.
      base::wait_with_checks(deadline, [&creation](base::SteadyClock::time_point until) {
        absl::MutexLock lock(&creation->mu);
        return creation->mu.AwaitWithTimeout(absl::Condition(creation.get(), &Creation::Settled),
                                             absl::FromChrono(until - base::monotonic_now()));
      });
    } catch (...) {
      // The check ended the wait (an interrupt): nobody takes the result now.
      absl::MutexLock lock(&creation->mu);
      creation->abandoned = true;
      throw;
    }
    absl::MutexLock lock(&creation->mu);
    finished = creation->finished;
    stopping = creation->stopping;
    if (finished) {
      result = std::move(creation->result);
      error = creation->error;
    } else {
      creation->abandoned = true;
    }
  }
  if (!finished && stopping) {
    logger().info("Runner is stopping; stopped waiting for the new gRPC channel.");
    return;
  }
  if (!finished) {
    logger().warning(fmt::format("Timed out creating new gRPC channel after {} seconds.",
                                 utils::GRPC_STREAM_READ_MESSAGE_TIMEOUT));
    return;
  }
  if (error) {
    logger().error(fmt::format("Failed to create new gRPC channel: {}", ErrorText(error)));
    return;
  }
  {
    absl::MutexLock stub_lock(&stub_mu_);
    stub_ = std::move(result.first);
    channel_ = std::move(result.second);
  }
  {
    absl::MutexLock error_lock(&_error_lock);
    _conn_error_count = 0;
    _last_successful_conn_time = base::wall_time();
  }
  logger().info("Successfully created new gRPC channel.");
}

}  // namespace vandelor_protocol
