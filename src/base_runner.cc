// BaseRunner: construction, configuration, the text form, start and the base
// versions of the work hooks.
#include "vandelor_protocol/base_runner.h"

#include <pthread.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "src/runner_registry.h"
#include "vandelor_protocol/auto_annotation_task.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/uuid.h"
#include "vandelor_protocol/utils/constants.h"

namespace vandelor_protocol {
namespace {

using google::protobuf::FieldDescriptor;

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A decimal integer, optionally signed, white space around it ignored.
// `out_of_range`, when given, tells an integer beyond 64 bits from no integer.
std::optional<std::int64_t> ParseInteger(std::string_view text, bool* out_of_range = nullptr) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // One sign at most: "+-3" is no integer.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range && out_of_range != nullptr) *out_of_range = true;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Sets one field of `message` by name, as a keyword argument would.
void SetFieldByName(google::protobuf::Message* message, const std::string& name,
                    const RunnerFieldValue& value) {
  const auto* descriptor = message->GetDescriptor();
  const FieldDescriptor* field = descriptor->FindFieldByName(name);
  if (field == nullptr) {
    throw base::ValueError(
        fmt::format("Protocol message {} has no \"{}\" field.", descriptor->name(), name));
  }
  const auto* reflection = message->GetReflection();
  auto type_error = [&](std::string_view wanted) {
    return base::TypeError(fmt::format("Runner field \"{}\" expects {}", name, wanted));
  };
  if (field->is_repeated()) throw type_error("a list, which runner fields do not take");
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      if (!std::holds_alternative<std::string>(value)) throw type_error("text");
      reflection->SetString(message, field, std::get<std::string>(value));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!std::holds_alternative<bool>(value)) throw type_error("a boolean");
      reflection->SetBool(message, field, std::get<bool>(value));
      return;
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64: {
      if (!std::holds_alternative<std::int64_t>(value)) throw type_error("an integer");
      std::int64_t v = std::get<std::int64_t>(value);
      const auto type = field->cpp_type();
      const bool is_unsigned =
          type == FieldDescriptor::CPPTYPE_UINT32 || type == FieldDescriptor::CPPTYPE_UINT64;
      const bool is_32 = type == FieldDescriptor::CPPTYPE_INT32 || type == FieldDescriptor::CPPTYPE_UINT32;
      if ((is_unsigned && v < 0) ||
          (type == FieldDescriptor::CPPTYPE_INT32 &&
           (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())) ||
          (type == FieldDescriptor::CPPTYPE_UINT32 && v > std::numeric_limits<std::uint32_t>::max())) {
        throw base::ValueError(fmt::format("Value out of range for runner field \"{}\": {}", name, v));
      }
      if (type == FieldDescriptor::CPPTYPE_INT32) reflection->SetInt32(message, field, static_cast<std::int32_t>(v));
      if (type == FieldDescriptor::CPPTYPE_INT64) reflection->SetInt64(message, field, v);
      if (type == FieldDescriptor::CPPTYPE_UINT32) reflection->SetUInt32(message, field, static_cast<std::uint32_t>(v));
      if (type == FieldDescriptor::CPPTYPE_UINT64) reflection->SetUInt64(message, field, static_cast<std::uint64_t>(v));
      (void)is_32;
      return;
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = 0;
      if (std::holds_alternative<double>(value)) {
        v = std::get<double>(value);
      } else if (std::holds_alternative<std::int64_t>(value)) {
        v = static_cast<double>(std::get<std::int64_t>(value));
      } else {
        throw type_error("a number");
      }
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
        reflection->SetFloat(message, field, static_cast<float>(v));
      } else {
        reflection->SetDouble(message, field, v);
      }
      return;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* enum_type = field->enum_type();
      const google::protobuf::EnumValueDescriptor* ev = nullptr;
      if (std::holds_alternative<std::string>(value)) {
        ev = enum_type->FindValueByName(std::get<std::string>(value));
      } else if (std::holds_alternative<std::int64_t>(value)) {
        ev = enum_type->FindValueByNumber(static_cast<int>(std::get<std::int64_t>(value)));
      } else {
        throw type_error("an enum name or number");
      }
      if (ev == nullptr) throw base::ValueError(fmt::format("Unknown enum value for runner field \"{}\"", name));
      reflection->SetEnum(message, field, ev);
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      throw type_error("a message, which runner fields do not take");
  }
}

// A field's value in its plain text form: text without quotes, numbers in
// decimal, booleans as True/False.
std::string FieldText(const google::protobuf::Message& message, const FieldDescriptor* field) {
  const auto* reflection = message.GetReflection();
  if (field->is_repeated()) {
    std::string out = "[";
    int n = reflection->FieldSize(message, field);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ", ";
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        out += fmt::format("'{}'", reflection->GetRepeatedString(message, field, i));
      } else {
        out += "...";
      }
    }
    return out + "]";
  }
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return reflection->GetString(message, field);
    case FieldDescriptor::CPPTYPE_BOOL:
      return reflection->GetBool(message, field) ? "True" : "False";
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(reflection->GetInt32(message, field));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(reflection->GetInt64(message, field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(reflection->GetUInt32(message, field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(reflection->GetUInt64(message, field));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return fmt::format("{}", reflection->GetFloat(message, field));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return fmt::format("{}", reflection->GetDouble(message, field));
    case FieldDescriptor::CPPTYPE_ENUM:
      return std::to_string(reflection->GetEnumValue(message, field));
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return reflection->GetMessage(message, field).ShortDebugString();
  }
  return "";
}

// The batch size, or none: from VANDELOR_MAX_BATCH_SIZE when it is set, else
// the number of poll workers (already checked to be at least 1).
std::optional<int> ResolveBatchSize(int num_parallel_polls) {
  std::optional<std::string> raw = GetEnv("VANDELOR_MAX_BATCH_SIZE");
  if (!raw) return num_parallel_polls;
  // Set but empty: no batch size and no input semaphore, so requests are
  // neither cut nor counted.
  if (raw->empty()) return std::nullopt;
  // A batch size below 1 would leave requests without input permits (every
  // request would wait for ever) or without chunks, so it is refused.
  bool out_of_range = false;
  const std::optional<std::int64_t> value = ParseInteger(*raw, &out_of_range);
  if (!value && !out_of_range) {
    throw base::ValueError(
        fmt::format("VANDELOR_MAX_BATCH_SIZE must be an integer of at least 1, got '{}'", *raw));
  }
  // Beyond 64 bits only the sign tells too large from too small.
  const bool too_large = value ? *value > std::numeric_limits<int>::max() : raw->find('-') == std::string::npos;
  if (too_large) {
    throw base::ValueError(fmt::format("VANDELOR_MAX_BATCH_SIZE is too large, got '{}' (at most {})", *raw,
                                       std::numeric_limits<int>::max()));
  }
  if (!value || *value < 1) {
    throw base::ValueError(fmt::format("VANDELOR_MAX_BATCH_SIZE must be at least 1, got '{}'", *raw));
  }
  return static_cast<int>(*value);
}

std::int64_t ResolveConnErrorInterval() {
  std::optional<std::string> raw = GetEnv("MAX_CONN_ERROR_INTERVAL_SEC");
  if (!raw) return utils::MAX_CONN_ERROR_INTERVAL_SEC;
  std::optional<std::int64_t> value = ParseInteger(*raw);
  if (!value) {
    throw base::ValueError(fmt::format("MAX_CONN_ERROR_INTERVAL_SEC must be an integer, got '{}'", *raw));
  }
  return *value;
}

}  // namespace

bool extra_logs() {
  static const bool on = [] {
    std::string value = Lowered(GetEnv("EXTRA_LOGS").value_or("false"));
    return value == "true" || value == "1" || value == "yes";
  }();
  return on;
}

BaseRunner::BaseRunner(BaseRunnerOptions options)
    : runner_id_(std::move(options.runner_id)),
      nodepool_id_(std::move(options.nodepool_id)),
      compute_cluster_id_(std::move(options.compute_cluster_id)) {
  // The auto-annotation settings are read once per process, before anything
  // else: a bad VANDELOR_* number or ffmpeg argument text fails every runner.
  auto_annotation_settings();

  // The user id comes first: without one nothing else is done.
  user_id_ = options.user_id;
  if (user_id_.empty()) user_id_ = GetEnv("VANDELOR_USER_ID").value_or("");
  if (user_id_.empty()) {
    throw UserError("Set VANDELOR_USER_ID as environment variables or pass user_id as input arguments");
  }

  // The description: the extra named values in order, then "id" unless it
  // was among them; "id" always takes the runner id.
  std::vector<RunnerField> fields = std::move(options.runner_fields);
  bool has_id = false;
  for (auto& field : fields) {
    if (field.name == "id") {
      field.value = runner_id_;
      has_id = true;
    }
  }
  if (!has_id) fields.push_back({"id", runner_id_});
  for (const auto& field : fields) {
    SetFieldByName(&runner_info_, field.name, field.value);
    kwarg_names_.push_back(field.name);
  }

  num_parallel_polls_ = options.num_parallel_polls;
  // Checked here rather than left to the worker pool, whose error would name
  // a setting the host never gave.
  if (num_parallel_polls_ < 1) {
    throw base::ValueError(fmt::format("num_parallel_polls must be at least 1, got {}", num_parallel_polls_));
  }
  max_batch_inputs_ = ResolveBatchSize(num_parallel_polls_);
  if (max_batch_inputs_) {
    input_semaphore_ = std::make_unique<utils::MultiAcquireSemaphore>(*max_batch_inputs_);
  }

  max_conn_error_interval_sec_ = ResolveConnErrorInterval();
  {
    absl::MutexLock lock(&_error_lock);
    _last_successful_conn_time = base::wall_time();
    _conn_error_count = 0;
  }
  runner_replica_id_ = GetEnv("VANDELOR_RUNNER_REPLICA_ID").value_or(base::uuid4_hex());

  HealthProbeRequestHandler::is_alive = false;
  HealthProbeRequestHandler::is_ready = false;
  HealthProbeRequestHandler::is_startup = false;

  try {
    // From here on SIGTERM and process exit reach this runner's stop().
    detail::RegisterRunner(this);
    client_ = std::make_unique<vandelor::client::BaseClient>(user_id_, "", options.base_url, options.pat,
                                                               options.token);
    // Logs its own failures. Whatever still escapes here (a handler or a
    // thread that cannot be set up) must not leave a dead runner registered.
    _update_stub();
  } catch (...) {
    detail::UnregisterRunner(this);
    throw;
  }
}

BaseRunner::~BaseRunner() {
  // No signal or exit hook may reach this runner from now on.
  detail::UnregisterRunner(this);
  is_stop_ = true;
  stop_source_.request_stop();
  std::vector<std::thread> threads;
  {
    absl::MutexLock lock(&lifetime_mu_);
    destroying_ = true;
    // The control connection only looks at the stop flag between attempts;
    // cancel its live call so that it gets there.
    if (control_call_) control_call_->cancel();
    threads.swap(control_threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  // Workers may still run here: start() lets the first worker error out
  // while the others go on. They see the stop flag at the top of their next
  // cycle; wait for them, since each one uses this runner to the end and may
  // still trigger aborts of it.
  if (std::shared_ptr<base::ThreadPoolExecutor> pool = this->pool()) {
    pool->shutdown(/*wait=*/true, /*cancel_futures=*/true);
  }
  {
    // Abort jobs hold on to this runner until they have run.
    absl::MutexLock lock(&lifetime_mu_);
    lifetime_mu_.Await(absl::Condition(
        +[](int* pending) { return *pending == 0; }, &pending_aborts_));
  }
  try {
    StopTasks(/*wait=*/false);
  } catch (...) {
    logger().exception("Error stopping auto-annotation tasks while destroying the runner");
  }
}

std::string BaseRunner::runner_attribute(std::string_view name) const {
  const FieldDescriptor* field = runner_info_.GetDescriptor()->FindFieldByName(std::string(name));
  if (field == nullptr) {
    throw AttributeError(fmt::format("'BaseRunner' object has no attribute '{}'", name));
  }
  return FieldText(runner_info_, field);
}

bool BaseRunner::has_runner_attribute(std::string_view name) const {
  return runner_info_.GetDescriptor()->FindFieldByName(std::string(name)) != nullptr;
}

std::string BaseRunner::to_string() const {
  std::string entries;
  for (const auto& name : kwarg_names_) {
    const FieldDescriptor* field = runner_info_.GetDescriptor()->FindFieldByName(name);
    if (field == nullptr) continue;
    if (!entries.empty()) entries += ", ";
    entries += name;
    entries += '=';
    entries += FieldText(runner_info_, field);
  }
  return "Runner Details: \n" + entries + "\n";
}

std::shared_ptr<vandelor::client::V2Stub> BaseRunner::stub() const {
  absl::MutexLock lock(&stub_mu_);
  return stub_;
}

std::shared_ptr<vandelor::client::Channel> BaseRunner::channel() const {
  absl::MutexLock lock(&stub_mu_);
  return channel_;
}

std::shared_ptr<base::ThreadPoolExecutor> BaseRunner::pool() const {
  absl::MutexLock lock(&pool_mu_);
  return pool_;
}

void BaseRunner::start() {
  // The host may destroy the runner as soon as start() returns, while a
  // stop() on another thread (the SIGTERM handler's) may still be waiting for
  // tasks whose threads call this runner's hooks: wait for it first.
  struct AwaitStops {
    BaseRunner& runner;
    ~AwaitStops() {
      absl::MutexLock lock(&runner.stops_mu_);
      runner.stops_mu_.Await(absl::Condition(
          +[](int* running) { return *running == 0; }, &runner.stops_running_));
    }
  } await_stops{*this};
  {
    absl::MutexLock lock(&lifetime_mu_);
    control_threads_.emplace_back([this] {
      // "control-connection", cut to the 15 characters Linux keeps.
      pthread_setname_np(pthread_self(), "control-connect");
      RunControlConnection();
    });
  }
  logger().info("Control connection thread started");
  _long_poll_loop();
}

bool BaseRunner::_pause_unless_stopping(base::Seconds d) const { return base::sleep_for(d, _stop_token()); }

api::RunnerItemOutput BaseRunner::get_runner_item_output_for_status(const api::status::Status&) {
  throw base::NotImplementedError("set_runner_item_output_status() not implemented in base class.");
}

api::RunnerItemOutput BaseRunner::runner_item_predict(const api::RunnerItem&) {
  throw base::NotImplementedError("runner_item_predict() not implemented");
}

base::Generator<api::RunnerItemOutput> BaseRunner::runner_item_generate(api::RunnerItem) {
  throw base::NotImplementedError("runner_item_generate() not implemented");
}

base::Generator<api::RunnerItemOutput> BaseRunner::runner_item_stream(base::Generator<api::RunnerItem>) {
  throw base::NotImplementedError("runner_item_stream() not implemented");
}

}  // namespace vandelor_protocol
