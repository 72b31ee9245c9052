// The runner after its connection to the API goes silent: a proxy between the
// runner and the fake API stops forwarding (no reset, no close), as a dropped
// route or a vanished peer would. The work stream's read time-out leads to a
// refresh; the refresh must bring work and cancellations back on a new
// connection.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_api_server.h"
#include "support/log_capture.h"
#include "support/moment.h"
#include "support/loopback_proxy.h"
#include "support/test_runner.h"
#include "support/time_scale.h"
#include "vandelor/client/base.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base_runner.h"
#include "vandelor_protocol/utils/constants.h"

namespace {

namespace vp = vandelor_protocol;
namespace api = vandelor::api;
using vp_test::Script;
using Clock = std::chrono::steady_clock;

constexpr double kScale = 0.05;  // the 46 s read time-out becomes 2.3 s
// Room on top of the scaled waits for a loaded machine.
constexpr auto kSlack = std::chrono::seconds(10);
constexpr double kReadTimeout = vp::utils::GRPC_STREAM_READ_MESSAGE_TIMEOUT;

Clock::duration Scaled(double seconds) { return vp::base::scaled(vp::base::Seconds(seconds)); }

double ToSeconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using vp_test::Moment;

// What the scripts and the hooks share; outlives the test's threads.
struct Progress {
  std::atomic<int> control_calls{0};
  std::atomic<int> work_calls{0};
  absl::Notification control_open;
  Moment frozen;
  Moment work_back;     // the first result that reached the API after the freeze
  Moment control_back;  // the control stream that reached the API after the freeze
  Moment aborted;       // the cancellation sent on it reached the abort callback
};

class ReconnectTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (host_.joinable()) {
      runner_->stop();
      server_.Shutdown();
      // Closing the proxy's connections ends calls that a frozen one holds,
      // so that a failing test ends too.
      proxy_.reset();
      host_.join();
    }
    runner_.reset();
    vp::register_item_abort_callback(vp::_default_abort_callback);
  }

  vp_test::ScopedTimeScale scale_{kScale};
  vp_test::FakeApiServer server_;
  std::unique_ptr<vp_test::LoopbackProxy> proxy_ = std::make_unique<vp_test::LoopbackProxy>(server_.address());
  vp_test::LogCapture log_;
  std::unique_ptr<vp_test::TestRunner> runner_;
  std::thread host_;  // runs start(), or the control connection alone
};

TEST_F(ReconnectTest, AfterAFrozenConnectionWorkAndCancellationsComeBackOnANewConnection) {
  const std::string suffix = "-" + std::to_string(::getpid());
  const std::string before_id = "before-freeze" + suffix;
  const std::string after_id = "after-freeze" + suffix;
  const std::string cancel_id = "cancel-after-freeze" + suffix;
  auto progress = std::make_shared<Progress>();
  vp::register_item_abort_callback([progress, cancel_id](const std::string& id) {
    if (id == cancel_id) progress->aborted.Mark();
  });

  // The control and the work streams come in an order of their own; every
  // call is served by what its stream-start message says it is.
  server_.SetDefaultScript(Script().Expect(1).Choose(
      [progress, before_id, after_id, cancel_id](const std::vector<Script::Message>& received) {
        if (received[0].runner_id() == "control-runner-1") {
          if (progress->control_calls.fetch_add(1) == 0) {
            progress->control_open.Notify();
            return Script();  // held open
          }
          return Script().Run([progress] { progress->control_back.Mark(); }).Send(vp_test::CancelledItem(cancel_id));
        }
        switch (progress->work_calls.fetch_add(1)) {
          case 0:
            return Script().Send(vp_test::WorkItem(before_id, api::UNARY_UNARY));
          case 1:
            return Script()
                .Send(vp_test::WorkItem(after_id, api::UNARY_UNARY))
                .Expect(1)
                .Run([progress] { progress->work_back.Mark(); })
                .ExpectHalfClose()
                .Finish();
          default:
            return Script();
        }
      }));

  vp::BaseRunnerOptions options = vp_test::RunnerOptions(proxy_->base_url());
  options.num_parallel_polls = 1;
  runner_ = std::make_unique<vp_test::TestRunner>(options);
  // The connection goes silent while the model works on the first item, with
  // the control stream open on it: the result and everything after it stay
  // in the proxy.
  vp_test::LoopbackProxy* proxy = proxy_.get();
  runner_->set_on_predict([progress, proxy, before_id](const vp::api::RunnerItem& item) {
    if (item.id() != before_id) return;
    progress->control_open.WaitForNotificationWithTimeout(absl::Seconds(20));
    proxy->Freeze();
    progress->frozen.Mark();
  });
  host_ = std::thread([this] { runner_->start(); });

  // Longer than the bounds asserted below, so that a late arrival is
  // measured rather than missed.
  const auto give_up = Clock::now() + Scaled(kReadTimeout + 6.0) + 2 * kSlack;
  while (!progress->aborted.marked() && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(progress->frozen.marked()) << "the first item never reached the model\n" << log_.all_text();
  ASSERT_TRUE(progress->aborted.marked()) << "the cancellation never reached the abort callback\n"
                                          << log_.all_text();
  ASSERT_TRUE(progress->work_back.marked()) << "no work reached the API after the freeze\n" << log_.all_text();
  const Clock::time_point frozen = progress->frozen.at();

  // One connection before the freeze, one made by the refresh.
  EXPECT_EQ(proxy_->accepted(), 2);
  EXPECT_TRUE(log_.contains("Timed out getting message. Server may be slow or unresponsive.") ||
              log_.contains("Timed out getting initial RPC metadata. Server may be slow or unresponsive."))
      << log_.all_text();
  EXPECT_TRUE(log_.contains("Existing gRPC channel closed before creating new stub."));
  EXPECT_EQ(progress->control_calls.load(), 2);

  // The result posted after the refresh is the second item's.
  bool after_result_seen = false;
  for (int i = 0; i < server_.call_count(); ++i) {
    for (const auto& message : server_.call(i).received) {
      if (message.runner_item_id() == after_id) after_result_seen = true;
      EXPECT_NE(message.runner_item_id(), before_id) << "a result sent into the frozen connection arrived";
    }
  }
  EXPECT_TRUE(after_result_seen);

  // Work is back after the read time-out, the refresh and the 1 s pause; the
  // control stream 6 s after the refresh ended its stream.
  const auto work_after = progress->work_back.at() - frozen;
  const auto control_after = progress->control_back.at() - frozen;
  const auto cancel_after = progress->aborted.at() - frozen;
  EXPECT_GE(work_after, Scaled(kReadTimeout));
  EXPECT_LT(work_after, Scaled(kReadTimeout + 1.0) + kSlack);
  EXPECT_GE(control_after, Scaled(kReadTimeout + 6.0));
  EXPECT_LT(control_after, Scaled(kReadTimeout + 6.0) + kSlack);
  EXPECT_GE(cancel_after, control_after);
  std::cout << "after the freeze (scale " << kScale << "): work back in " << ToSeconds(work_after)
            << " s (unscaled " << ToSeconds(work_after) / kScale << " s), control stream back in "
            << ToSeconds(control_after) << " s (unscaled " << ToSeconds(control_after) / kScale
            << " s), cancellation handled in " << ToSeconds(cancel_after) << " s (unscaled "
            << ToSeconds(cancel_after) / kScale << " s)\n";
}

TEST_F(ReconnectTest, TheControlStreamNoticesASilentConnectionByItselfAndComesBack) {
  // No work stream here to time out and refresh: the channel's keep-alive
  // finds the dead connection, the stream fails, and the next attempt
  // reconnects the same channel. Pings at the API's own rate (a minute)
  // would make this test take that long.
  const std::string cancel_id = "cancel-after-keepalive-" + std::to_string(::getpid());
  auto progress = std::make_shared<Progress>();
  vp::register_item_abort_callback([progress, cancel_id](const std::string& id) {
    if (id == cancel_id) progress->aborted.Mark();
  });
  server_.SetDefaultScript(Script().Expect(1).Choose([progress, cancel_id](const std::vector<Script::Message>&) {
    if (progress->control_calls.fetch_add(1) == 0) {
      progress->control_open.Notify();
      return Script();
    }
    return Script().Run([progress] { progress->control_back.Mark(); }).Send(vp_test::CancelledItem(cancel_id));
  }));

  runner_ = std::make_unique<vp_test::TestRunner>(vp_test::RunnerOptions(proxy_->base_url()));
  const vandelor::client::KeepAlive quick{std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
  auto auth = std::make_shared<vandelor::client::AuthHelper>("user-1", "", proxy_->base_url(), "test-pat", "",
                                                             vandelor::client::kDefaultConnectTimeout, quick);
  runner_->set_stub_factory([auth] { return auth->get_stub_and_channel(); });
  runner_->_update_stub();
  const int connections_before = proxy_->accepted();
  host_ = std::thread([this] { vp::_start_control_connection(*runner_); });
  ASSERT_TRUE(progress->control_open.WaitForNotificationWithTimeout(absl::Seconds(20)));

  proxy_->Freeze();
  const Clock::time_point frozen = Clock::now();
  const auto give_up = frozen + Scaled(6.0) + 2 * kSlack;
  while (!progress->aborted.marked() && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(progress->aborted.marked()) << "the cancellation never reached the abort callback\n"
                                          << log_.all_text();
  EXPECT_EQ(proxy_->accepted(), connections_before + 1);
  EXPECT_EQ(runner_->creations(), 1) << "the control connection never refreshes the stub";
  const auto warnings = log_.texts(vandelor::logging::Level::kWarning);
  ASSERT_FALSE(warnings.empty());
  EXPECT_THAT(warnings[0], ::testing::StartsWith("Control connection gRPC error: UNAVAILABLE"));
  // About a second to notice, then the 6 s (scaled) pause after a failure.
  const auto control_after = progress->control_back.at() - frozen;
  EXPECT_GE(control_after, Scaled(6.0));
  EXPECT_LT(control_after, quick.time + quick.timeout + Scaled(6.0) + kSlack);
  std::cout << "after the freeze (keep-alive " << quick.time.count() << " ms + " << quick.timeout.count()
            << " ms, scale " << kScale << "): control stream back in " << ToSeconds(control_after) << " s\n";
}

}  // namespace
