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
// Thread-safe: the hooks keep no state of their own.
#ifndef VANDELOR_PROTOCOL_EXAMPLES_ECHO_RUNNER_H_
#define VANDELOR_PROTOCOL_EXAMPLES_ECHO_RUNNER_H_

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "vandelor_protocol/vandelor_protocol.h"

namespace echo {

namespace api = vandelor::api;

class EchoRunner : public vandelor_protocol::BaseRunner {
 public:
  explicit EchoRunner(vandelor_protocol::BaseRunnerOptions options,
                      std::chrono::milliseconds word_pause = std::chrono::milliseconds(200))
      : BaseRunner(std::move(options)), word_pause_(word_pause) {}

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
    for (const auto& input : request.post_model_outputs_request().inputs()) {
      std::istringstream words(input.data().text().raw());
      std::string word;
      while (words >> word) {
        std::this_thread::sleep_for(word_pause_);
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
    while (std::optional<api::RunnerItem> item = request_iterator.next()) {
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
};

}  // namespace echo

#endif  // VANDELOR_PROTOCOL_EXAMPLES_ECHO_RUNNER_H_
