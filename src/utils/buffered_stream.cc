#include "vandelor_protocol/utils/buffered_stream.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vandelor/client/errors.h"
#include "vandelor/utils/logging.h"

namespace vandelor_protocol::utils {
namespace {

using vandelor::logging::logger;

// The slot of the shared read-ahead pool. Never destroyed, so streams may be
// used while the process exits.
struct PoolSlot {
  absl::Mutex mu;
  std::shared_ptr<base::ThreadPoolExecutor> pool ABSL_GUARDED_BY(mu);
};

PoolSlot& pool_slot() {
  static PoolSlot& slot = *new PoolSlot;
  return slot;
}

// The text of the failure being handled. REQUIRES: inside a catch handler.
std::string current_failure_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

namespace internal {

void log_source_failure_if_debug() noexcept {
  try {
    const char* level = std::getenv("LOG_LEVEL");
    if (std::string_view(level ? level : "INFO") != "DEBUG") return;
    logger().exception(current_failure_text());
  } catch (...) {
    // Logging never replaces the failure on its way to the caller.
  }
}

bool report_read_ahead_failure() noexcept {
  try {
    try {
      throw;
    } catch (const base::KeyboardInterrupt&) {
      return true;
    } catch (const RequestStreamUserTooSlow&) {
      return true;
    } catch (const vandelor::client::RpcError& e) {
      // The call under the source ended; its reader treats this like the end.
      switch (e.code()) {
        case grpc::StatusCode::DEADLINE_EXCEEDED:
          logger().debug("RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall.");
          break;
        case grpc::StatusCode::CANCELLED:
          logger().debug("RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping.");
          break;
        case grpc::StatusCode::UNAVAILABLE:
          logger().debug("RPC UNAVAILABLE. Likely due to the API being down.");
          break;
        default:
          logger().exception(e.what());
          break;
      }
      return false;
    } catch (...) {
      logger().exception("Error fetching from stream");
      return true;
    }
  } catch (...) {
    // Only logging can fail here; the failure still goes to the consumer.
    return true;
  }
}

void throw_empty_wait(base::SteadyClock::time_point start_time) {
  const auto elapsed = base::monotonic_now() - start_time;
  if (elapsed >= base::scaled(base::Seconds(TOTAL_BUFFER_EXECUTION_SECONDS))) {
    // Reported on the configured time axis, so it compares with the limit.
    const double seconds = base::Seconds(base::monotonic_now() - start_time).count() / base::time_scale();
    throw RequestStreamTimeout(fmt::format(
        "Timeout waiting for runner item after {} seconds. Took {:.3f} seconds which is too long to complete "
        "the overall request of streamed requests from the user.",
        TOTAL_BUFFER_EXECUTION_SECONDS, seconds));
  }
  throw RequestStreamEmpty(fmt::format(
      "Timeout waiting for runner item after {} seconds. This could indicate the user is sending a request "
      "stream too slowly between chunks.",
      SINGLE_BUFFER_WAIT_SECONDS));
}

}  // namespace internal

std::shared_ptr<base::ThreadPoolExecutor> BufferedStreamPool::get_executor() {
  PoolSlot& slot = pool_slot();
  std::shared_ptr<base::ThreadPoolExecutor> retired;
  std::shared_ptr<base::ThreadPoolExecutor> pool;
  {
    absl::MutexLock lock(&slot.mu);
    // A pool that someone shut down through a handle it got here is replaced
    // as well: it would refuse every read-ahead job.
    if (!slot.pool || slot.pool->is_shutdown()) {
      retired = std::move(slot.pool);
      slot.pool = std::make_shared<base::ThreadPoolExecutor>(BUFFERED_STREAM_THREAD_POOL_SIZE, "BufferedStream");
    }
    pool = slot.pool;
  }
  // A retired pool is let go outside the lock: its last owner waits for its
  // remaining jobs.
  retired.reset();
  return pool;
}

void BufferedStreamPool::shutdown_executor() {
  PoolSlot& slot = pool_slot();
  absl::MutexLock lock(&slot.mu);
  if (!slot.pool) return;
  // Held across the wait: a construction that needs the pool meanwhile waits
  // and then gets a fresh one.
  slot.pool->shutdown(/*wait=*/true);
  slot.pool.reset();
}

}  // namespace vandelor_protocol::utils
