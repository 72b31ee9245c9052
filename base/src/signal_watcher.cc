#include "vandelor_protocol/base/signal_watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "vandelor_protocol/base/error_reporter.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::base {
namespace {

// The write end of the self-pipe, read by the signal handler.
std::atomic<int> g_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free fd");

thread_local bool t_on_watcher_thread = false;

void on_signal(int signum) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signum);
    // Non-blocking: with the pipe full the byte is lost, which only merges
    // this signal with the ones still waiting to be read.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

struct Registration {
  int signum;
  std::shared_ptr<const SignalWatcher::Callback> callback;
};

class Watcher {
 public:
  int Add(int signum, SignalWatcher::Callback callback) {
    if (signum <= 0 || signum >= NSIG || signum > 255 || signum == SIGKILL || signum == SIGSTOP) {
      throw ValueError("invalid signal number " + std::to_string(signum));
    }
    if (!callback) throw ValueError("signal callback must not be empty");
    absl::MutexLock lock(&mu_);
    StartLocked();
    if (previous_.find(signum) == previous_.end()) {
      struct sigaction action;
      std::memset(&action, 0, sizeof action);
      action.sa_handler = &on_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      struct sigaction previous;
      if (::sigaction(signum, &action, &previous) != 0) {
        throw RuntimeError("cannot install a handler for signal " + std::to_string(signum) + ": " +
                           std::strerror(errno));
      }
      previous_.emplace(signum, previous);
    }
    const int token = next_token_++;
    registrations_.emplace(
        token,
        Registration{signum, std::make_shared<const SignalWatcher::Callback>(std::move(callback))});
    return token;
  }

  void Remove(int token) {
    absl::MutexLock lock(&mu_);
    auto it = registrations_.find(token);
    if (it == registrations_.end()) return;
    const int signum = it->second.signum;
    registrations_.erase(it);
    bool still_used = false;
    for (const auto& [other, registration] : registrations_) {
      if (registration.signum == signum) still_used = true;
    }
    if (!still_used) {
      auto previous = previous_.find(signum);
      if (previous != previous_.end()) {
        ::sigaction(signum, &previous->second, nullptr);
        previous_.erase(previous);
      }
    }
    if (!t_on_watcher_thread) {
      auto not_running = [this, token]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return running_token_ != token;
      };
      mu_.Await(absl::Condition(&not_running));
    }
  }

 private:
  // Creates the pipe and the watcher thread on first use.
  // REQUIRES: mu_ held.
  void StartLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (started_) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw RuntimeError(std::string("cannot create the signal pipe: ") + std::strerror(errno));
    }
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    try {
      // Detached on purpose: signals may arrive until the very end of the
      // process, so the thread must outlive every object; it only ever blocks
      // in read(2) and never holds up exit.
      std::thread(&Watcher::Run, this, fds[0]).detach();
    } catch (const std::system_error& e) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw RuntimeError(std::string("cannot start the signal watcher thread: ") + e.what());
    }
    g_write_fd.store(fds[1], std::memory_order_relaxed);
    started_ = true;
  }

  void Run(int read_fd) noexcept {
    t_on_watcher_thread = true;
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = ::read(read_fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) {
        report_error("signal watcher: the signal pipe failed; signal callbacks stop");
        return;
      }
      Dispatch(byte);
    }
  }

  // Calls the callbacks of `signum` in registration order, each outside the
  // lock and only if it is still registered when its turn comes.
  void Dispatch(int signum) noexcept {
    std::vector<int> tokens;
    {
      absl::MutexLock lock(&mu_);
      for (const auto& [token, registration] : registrations_) {
        if (registration.signum == signum) tokens.push_back(token);
      }
    }
    for (int token : tokens) {
      std::shared_ptr<const SignalWatcher::Callback> callback;
      {
        absl::MutexLock lock(&mu_);
        auto it = registrations_.find(token);
        if (it == registrations_.end()) continue;
        callback = it->second.callback;
        running_token_ = token;
      }
      try {
        (*callback)(signum);
      } catch (...) {
        report_error(describe_exception(
            "exception in the callback for signal " + std::to_string(signum),
            std::current_exception()));
      }
      callback.reset();
      absl::MutexLock lock(&mu_);
      running_token_ = 0;
    }
  }

  absl::Mutex mu_;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  int next_token_ ABSL_GUARDED_BY(mu_) = 1;
  // Ordered by token, which is registration order.
  std::map<int, Registration> registrations_ ABSL_GUARDED_BY(mu_);
  // The disposition each handled signal had before our handler.
  std::map<int, struct sigaction> previous_ ABSL_GUARDED_BY(mu_);
  // The token whose callback the watcher thread is calling; 0 for none.
  int running_token_ ABSL_GUARDED_BY(mu_) = 0;
};

// Never destroyed: the watcher thread uses it until the process ends.
Watcher& watcher() {
  static Watcher& w = *new Watcher;
  return w;
}

}  // namespace

int SignalWatcher::Add(int signum, Callback callback) {
  return watcher().Add(signum, std::move(callback));
}

void SignalWatcher::Remove(int token) { watcher().Remove(token); }

}  // namespace vandelor_protocol::base
