// The live runners of the process, for SIGTERM and the exit hook.
//
// SIGTERM calls stop() of the runner built last that is still alive; a normal
// process exit calls stop() of every live runner, the one built last first.
// Both run on ordinary threads (the signal watcher's, the exiting one), never
// inside the signal handler and never while a runner lock is held.
#ifndef VANDELOR_PROTOCOL_SRC_RUNNER_REGISTRY_H_
#define VANDELOR_PROTOCOL_SRC_RUNNER_REGISTRY_H_

namespace vandelor_protocol {
class BaseRunner;

namespace detail {

// Makes `runner` the SIGTERM target and adds it to the exit hooks. Installs
// the SIGTERM handler when no runner was alive, and the exit hook on first use.
void RegisterRunner(BaseRunner* runner);

// The host runs `runner`'s stop() at exit itself (the Python package's exit
// hook, which runs while the interpreter can still serve the hooks); the
// process exit hook leaves it out, so that one exit stops it once.
void LeaveExitStopToHost(BaseRunner* runner);

// Removes `runner`; returns once no signal or exit hook is calling into it.
// With the last live runner gone, SIGTERM gets back the disposition it had
// before the handler was installed.
void UnregisterRunner(BaseRunner* runner);

}  // namespace detail
}  // namespace vandelor_protocol

#endif  // VANDELOR_PROTOCOL_SRC_RUNNER_REGISTRY_H_
