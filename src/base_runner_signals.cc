// SIGTERM and the exit hook: both end up in stop() of live runners.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "src/runner_registry.h"
#include "vandelor_protocol/base/signal_watcher.h"
#include "vandelor_protocol/base_runner.h"

namespace vandelor_protocol::detail {
namespace {

// Process-wide; never destroyed, so the exit hook and the signal watcher may
// use it while static objects are being torn down.
struct Registry {
  absl::Mutex mu;
  // In order of construction; SIGTERM goes to the last one.
  std::vector<BaseRunner*> live ABSL_GUARDED_BY(mu);
  // Live runners whose host stops them at exit on its own.
  std::vector<BaseRunner*> stopped_by_host_at_exit ABSL_GUARDED_BY(mu);
  bool exit_hook_installed ABSL_GUARDED_BY(mu) = false;
  // The SIGTERM callback, registered only while a runner is alive: without
  // one, SIGTERM has its earlier disposition again (by default it ends the
  // process), so nothing swallows a supervisor's TERM.
  int sigterm_token ABSL_GUARDED_BY(mu) = 0;
  // Serialises the calls into runners, so that UnregisterRunner can wait for
  // a stop() in progress. Taken before `mu`, never while holding it.
  absl::Mutex calling ABSL_ACQUIRED_BEFORE(mu);
};

Registry& registry() {
  static Registry& r = *new Registry();
  return r;
}

void StopRunner(BaseRunner* runner) {
  try {
    runner->stop();
  } catch (...) {
    vandelor::logging::logger().exception("Error while stopping the runner");
  }
}

void OnSigterm(int /*signum*/) {
  Registry& r = registry();
  absl::MutexLock calling(&r.calling);
  BaseRunner* target = nullptr;
  {
    absl::MutexLock lock(&r.mu);
    if (!r.live.empty()) target = r.live.back();
  }
  if (target) StopRunner(target);
}

void OnExit() {
  Registry& r = registry();
  absl::MutexLock calling(&r.calling);
  std::vector<BaseRunner*> live;
  {
    absl::MutexLock lock(&r.mu);
    live = r.live;
    std::erase_if(live, [&r](BaseRunner* runner) ABSL_EXCLUSIVE_LOCKS_REQUIRED(r.mu) {
      return std::find(r.stopped_by_host_at_exit.begin(), r.stopped_by_host_at_exit.end(), runner) !=
             r.stopped_by_host_at_exit.end();
    });
  }
  for (auto it = live.rbegin(); it != live.rend(); ++it) StopRunner(*it);
}

}  // namespace

void RegisterRunner(BaseRunner* runner) {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  if (r.sigterm_token == 0) {
    // The handler only writes to the watcher's pipe; stop() runs on the
    // watcher thread, which holds no runner lock.
    r.sigterm_token = base::SignalWatcher::Add(SIGTERM, &OnSigterm);
  }
  if (!r.exit_hook_installed) {
    std::atexit(&OnExit);
    r.exit_hook_installed = true;
  }
  r.live.push_back(runner);
}

void LeaveExitStopToHost(BaseRunner* runner) {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  r.stopped_by_host_at_exit.push_back(runner);
}

void UnregisterRunner(BaseRunner* runner) {
  Registry& r = registry();
  int sigterm_token = 0;
  {
    // Waits for a SIGTERM or exit hook that may be inside this runner's
    // stop(). A stop() that runs on this very thread (the exit hook
    // destroying a runner) cannot be waited for; it does not unregister
    // through here.
    absl::MutexLock calling(&r.calling);
    absl::MutexLock lock(&r.mu);
    std::erase(r.live, runner);
    std::erase(r.stopped_by_host_at_exit, runner);
    if (r.live.empty()) std::swap(sigterm_token, r.sigterm_token);
  }
  // Outside the locks: the removal waits for a SIGTERM callback in progress,
  // which may be waiting for `calling`.
  if (sigterm_token != 0) base::SignalWatcher::Remove(sigterm_token);
}

}  // namespace vandelor_protocol::detail
