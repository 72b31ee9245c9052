// The control connection against the fake API server: what it announces,
// which responses it acts on, how it reconnects and how it ends.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_api_server.h"
#include "support/log_capture.h"
#include "support/moment.h"
#include "support/test_runner.h"
#include "support/sigterm_guard.h"
#include "vandelor/client/base.h"
#include "vandelor_protocol/base_runner.h"

namespace {

namespace vp = vandelor_protocol;
namespace api = vandelor::api;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using vandelor::logging::Level;
using vp_test::Script;
using vp_test::TestRunner;
using Clock = std::chrono::steady_clock;

constexpr double kScale = 0.02;  // 1 s waits become 20 ms
constexpr auto kBound = std::chrono::seconds(20);
constexpr char kEntryLine[] = "Starting control connection with runner_id: control-runner-1";
constexpr char kEstablishedLine[] = "Control connection established, listening for cancellations...";
constexpr char kEndedLine[] = "Control connection stream ended, reconnecting...";
constexpr char kStoppedLine[] = "Control connection stopped";

// Waits until `condition` holds; false after the bound.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + kBound;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Value(const vp_test::Metadata& metadata, const std::string& key) {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return "<missing>";
}

// The item ids handed to the abort callback. Thread-safe; shared with the
// abort jobs, which may outlive a test.
class AbortLog {
 public:
  static vp::ItemAbortCallback Callback(std::shared_ptr<AbortLog> log) {
    return [log](const std::string& id) {
      absl::MutexLock lock(&log->mu_);
      log->ids_.push_back(id);
    };
  }
  std::vector<std::string> ids() const {
    absl::MutexLock lock(&mu_);
    return ids_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> ids_ ABSL_GUARDED_BY(mu_);
};

using vp_test::Moment;

class ControlConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vp_test::EndOnSigterm();
    aborts_ = std::make_shared<AbortLog>();
    vp::register_item_abort_callback(AbortLog::Callback(aborts_));
  }
  void TearDown() override {
    EndLoop();
    vp::register_item_abort_callback(vp::_default_abort_callback);
    runner_.reset();
    EXPECT_THAT(log_.all_text(), ::testing::Not(HasSubstr("test-pat")));
  }

  void MakeRunner(const std::string& base_url) {
    runner_ = std::make_unique<TestRunner>(vp_test::RunnerOptions(base_url));
    log_.clear();
  }
  void StartLoop() {
    loop_ = std::thread([this] { vp::_start_control_connection(*runner_); });
  }
  // Stops the runner, ends every open call and waits for the loop to return.
  void EndLoop() {
    if (!loop_.joinable()) return;
    runner_->stop();
    server_.Shutdown();
    loop_.join();
  }

  // The x-request-id of every call, in order of arrival.
  std::vector<std::string> RequestIds() {
    std::vector<std::string> ids;
    for (int i = 0; i < server_.call_count(); ++i) {
      ids.push_back(Value(server_.call(i).client_metadata, "x-request-id"));
    }
    return ids;
  }

  vp_test::ScopedTimeScale scale_{kScale};
  vp_test::FakeApiServer server_;
  vp_test::LogCapture log_;
  std::shared_ptr<AbortLog> aborts_;
  std::unique_ptr<TestRunner> runner_;
  std::thread loop_;
};

TEST_F(ControlConnectionTest, AnnouncesItselfAndHandsOnlySingleCancelledItemsToTheAborts) {
  // Aborted ids are remembered process-wide: a repeated run needs new ones.
  static int run = 0;
  const std::string suffix = "-" + std::to_string(++run);
  const std::string cancel_a = "cancel-a" + suffix;
  const std::string cancel_b = "cancel-b" + suffix;
  api::MultiRunnerItemResponse two_cancelled = vp_test::CancelledItem("two-1" + suffix);
  *two_cancelled.add_runner_items() = vp_test::CancelledItem("two-2" + suffix).runner_items(0);
  server_.QueueScript(Script()
                          .Expect(1)
                          .Send(vp_test::CancelledItem(cancel_a))
                          .Send(vp_test::StatusOnly(api::status::SUCCESS))
                          .Send(two_cancelled)
                          .Send(vp_test::WorkItem("other-status" + suffix, api::UNARY_UNARY))
                          .Send(vp_test::CancelledItem(""))
                          .Send(vp_test::CancelledItem(cancel_b))
                          .Finish(grpc::Status::OK));
  MakeRunner(server_.base_url());
  StartLoop();

  ASSERT_TRUE(server_.WaitForCallDone(0));
  ASSERT_TRUE(Eventually([&] { return aborts_->ids().size() >= 2; }));
  EXPECT_THAT(aborts_->ids(), UnorderedElementsAre(cancel_a, cancel_b));
  for (const std::string ignored : {"two-1", "two-2", "other-status"}) {
    absl::MutexLock lock(&vp::_recently_aborted_lock);
    EXPECT_FALSE(vp::_is_recently_aborted(ignored + suffix)) << ignored;
  }

  const vp_test::CallRecord call = server_.call(0);
  ASSERT_EQ(call.received.size(), 1u) << "one stream-start message and nothing else";
  const api::PostRunnerItemOutputsRequest& start = call.received[0];
  EXPECT_EQ(start.runner_id(), "control-runner-1");
  EXPECT_EQ(start.runner_replica_id(), runner_->runner_replica_id());
  EXPECT_EQ(start.nodepool_id(), "nodepool-1");
  EXPECT_EQ(start.compute_cluster_id(), "cluster-1");
  EXPECT_EQ(start.user_app_id().user_id(), "user-1");
  EXPECT_EQ(start.user_app_id().app_id(), "");
  EXPECT_EQ(start.status().code(), api::status::RUNNER_STREAM_START);
  EXPECT_EQ(start.status().description(), "Control connection");
  EXPECT_EQ(start.runner_item_id(), "");
  EXPECT_EQ(start.runner_item_outputs_size(), 0);

  // x-request-id and the first authorization pair, nothing else; no deadline.
  ASSERT_EQ(call.client_metadata.size(), 2u);
  const std::string request_id = Value(call.client_metadata, "x-request-id");
  EXPECT_EQ(request_id.rfind("runner-control-", 0), 0u) << request_id;
  EXPECT_TRUE(vp_test::IsLowerHex(std::string_view(request_id).substr(15), 32)) << request_id;
  EXPECT_EQ(Value(call.client_metadata, "authorization"), "Key test-pat");
  EXPECT_EQ(call.deadline, std::nullopt);

  ASSERT_TRUE(Eventually([&] { return log_.contains(kEndedLine); }));
  const auto info = log_.texts(Level::kInfo);
  const std::vector<std::string> control_lines = {
      kEntryLine,
      kEstablishedLine,
      "Cancellation received on control connection for item_id: " + cancel_a,
      "Cancellation received on control connection for item_id: ",
      "Cancellation received on control connection for item_id: " + cancel_b,
      kEndedLine};
  std::vector<std::string> seen;
  for (const auto& line : info) {
    if (std::find(control_lines.begin(), control_lines.end(), line) != control_lines.end()) seen.push_back(line);
  }
  EXPECT_EQ(seen, control_lines) << log_.all_text();
}

TEST_F(ControlConnectionTest, ReconnectsAfterAnEndedStreamAndAfterAGrpcError) {
  auto ended = std::make_shared<Moment>();
  auto second_began = std::make_shared<Moment>();
  auto failed = std::make_shared<Moment>();
  auto third_began = std::make_shared<Moment>();
  server_.QueueScript(Script().Expect(1).Run([ended] { ended->Mark(); }).Finish(grpc::Status::OK));
  server_.QueueScript(Script()
                          .Run([second_began] { second_began->Mark(); })
                          .Expect(1)
                          .Run([failed] { failed->Mark(); })
                          .Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance")));
  server_.QueueScript(Script().Run([third_began] { third_began->Mark(); }).Expect(1));
  MakeRunner(server_.base_url());
  StartLoop();

  ASSERT_TRUE(server_.WaitForMessages(2, 1));
  // The server records a message before the third script may have run its
  // first step.
  ASSERT_TRUE(Eventually([&] { return third_began->at() != Clock::time_point(); }));
  const auto ids = RequestIds();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a new request id per attempt";
  for (int i = 0; i < 3; ++i) {
    const auto call = server_.call(i);
    ASSERT_EQ(call.received.size(), 1u);
    EXPECT_EQ(call.received[0].runner_id(), "control-runner-1");
  }
  EXPECT_EQ(log_.count(kEndedLine), 1);
  EXPECT_EQ(log_.texts(Level::kWarning),
            std::vector<std::string>{
                "Control connection gRPC error: UNAVAILABLE: maintenance, reconnecting in 5s..."});
  // A pause of 1 s after a stream that ended, 5 s + 1 s after a failure.
  const auto second = vp::base::scaled(vp::base::Seconds(1.0));
  const auto sixth = vp::base::scaled(vp::base::Seconds(6.0));
  EXPECT_GE(second_began->at() - ended->at(), second);
  EXPECT_GE(third_began->at() - failed->at(), sixth);
}

TEST_F(ControlConnectionTest, AClosedChannelIsAnErrorUntilARefreshBringsANewStub) {
  MakeRunner(server_.base_url());
  TestRunner* runner = runner_.get();
  server_.QueueScript(Script().Expect(1).Run([runner] { runner->channel()->close(); }).Finish(grpc::Status::OK));
  StartLoop();

  const std::string error = "Control connection error: Cannot invoke RPC: Channel closed!, reconnecting in 5s...";
  ASSERT_TRUE(Eventually([&] { return log_.count(error) >= 2; })) << log_.all_text();
  EXPECT_EQ(server_.call_count(), 1);

  runner_->_update_stub();
  ASSERT_TRUE(server_.WaitForMessages(1, 1));
  EXPECT_EQ(server_.call(1).received[0].runner_id(), "control-runner-1");
}

TEST_F(ControlConnectionTest, ARefreshEndsTheLiveStreamAndTheNextAttemptOpensOnTheNewStub) {
  // The stream's connection may have died without a word (the reason for the
  // refresh); left open, it would wait on it for good and every cancellation
  // would be lost.
  auto reopened = std::make_shared<Moment>();
  server_.QueueScript(Script().Expect(1));  // held open until the client ends it
  server_.QueueScript(Script().Run([reopened] { reopened->Mark(); }).Expect(1));
  MakeRunner(server_.base_url());
  StartLoop();
  ASSERT_TRUE(server_.WaitForMessages(0, 1));
  const std::shared_ptr<vandelor::client::V2Stub> old_stub = runner_->stub();

  const auto refreshed = Clock::now();
  runner_->_update_stub(old_stub);
  ASSERT_NE(runner_->stub(), old_stub);
  ASSERT_TRUE(server_.WaitForCallDone(0)) << log_.all_text();
  EXPECT_TRUE(server_.call(0).cancelled);
  // The old channel is closed: a call that gets through is on the new stub.
  ASSERT_TRUE(server_.WaitForMessages(1, 1)) << log_.all_text();
  EXPECT_EQ(server_.call(1).received[0].runner_id(), "control-runner-1");
  const auto warnings = log_.texts(Level::kWarning);
  ASSERT_EQ(warnings.size(), 1u) << log_.all_text();
  EXPECT_THAT(warnings[0], ::testing::StartsWith("Control connection gRPC error: CANCELLED"));
  EXPECT_THAT(warnings[0], ::testing::EndsWith(", reconnecting in 5s..."));
  // The server records the message on its reactor before the call's script
  // thread may have run its first step.
  ASSERT_TRUE(Eventually([&] { return reopened->marked(); }));
  EXPECT_GE(reopened->at() - refreshed, vp::base::scaled(vp::base::Seconds(6.0)));
}

TEST_F(ControlConnectionTest, StopTakesEffectOnlyOnceTheLiveStreamEnds) {
  auto finish_now = std::make_shared<absl::Notification>();
  server_.QueueScript(Script().Expect(1).Run([finish_now] { finish_now->WaitForNotification(); }).Finish());
  MakeRunner(server_.base_url());
  StartLoop();
  ASSERT_TRUE(server_.WaitForMessages(0, 1));

  runner_->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(server_.call(0).cancelled) << "stop() leaves the control call alone";
  EXPECT_FALSE(log_.contains(kStoppedLine));

  finish_now->Notify();
  loop_.join();
  EXPECT_EQ(server_.call_count(), 1) << "no attempt after the stop";
  const auto info = log_.texts(Level::kInfo);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), kStoppedLine);
  EXPECT_THAT(info, Contains(kEndedLine));
}

TEST_F(ControlConnectionTest, StopCutsShortThePauseAfterAFailedAttempt) {
  // Unscaled: the pause after a failure is 5 s + 1 s.
  vp_test::ScopedTimeScale real_time(1.0);
  server_.QueueScript(Script().Expect(1).Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance")));
  MakeRunner(server_.base_url());
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return log_.contains("reconnecting in 5s..."); })) << log_.all_text();

  const auto stop_at = Clock::now();
  runner_->stop();
  loop_.join();
  EXPECT_LT(Clock::now() - stop_at, std::chrono::milliseconds(2500)) << "the pause ran its course";
  EXPECT_EQ(server_.call_count(), 1) << "no attempt after the stop";
  // stop() logs its own line once it has woken the loop: the two threads' lines
  // may come in either order.
  std::vector<std::string> info = log_.texts(Level::kInfo);
  std::erase(info, std::string("Stopping runner..."));
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), kStoppedLine);
}

TEST_F(ControlConnectionTest, WithoutAStubItWaitsSilentlyAndConnectsOnceOneArrives) {
  // Port 1 on the loopback: nothing listens there, so the first refresh fails.
  MakeRunner("http://127.0.0.1:1");
  ASSERT_EQ(runner_->stub(), nullptr);
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return log_.contains(kEntryLine); })) << log_.all_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ten 1 s (scaled) waits
  EXPECT_EQ(log_.texts(Level::kInfo), std::vector<std::string>{kEntryLine});
  EXPECT_TRUE(log_.texts(Level::kWarning).empty());
  EXPECT_TRUE(log_.texts(Level::kError).empty());

  auto auth = std::make_shared<vandelor::client::AuthHelper>("user-1", "", server_.base_url(), "test-pat", "");
  runner_->set_stub_factory([auth] { return auth->get_stub_and_channel(); });
  runner_->_update_stub();
  ASSERT_TRUE(server_.WaitForMessages(0, 1));
  EXPECT_EQ(server_.call(0).received[0].runner_id(), "control-runner-1");
}

TEST_F(ControlConnectionTest, AStoppedRunnerNeverConnects) {
  MakeRunner(server_.base_url());
  runner_->stop();
  log_.clear();
  vp::_start_control_connection(*runner_);
  EXPECT_EQ(server_.call_count(), 0);
  EXPECT_EQ(log_.texts(Level::kInfo), (std::vector<std::string>{kEntryLine, kStoppedLine}));
}

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

TEST_F(ControlConnectionTest, StartRunsItOnItsOwnThreadAndDestroyingTheRunnerEndsIt) {
  vp::BaseRunnerOptions options = vp_test::RunnerOptions(server_.base_url());
  options.num_parallel_polls = 1;
  // The work streams end empty after a moment, as from an API without work:
  // a work stream left open would time out and refresh the stub, and a
  // refresh ends the control stream.
  server_.SetDefaultScript(Script().Expect(1).Choose([](const std::vector<Script::Message>& received) {
    if (received[0].runner_id() == "control-runner-1") return Script();
    return Script().Sleep(std::chrono::milliseconds(100)).Finish();
  }));
  runner_ = std::make_unique<TestRunner>(options);
  std::thread host([this] { runner_->start(); });

  // The work loop may open calls of its own; find the control call.
  std::optional<int> control;
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < server_.call_count(); ++i) {
      const auto call = server_.call(i);
      if (!call.received.empty() && call.received[0].runner_id() == "control-runner-1") control = i;
    }
    return control.has_value();
  }));
  EXPECT_THAT(ThreadNames(), Contains("control-connect"));

  runner_->stop();
  host.join();  // start() returns without waiting for the control thread
  EXPECT_FALSE(server_.call(*control).cancelled);
  EXPECT_FALSE(log_.contains(kStoppedLine));

  runner_.reset();
  ASSERT_TRUE(server_.WaitForCallDone(*control));
  EXPECT_TRUE(server_.call(*control).cancelled) << "the destructor cancels the live control call";
  EXPECT_TRUE(log_.contains(kStoppedLine));
  EXPECT_THAT(ThreadNames(), ::testing::Not(Contains("control-connect")));
}

}  // namespace
