// vandelor-emulator: a local stand-in for the API's runner endpoint.
//
// It serves ProcessRunnerItems on loopback, hands out the work items it is
// given to the runners that poll it, sends cancellations on their control
// connections, and prints every output it receives (a failure with its stack
// trace lines). It also takes the annotation uploads of auto-annotation tasks
// (PostAnnotations) and prints them. With --exit-when-done it exits once
// every item has been answered (0 when all were, 1 on time-out or when an
// auto-annotation item failed).
//
//   vandelor-emulator --port 0 --port-file /tmp/port
//       --item unary:u1:hello --item generate:g1:"one two three"
//       --item stream:s1:"a|b|c" --item generate:slow:"w1 w2 w3 w4 w5 w6"
//       --item annotate:task-demo-1:/tmp/clip.mp4
//       --cancel slow@0.5 --exit-when-done --timeout 60
//
// Item specs: METHOD:ID:TEXT with METHOD unary, generate or stream (the
// stream's TEXT holds one request per "|"), or annotate:ITEM_ID:VIDEO_PATH: an
// auto-annotation request for the video (ITEM_ID is "task-<task id>-<n>"),
// handed out to the runner's primary worker only. An annotate item is answered
// once the first annotation upload of its task has arrived; a failed work
// call for it ends it as failed. --items FILE reads one spec per line ("#"
// starts a comment). --cancel ID@SECONDS cancels an item that many seconds
// after it was handed out. --help explains every flag.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "vandelor/api/service.grpc.pb.h"

namespace {

namespace api = vandelor::api;
using Clock = std::chrono::steady_clock;

struct WorkItem {
  std::string id;
  api::RunnerMethodType method = api::UNARY_UNARY;
  std::vector<std::string> texts;  // one per request of a stream; one otherwise
  // An auto-annotation item: `task_id` is the task its id names, texts[0] the video.
  bool annotate = false;
  std::string task_id;
};

// The upload credential the emulator puts into its auto-annotation requests.
constexpr char kUploadKey[] = "demo-upload-key";
// The request-id metadata of a work call; the primary worker's ends in "-p".
constexpr char kRequestIdKey[] = "x-request-id";

struct Cancellation {
  std::string item_id;
  double after_seconds = 0;
};

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (parts.empty()) parts.push_back("");
  return parts;
}

std::optional<WorkItem> ParseItem(const std::string& spec, std::string* error) {
  auto first = spec.find(':');
  auto second = first == std::string::npos ? std::string::npos : spec.find(':', first + 1);
  if (second == std::string::npos) {
    *error = "item spec must be METHOD:ID:TEXT: " + spec;
    return std::nullopt;
  }
  WorkItem item;
  std::string method = spec.substr(0, first);
  item.id = spec.substr(first + 1, second - first - 1);
  std::string text = spec.substr(second + 1);
  if (method == "unary") {
    item.method = api::UNARY_UNARY;
    item.texts = {text};
  } else if (method == "generate") {
    item.method = api::UNARY_STREAMING;
    item.texts = {text};
  } else if (method == "stream") {
    item.method = api::STREAMING_STREAMING;
    item.texts = Split(text, '|');
  } else if (method == "annotate") {
    item.method = api::UNARY_UNARY;
    item.texts = {text};
    item.annotate = true;
    // The task id is what follows "task-", up to the next "-".
    constexpr std::string_view kPrefix = "task-";
    if (item.id.rfind(kPrefix, 0) == 0) {
      const std::string rest = item.id.substr(kPrefix.size());
      item.task_id = rest.substr(0, rest.find('-'));
    }
    if (item.task_id.empty()) {
      *error = "an annotate item id must be task-<task id>[-<n>]: " + spec;
      return std::nullopt;
    }
    if (text.empty()) {
      *error = "an annotate item needs a video path: " + spec;
      return std::nullopt;
    }
  } else {
    *error = "unknown method '" + method + "' (unary, generate, stream or annotate)";
    return std::nullopt;
  }
  if (item.id.empty()) {
    *error = "item id must not be empty: " + spec;
    return std::nullopt;
  }
  return item;
}

// An auto-annotation request for the video at `video`: the task keeps the
// concept "frame" as a tag when the model scores it 1.0, and samples a frame
// every 500 ms.
api::RunnerItem MakeAnnotateItem(const WorkItem& work, const std::string& video) {
  api::RunnerItem item;
  item.set_id(work.id);
  item.mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
  item.mutable_processing_info()->mutable_status()->set_code(api::status::SUCCESS);
  api::AutoAnnotationRequest* request = item.mutable_auto_annotation_request();
  api::Task* task = request->mutable_task();
  task->set_id(work.task_id);
  task->set_user_id("demo-user");
  task->set_app_id("demo-app");
  task->mutable_input_source()->set_id(work.id + "-input");
  task->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id("echo-version");
  task->set_sample_ms(500);
  api::TaskConcept* wanted = task->add_concepts();
  wanted->mutable_concept()->set_id("frame");
  wanted->mutable_concept()->set_value(1.0f);
  api::AutoAnnotationConfig* config = wanted->mutable_auto_annotation_config();
  config->set_annotation_data_types(api::TAG);
  config->set_status_code(api::status::ANNOTATION_SUCCESS);
  api::ThresholdRange* range = config->mutable_threshold_range();
  range->set_lower(0.5f);
  range->set_upper(1.0f);
  range->set_is_lower_inclusive(true);
  range->set_is_upper_inclusive(true);
  request->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(video);
  request->set_authorization_value(kUploadKey);
  return item;
}

api::RunnerItem MakeRunnerItem(const WorkItem& work, const std::string& text) {
  if (work.annotate) return MakeAnnotateItem(work, text);
  api::RunnerItem item;
  item.set_id(work.id);
  item.mutable_processing_info()->set_runner_method_type(work.method);
  item.mutable_processing_info()->mutable_status()->set_code(api::status::SUCCESS);
  auto* input = item.mutable_post_model_outputs_request()->add_inputs();
  input->set_id(work.id + "-input");
  input->mutable_data()->mutable_text()->set_raw(text);
  return item;
}

std::string OutputTexts(const api::RunnerItemOutput& output) {
  std::string texts;
  for (const auto& out : output.multi_output_response().outputs()) {
    if (!texts.empty()) texts += " | ";
    texts += out.data().text().raw();
  }
  // An answer without outputs (an auto-annotation task's start) says what it did in its status.
  if (output.multi_output_response().outputs().empty()) return output.multi_output_response().status().description();
  return texts;
}

// Shared state of the emulator. Thread-safe (one mutex).
class Emulator {
 public:
  Emulator(std::deque<WorkItem> items, std::vector<Cancellation> cancellations)
      : pending_(std::move(items)), cancellations_(std::move(cancellations)) {
    total_ = static_cast<int>(pending_.size());
    for (const WorkItem& item : pending_) {
      if (item.annotate) task_items_[item.task_id] = item.id;
    }
  }

  // The next item to hand out, waiting at most `wait`. Auto-annotation items
  // go to the runner's primary worker only (the runner refuses them elsewhere).
  std::optional<WorkItem> TakeItem(std::chrono::milliseconds wait, bool primary) {
    std::unique_lock<std::mutex> lock(mu_);
    auto takeable = [&] {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (primary || !it->annotate) return it;
      }
      return pending_.end();
    };
    cv_.wait_for(lock, wait, [&] { return takeable() != pending_.end() || shutting_down_; });
    auto it = takeable();
    if (it == pending_.end()) return std::nullopt;
    WorkItem item = std::move(*it);
    pending_.erase(it);
    handed_out_[item.id] = Clock::now();
    return item;
  }

  // Cancellations now due, each returned once.
  std::vector<std::string> DueCancellations() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> due;
    for (auto& c : cancellations_) {
      if (c.item_id.empty()) continue;
      auto it = handed_out_.find(c.item_id);
      if (it == handed_out_.end()) continue;
      if (Clock::now() - it->second >= std::chrono::duration<double>(c.after_seconds)) {
        due.push_back(c.item_id);
        c.item_id.clear();
      }
    }
    return due;
  }

  // Counts the item as finished; only its first finish counts and prints.
  void ItemFinished(const std::string& id, const std::string& how, bool failed = false) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!finished_ids_.insert(id).second) return;
      ++finished_;
      if (failed) failed_ids_.push_back(id);
    }
    Print("item " + id + " finished: " + how);
    cv_.notify_all();
  }

  // The annotate item of task `task_id`, if there is one.
  std::optional<std::string> TaskItem(const std::string& task_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = task_items_.find(task_id);
    if (it == task_items_.end()) return std::nullopt;
    return it->second;
  }

  // The items that finished as failed.
  std::vector<std::string> FailedItems() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_ids_;
  }

  bool WaitAllFinished(std::chrono::duration<double> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return finished_ >= total_; });
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      shutting_down_ = true;
    }
    cv_.notify_all();
  }

  bool shutting_down() {
    std::lock_guard<std::mutex> lock(mu_);
    return shutting_down_;
  }

  void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(print_mu_);
    std::cout << "emulator: " << line << std::endl;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WorkItem> pending_;
  std::vector<Cancellation> cancellations_;
  std::map<std::string, Clock::time_point> handed_out_;
  std::map<std::string, std::string> task_items_;  // task id -> annotate item id
  std::set<std::string> finished_ids_;
  std::vector<std::string> failed_ids_;
  int total_ = 0;
  int finished_ = 0;
  bool shutting_down_ = false;
  std::mutex print_mu_;
};

class RunnerService final : public api::V2::Service {
 public:
  explicit RunnerService(Emulator& emulator) : emulator_(emulator) {}

  grpc::Status ProcessRunnerItems(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<api::MultiRunnerItemResponse, api::PostRunnerItemOutputsRequest>* stream)
      override {
    api::PostRunnerItemOutputsRequest start;
    if (!stream->Read(&start)) return grpc::Status::OK;
    if (start.status().code() != api::status::RUNNER_STREAM_START) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the first message must be a stream start");
    }
    if (start.runner_id().rfind("control-", 0) == 0) return Control(context, stream, start);
    return Work(context, stream, start);
  }

  grpc::Status PostAnnotations(grpc::ServerContext* /*context*/, const api::PostAnnotationsRequest* request,
                               api::MultiAnnotationResponse* response) override {
    // Per task, in order of appearance: the annotation count and the distinct notices.
    std::vector<std::string> tasks;
    std::map<std::string, int> counts;
    std::map<std::string, std::vector<std::string>> notices;
    for (const api::Annotation& annotation : request->annotations()) {
      const std::string& task = annotation.task_id();
      if (counts[task]++ == 0) tasks.push_back(task);
      const auto& fields = annotation.data().metadata().fields();
      auto notice = fields.find("runner_notice");
      if (notice == fields.end()) continue;
      std::vector<std::string>& seen = notices[task];
      if (std::find(seen.begin(), seen.end(), notice->second.string_value()) == seen.end()) {
        seen.push_back(notice->second.string_value());
      }
    }
    for (const std::string& task : tasks) {
      std::string line = "annotations for task " + task + ": " + std::to_string(counts[task]) + " annotation(s)";
      if (!notices[task].empty()) {
        line += ", notices:";
        for (const std::string& notice : notices[task]) line += " " + notice;
      }
      emulator_.Print(line);
      if (std::optional<std::string> item = emulator_.TaskItem(task)) {
        emulator_.ItemFinished(*item, "annotations of task " + task + " uploaded");
      }
    }
    response->mutable_status()->set_code(api::status::SUCCESS);
    return grpc::Status::OK;
  }

 private:
  using Stream = grpc::ServerReaderWriter<api::MultiRunnerItemResponse, api::PostRunnerItemOutputsRequest>;

  grpc::Status Control(grpc::ServerContext* context, Stream* stream,
                       const api::PostRunnerItemOutputsRequest& start) {
    emulator_.Print("control connection from " + start.runner_id());
    while (!context->IsCancelled() && !emulator_.shutting_down()) {
      for (const std::string& id : emulator_.DueCancellations()) {
        api::MultiRunnerItemResponse response;
        response.mutable_status()->set_code(api::status::SUCCESS);
        auto* item = response.add_runner_items();
        item->set_id(id);
        item->mutable_processing_info()->mutable_status()->set_code(api::status::RUNNER_ITEM_CANCELLED);
        emulator_.Print("cancelling item " + id);
        if (!stream->Write(response)) return grpc::Status::OK;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return grpc::Status::OK;
  }

  static bool IsPrimaryCall(const grpc::ServerContext& context) {
    const auto& metadata = context.client_metadata();
    auto it = metadata.find(kRequestIdKey);
    if (it == metadata.end()) return false;
    const std::string_view id(it->second.data(), it->second.size());
    return id.size() >= 2 && id.substr(id.size() - 2) == "-p";
  }

  grpc::Status Work(grpc::ServerContext* context, Stream* stream, const api::PostRunnerItemOutputsRequest& start) {
    // An idle runner gets its call back after a short wait and polls again.
    std::optional<WorkItem> work = emulator_.TakeItem(std::chrono::milliseconds(2000), IsPrimaryCall(*context));
    if (!work) return grpc::Status::OK;
    emulator_.Print("handing out item " + work->id + " to " + start.runner_id() + " (" +
                    api::RunnerMethodType_Name(work->method) + ")");
    for (const std::string& text : work->texts) {
      api::MultiRunnerItemResponse response;
      response.mutable_status()->set_code(api::status::SUCCESS);
      response.mutable_status()->set_req_id("emulator-" + work->id);
      *response.add_runner_items() = MakeRunnerItem(*work, text);
      if (!stream->Write(response)) break;
    }
    if (work->method == api::STREAMING_STREAMING) {
      api::MultiRunnerItemResponse end;
      end.mutable_status()->set_code(api::status::RUNNER_STREAM_END);
      stream->Write(end);
    }
    api::PostRunnerItemOutputsRequest message;
    int outputs = 0;
    bool last_succeeded = false;
    while (stream->Read(&message)) {
      if (message.runner_item_outputs_size() == 0) continue;
      ++outputs;
      const auto& status = message.status();
      last_succeeded = status.code() == api::status::SUCCESS &&
                       message.runner_item_outputs(0).multi_output_response().status().code() == api::status::SUCCESS;
      emulator_.Print("output for " + message.runner_item_id() + ": " +
                      api::status::StatusCode_Name(status.code()) + " \"" +
                      OutputTexts(message.runner_item_outputs(0)) + "\"" +
                      (status.description().empty() ? "" : " (" + status.description() + ")"));
      // A failure says where the host's hook failed.
      if (status.code() != api::status::SUCCESS) {
        for (const std::string& line : status.stack_trace()) emulator_.Print("    " + line);
      }
    }
    if (work->annotate) {
      // Answered by the task's uploads; only a failed start ends it here.
      if (outputs > 0 && last_succeeded && !context->IsCancelled()) {
        emulator_.Print("item " + work->id + " started task " + work->task_id + "; waiting for its annotations");
      } else {
        emulator_.ItemFinished(work->id, "the auto-annotation request failed", /*failed=*/true);
      }
      return grpc::Status::OK;
    }
    emulator_.ItemFinished(work->id, context->IsCancelled()
                                         ? "call cancelled by the runner after " + std::to_string(outputs) +
                                               " output(s)"
                                         : std::to_string(outputs) + " output(s)");
    return grpc::Status::OK;
  }

  Emulator& emulator_;
};

constexpr char kUsage[] =
    "usage: vandelor-emulator [--port N] [--port-file FILE] [--item SPEC]... [--items FILE]\n"
    "                         [--cancel ID@SECONDS]... [--exit-when-done] [--timeout SECONDS]\n";

constexpr char kHelp[] =
    "\n"
    "A local stand-in for the API's runner endpoint. It serves ProcessRunnerItems on\n"
    "127.0.0.1, hands its items out to the runners that poll it, sends cancellations on\n"
    "their control connections and prints every output (a failure with its stack trace\n"
    "lines, indented) and annotation upload it receives.\n"
    "Point a host at it with base_url \"http://127.0.0.1:PORT\".\n"
    "\n"
    "  --port N             port to listen on (0-65535; 0, the default, lets the system\n"
    "                       choose); a port that is in use is refused\n"
    "  --port-file FILE     write the bound port to FILE once listening\n"
    "  --item SPEC          a work item to hand out, in the order given:\n"
    "                         unary:ID:TEXT      one request with TEXT, one answer\n"
    "                         generate:ID:TEXT   one request, a stream of answers\n"
    "                         stream:ID:A|B|C    a stream of requests, one per \"|\"\n"
    "                         annotate:task-T-N:VIDEO_PATH\n"
    "                                            a video auto-annotation request of task T,\n"
    "                                            answered by the task's first upload\n"
    "                       ID must not be empty; TEXT may hold further \":\"\n"
    "  --items FILE         read one SPEC per line (\"#\" starts a comment line)\n"
    "  --cancel ID@SECONDS  cancel item ID that many seconds after it was handed out\n"
    "                       (a plain ID cancels it at once)\n"
    "  --exit-when-done     exit once every item has been answered: 0 when all were,\n"
    "                       1 on time-out or when an auto-annotation item failed\n"
    "  --timeout SECONDS    the longest wait of --exit-when-done (default 120)\n"
    "  --help               this text\n"
    "\n"
    "Example:\n"
    "  vandelor-emulator --port 50051 --item 'unary:u1:hello' --item 'stream:s1:a|b|c'\n"
    "      --cancel s1@0.5\n";

// A bad command line: says what is wrong, then how to ask for help.
int CommandLineError(const std::string& message) {
  std::cerr << "vandelor-emulator: " << message << "\n" << kUsage << "Run vandelor-emulator --help for more.\n";
  return 2;
}

// The whole of `text` as a number of type T, or nullopt.
template <typename T>
std::optional<T> ParseWhole(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> ParsePort(std::string_view text) {
  std::optional<int> port = ParseWhole<int>(text);
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  return port;
}

std::optional<double> ParseSeconds(std::string_view text) {
  std::optional<double> seconds = ParseWhole<double>(text);
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  return seconds;
}

std::atomic<bool> g_interrupted{false};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string port_file;
  std::deque<WorkItem> items;
  std::vector<Cancellation> cancellations;
  bool exit_when_done = false;
  double timeout = 120;
  std::string error;

  auto add_item = [&](const std::string& spec) {
    std::optional<WorkItem> item = ParseItem(spec, &error);
    if (!item) return false;
    items.push_back(std::move(*item));
    return true;
  };

  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage << kHelp;
      return 0;
    }
    if (flag == "--exit-when-done") {
      exit_when_done = true;
      continue;
    }
    const bool takes_value = flag == "--port" || flag == "--port-file" || flag == "--item" ||
                             flag == "--items" || flag == "--cancel" || flag == "--timeout";
    if (!takes_value) return CommandLineError("unknown flag '" + flag + "'");
    if (i + 1 >= argc) return CommandLineError(flag + " needs a value");
    std::string value = argv[++i];
    if (flag == "--port") {
      std::optional<int> parsed = ParsePort(value);
      if (!parsed) return CommandLineError("--port '" + value + "' is not a port number (0-65535)");
      port = *parsed;
    } else if (flag == "--port-file") {
      port_file = value;
    } else if (flag == "--item") {
      if (!add_item(value)) return CommandLineError(error);
    } else if (flag == "--items") {
      std::ifstream in(value);
      if (!in) return CommandLineError("cannot read --items file " + value);
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (!add_item(line)) return CommandLineError(error);
      }
    } else if (flag == "--cancel") {
      auto at = value.rfind('@');
      Cancellation c;
      c.item_id = value.substr(0, at);
      if (at != std::string::npos) {
        std::optional<double> after = ParseSeconds(std::string_view(value).substr(at + 1));
        if (!after) {
          return CommandLineError("--cancel '" + value + "': '" + value.substr(at + 1) +
                                  "' is not a number of seconds (ID@SECONDS)");
        }
        c.after_seconds = *after;
      }
      if (c.item_id.empty()) return CommandLineError("--cancel '" + value + "' names no item (ID@SECONDS)");
      cancellations.push_back(c);
    } else if (flag == "--timeout") {
      std::optional<double> parsed = ParseSeconds(value);
      if (!parsed) return CommandLineError("--timeout '" + value + "' is not a number of seconds");
      timeout = *parsed;
    }
  }

  Emulator emulator(std::move(items), std::move(cancellations));
  RunnerService service(emulator);
  grpc::ServerBuilder builder;
  int bound_port = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterService(&service);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // gRPC shares a port with SO_REUSEPORT by default: a second emulator on the
  // same port would take half of the runners' calls. Refuse the port instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) {
    std::cerr << "vandelor-emulator: cannot listen on 127.0.0.1:" << port << " (is the port in use?)\n";
    return 1;
  }
  emulator.Print("listening on 127.0.0.1:" + std::to_string(bound_port));
  if (!port_file.empty()) {
    std::ofstream out(port_file + ".tmp");
    out << bound_port << "\n";
    out.close();
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  }

  std::signal(SIGINT, [](int) { g_interrupted = true; });
  std::signal(SIGTERM, [](int) { g_interrupted = true; });

  int status = 0;
  if (exit_when_done) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
    bool done = false;
    while (!g_interrupted && Clock::now() < deadline) {
      if (emulator.WaitAllFinished(std::chrono::milliseconds(100))) {
        done = true;
        break;
      }
    }
    const std::vector<std::string> failed = emulator.FailedItems();
    if (done && failed.empty()) {
      emulator.Print("every item answered");
    } else if (done) {
      std::string ids;
      for (const std::string& id : failed) ids += " " + id;
      emulator.Print("every item finished, but these failed:" + ids);
      status = 1;
    } else {
      emulator.Print("timed out waiting for the runner");
      status = 1;
    }
  } else {
    while (!g_interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  emulator.Shutdown();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return status;
}
