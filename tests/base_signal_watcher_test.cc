/*
 * Registers callbacks for real signals, sends those signals to the test process and checks how the
 * callbacks are run and removed. A signal is passed on to a watcher thread, which calls the
 * registered callbacks in order, so a test has to wait on a Notification before it looks at
 * results. Registrations and signal dispositions belong to the whole process. Tests therefore
 * remove what they add, also because their callbacks refer to local variables.
 */
#include "vandelor_protocol/base/signal_watcher.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/report_capture.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const absl::Duration kLong = absl::Seconds(30);

// Returns a pointer to a signal handler. Passing a null new action makes sigaction report the
// current one without changing it.
void (*current_handler(int signum))(int) {
  struct sigaction action;
  sigaction(signum, nullptr, &action);
  return action.sa_handler;
}

TEST(SignalWatcherTest, SigtermRunsTheCallbackOnTheWatcherThread) {
  absl::Notification called;
  std::atomic<int> seen_signum{0};
  // Needs no lock: it is written before Notify() and read after the wait, which orders the two
  // accesses.
  std::thread::id callback_thread;
  const int token = SignalWatcher::Add(SIGTERM, [&](int signum) {
    seen_signum = signum;
    callback_thread = std::this_thread::get_id();
    called.Notify();
  });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(called.WaitForNotificationWithTimeout(kLong));
  EXPECT_EQ(seen_signum, SIGTERM);
  EXPECT_NE(callback_thread, std::this_thread::get_id());
  SignalWatcher::Remove(token);
}

// Of four registrations the second throws and the third is removed before the signal, so "first"
// and "last" must remain, with one report for the exception.
TEST(SignalWatcherTest, CallbacksRunInOrderAndAFailingOneIsReported) {
  vp_test::ReportCapture reports;
  absl::Mutex mu;
  std::vector<std::string> order;
  absl::Notification last_called;
  std::vector<int> tokens;
  tokens.push_back(SignalWatcher::Add(SIGUSR1, [&](int) {
    absl::MutexLock lock(&mu);
    order.push_back("first");
  }));
  tokens.push_back(SignalWatcher::Add(SIGUSR1, [](int) { throw std::runtime_error("boom"); }));
  const int removed = SignalWatcher::Add(SIGUSR1, [&](int) {
    absl::MutexLock lock(&mu);
    order.push_back("removed");
  });
  tokens.push_back(SignalWatcher::Add(SIGUSR1, [&](int) {
    {
      absl::MutexLock lock(&mu);
      order.push_back("last");
    }
    last_called.Notify();
  }));
  SignalWatcher::Remove(removed);

  ASSERT_EQ(::raise(SIGUSR1), 0);
  // Callbacks run in the order they were added, so once the last has been called the failing one
  // has been dealt with as well.
  ASSERT_TRUE(last_called.WaitForNotificationWithTimeout(kLong));
  {
    absl::MutexLock lock(&mu);
    EXPECT_THAT(order, ElementsAre("first", "last"));
  }
  EXPECT_THAT(reports.texts(), ElementsAre(HasSubstr("boom")));
  EXPECT_THAT(reports.texts()[0], HasSubstr(std::to_string(SIGUSR1)));
  for (int token : tokens) SignalWatcher::Remove(token);
}

TEST(SignalWatcherTest, RemovingTheLastCallbackRestoresThePreviousDisposition) {
  // signal() returns the previous disposition. SIG_IGN is chosen because it differs from the
  // default, so a watcher that merely reset to SIG_DFL would be noticed.
  ASSERT_EQ(::signal(SIGUSR2, SIG_IGN), SIG_DFL);
  const int first = SignalWatcher::Add(SIGUSR2, [](int) {});
  const int second = SignalWatcher::Add(SIGUSR2, [](int) {});
  EXPECT_NE(current_handler(SIGUSR2), SIG_IGN);
  SignalWatcher::Remove(first);
  EXPECT_NE(current_handler(SIGUSR2), SIG_IGN) << "one callback is still registered";
  SignalWatcher::Remove(second);
  EXPECT_EQ(current_handler(SIGUSR2), SIG_IGN);
  SignalWatcher::Remove(second);  // unknown tokens are ignored
  ::signal(SIGUSR2, SIG_DFL);
}

// A caller may free what its callback uses as soon as Remove() returns, so Remove() must not
// return while that callback is still running.
TEST(SignalWatcherTest, RemoveWaitsForTheRunningCallback) {
  absl::Notification started, release;
  std::atomic<bool> callback_returned{false};
  const int token = SignalWatcher::Add(SIGUSR1, [&](int) {
    started.Notify();
    release.WaitForNotification();
    callback_returned = true;
  });
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_TRUE(started.WaitForNotificationWithTimeout(kLong));

  absl::Notification removed;
  std::thread remover([&] {
    SignalWatcher::Remove(token);
    EXPECT_TRUE(callback_returned) << "Remove returned while its callback still ran";
    removed.Notify();
  });
  // The callback is held at release, so the remover must still be blocked after 20 ms.
  EXPECT_FALSE(removed.WaitForNotificationWithTimeout(absl::Milliseconds(20)));
  release.Notify();
  remover.join();
}

TEST(SignalWatcherTest, CallbackMayRemoveItself) {
  absl::Notification done;
  // Atomic because the watcher thread reads it. It is assigned before the signal is raised, so the
  // callback finds its own token.
  std::atomic<int> token{0};
  std::atomic<int> calls{0};
  token = SignalWatcher::Add(SIGUSR1, [&](int) {
    ++calls;
    // Here waiting for the running callback would mean waiting for itself, so Remove() must return
    // at once.
    SignalWatcher::Remove(token);
    done.Notify();
  });
  const int keeper = SignalWatcher::Add(SIGUSR1, [](int) {});  // keeps the handler installed
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_TRUE(done.WaitForNotificationWithTimeout(kLong));
  SignalWatcher::Remove(keeper);
  EXPECT_EQ(calls, 1);
}

TEST(SignalWatcherTest, RejectsSignalsThatCannotBeWatched) {
  // 0, -1 and NSIG + 1 are not usable signal numbers, while SIGKILL and SIGSTOP exist but POSIX
  // lets no process catch them.
  for (int signum : {0, -1, SIGKILL, SIGSTOP, NSIG + 1}) {
    EXPECT_THROW(SignalWatcher::Add(signum, [](int) {}), ValueError) << signum;
  }
  EXPECT_THROW(SignalWatcher::Add(SIGUSR1, nullptr), ValueError);
}

}  // namespace
}  // namespace vandelor_protocol::base
