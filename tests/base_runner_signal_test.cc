// SIGTERM and the exit hook, each in a child process of its own: which
// runners they stop, in which order, and that the process goes on after a
// SIGTERM.
//
// The parent only forks and waits; everything that starts threads or uses
// gRPC happens in the children.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/env_guard.h"
#include "support/test_runner.h"
#include "vandelor_protocol/base_runner.h"

namespace {

namespace vp = vandelor_protocol;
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
  task->set_on_stop([name](bool wait) { ChildSay("stop " + name + " wait=" + std::to_string(wait)); });
  vp_test::AddTask(*runner, name, task);
  return runner;
}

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
    if (!WaitFor([&] { return second->is_stop(); })) return 2;
    ChildSay("alive after SIGTERM; first stopped=" + std::to_string(first->is_stop()));
    // Destroyed here, so the exit hook finds no runner.
    second.reset();
    first.reset();
    return 0;
  });

  ASSERT_FALSE(result.timed_out) << result.output;
  ASSERT_TRUE(result.exited) << "ended by signal " << result.term_signal << "\n" << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Stopping runner..."));
  EXPECT_THAT(result.output, HasSubstr("stop second wait=1"));
  EXPECT_THAT(result.output, HasSubstr("alive after SIGTERM; first stopped=0"));
  EXPECT_THAT(result.output, Not(HasSubstr("stop first wait=1")));
}

TEST(SignalTest, NormalExitStopsEveryLiveRunnerBuiltLastFirst) {
  const vp_test::ChildResult result = RunInChild([] {
    vp_test::ScopedTimeScale fast(0.001);
    // The first two live until the process ends.
    TestRunner* first = NamedRunner("first").release();
    TestRunner* second = NamedRunner("second").release();
    NamedRunner("gone");  // built and destroyed before exit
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
    env.Unset("VANDELOR_USER_ID");
    vp::BaseRunnerOptions options = vp_test::RunnerOptions("http://127.0.0.1:1");
    options.user_id.clear();
    try {
      TestRunner runner(options);
      return 2;
    } catch (const vp::UserError&) {
    }
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 3;
  });

  ASSERT_FALSE(result.timed_out) << result.output;
  EXPECT_FALSE(result.exited) << result.output;
  EXPECT_EQ(result.term_signal, SIGTERM) << "the default action of SIGTERM is still in place";
}

TEST(SignalTest, AConstructionThatFailsLaterLeavesNoRunnerForSigtermOrExit) {
  const vp_test::ChildResult result = RunInChild([] {
    vp_test::EnvGuard env;
    env.Unset("VANDELOR_PAT").Unset("VANDELOR_SESSION_TOKEN");
    vp::BaseRunnerOptions options = vp_test::RunnerOptions("http://127.0.0.1:1");
    options.pat.clear();  // no credential: the client refuses
    try {
      TestRunner runner(options);
      return 2;
    } catch (const vp::base::ValueError& e) {
      ChildSay(std::string("refused: ") + e.what());
    }
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ChildSay("alive");
    return 0;
  });

  ASSERT_FALSE(result.timed_out) << result.output;
  ASSERT_TRUE(result.exited) << "ended by signal " << result.term_signal << "\n" << result.output;
  EXPECT_EQ(result.exit_status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("refused: "));
  EXPECT_THAT(result.output, HasSubstr("alive"));
  EXPECT_THAT(result.output, Not(HasSubstr("Stopping runner...")));
}

}  // namespace
