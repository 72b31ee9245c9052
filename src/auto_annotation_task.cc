// AutoAnnotationTask: settings, construction, start, refresh and stop.
#include "vandelor_protocol/auto_annotation_task.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "vandelor/client/input.h"
#include "vandelor/utils/logging.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/error_reporter.h"
#include "vandelor_protocol/base/errors.h"
#include "vandelor_protocol/base/shlex.h"
#include "vandelor_protocol/base/subprocess.h"
#include "vandelor_protocol/base/url_redaction.h"
#include "vandelor_protocol/base_runner.h"
#include "vandelor_protocol/utils/concept_filter.h"
#include "vandelor_protocol/utils/thread_pool_executor_limited_deque.h"
#include "vandelor_protocol/utils/video_metadata.h"
#include "src/auto_annotation_parts.h"
#include "src/libav_functions.h"

namespace vandelor_protocol {

std::string extract_task_id_from_runner_item_id(std::string_view item_id) {
  constexpr std::string_view kPrefix = "task-";
  if (item_id.substr(0, kPrefix.size()) != kPrefix) {
    throw base::ValueError("item_id for auto annotation task must start with 'task-'.");
  }
  std::string_view rest = item_id.substr(kPrefix.size());
  std::string_view task_id = rest.substr(0, rest.find('-'));
  if (task_id.empty()) {
    throw base::ValueError(
        fmt::format("Invalid format for auto annotation task item id '{}'; missing task ID.", item_id));
  }
  return std::string(task_id);
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal integer, optionally signed, with optional blanks around it.
int ParseInteger(std::string_view name, std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
  std::string_view digits = t;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  long long value = 0;
  if (ok) {
    errno = 0;
    value = std::strtoll(std::string(t).c_str(), nullptr, 10);
    ok = errno == 0 && value >= INT_MIN && value <= INT_MAX;
  }
  if (!ok) {
    throw base::ValueError(fmt::format("{} must hold an integer, not '{}'", name, text));
  }
  return static_cast<int>(value);
}

int IntFromEnv(const char* name, int default_value) {
  const char* value = std::getenv(name);
  return value ? ParseInteger(name, value) : default_value;
}

std::vector<std::string> ArgsFromEnv(const char* name, std::vector<std::string> default_value) {
  const char* value = std::getenv(name);
  return value ? base::shlex_split(value) : std::move(default_value);
}

// The body of a task's stderr relay: ffmpeg's standard error to the host's,
// with the secrets of `url` redacted.
void RelayStderr(base::Subprocess& ffmpeg, const std::string& url) noexcept {
  // A host whose standard error has been closed loses the text, not its life.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  try {
    detail::relay_redacted(ffmpeg.stderr_fd(), STDERR_FILENO, url);
  } catch (...) {
    base::report_error(base::describe_exception("Relaying ffmpeg's standard error", std::current_exception()));
  }
  // Also after a failure: a closed pipe fails ffmpeg's writes instead of stalling them.
  ffmpeg.close_stderr();
}

// How long ffmpeg may take to end after a waiting stop's SIGTERM before it is killed.
constexpr base::Seconds kFfmpegStopGrace{3.0};
// How long a waiting stop lets the uploads handed over go on, from its start.
constexpr base::Seconds kUploadsStopGrace{5.0};

api::RunnerItemOutput StartOutput() {
  api::RunnerItemOutput output;
  auto* status = output.mutable_multi_output_response()->mutable_status();
  status->set_code(api::status::SUCCESS);
  status->set_description("Auto-annotation task started.");
  return output;
}

}  // namespace

AutoAnnotationSettings read_auto_annotation_settings() {
  AutoAnnotationSettings s;
  s.delay_skip = std::chrono::seconds(IntFromEnv("VANDELOR_DELAY_SKIP_SECONDS", 10));
  s.delay_stop = std::chrono::seconds(IntFromEnv("VANDELOR_DELAY_STOP_SECONDS", 300));
  s.batch_size = IntFromEnv("VANDELOR_TASK_BATCH_SIZE", 128);
  s.batch_interval = std::chrono::seconds(IntFromEnv("VANDELOR_TASK_BATCH_INTERVAL_SECONDS", 1));
  s.upload_queue_size = IntFromEnv("VANDELOR_TASK_UPLOAD_QUEUE_SIZE", 50);
  s.ffmpeg_global_args = ArgsFromEnv("VANDELOR_FFMPEG_GLOBAL_ARGS", {"-loglevel", "warning"});
  s.ffmpeg_input_args = ArgsFromEnv("VANDELOR_FFMPEG_INPUT_ARGS", {"-sseof", "-1"});
  s.ffmpeg_output_args = ArgsFromEnv("VANDELOR_FFMPEG_OUTPUT_ARGS", {"-write_index", "0"});
  return s;
}

const AutoAnnotationSettings& auto_annotation_settings() {
  // A throwing initialiser leaves the static uninitialised: the next call reads again.
  static const AutoAnnotationSettings& settings = *new AutoAnnotationSettings(read_auto_annotation_settings());
  return settings;
}

std::vector<std::string> ffmpeg_command(const AutoAnnotationSettings& settings, const std::string& video_url,
                                        int stream_index, std::uint32_t sample_ms) {
  std::vector<std::string> argv{"ffmpeg"};
  argv.insert(argv.end(), settings.ffmpeg_global_args.begin(), settings.ffmpeg_global_args.end());
  argv.insert(argv.end(), settings.ffmpeg_input_args.begin(), settings.ffmpeg_input_args.end());
  argv.push_back("-i");
  argv.push_back(video_url);
  argv.insert(argv.end(), settings.ffmpeg_output_args.begin(), settings.ffmpeg_output_args.end());
  argv.insert(argv.end(), {"-map", fmt::format("0:{}", stream_index), "-copyts", "-codec", "mjpeg", "-f", "nut"});
  if (sample_ms != 0) {
    argv.push_back("-r");
    argv.push_back(fmt::format("1000/{}", sample_ms));
  }
  argv.push_back("pipe:1");
  return argv;
}

namespace {

const std::string& VideoUrlOf(const api::AutoAnnotationRequest& request) {
  const auto& inputs = request.post_model_outputs_request().inputs();
  if (inputs.size() != 1) throw base::ValueError("Expected exactly one input for auto-annotation task.");
  const std::string& url = inputs[0].data().video().url();
  if (url.empty()) throw base::ValueError("Input video URL is missing.");
  return url;
}

std::string CheckedTaskId(const std::string& item_id, const api::AutoAnnotationRequest& request) {
  std::string task_id = extract_task_id_from_runner_item_id(item_id);
  if (task_id != request.task().id()) {
    throw base::ValueError(fmt::format(
        "Mismatched task ID in auto annotation request. item_id is '{}', but request.task.id is '{}'.", item_id,
        request.task().id()));
  }
  return task_id;
}

std::string FirstModelVersionId(const api::AutoAnnotationRequest& request) {
  const auto& workers = request.task().worker().workers();
  if (workers.empty()) throw base::IndexError("list index out of range");
  return workers[0].model().model_version().id();
}

}  // namespace

AutoAnnotationTask::AutoAnnotationTask(std::string item_id, const api::AutoAnnotationRequest& request,
                                       BaseRunner& runner, AutoAnnotationTaskOptions options)
    : item_id_(std::move(item_id)),
      task_id_(CheckedTaskId(item_id_, request)),
      video_url_(VideoUrlOf(request)),
      runner_(runner),
      settings_(options.settings ? std::move(*options.settings) : auto_annotation_settings()),
      concept_filter_(std::make_unique<utils::ConceptFilter>(request.task().concepts())),
      client_(std::make_unique<vandelor::client::Inputs>(request.task().user_id(), request.task().app_id(),
                                                         request.authorization_value(), options.base_url)),
      input_id_(request.task().input_source().id()),
      model_version_id_(FirstModelVersionId(request)),
      sample_ms_(request.task().sample_ms()) {
  // Every run batches its annotations; a batch size that could never release
  // a batch fails here rather than in the reader thread.
  { detail::AnnotationBatcher check(settings_.batch_size, settings_.batch_interval); }
  // The upload executor is the last step that can fail, so a failed
  // construction leaves no thread running.
  executor_ = std::make_unique<utils::ThreadPoolExecutorLimitedDeque>(
      1, settings_.upload_queue_size, [this](utils::ThreadPoolExecutorLimitedDeque::Job job) {
        detail::_drop_annotation_batch(job, stop_);
      });
}

AutoAnnotationTask::~AutoAnnotationTask() {
  try {
    // A task let go of without a stop keeps what its ended run handed over.
    if (!stop_.load()) stop_replaced();
  } catch (...) {
    base::report_error(base::describe_exception("Stopping an auto-annotation task", std::current_exception()));
  }
  {
    absl::MutexLock lock(&join_mu_);
    if (thread_.joinable()) thread_.join();
  }
  JoinRelay();  // the reader joined it, unless the task never started one
}

void AutoAnnotationTask::JoinRelay() {
  std::thread relay;
  {
    absl::MutexLock lock(&mu_);
    relay = std::move(relay_);
  }
  if (relay.joinable()) relay.join();
}

api::RunnerItemOutput AutoAnnotationTask::start() {
  {
    absl::MutexLock lock(&mu_);
    if (started_) throw base::RuntimeError("Auto-annotation task was already started.");
    started_ = true;
  }
  vandelor::logging::Logger& log = vandelor::logging::logger();
  try {
    // The demuxing libraries are loaded with the first task; one that cannot
    // be loaded fails the start, before anything is launched. The reason
    // goes to the log: the failure's message is the one hosts look for.
    try {
      detail::libav();
    } catch (const base::Error& e) {
      log.error(e.what());
      throw base::RuntimeError("PyAV library is not installed.");
    }
    const std::string shown_url = base::redacted_url(video_url_);
    log.info(fmt::format("Starting auto-annotation task on video from {}", shown_url));
    // The runner's stop ends a probe under way: it holds the task table's
    // lock, which the stop needs.
    const std::stop_token runner_stopping = runner_._stop_token();
    utils::VideoMetadata metadata;
    try {
      metadata = utils::get_video_metadata(video_url_, runner_stopping);
    } catch (const utils::ProbeStopped&) {
      throw base::RuntimeError("Auto-annotation task start was stopped.");
    }
    log.debug(fmt::format("Video metadata: {{'highest_resolution_stream_index': {}, 'width': {}, 'height': {}}}",
                          metadata.highest_resolution_stream_index, metadata.width, metadata.height));
    // Sound alone (or a cover picture) leaves the record empty; ffmpeg would
    // fail on it after the start had been reported.
    if (metadata.width == 0 || metadata.height == 0) throw base::RuntimeError("Input video has no video stream.");
    std::vector<std::string> argv =
        ffmpeg_command(settings_, video_url_, metadata.highest_resolution_stream_index, sample_ms_);
    log.debug("Starting subprocess: " + base::shlex_join(ffmpeg_command(
                                            settings_, shown_url, metadata.highest_resolution_stream_index, sample_ms_)));
    if (runner_stopping.stop_requested()) throw base::RuntimeError("Auto-annotation task start was stopped.");
    // ffmpeg reads keys from its standard input ("q" ends its output): the
    // host's input is none of its business. It names its input in its
    // messages, so its standard error reaches the host's through a relay.
    auto ffmpeg = std::make_shared<base::Subprocess>(base::Subprocess::Spawn(
        std::move(argv), {.stdin_mode = base::Subprocess::Stdio::kDevNull,
                          .stdout_mode = base::Subprocess::Stdio::kPipe,
                          .stderr_mode = base::Subprocess::Stdio::kPipe}));
    {
      absl::MutexLock lock(&mu_);
      ffmpeg_ = ffmpeg;
    }
    try {
      // Not detached: the end of the run (LetGo) or the destructor joins it.
      // It reads to the end of the pipe, whatever the task does meanwhile.
      std::thread relay([ffmpeg, url = video_url_] { RelayStderr(*ffmpeg, url); });
      {
        absl::MutexLock lock(&mu_);
        relay_ = std::move(relay);
        reader_running_ = true;
      }
      absl::MutexLock join_lock(&join_mu_);
      // Not detached: stop(wait) and the destructor join it.
      thread_ = std::thread([this, fd = ffmpeg->stdout_fd()] {
        try {
          Run(fd);
        } catch (...) {
          // Run reports its own failures; this only keeps anything else in.
          base::report_error(base::describe_exception("Auto-annotation reader thread", std::current_exception()));
        }
        absl::MutexLock lock(&mu_);
        reader_running_ = false;
      });
    } catch (...) {
      {
        absl::MutexLock lock(&mu_);
        reader_running_ = false;
      }
      // Nobody would read the pipes: end the process rather than leave it stalled.
      ffmpeg->kill();
      ffmpeg->wait();
      JoinRelay();
      throw;
    }
  } catch (...) {
    absl::MutexLock lock(&mu_);
    if (!ffmpeg_) started_ = false;  // nothing was launched: the task may be started again
    throw;
  }
  return StartOutput();
}

void AutoAnnotationTask::refresh(const std::string& item_id, const api::AutoAnnotationRequest& request) {
  (void)item_id;
  (void)request;
}

void AutoAnnotationTask::stop(bool wait) { Stop(wait, /*keep_ended_run=*/false); }

void AutoAnnotationTask::stop_replaced() { Stop(/*wait=*/false, /*keep_ended_run=*/true); }

void AutoAnnotationTask::EndUploads(std::optional<base::SteadyClock::time_point> deadline) {
  std::optional<base::SteadyClock::duration> limit;
  if (deadline) limit = std::max(base::SteadyClock::duration::zero(), *deadline - base::SteadyClock::now());
  if (executor_->shutdown_within(limit, cut_uploads_.get_token())) return;
  // What still waits is dropped, then the upload under way is cancelled:
  // each is logged as dropped for "stop signal".
  executor_->shutdown(/*wait=*/false, /*cancel_futures=*/true);
  cut_uploads_.request_stop();
  executor_->shutdown(/*wait=*/true, /*cancel_futures=*/true);
}

void AutoAnnotationTask::Stop(bool wait, bool keep_ended_run) {
  // The uploads that a waiting stop lets finish must be done by then.
  const base::SteadyClock::time_point uploads_deadline = base::deadline_after(kUploadsStopGrace);
  // Before the executor's shutdown, so the batches it drops are reported as
  // dropped for "stop signal".
  stop_ = true;
  std::exception_ptr failure;
  try {
    std::shared_ptr<base::Subprocess> ffmpeg;
    bool on_reader = false;
    {
      absl::MutexLock lock(&mu_);
      ffmpeg = ffmpeg_;
      on_reader = reader_id_ == std::this_thread::get_id();
    }
    if (ffmpeg) {
      if (wait) {
        // After SIGTERM ffmpeg finishes its output and exits; one stalled on
        // a URL that never answers may take seconds, or never notice it.
        ffmpeg->terminate();
        if (!ffmpeg->wait(base::scaled(kFfmpegStopGrace))) ffmpeg->kill();
      } else {
        ffmpeg->kill();
      }
    }
    if (wait && !on_reader) {
      // The reader reads what ffmpeg wrote to the end of the stream, hands
      // over its last batches and lets the uploads finish (LetGo). Past the
      // deadline they are cut short.
      bool ended = false;
      {
        absl::MutexLock lock(&mu_);
        const auto left = std::max(base::SteadyClock::duration::zero(), uploads_deadline - base::SteadyClock::now());
        ended = mu_.AwaitWithTimeout(absl::Condition(
                                         +[](bool* running) { return !*running; }, &reader_running_),
                                     absl::FromChrono(left));
      }
      if (!ended) cut_uploads_.request_stop();
      absl::MutexLock join_lock(&join_mu_);
      if (thread_.joinable()) thread_.join();
    }
    if (ffmpeg && !ffmpeg->poll()) {
      // Nobody may be reading any more: take the rest of the output so ffmpeg
      // cannot stall on a full pipe, then reap it. The pipe stays open until
      // the task goes, since the reader thread may still be reading it.
      ffmpeg->drain_stdout();
      ffmpeg->wait();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (wait) {
    // What is still queued gets what is left of the grace, the upload under
    // way included; then it is cancelled and dropped.
    EndUploads(uploads_deadline);
  } else if (!keep_ended_run || !ended_.load()) {
    // What a replaced run that has ended handed over is its result: the
    // reader's LetGo waits for those uploads, so leaving them costs this
    // stop no wait. A cancellation drops them.
    executor_->shutdown(/*wait=*/false, /*cancel_futures=*/true);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vandelor_protocol
