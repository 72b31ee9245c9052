/*
 * Runs real child processes, mostly short shell scripts, and checks what the Subprocess handle
 * reports about them: exit status, captured output, open descriptors and whether the process still
 * exists. A typical test spawns a child, drives it through communicate(), wait() or a signal, and
 * compares the result with what the script was written to do. Later tests share one handle between
 * threads, and these join their helpers before the handle goes out of scope. The long sleeps and
 * generous time limits separate a prompt reaction from a child that merely ran to its end.
 */
#include "vandelor_protocol/base/subprocess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vandelor_protocol::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Stdio = Subprocess::Stdio;

// Leaves stdin_mode at its default. Tests that need only the exit status pass {} instead, so no
// pipe has to be read.
constexpr Subprocess::Options kPipes{.stdout_mode = Stdio::kPipe, .stderr_mode = Stdio::kPipe};

// The script travels as one argument, so the shell does the splitting, expansion and redirection.
Subprocess Shell(const std::string& script, Subprocess::Options options = kPipes) {
  return Subprocess::Spawn({"/bin/sh", "-c", script}, options);
}

// Signal 0 delivers nothing and only tests the pid. Failing with EPERM still means the process
// exists, and so does a zombie, so false means the child has been reaped as well as ended. errno
// is read only after kill() has failed.
bool ProcessExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

struct ExitCase {
  const char* script;
  int status;
};

TEST(SubprocessTest, ReportsExitCodesAndNegatedSignals) {
  // $$ is the shell's own pid, so the signal ends the direct child. SIGTERM is 15, so that row
  // expects -15.
  const ExitCase cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", -SIGTERM},
      {"kill -KILL $$", -SIGKILL},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.script);
    Subprocess child = Shell(c.script, {});
    EXPECT_EQ(child.wait(), c.status);
    // The status stays available after the reap.
    EXPECT_EQ(child.poll(), c.status);
    EXPECT_EQ(child.wait(0s), c.status);
  }
}

TEST(SubprocessTest, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> args = {"", "two words", "$HOME", "'q'", "a;b", "*", "-n"};
  // The trailing "sh" becomes $0, which "$@" skips. Without it the empty first argument would take
  // that place and the leading [] would vanish from the output.
  std::vector<std::string> argv = {"/bin/sh", "-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done",
                                   "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  Subprocess child = Subprocess::Spawn(argv, kPipes);
  Subprocess::Output out = child.communicate();
  EXPECT_EQ(out.returncode, 0);
  EXPECT_EQ(out.stdout_data, "[][two words][$HOME]['q'][a;b][*][-n]");
  EXPECT_EQ(child.args(), argv);
}

TEST(SubprocessTest, CommunicateDrainsBothPipesTogether) {
  // Each burst is larger than a pipe buffer, alternating streams: reading one
  // pipe to its end before the other would stall the child for good.
  Subprocess child = Shell(
      "head -c 200000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o; "
      "head -c 200000 /dev/zero | tr '\\0' E >&2; exit 4");
  Subprocess::Output out = child.communicate(60s);
  ASSERT_EQ(out.returncode, 4);
  EXPECT_EQ(out.stdout_data, std::string(200000, 'o'));
  EXPECT_EQ(out.stderr_data, std::string(200000, 'e') + std::string(200000, 'E'));
  // Both ends are closed once the streams have ended.
  EXPECT_EQ(child.stdout_fd(), -1);
  EXPECT_EQ(child.stderr_fd(), -1);
}

TEST(SubprocessTest, CommunicateTimeOutKeepsWhatWasReadForTheNextCall) {
  // exec makes sleep take over the shell's pid, so kill() below hits the process holding the
  // pipes. A separate sleep would keep the write ends open and delay end-of-file for up to 30
  // seconds.
  Subprocess child = Shell("printf partial; printf warn >&2; exec sleep 30");
  Subprocess::Output first = child.communicate(200ms);
  EXPECT_EQ(first.returncode, std::nullopt);
  EXPECT_EQ(first.stdout_data, "partial");
  EXPECT_EQ(first.stderr_data, "warn");
  EXPECT_EQ(child.poll(), std::nullopt);  // a time-out leaves the child running

  child.kill();
  Subprocess::Output rest = child.communicate();
  EXPECT_EQ(rest.returncode, -SIGKILL);
  // The result covers the output from the start, not just what arrived since the first call.
  EXPECT_EQ(rest.stdout_data, "partial");
  EXPECT_EQ(rest.stderr_data, "warn");
}

TEST(SubprocessTest, CommunicateEndsOnAStopAndLeavesTheChildRunning) {
  // When the stop comes before the call, the thread's later request_stop() has no further effect.
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "stopped before the call" : "stopped during the call");
    Subprocess child = Shell("printf partial; exec sleep 30");
    std::stop_source stop;
    if (before) stop.request_stop();
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    Subprocess::Output first = child.communicate(std::nullopt, stop.get_token());
    // Ten seconds is well below the child's 30, so passing shows that the stop ended the call and
    // not the child's exit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    stopper.join();
    EXPECT_TRUE(first.stopped);
    // first.stdout_data is not checked, because the call may return before the shell has printed
    // anything.
    EXPECT_EQ(first.returncode, std::nullopt);
    EXPECT_EQ(child.poll(), std::nullopt);

    child.kill();
    Subprocess::Output rest = child.communicate();
    EXPECT_FALSE(rest.stopped);
    EXPECT_EQ(rest.returncode, -SIGKILL);
    EXPECT_EQ(rest.stdout_data, "partial");
  }
}

TEST(SubprocessTest, WaitTimesOutThenTerminateEndsTheChild) {
  Subprocess child = Shell("exec sleep 30", {});
  EXPECT_EQ(child.poll(), std::nullopt);
  EXPECT_EQ(child.wait(50ms), std::nullopt);
  child.terminate();
  EXPECT_EQ(child.wait(30s), -SIGTERM);
  // Signalling a reaped child is a no-op, not a shot at a recycled pid.
  child.kill();
  child.terminate();
  EXPECT_EQ(child.poll(), -SIGTERM);
}

TEST(SubprocessTest, StandardStreamModes) {
  {
    SCOPED_TRACE("stdin from /dev/null: cat ends at once");
    Subprocess cat = Subprocess::Spawn(
        {"cat"}, {.stdin_mode = Stdio::kDevNull, .stdout_mode = Stdio::kPipe});
    Subprocess::Output out = cat.communicate(30s);
    EXPECT_EQ(out.returncode, 0);
    EXPECT_EQ(out.stdout_data, "");
  }
  {
    SCOPED_TRACE("stdin pipe: communicate() closes it, giving the child end-of-file");
    Subprocess cat =
        Subprocess::Spawn({"cat"}, {.stdin_mode = Stdio::kPipe, .stdout_mode = Stdio::kPipe});
    ASSERT_GE(cat.stdin_fd(), 0);
    // Five bytes fit in the pipe's buffer, so this write cannot block although nobody is reading
    // cat's output yet.
    ASSERT_EQ(::write(cat.stdin_fd(), "hello", 5), 5);
    Subprocess::Output out = cat.communicate(30s);
    EXPECT_EQ(out.returncode, 0);
    EXPECT_EQ(out.stdout_data, "hello");
    EXPECT_EQ(cat.stdin_fd(), -1);
  }
  {
    SCOPED_TRACE("stderr to /dev/null, stdout piped");
    Subprocess child = Shell("echo out; echo err >&2",
                             {.stdout_mode = Stdio::kPipe, .stderr_mode = Stdio::kDevNull});
    EXPECT_EQ(child.stderr_fd(), -1);
    Subprocess::Output out = child.communicate(30s);
    EXPECT_EQ(out.stdout_data, "out\n");
    EXPECT_EQ(out.stderr_data, "");
  }
}

TEST(SubprocessTest, MissingProgramThrowsSpawnErrorNamingOnlyTheProgram) {
  try {
    // The second argument stands for a credential on a command line, which must not leak into the
    // error text.
    Subprocess::Spawn({"vp-no-such-program", "--token=secret-value"}, kPipes);
    FAIL() << "expected SpawnError";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_THAT(e.what(), HasSubstr("vp-no-such-program"));
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
    EXPECT_THAT(e.what(), Not(HasSubstr("secret-value")));
  }
  EXPECT_THROW(Subprocess::Spawn({}), ValueError);
}

TEST(SubprocessTest, DestroyingAnUnfinishedChildKillsAndReapsIt) {
  pid_t pid;
  {
    Subprocess child = Shell("exec sleep 30");
    pid = child.pid();
    ASSERT_TRUE(ProcessExists(pid));
  }
  // Reaped, not a zombie: the pid is no child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  // errno belongs to the waitpid() above, so no other system call may come between them.
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(ProcessExists(pid));

  // A moved-into handle owns the child; the old one releases nothing.
  Subprocess a = Shell("exec sleep 30");
  pid = a.pid();
  Subprocess b = std::move(a);
  b = Shell("exit 0");  // assigning over a live child kills and reaps it
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_EQ(b.wait(), 0);
}

TEST(SubprocessTest, OtherDescriptorsDoNotReachTheChild) {
  // A descriptor opened without close-on-exec, as a careless library might.
  // A high number, so it cannot coincide with one the shell opens itself.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // F_DUPFD picks the lowest free number from 77 up and leaves close-on-exec unset, so the copy
  // would survive an exec unless the spawn closes it.
  int leaky = ::fcntl(opened, F_DUPFD, 77);
  ::close(opened);
  ASSERT_GE(leaky, 77);
  Subprocess child = Shell("for fd in /proc/$$/fd/*; do echo ${fd##*/}; done", kPipes);
  Subprocess::Output out = child.communicate(30s);
  ::close(leaky);
  ASSERT_EQ(out.returncode, 0);
  // Only the three standard streams, plus the one the shell's glob opens.
  std::vector<std::string> fds;
  std::string line;
  for (char c : out.stdout_data) {
    if (c == '\n') {
      fds.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  EXPECT_THAT(fds, Not(::testing::Contains(std::to_string(leaky))));
  EXPECT_THAT(fds, ::testing::IsSupersetOf({"0", "1", "2"}));
}

TEST(SubprocessTest, ChildReceivesTerminateEvenWhenTheSpawningThreadBlocksIt) {
  std::optional<Subprocess> child;
  // A signal mask survives fork and exec, so without a reset in the child SIGTERM would stay
  // pending and the wait below would time out. Blocking it in a separate thread leaves the test's
  // main thread unaffected.
  std::thread spawner([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    child.emplace(Shell("exec sleep 30", {}));
  });
  spawner.join();
  child->terminate();
  EXPECT_EQ(child->wait(30s), -SIGTERM);
}

TEST(SubprocessTest, OneThreadReadsStdoutWhileAnotherTerminatesAndWaits) {
  Subprocess child = Shell("while :; do echo tick; sleep 0.01; done", {.stdout_mode = Stdio::kPipe});
  std::atomic<bool> saw_output{false};
  std::atomic<bool> saw_eof{false};
  std::thread reader([&] {
    char buffer[256];
    while (true) {
      ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
      if (n > 0) {
        // Releases the main thread, so the child is terminated only after the reader has really
        // received data.
        saw_output = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      saw_eof = (n == 0);
      return;
    }
  });
  while (!saw_output) std::this_thread::sleep_for(1ms);

  // Two waiters and one killer at once: both waiters see the same status.
  std::optional<int> other_status;
  std::thread other_waiter([&] { other_status = child.wait(); });
  child.terminate();
  EXPECT_EQ(child.wait(30s), -SIGTERM);
  other_waiter.join();
  reader.join();
  // other_status is a plain variable written by the other thread; the join above makes reading it
  // here free of a race.
  EXPECT_EQ(other_status, -SIGTERM);
  EXPECT_TRUE(saw_eof);
}

TEST(SubprocessTest, DrainStdoutEndsAConcurrentReader) {
  // The child writes more than a pipe holds and then ends; a reader that
  // stopped reading would leave it blocked, draining lets it finish.
  Subprocess child = Shell("head -c 1000000 /dev/zero", {.stdout_mode = Stdio::kPipe});
  std::atomic<bool> reader_done{false};
  std::thread reader([&] {
    char buffer[16];
    // At 16 bytes and 1 ms a turn, a million bytes would take 62,500 reads, over a minute. The
    // 30-second wait below can therefore succeed only if draining takes over the rest.
    while (::read(child.stdout_fd(), buffer, sizeof buffer) > 0) {
      std::this_thread::sleep_for(1ms);  // a slow consumer
    }
    reader_done = true;
  });
  child.drain_stdout();
  EXPECT_EQ(child.wait(30s), 0);
  // The reader uses child and reader_done by reference, so it must finish before they are
  // destroyed.
  reader.join();
  EXPECT_TRUE(reader_done);
}

}  // namespace
}  // namespace vandelor_protocol::base
