// Process-wide signal callbacks, run on an ordinary thread.
//
// A signal handler may do almost nothing safely, so the handler that
// SignalWatcher installs only writes the signal's number to a self-pipe. A
// watcher thread reads the pipe and calls the callbacks registered for that
// signal, in registration order, outside any lock. A callback that throws is
// reported through base::report_error; the others still run.
//
// Thread-safe. The state is process-wide and never destroyed.
#ifndef VANDELOR_PROTOCOL_BASE_SIGNAL_WATCHER_H_
#define VANDELOR_PROTOCOL_BASE_SIGNAL_WATCHER_H_

#include <functional>

namespace vandelor_protocol::base {

class SignalWatcher {
 public:
  using Callback = std::function<void(int signum)>;

  // Registers `callback` for `signum` and returns a token for Remove (always
  // positive). The first registration for a signal installs the handler for
  // it, replacing the signal's previous disposition. Throws ValueError for a
  // signal that cannot be caught (or no signal at all) and RuntimeError when
  // the pipe, the thread or the handler cannot be set up.
  static int Add(int signum, Callback callback);

  // Unregisters the callback of `token`; unknown tokens are ignored. When the
  // callback is running on the watcher thread, waits for it to return (unless
  // called from that callback), so the caller may then destroy what the
  // callback uses. Removing the last callback of a signal restores the
  // disposition it had before the first Add.
  static void Remove(int token);

  SignalWatcher() = delete;
};

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_SIGNAL_WATCHER_H_
