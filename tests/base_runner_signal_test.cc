// SIGTERM and the exit hook, each in a child process of its own: which
// runners they stop, in which order, and that the process goes on after a
// SIGTERM.
//
// The parent only forks and waits; everything that starts threads or uses
// gRPC happens in the children.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/env_guard.h"
#include "support/fake_api_server.h"
#include "support/sigterm_guard.h"
#include "support/test_runner.h"
#include "vandelor_protocol/base_runner.h"

namespace {

namespace vp = vandelor_protocol;
namespace api = vandelor::api;
using ::testing::HasSubstr;
using ::testing::Not;
using vp_test::ChildSay;
using vp_test::RunInChild;
using vp_test::TestRunner;

// A runner on a port where nothing listens: its first refresh fails quickly
// under the child's time scale, and it never needs a server. Its one task
// reports every stop() with the runner's name.
std::unique_ptr<TestRunner> NamedRunner(const std::string& name) {
  auto runner = std::make_unique<TestRunner>(vp_test::RunnerOptions("http://127.0.0.1:1"));
  auto task = std::make_shared<vp_test::FakeTask>("task-" + name + "-1");
  // std::to_string turns the bool into 0 or 1, so a waiting stop prints "wait=1", which is the
  // exact text the tests below search for.
  task->set_on_stop([name](bool wait) { ChildSay("stop " + name + " wait=" + std::to_string(wait)); });
  vp_test::AddTask(*runner, name, task);
  return runner;
}

// Polls every 5 ms for up to 10 s of real time, whatever time scale is set. The condition is
// tested before the deadline, so one that already holds returns true without a sleep. False means
// the bound ran out, and several callers turn it into an exit status of their own.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(SignalTest, SigtermStopsTheRunnerBuiltLastAndTheProcessGoesOn) {
  const vp_test::ChildResult result = RunInChild([] {
    vp_test::ScopedTimeScale fast(0.001);
    auto first = NamedRunner("first");
    auto second = NamedRunner("second");
    ::kill(::getpid(), SIGTERM);
    // The stop is polled for instead of assumed once kill() returns, so the test holds whichever
    // thread carries it out. Exit status 2 then means that the signal did not end the process but
    // the runner was not stopped in time.
    if (!WaitFor([&] { return second->is_stop(); })) return 2;
    // The flag prints as a digit: "first stopped=0" shows that the signal left the older runner
    // running.
    ChildSay("alive after SIGTERM; first stopped=" + std::to_string(first->is_stop()));
    // Destroyed here, so the exit hook finds no runner.
    second.reset();
    first.reset();
    return 0;
  });

  ASSERT_FALSE(result.timed_out) << result.output;
  // A child ended by the default action of SIGTERM has exited == false, so this assertion is what
  // proves that the process survived the signal.
  ASSERT_TRUE(result.exited) << "ended by signal " << result.term_signal << "\n" << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Stopping runner..."));
  EXPECT_THAT(result.output, HasSubstr("stop second wait=1"));
  EXPECT_THAT(result.output, HasSubstr("alive after SIGTERM; first stopped=0"));
  // This rules out a waiting stop of the first runner. A "stop first wait=0" line would not fail
  // the test.
  EXPECT_THAT(result.output, Not(HasSubstr("stop first wait=1")));
}

TEST(SignalTest, NormalExitStopsEveryLiveRunnerBuiltLastFirst) {
  const vp_test::ChildResult result = RunInChild([] {
    vp_test::ScopedTimeScale fast(0.001);
    // The first two live until the process ends.
    TestRunner* first = NamedRunner("first").release();
    // release() gives up ownership without running the destructor, so both runners are still alive
    // when the child's function returns and the exit hook finds them.
    TestRunner* second = NamedRunner("second").release();
    // The temporary unique_ptr dies at the end of this statement, so this runner is built last but
    // is already gone before "exiting" is printed.
    NamedRunner("gone");  // built and destroyed before exit
    // A marker in the output: stop lines found after it come from the process's exit, not from the
    // body of the child.
    ChildSay("exiting");
    (void)first;
    (void)second;
    return 0;
  });

  ASSERT_FALSE(result.timed_out) << result.output;
  ASSERT_TRUE(result.exited) << "ended by signal " << result.term_signal << "\n" << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output;
  const std::string& out = result.output;
  const auto exiting = out.find("exiting");
  const auto second = out.find("stop second wait=1");
  const auto first = out.find("stop first wait=1");
  // The finds must be checked before the positions are compared. npos is the largest size_t, so a
  // missing stop line would otherwise pass as one that came very late.
  ASSERT_NE(exiting, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_LT(exiting, second);
  EXPECT_LT(second, first) << "the runner built last stops first";
  EXPECT_THAT(out, Not(HasSubstr("stop gone wait=1"))) << "a destroyed runner is not stopped at exit";
}

TEST(SignalTest, AConstructionWithoutUserIdInstallsNoSigtermHandler) {
  const vp_test::ChildResult result = RunInChild([] {
    vp_test::EnvGuard env;
    // The user id is taken away twice, from the environment here and from the options below, so
    // that the constructor has to throw.
    env.Unset("VANDELOR_USER_ID");
    vp::BaseRunnerOptions options = vp_test::RunnerOptions("http://127.0.0.1:1");
    options.user_id.clear();
    try {
      TestRunner runner(options);
      // Reached when the constructor does not throw; status 2 keeps that case apart from a
      // swallowed SIGTERM, which gives 3.
      return 2;
    } catch (const vp::UserError&) {
    }
    ::kill(::getpid(), SIGTERM);
    // With the default action in place the process ends before this sleep is over. The sleep
    // leaves time for the signal to take effect before the child reports 3.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 3;
  });

  ASSERT_FALSE(result.timed_out) << result.output;
  EXPECT_FALSE(result.exited) << result.output;
  EXPECT_EQ(result.term_signal, SIGTERM) << "the default action of SIGTERM is still in place";
}

TEST(SignalTest, AConstructionThatFailsLaterLeavesNoRunnerForSigtermOrExit) {
  // Without a runner SIGTERM has its default action again; a normal exit
  // finds no runner to stop.
  for (const bool sigterm : {true, false}) {
    SCOPED_TRACE(sigterm ? "SIGTERM" : "exit");
    // Each pass has a child of its own, because the SIGTERM pass is meant to kill its process. The
    // parent's loop variable is captured by value.
    const vp_test::ChildResult result = RunInChild([sigterm] {
      vp_test::EnvGuard env;
      env.Unset("VANDELOR_PAT").Unset("VANDELOR_SESSION_TOKEN");
      vp::BaseRunnerOptions options = vp_test::RunnerOptions("http://127.0.0.1:1");
      options.pat.clear();  // no credential: the client refuses
      try {
        TestRunner runner(options);
        return 2;
      } catch (const vp::base::ValueError& e) {
        // This line proves that the constructor got as far as refusing the credentials. The parent
        // looks for it in both passes, so a child that died earlier cannot pass as one ended by
        // the SIGTERM.
        ChildSay(std::string("refused: ") + e.what());
      }
      if (sigterm) {
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return 3;
      }
      return 0;
    });

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_THAT(result.output, HasSubstr("refused: "));
    // "Stopping runner..." is the line that the first test expects from a real stop. Its absence
    // shows that neither the signal nor the exit reached the half-built runner.
    EXPECT_THAT(result.output, Not(HasSubstr("Stopping runner...")));
    if (sigterm) {
      EXPECT_FALSE(result.exited) << result.output;
      EXPECT_EQ(result.term_signal, SIGTERM) << result.output;
    } else {
      ASSERT_TRUE(result.exited) << "ended by signal " << result.term_signal << "\n" << result.output;
      EXPECT_EQ(result.exit_status, 0) << result.output;
    }
  }
}

// ---- Stopping after a SIGTERM, in bounded time. --------------------------------

using Clock = std::chrono::steady_clock;

// Real elapsed time, not scaled. Compare it with a limit in real milliseconds or with the result
// of ScaledMs().
double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The number after `label` in the child's output; -1 when absent.
double Reported(const std::string& output, const std::string& label) {
  const auto at = output.find(label);
  // Measured times and counts are never negative, so -1 cannot be mistaken for one. Callers check
  // for at least 0 before they test an upper limit, which -1 would meet.
  if (at == std::string::npos) return -1;
  // atof stops at the first character that is not part of a number, so the rest of the output does
  // no harm: "ms: 4980.5" followed by a newline and more text gives 4980.5 for the label "ms: ".
  return std::atof(output.c_str() + at + label.size());
}

// A real duration of `seconds` configured seconds under the current scale, in ms.
double ScaledMs(double seconds) {
  // With a scale of 0.2, 20 configured seconds give 4000 ms. The scale is read at the time of the
  // call, so the caller must have set the one it means.
  return std::chrono::duration<double, std::milli>(vp::base::scaled(vp::base::Seconds(seconds))).count();
}

// An auto-annotation request for task "t1" on the video at `url`.
api::AutoAnnotationRequest VideoRequest(const std::string& url) {
  // Fills in one worker model, one concept with its annotation settings and one video input. The
  // tests use it with a local file path as well as with an http URL.
  api::AutoAnnotationRequest request;
  api::Task* task = request.mutable_task();
  task->set_id("t1");
  task->set_user_id("user-1");
  task->set_app_id("app-1");
  task->mutable_input_source()->set_id("input-1");
  task->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id("version-1");
  api::TaskConcept* concept_ = task->add_concepts();
  concept_->mutable_concept()->set_id("cat");
  concept_->mutable_concept()->set_value(1.0f);
  api::AutoAnnotationConfig* config = concept_->mutable_auto_annotation_config();
  config->set_annotation_data_types(api::TAG);
  config->set_status_code(api::status::ANNOTATION_SUCCESS);
  config->mutable_threshold_range()->set_lower(0.5f);
  config->mutable_threshold_range()->set_upper(1.0f);
  // The mutable_ calls create the nested messages on the way, so this one chain makes a request
  // with exactly one input that carries the video's URL.
  request.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(url);
  request.set_authorization_value("upload-secret");
  return request;
}

TEST(SigtermStopTest, StartReturnsOnlyOnceTheStopHasWaitedForAVideoTask) {
  const vp_test::ChildResult result = RunInChild(
      [] {
        vp_test::ScopedTimeScale fast(0.01);
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/sigterm-video-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return 2;
        const std::string video = std::string(pattern) + "/clip.mp4";
        // Two seconds at 10 frames per second make a clip of 20 frames. With 200 ms per prediction
        // below, that is about 4 s of work if the frames are predicted one after another, well
        // inside the child's 60 s.
        const std::string make =
            "ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -t 2 -pix_fmt yuv420p " + video;
        if (std::system(make.c_str()) != 0) return 3;

        vp_test::FakeApiServer server;
        vp::BaseRunnerOptions options = vp_test::RunnerOptions(server.base_url());
        options.num_parallel_polls = 1;
        auto runner = std::make_unique<TestRunner>(options);
        // A slow model: the stop waits for the frames left in the pipe.
        std::atomic<int> frames{0};
        // The count goes up before the sleep, so a count of 2 means that the second prediction has
        // begun, not that it has ended.
        runner->set_on_predict([&frames](const api::RunnerItem&) {
          frames.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
        vp::AutoAnnotationSettings settings;
        settings.ffmpeg_global_args = {"-loglevel", "error"};
        settings.ffmpeg_input_args = {};
        // The task is built by hand and attached with AddTask, so no work item from the server is
        // needed to start it.
        auto task = std::make_shared<vp::AutoAnnotationTask>(
            "task-t1-item", VideoRequest(video), *runner,
            vp::AutoAnnotationTaskOptions{.base_url = server.base_url(), .settings = settings});
        vp_test::AddTask(*runner, "t1", task);
        {
          // The start probes the video with ffprobe: on a loaded machine that
          // takes longer than its bound at this scale.
          vp_test::ScopedTimeScale real_time(1.0);
          task->start();
        }
        // start() blocks the child's main thread, so the signal has to come from another one. The
        // result of the wait is ignored on purpose: if two frames never arrive, SIGTERM is still
        // sent after 10 s and start() can return.
        std::thread terminate([&frames] {
          WaitFor([&frames] { return frames.load() >= 2; });
          ::kill(::getpid(), SIGTERM);
        });
        runner->start();
        // done() is read directly after start() returns. Had start() returned while the stop was
        // still waiting for the task, this would print 0.
        ChildSay("start returned; task done=" + std::to_string(task->done()));
        // What a host does next: its runner goes away.
        runner.reset();
        terminate.join();
        std::filesystem::remove_all(pattern);
        return 0;
      },
      std::chrono::seconds(60));

  ASSERT_FALSE(result.timed_out) << result.output;
  ASSERT_TRUE(result.exited) << "ended by signal " << result.term_signal << "\n" << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("start returned; task done=1"));
  // The C++ runtime prints such a message when a pure virtual function is called, for example by a
  // thread still using an object whose derived part is already destroyed. The runner.reset() above
  // would bring that out.
  EXPECT_THAT(result.output, Not(HasSubstr("pure virtual")));
}

TEST(SigtermStopTest, StartReturnsSoonAfterSigtermWithTheApiGone) {
  const vp_test::ChildResult result = RunInChild(
      [] {
        // The connect bound is 8 s here, the refresh's wait 9.2 s.
        vp_test::ScopedTimeScale scale(0.2);
        auto server = std::make_unique<vp_test::FakeApiServer>();
        vp::BaseRunnerOptions options = vp_test::RunnerOptions(server->base_url());
        options.num_parallel_polls = 4;
        TestRunner runner(options);
        // The runner must have connected once, so that the test covers the loss of a working API
        // and not a failed first connect.
        if (!runner.stub()) return 2;
        // The API goes away: every call fails, every refresh waits for a connection.
        server.reset();
        std::thread loop([&runner] { runner.start(); });
        // Real time for the workers to run into failing calls and into the refresh before the
        // signal arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Taken before the kill, so that the time spent on handling the signal counts too.
        const auto sigterm = Clock::now();
        ::kill(::getpid(), SIGTERM);
        loop.join();
        ChildSay("start returned after ms: " + std::to_string(MillisecondsSince(sigterm)));
        return 0;
      },
      std::chrono::seconds(90));

  ASSERT_FALSE(result.timed_out) << result.output;
  ASSERT_TRUE(result.exited) << "ended by signal " << result.term_signal << "\n" << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output;
  const double ms = Reported(result.output, "start returned after ms: ");
  ASSERT_GE(ms, 0) << result.output;
  // The child's scale was set in another process and does not reach the parent. ScaledMs() needs
  // the same 0.2 here: the limit is then 20 * 0.2 = 4 s, against a connect bound of 8 s.
  vp_test::ScopedTimeScale scale(0.2);
  // Well below a single connect bound (40 s scaled), let alone one per worker.
  EXPECT_LT(ms, ScaledMs(20)) << result.output;
}

TEST(SigtermStopTest, SigtermCutsShortTheConstructorsFirstConnect) {
  const vp_test::ChildResult result = RunInChild(
      [] {
        vp_test::ScopedTimeScale scale(0.2);
        // Until the runner installs its handler, a SIGTERM must not end the child.
        ::signal(SIGTERM, SIG_IGN);
        std::atomic<bool> built{false};
        // The moment at which the constructor installs its handler is not known, so SIGTERM is
        // repeated every 50 ms until the constructor returns. Signals that come too early are
        // ignored, and a later one finds the handler.
        std::thread terminate([&built] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          while (!built.load()) {
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        });
        const auto begin = Clock::now();
        vp::BaseRunnerOptions options = vp_test::RunnerOptions("http://127.0.0.1:1");
        options.num_parallel_polls = 4;
        TestRunner runner(options);
        built = true;
        ChildSay("constructor returned after ms: " + std::to_string(MillisecondsSince(begin)));
        terminate.join();
        const auto start = Clock::now();
        // The stop was requested during construction and must still count here: start() has to
        // return soon, although nobody sends another signal after the join above.
        runner.start();
        ChildSay("start returned after ms: " + std::to_string(MillisecondsSince(start)));
        return runner.is_stop() ? 0 : 4;
      },
      std::chrono::seconds(90));

  ASSERT_FALSE(result.timed_out) << result.output;
  ASSERT_TRUE(result.exited) << "ended by signal " << result.term_signal << "\n" << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output;
  const double constructed = Reported(result.output, "constructor returned after ms: ");
  const double started = Reported(result.output, "start returned after ms: ");
  ASSERT_GE(constructed, 0) << result.output;
  ASSERT_GE(started, 0) << result.output;
  vp_test::ScopedTimeScale scale(0.2);
  EXPECT_LT(constructed, ScaledMs(20)) << "the first connect waits up to 40 s (scaled)\n" << result.output;
  EXPECT_LT(started, ScaledMs(20)) << result.output;
}

TEST(SigtermStopTest, ItemsInFlightAtSigtermStillPostTheirOutputs) {
  const vp_test::ChildResult result = RunInChild(
      [] {
        vp_test::ScopedTimeScale scale(0.05);
        constexpr int kWorkers = 4;
        vp_test::FakeApiServer server;
        // One script more: the control connection takes one of them.
        for (int i = 0; i <= kWorkers; ++i) {
          // The first expected message is the stream start, the second is the result for the item.
          // The half-close then shows that the runner has finished sending before the server ends
          // the call.
          server.QueueScript(vp_test::Script()
                                 .Expect(1)
                                 .Send(vp_test::WorkItem("item-" + std::to_string(i), api::UNARY_UNARY))
                                 .Expect(1)
                                 .ExpectHalfClose()
                                 .Finish());
        }
        vp::BaseRunnerOptions options = vp_test::RunnerOptions(server.base_url());
        options.num_parallel_polls = kWorkers;
        TestRunner runner(options);
        std::atomic<int> started{0};
        runner.set_on_predict([&started](const api::RunnerItem&) {
          started.fetch_add(1);
          // Long enough for SIGTERM to arrive while the four predictions are still running, which
          // is the situation under test.
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        });
        std::thread loop([&runner] { runner.start(); });
        // The result is kept until the end instead of returning at once: leaving the lambda with
        // an unjoined std::thread would terminate the process, and the real cause would be lost.
        const bool all_started = WaitFor([&started] { return started.load() == kWorkers; });
        const auto sigterm = Clock::now();
        ::kill(::getpid(), SIGTERM);
        loop.join();
        ChildSay("start returned after ms: " + std::to_string(MillisecondsSince(sigterm)));
        int answered = 0;
        for (int i = 0; i < server.call_count(); ++i) {
          for (const auto& message : server.call(i).received) {
            // Counts results and skips stream-start messages, which carry no outputs. A result
            // counts when it has exactly one output and the status SUCCESS, so an item answered
            // with an error is missed and the total falls below 4.
            if (message.runner_item_outputs_size() == 1 && message.status().code() == api::status::SUCCESS) {
              ++answered;
            }
          }
        }
        ChildSay("started: " + std::to_string(started.load()) + ", answered: " + std::to_string(answered));
        return all_started ? 0 : 2;
      },
      std::chrono::seconds(60));

  ASSERT_FALSE(result.timed_out) << result.output;
  ASSERT_TRUE(result.exited) << "ended by signal " << result.term_signal << "\n" << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("started: 4, answered: 4"));
}

// Accepts connections on loopback and never answers them. Thread-safe.
class SilentServer {
 public:
  // Port 0 lets the kernel choose a free port, and getsockname reads it back. If a call fails,
  // port_ stays 0 and no thread is started, so the user must check port() before using the server.
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      // Runs until accept4 fails, which the destructor brings about by shutting the listener down.
      for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        accepted_.fetch_add(1);
        // The descriptor stays open so that the client goes on waiting. Closing it would end the
        // connection, and the client would notice that at once.
        held_.push_back(fd);
      }
    });
  }
  ~SilentServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // The join comes after the shutdown, which wakes the blocked accept4, and before the closes.
    // Once the thread has ended, held_ can be read here without a lock, and the listener's number
    // is no longer in use by accept4.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    for (int fd : held_) ::close(fd);
  }
  int port() const { return port_; }
  // Atomic because the test polls it while the accepting thread is still counting.
  int accepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // the accepting thread's only
  std::thread thread_;
};

TEST(SigtermStopTest, SigtermEndsAProbeThatWaitsOnAUrlThatNeverAnswers) {
  const vp_test::ChildResult result = RunInChild(
      [] {
        // Declared first and so destroyed last: the connections stay open and silent until the
        // runner and its server are gone. This child sets no time scale of its own.
        SilentServer silent;
        if (silent.port() == 0) return 2;
        const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/v.mp4";
        constexpr int kWorkers = 4;
        vp_test::FakeApiServer server;
        // Every work call is offered the item; the primary worker starts its
        // task, the others refuse it. One script more for the control connection.
        api::MultiRunnerItemResponse item = vp_test::WorkItem("task-t1-1", api::UNARY_UNARY);
        *item.mutable_runner_items(0)->mutable_auto_annotation_request() = VideoRequest(url);
        for (int i = 0; i <= kWorkers; ++i) server.QueueScript(vp_test::Script().Expect(1).Send(item).Expect(1).Finish());
        vp::BaseRunnerOptions options = vp_test::RunnerOptions(server.base_url());
        options.num_parallel_polls = kWorkers;
        TestRunner runner(options);
        std::thread loop([&runner] { runner.start(); });
        // ffprobe has connected and waits for an answer.
        const bool probing = WaitFor([&silent] { return silent.accepted() > 0; });
        // Leaves ffprobe time to send its request and settle into waiting, since the accept alone
        // shows no more than an open connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto sigterm = Clock::now();
        ::kill(::getpid(), SIGTERM);
        loop.join();
        ChildSay("start returned after ms: " + std::to_string(MillisecondsSince(sigterm)));
        // Reported after the join, so that a probe that never connected shows up as status 3 and
        // not as a fast stop that looks like a success.
        return probing ? 0 : 3;
      },
      std::chrono::seconds(40));

  ASSERT_FALSE(result.timed_out) << result.output;
  ASSERT_TRUE(result.exited) << "ended by signal " << result.term_signal << "\n" << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output;
  const double ms = Reported(result.output, "start returned after ms: ");
  ASSERT_GE(ms, 0) << result.output;
  // The probe's own time-out is 60 s; ffprobe takes no notice of SIGTERM
  // while it waits, so it is killed a second later.
  EXPECT_LT(ms, 5000) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Stopping ffprobe process before it finished"));
  EXPECT_THAT(result.output, Not(HasSubstr("Killing ffprobe process after")));
}

// Occurrences of `needle` in `text`.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search goes on behind the whole match, so matches do not overlap: "aa" is found twice in
  // "aaaa". The needle must not be empty, or the position would never advance.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(SigtermStopTest, SigtermWithUploadsWaitingEndsWithinTheUploadsGrace) {
  const vp_test::ChildResult result = RunInChild(
      [] {
        char pattern[] = "/tmp/sigterm-uploads-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return 2;
        const std::string video = std::string(pattern) + "/clip.mp4";
        const std::string make =
            "ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -t 2 -pix_fmt yuv420p " + video;
        if (std::system(make.c_str()) != 0) return 3;
        // One annotation per frame, one batch per annotation.
        vp_test::EnvGuard env;
        // With a batch size of 1 each annotation is uploaded on its own, which lets the parent
        // compare the number of drop lines directly with the number of frames.
        env.Set("VANDELOR_TASK_BATCH_SIZE", "1").Set("VANDELOR_FFMPEG_INPUT_ARGS", "");
        constexpr int kWorkers = 4;
        vp_test::FakeApiServer server;
        server.HoldAnnotations();  // no upload ends before the stop
        api::MultiRunnerItemResponse item = vp_test::WorkItem("task-t1-1", api::UNARY_UNARY);
        *item.mutable_runner_items(0)->mutable_auto_annotation_request() = VideoRequest(video);
        for (int i = 0; i <= kWorkers; ++i) server.QueueScript(vp_test::Script().Expect(1).Send(item).Expect(1).Finish());
        vp::BaseRunnerOptions options = vp_test::RunnerOptions(server.base_url());
        options.num_parallel_polls = kWorkers;
        TestRunner runner(options);
        std::atomic<int> frames{0};
        // Outputs without the task's concept: each frame sends a notice.
        runner.set_on_predict([&frames](const api::RunnerItem&) { frames.fetch_add(1); });
        std::thread loop([&runner] { runner.start(); });
        // An annotation call seen by the server proves that an upload has begun. It cannot finish,
        // because the server holds its answer.
        const bool uploading = WaitFor([&server] { return !server.annotation_calls().empty(); });
        // The clip has 2 s * 10 = 20 frames, so this waits for all of them. If fewer arrive, the
        // test goes on after 10 s and the parent compares with the count actually reached.
        WaitFor([&frames] { return frames.load() >= 20; });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto sigterm = Clock::now();
        ::kill(::getpid(), SIGTERM);
        loop.join();
        ChildSay("start returned after ms: " + std::to_string(MillisecondsSince(sigterm)));
        ChildSay("frames: " + std::to_string(frames.load()));
        // Released after start() has returned and the time is taken. An earlier release would let
        // uploads finish, and their drop lines would be missing from the count.
        server.ReleaseAnnotations();
        std::filesystem::remove_all(pattern);
        return uploading ? 0 : 4;
      },
      std::chrono::seconds(60));

  ASSERT_FALSE(result.timed_out) << result.output;
  ASSERT_TRUE(result.exited) << "ended by signal " << result.term_signal << "\n" << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output;
  const double ms = Reported(result.output, "start returned after ms: ");
  ASSERT_GE(ms, 0) << result.output;
  // The lower limit matters as much as the upper one: a stop that dropped the uploads at once
  // would end quickly and fail here.
  EXPECT_GE(ms, 4900) << "the uploads had their grace\n" << result.output;
  EXPECT_LT(ms, 10000) << result.output;
  // No upload ever ended: every annotation has its drop line.
  const int frames = static_cast<int>(Reported(result.output, "frames: "));
  // Without this check a child that predicted nothing would pass the next one with 0 drop lines
  // for 0 frames. A missing label gives -1 and fails here as well.
  EXPECT_GT(frames, 0) << result.output;
  EXPECT_EQ(Count(result.output, "dropping batch of 1 annotations due to stop signal"), frames) << result.output;
}

TEST(SigtermStopTest, WithoutALiveRunnerSigtermEndsTheProcessAgain) {
  const vp_test::ChildResult result = RunInChild([] {
    vp_test::ScopedTimeScale fast(0.001);
    // A runner that has already come and gone must not disturb the handling for the next one.
    NamedRunner("gone");  // built and destroyed
    auto live = NamedRunner("live");
    ::kill(::getpid(), SIGTERM);
    if (!WaitFor([&] { return live->is_stop(); })) return 2;
    ChildSay("alive after the live runner's stop");
    // With this the last runner is gone, so the same signal that was survived a moment ago must
    // now end the process.
    live.reset();
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ChildSay("SIGTERM swallowed");
    return 3;
  });

  ASSERT_FALSE(result.timed_out) << result.output;
  EXPECT_THAT(result.output, HasSubstr("stop live wait=1"));
  EXPECT_THAT(result.output, HasSubstr("alive after the live runner's stop"));
  EXPECT_FALSE(result.exited) << result.output;
  EXPECT_EQ(result.term_signal, SIGTERM) << "the default action of SIGTERM is back\n" << result.output;
}

TEST(SigtermStopTest, WithTheTestGuardSigtermEndsATestBinaryWhoseRunnerIsAlive) {
  const vp_test::ChildResult result = RunInChild([] {
    vp_test::ScopedTimeScale fast(0.001);
    // The guard is set before the runner is built, as in a fixture's SetUp, so the test also shows
    // that building a runner does not take its place.
    vp_test::EndOnSigterm();
    auto live = NamedRunner("live");
    ::kill(::getpid(), SIGTERM);
    // A hung test.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ChildSay("SIGTERM swallowed");
    return 3;
  });

  ASSERT_FALSE(result.timed_out) << result.output;
  ASSERT_TRUE(result.exited) << "ended by signal " << result.term_signal << "\n" << result.output;
  // On Linux SIGTERM is 15, so the status is 143. The guard ends the process through a normal
  // exit, which is why exited is true here, unlike in the test above.
  EXPECT_EQ(result.exit_status, 128 + SIGTERM) << result.output;
  EXPECT_THAT(result.output, HasSubstr("SIGTERM: ending the test binary"));
}

}  // namespace
