// Shared helpers of the work-loop tests: a runner with a scriptable fake model,
// a fixture that runs the work loop against the fake API server, and message
// builders.
#ifndef VP_TESTS_WORK_LOOP_FIXTURE_H_
#define VP_TESTS_WORK_LOOP_FIXTURE_H_

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>

#include "support/time_scale.h"
#include "support/env_guard.h"
#include "support/fake_api_server.h"
#include "support/log_capture.h"
#include "support/sigterm_guard.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/errors.h"
#include "vandelor_protocol/base_runner.h"

namespace vp_work_loop {

namespace api = vandelor::api;
namespace base = vandelor_protocol::base;
namespace vp = vandelor_protocol;
using vp_test::FakeApiServer;
using vp_test::Script;

inline constexpr char kPat[] = "pat-test-secret-123";

using TimeScale = vp_test::ScopedTimeScale;

// A real duration of `seconds` configured seconds under the current scale.
inline vp_test::Duration Scaled(double seconds) { return base::scaled(base::Seconds(seconds)); }

// The largest number of inputs being worked on at once by the fake model,
// counted while a hook body runs (not while a stream is suspended).
class InFlight {
 public:
  void Enter(int n) {
    absl::MutexLock lock(&mu_);
    current_ += n;
    if (current_ > max_) max_ = current_;
  }
  void Leave(int n) {
    absl::MutexLock lock(&mu_);
    current_ -= n;
  }
  int max() const {
    absl::MutexLock lock(&mu_);
    return max_;
  }

 private:
  mutable absl::Mutex mu_;
  int current_ ABSL_GUARDED_BY(mu_) = 0;
  int max_ ABSL_GUARDED_BY(mu_) = 0;
};

// Ids of the inputs of a request.
inline std::vector<std::string> InputIds(const api::RunnerItem& item) {
  std::vector<std::string> ids;
  for (const auto& input : item.post_model_outputs_request().inputs()) ids.push_back(input.id());
  return ids;
}

// The default answer: status "chunk-<first input id>" and one output per
// input, carrying that input's id.
inline api::RunnerItemOutput EchoOutput(const api::RunnerItem& item) {
  api::RunnerItemOutput out;
  auto* response = out.mutable_multi_output_response();
  response->mutable_status()->set_code(api::status::SUCCESS);
  const auto ids = InputIds(item);
  response->mutable_status()->set_description("chunk-" + (ids.empty() ? item.id() : ids.front()));
  for (const auto& id : ids) response->add_outputs()->set_id(id);
  return out;
}

// An output with a single output id.
inline api::RunnerItemOutput OutputWithId(const std::string& id) {
  api::RunnerItemOutput out;
  out.mutable_multi_output_response()->mutable_status()->set_code(api::status::SUCCESS);
  out.mutable_multi_output_response()->mutable_status()->set_description(id);
  out.mutable_multi_output_response()->add_outputs()->set_id(id);
  return out;
}

// A runner whose hooks are set by the test before the loop runs. Every call
// of a hook is recorded.
class FakeModelRunner : public vp::BaseRunner {
 public:
  using Predict = std::function<api::RunnerItemOutput(const api::RunnerItem&)>;
  using Generate = std::function<base::Generator<api::RunnerItemOutput>(api::RunnerItem)>;
  using Stream = std::function<base::Generator<api::RunnerItemOutput>(base::Generator<api::RunnerItem>)>;
  using ForStatus = std::function<api::RunnerItemOutput(const api::status::Status&)>;
  using StubAndChannel = BaseRunner::StubAndChannel;
  using Factory = std::function<StubAndChannel()>;

  using BaseRunner::BaseRunner;

  // The hooks; set them before the loop starts.
  Predict predict = [](const api::RunnerItem& item) { return EchoOutput(item); };
  Generate generate = [](api::RunnerItem item) -> base::Generator<api::RunnerItemOutput> {
    co_yield EchoOutput(item);
  };
  Stream stream = [](base::Generator<api::RunnerItem> items) -> base::Generator<api::RunnerItemOutput> {
    while (auto item = items.next()) co_yield OutputWithId("echo-" + item->id());
  };
  // Default: the status itself as the output's status.
  ForStatus for_status = [](const api::status::Status& status) {
    api::RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  };
  // When set, refreshes of the stub run this instead of the client's own.
  // Shared so that a refresh thread may outlive the runner.
  std::shared_ptr<Factory> factory;

  // Requests the hooks were called with, in order.
  std::vector<api::RunnerItem> predicted() const {
    absl::MutexLock lock(&mu_);
    return predicted_;
  }
  std::vector<api::RunnerItem> generated() const {
    absl::MutexLock lock(&mu_);
    return generated_;
  }
  int hook_calls() const {
    absl::MutexLock lock(&mu_);
    return static_cast<int>(predicted_.size() + generated_.size()) + streams_;
  }

  api::RunnerItemOutput get_runner_item_output_for_status(const api::status::Status& status) override {
    return for_status(status);
  }
  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override {
    {
      absl::MutexLock lock(&mu_);
      predicted_.push_back(request);
    }
    return predict(request);
  }
  base::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem request) override {
    {
      absl::MutexLock lock(&mu_);
      generated_.push_back(request);
    }
    return generate(std::move(request));
  }
  base::Generator<api::RunnerItemOutput> runner_item_stream(base::Generator<api::RunnerItem> items) override {
    {
      absl::MutexLock lock(&mu_);
      ++streams_;
    }
    return stream(std::move(items));
  }

 protected:
  std::function<StubAndChannel()> _stub_and_channel_factory() const override {
    if (!factory) return BaseRunner::_stub_and_channel_factory();
    return [f = factory] { return (*f)(); };
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<api::RunnerItem> predicted_ ABSL_GUARDED_BY(mu_);
  std::vector<api::RunnerItem> generated_ ABSL_GUARDED_BY(mu_);
  int streams_ ABSL_GUARDED_BY(mu_) = 0;
};

// Records the ids the process-wide abort callback is called with.
class AbortRecorder {
 public:
  static AbortRecorder& Get() {
    static AbortRecorder& r = *new AbortRecorder();
    return r;
  }
  void Install() {
    vp::register_item_abort_callback([this](const std::string& id) {
      absl::MutexLock lock(&mu_);
      ids_.push_back(id);
    });
  }
  bool WaitFor(const std::string& id, vp_test::Duration bound = vp_test::kDefaultWait) const {
    auto seen = [&]() {
      mu_.AssertReaderHeld();
      return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
    };
    absl::MutexLock lock(&mu_);
    return mu_.AwaitWithTimeout(absl::Condition(&seen), absl::FromChrono(bound));
  }
  bool Seen(const std::string& id) const { return WaitFor(id, std::chrono::milliseconds(0)); }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> ids_ ABSL_GUARDED_BY(mu_);
};

// An item id no other test of the process uses (aborted ids are remembered
// process-wide).
inline std::string UniqueId(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(counter.fetch_add(1)) + "-" + std::to_string(::getpid());
}

// A model request with `n` inputs "in0".."in<n-1>" and model id "m1".
inline api::PostModelOutputsRequest Inputs(int n) {
  api::PostModelOutputsRequest request;
  request.set_model_id("m1");
  for (int i = 0; i < n; ++i) request.add_inputs()->set_id("in" + std::to_string(i));
  return request;
}

// Output ids of a result message's single output.
inline std::vector<std::string> OutputIds(const api::PostRunnerItemOutputsRequest& message) {
  std::vector<std::string> ids;
  if (message.runner_item_outputs_size() != 1) return ids;
  for (const auto& output : message.runner_item_outputs(0).multi_output_response().outputs()) {
    ids.push_back(output.id());
  }
  return ids;
}

// Runs the work loop of one runner on a thread of its own, against `server`.
class WorkLoopTest : public ::testing::Test {
 protected:
  explicit WorkLoopTest(double time_scale = 0.01) : scale_(time_scale) {
    vp_test::EndOnSigterm();
    env_.Set("VANDELOR_USER_ID", "user-1")
        .Set("VANDELOR_RUNNER_REPLICA_ID", "replica-1")
        .Unset("VANDELOR_PAT")
        .Unset("VANDELOR_SESSION_TOKEN")
        // Tests that cut requests set their own batch size.
        .Set("VANDELOR_MAX_BATCH_SIZE", "4")
        .Unset("MAX_CONN_ERROR_INTERVAL_SEC");
    AbortRecorder::Get().Install();
  }

  ~WorkLoopTest() override {
    StopLoop();
    runner_.reset();
  }

  vp::BaseRunnerOptions Options(int polls) {
    return vp::BaseRunnerOptions{.runner_id = "runner-1",
                                 .nodepool_id = "nodepool-1",
                                 .compute_cluster_id = "cluster-1",
                                 .base_url = server_.base_url(),
                                 .pat = kPat,
                                 .num_parallel_polls = polls};
  }

  FakeModelRunner& MakeRunner(int polls = 1) {
    runner_ = std::make_unique<FakeModelRunner>(Options(polls));
    return *runner_;
  }

  // Starts the work loop (the control connection is not started, so every
  // call the server sees is a work call).
  void StartLoop() {
    loop_done_ = false;
    loop_ = std::thread([this] {
      try {
        runner_->_long_poll_loop();
      } catch (...) {
        absl::MutexLock lock(&mu_);
        loop_error_ = std::current_exception();
      }
      absl::MutexLock lock(&mu_);
      loop_done_ = true;
    });
  }

  // Waits until the loop has returned (or thrown) by itself.
  bool WaitLoopDone(vp_test::Duration bound = vp_test::kDefaultWait) {
    absl::MutexLock lock(&mu_);
    return mu_.AwaitWithTimeout(absl::Condition(&loop_done_), absl::FromChrono(bound));
  }

  // Stops the runner and joins the loop's thread.
  void StopLoop() {
    if (!loop_.joinable()) return;
    runner_->stop();
    loop_.join();
  }

  std::exception_ptr loop_error() {
    absl::MutexLock lock(&mu_);
    return loop_error_;
  }

  TimeScale scale_;
  vp_test::EnvGuard env_;
  FakeApiServer server_;
  vp_test::LogCapture logs_;
  std::unique_ptr<FakeModelRunner> runner_;

 private:
  std::thread loop_;
  absl::Mutex mu_;
  bool loop_done_ ABSL_GUARDED_BY(mu_) = false;
  std::exception_ptr loop_error_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vp_work_loop

#endif  // VP_TESTS_WORK_LOOP_FIXTURE_H_
