// A minimal runner and auto-annotation task for tests of the runner core.
//
// TestRunner supplies the four work hooks (each answers SUCCESS with the
// item's id as text; a test may run code of its own in the predict hook) and
// lets a test replace the refresh's creation of the stub and channel,
// counting every creation. FakeTask is a task that records its start(),
// refresh() and stop() calls and can be told to fail its start and stop. ScopedTimeScale shrinks the library's waits
// for one test.
#ifndef VP_TESTS_SUPPORT_TEST_RUNNER_H_
#define VP_TESTS_SUPPORT_TEST_RUNNER_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "vandelor_protocol/auto_annotation_task.h"
#include "vandelor_protocol/base/clock.h"
#include "support/time_scale.h"
#include "vandelor_protocol/base/errors.h"
#include "vandelor_protocol/base_runner.h"

namespace vp_test {

namespace vp = ::vandelor_protocol;

// Options for a runner on `base_url` with the identity the tests expect.
inline vp::BaseRunnerOptions RunnerOptions(std::string base_url) {
  vp::BaseRunnerOptions options;
  options.runner_id = "runner-1";
  options.nodepool_id = "nodepool-1";
  options.compute_cluster_id = "cluster-1";
  options.user_id = "user-1";
  options.base_url = std::move(base_url);
  options.pat = "test-pat";
  return options;
}

// Thread-safe, like BaseRunner. The hooks keep no state.
class TestRunner : public vp::BaseRunner {
 public:
  using StubAndChannel = BaseRunner::StubAndChannel;
  using Factory = std::function<StubAndChannel()>;

  explicit TestRunner(vp::BaseRunnerOptions options) : BaseRunner(std::move(options)) {}

  vp::api::RunnerItemOutput get_runner_item_output_for_status(const vp::api::status::Status& status) override {
    vp::api::RunnerItemOutput output;
    *output.mutable_multi_output_response()->mutable_status() = status;
    return output;
  }
  vp::api::RunnerItemOutput runner_item_predict(const vp::api::RunnerItem& request) override {
    std::function<void(const vp::api::RunnerItem&)> on_predict;
    {
      absl::MutexLock lock(&mu_);
      on_predict = on_predict_;
    }
    if (on_predict) on_predict(request);
    vp::api::RunnerItemOutput output;
    auto* response = output.mutable_multi_output_response();
    response->mutable_status()->set_code(vp::api::status::SUCCESS);
    response->add_outputs()->mutable_data()->mutable_text()->set_raw(request.id());
    return output;
  }
  vp::base::Generator<vp::api::RunnerItemOutput> runner_item_generate(vp::api::RunnerItem request) override {
    co_yield runner_item_predict(request);
  }
  vp::base::Generator<vp::api::RunnerItemOutput> runner_item_stream(
      vp::base::Generator<vp::api::RunnerItem> request_iterator) override {
    while (std::optional<vp::api::RunnerItem> item = request_iterator.next()) {
      co_yield runner_item_predict(*item);
    }
  }

  // Replaces the creation of later refreshes (the constructor's own refresh
  // always uses the client's). An empty factory restores the client's.
  void set_stub_factory(Factory factory) {
    absl::MutexLock lock(&mu_);
    factory_ = std::move(factory);
  }
  // Runs at the start of every runner_item_predict, on the caller's thread.
  void set_on_predict(std::function<void(const vp::api::RunnerItem&)> on_predict) {
    absl::MutexLock lock(&mu_);
    on_predict_ = std::move(on_predict);
  }

  // Creations run by refreshes since construction.
  int creations() const { return creations_->load(); }

  // The client's own creation, for factories that wrap it.
  Factory client_factory() const { return BaseRunner::_stub_and_channel_factory(); }

 protected:
  std::function<StubAndChannel()> _stub_and_channel_factory() const override {
    Factory factory;
    {
      absl::MutexLock lock(&mu_);
      factory = factory_;
    }
    if (!factory) factory = BaseRunner::_stub_and_channel_factory();
    // The creation may outlive the runner: it owns the counter with it.
    return [counter = creations_, factory = std::move(factory)] {
      counter->fetch_add(1);
      return factory();
    };
  }

 private:
  mutable absl::Mutex mu_;
  Factory factory_ ABSL_GUARDED_BY(mu_);
  std::function<void(const vp::api::RunnerItem&)> on_predict_ ABSL_GUARDED_BY(mu_);
  const std::shared_ptr<std::atomic<int>> creations_ = std::make_shared<std::atomic<int>>(0);
};

// A task that only records. Thread-safe.
class FakeTask : public vp::AutoAnnotationTaskBase {
 public:
  explicit FakeTask(std::string item_id) : item_id_(std::move(item_id)) {}

  const std::string& item_id() const override { return item_id_; }
  bool done() const override { return done_.load(); }
  void stop(bool wait = true) override {
    std::function<void(bool)> on_stop;
    {
      absl::MutexLock lock(&mu_);
      stops_.push_back(wait);
      on_stop = on_stop_;
    }
    if (on_stop) on_stop(wait);
    if (fail_stop_.load()) throw vp::base::RuntimeError("task stop failed");
  }
  // Recorded, then stop(false).
  void stop_replaced() override {
    replacements_.fetch_add(1);
    stop(/*wait=*/false);
  }
  // Answers SUCCESS "Auto-annotation task started." with one output whose id
  // is the task's item id, or throws "task start failed" when told to.
  vp::api::RunnerItemOutput start() override {
    starts_.fetch_add(1);
    if (fail_start_.load()) throw vp::base::RuntimeError("task start failed");
    vp::api::RunnerItemOutput output;
    auto* response = output.mutable_multi_output_response();
    response->mutable_status()->set_code(vp::api::status::SUCCESS);
    response->mutable_status()->set_description("Auto-annotation task started.");
    response->add_outputs()->set_id(item_id_);
    return output;
  }
  void refresh(const std::string& item_id, const vp::api::AutoAnnotationRequest& request) override {
    absl::MutexLock lock(&mu_);
    refreshes_.emplace_back(item_id, request.task().id());
  }

  void set_done(bool done) { done_ = done; }
  void set_fail_stop(bool fail) { fail_stop_ = fail; }
  void set_fail_start(bool fail) { fail_start_ = fail; }
  int starts() const { return starts_.load(); }
  int replacements() const { return replacements_.load(); }
  // (item id, task id) of every refresh() so far.
  std::vector<std::pair<std::string, std::string>> refreshes() const {
    absl::MutexLock lock(&mu_);
    return refreshes_;
  }
  // Runs in every stop(), before a failing stop throws.
  void set_on_stop(std::function<void(bool wait)> on_stop) {
    absl::MutexLock lock(&mu_);
    on_stop_ = std::move(on_stop);
  }
  // The `wait` argument of every stop() so far.
  std::vector<bool> stops() const {
    absl::MutexLock lock(&mu_);
    return stops_;
  }

 private:
  const std::string item_id_;
  std::atomic<bool> done_{false};
  std::atomic<bool> fail_stop_{false};
  std::atomic<bool> fail_start_{false};
  std::atomic<int> starts_{0};
  std::atomic<int> replacements_{0};
  mutable absl::Mutex mu_;
  std::vector<bool> stops_ ABSL_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> refreshes_ ABSL_GUARDED_BY(mu_);
  std::function<void(bool)> on_stop_ ABSL_GUARDED_BY(mu_);
};

// A task whose last reference takes long to let go, as a video task's does
// while its reader finishes a frame's prediction or an upload is under way:
// the destructor waits for `gate` (at most a minute), then sets `released`.
class SlowToReleaseTask : public FakeTask {
 public:
  SlowToReleaseTask(std::string item_id, absl::Notification& gate, std::atomic<bool>& released)
      : FakeTask(std::move(item_id)), gate_(gate), released_(released) {}
  ~SlowToReleaseTask() override {
    gate_.WaitForNotificationWithTimeout(absl::Minutes(1));
    released_ = true;
  }

 private:
  absl::Notification& gate_;
  std::atomic<bool>& released_;
};

// Whether `text` is `digits` lowercase hexadecimal digits.
inline bool IsLowerHex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Enters `task` in the runner's table under `task_id`.
inline void AddTask(vp::BaseRunner& runner, std::string task_id, std::shared_ptr<vp::AutoAnnotationTaskBase> task) {
  absl::MutexLock lock(&runner.auto_annotation_tasks_lock);
  runner.auto_annotation_tasks.emplace_back(std::move(task_id), std::move(task));
}

// The task ids in the runner's table, in table order.
inline std::vector<std::string> TaskIds(vp::BaseRunner& runner) {
  absl::MutexLock lock(&runner.auto_annotation_tasks_lock);
  std::vector<std::string> ids;
  for (const auto& [task_id, task] : runner.auto_annotation_tasks) ids.push_back(task_id);
  return ids;
}

}  // namespace vp_test

#endif  // VP_TESTS_SUPPORT_TEST_RUNNER_H_
