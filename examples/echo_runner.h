// A small model for the example host: it echoes what it is given.
//
//   runner_item_predict   one output per input: "echo: <input text>"; for an
//                         image input (a video frame of an auto-annotation
//                         task) the concept "frame" with value 1.0 instead
//   runner_item_generate  one output per word of each input's text, with a
//                         short pause between words (so a cancellation can
//                         land in the middle)
//   runner_item_stream    one output per incoming item, echoing its texts
//
// A cancelled item stops the work on it: the host's abort callback calls
// cancel(), and the generate and stream hooks stop before their next output.
//
// Thread-safe: the hooks share only the table of items being worked on.
#ifndef VANDELOR_PROTOCOL_EXAMPLES_ECHO_RUNNER_H_
#define VANDELOR_PROTOCOL_EXAMPLES_ECHO_RUNNER_H_

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "absl/synchronization/mutex.h"

#include "vandelor_protocol/vandelor_protocol.h"

namespace echo {

namespace api = vandelor::api;

// The items that hooks are working on, and which of them the API cancelled.
// Thread-safe. A cancellation of an item no hook works on is dropped: the
// runner itself skips an item that was cancelled before it was handed on.
class ItemCancellations {
 public:
  // Marks `item_id` cancelled for the hooks working on it.
  void cancel(const std::string& item_id) {
    absl::MutexLock lock(&mu_);
    auto it = working_.find(item_id);
    if (it != working_.end()) it->second.cancelled = true;
  }

  // Registers the calling hook's item (the one get_item_id() names) for as
  // long as it lives.
  class Work {
   public:
    explicit Work(ItemCancellations& table)
        : table_(table), item_id_(vandelor_protocol::get_item_id().value_or("")) {
      absl::MutexLock lock(&table_.mu_);
      ++table_.working_[item_id_].hooks;
    }
    ~Work() {
      absl::MutexLock lock(&table_.mu_);
      auto it = table_.working_.find(item_id_);
      if (--it->second.hooks == 0) table_.working_.erase(it);
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

    // Waits for `pause` or until the item is cancelled; true when it is.
    bool cancelled_within(std::chrono::milliseconds pause) {
      absl::MutexLock lock(&table_.mu_);
      const Entry& entry = table_.working_[item_id_];
      table_.mu_.AwaitWithTimeout(absl::Condition(&entry.cancelled), absl::FromChrono(pause));
      return entry.cancelled;
    }

   private:
    ItemCancellations& table_;
    const std::string item_id_;
  };

 private:
  struct Entry {
    int hooks = 0;
    bool cancelled = false;
  };
  absl::Mutex mu_;
  std::map<std::string, Entry> working_ ABSL_GUARDED_BY(mu_);
};

class EchoRunner : public vandelor_protocol::BaseRunner {
 public:
  explicit EchoRunner(vandelor_protocol::BaseRunnerOptions options,
                      std::chrono::milliseconds word_pause = std::chrono::milliseconds(200))
      : BaseRunner(std::move(options)), word_pause_(word_pause) {}

  // The table the abort callback marks; shared, so that a callback may
  // outlive the runner.
  std::shared_ptr<ItemCancellations> cancellations() const { return cancellations_; }

  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override {
    api::RunnerItemOutput out;
    auto* response = out.mutable_multi_output_response();
    response->mutable_status()->set_code(api::status::SUCCESS);
    for (const auto& input : request.post_model_outputs_request().inputs()) {
      if (!input.data().image().base64().empty()) {
        AddFrameConcept(response);
      } else {
        AddText(response, "echo: " + input.data().text().raw());
      }
    }
    return out;
  }

  vandelor_protocol::base::Generator<api::RunnerItemOutput> runner_item_generate(
      api::RunnerItem request) override {
    ItemCancellations::Work work(*cancellations_);
    for (const auto& input : request.post_model_outputs_request().inputs()) {
      std::istringstream words(input.data().text().raw());
      std::string word;
      while (words >> word) {
        if (work.cancelled_within(word_pause_)) co_return;
        api::RunnerItemOutput out;
        auto* response = out.mutable_multi_output_response();
        response->mutable_status()->set_code(api::status::SUCCESS);
        AddText(response, word);
        co_yield out;
      }
    }
  }

  vandelor_protocol::base::Generator<api::RunnerItemOutput> runner_item_stream(
      vandelor_protocol::base::Generator<api::RunnerItem> request_iterator) override {
    ItemCancellations::Work work(*cancellations_);
    while (std::optional<api::RunnerItem> item = request_iterator.next()) {
      if (work.cancelled_within(std::chrono::milliseconds(0))) co_return;
      co_yield runner_item_predict(*item);
    }
  }

  api::RunnerItemOutput get_runner_item_output_for_status(const api::status::Status& status) override {
    api::RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }

 private:
  static void AddText(api::MultiOutputResponse* response, const std::string& text) {
    auto* output = response->add_outputs();
    output->mutable_status()->set_code(api::status::SUCCESS);
    output->mutable_data()->mutable_text()->set_raw(text);
  }

  static void AddFrameConcept(api::MultiOutputResponse* response) {
    auto* output = response->add_outputs();
    output->mutable_status()->set_code(api::status::SUCCESS);
    auto* frame = output->mutable_data()->add_concepts();
    frame->set_id("frame");
    frame->set_value(1.0f);
  }

  const std::chrono::milliseconds word_pause_;
  const std::shared_ptr<ItemCancellations> cancellations_ = std::make_shared<ItemCancellations>();
};

}  // namespace echo

#endif  // VANDELOR_PROTOCOL_EXAMPLES_ECHO_RUNNER_H_
