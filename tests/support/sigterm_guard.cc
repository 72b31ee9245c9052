#include "support/sigterm_guard.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "vandelor_protocol/base/signal_watcher.h"

namespace vp_test {

void EndOnSigterm() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Callbacks run in the order of registration: this one comes before the
    // handler of any runner built later.
    vandelor_protocol::base::SignalWatcher::Add(SIGTERM, [](int) {
      static const char kLine[] = "SIGTERM: ending the test binary\n";
      [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kLine, std::strlen(kLine));
      ::_exit(128 + SIGTERM);
    });
  });
}

}  // namespace vp_test
