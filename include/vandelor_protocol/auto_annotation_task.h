// Video auto-annotation tasks.
//
// The runner keeps a table of the tasks it has started. It needs only a few
// things of a task: the runner item id that created it, whether its reader has
// finished, and a way to start, refresh and stop it. `AutoAnnotationTaskBase`
// is that surface; `AutoAnnotationTask`, the video task, implements it.
//
// A video task probes its video with ffprobe, pipes it through an ffmpeg
// subprocess as a NUT stream of JPEG frames, has the runner's model predict
// every sampled frame in real time (late frames are skipped, a task that falls
// too far behind stops itself) and uploads the annotations in batches.
#ifndef VANDELOR_PROTOCOL_AUTO_ANNOTATION_TASK_H_
#define VANDELOR_PROTOCOL_AUTO_ANNOTATION_TASK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "vandelor/api/resources.pb.h"
#include "vandelor/api/service.pb.h"
#include "vandelor_protocol/base/generator.h"

namespace vandelor::client {
class Inputs;
}

namespace vandelor_protocol {

namespace api = ::vandelor::api;

class BaseRunner;

namespace base {
class Subprocess;
}
namespace utils {
class ConceptFilter;
class ThreadPoolExecutorLimitedDeque;
}  // namespace utils

// One auto-annotation task. Thread-safe: `done()` is read by other threads
// while the task's own reader thread runs; `stop()` may be called from any
// thread, more than once.
class AutoAnnotationTaskBase {
 public:
  virtual ~AutoAnnotationTaskBase() = default;

  // The runner item id of the request that created the task; never changes.
  virtual const std::string& item_id() const = 0;

  // False from construction until the task's reader has finished its run, by
  // any path; then true.
  virtual bool done() const = 0;

  // Asks the task to stop. With `wait`, returns once the task's reader and its
  // subprocess have ended and its pending uploads have been sent or, after a
  // few seconds, dropped; without, it kills the subprocess and drops the
  // pending uploads without waiting. A second call on a stopped task changes
  // nothing. Failures pass to the caller.
  virtual void stop(bool wait = true) = 0;

  // Stops a finished task that a new request for its task id replaces: as
  // stop(false), except that the uploads its ended run handed over are still
  // sent, so that the replacement loses nothing of it.
  virtual void stop_replaced() { stop(/*wait=*/false); }

  // Launches the task once, in the calling thread, and returns the answer the
  // runner posts for the request that created it. Throws when the task cannot
  // be launched; the caller then stops it.
  virtual ::vandelor::api::RunnerItemOutput start() = 0;

  // Called when a request for this live task arrives again, with that
  // request's item id; the request gets no answer.
  virtual void refresh(const std::string& item_id, const ::vandelor::api::AutoAnnotationRequest& request) = 0;
};

// The task id carried by a task's runner item id: the text after the leading
// "task-" up to the next "-" (or to the end). Throws base::ValueError when the
// id does not begin with "task-" or carries no task id.
std::string extract_task_id_from_runner_item_id(std::string_view item_id);

// A frame's presentation time, a lateness, a limit: signed microseconds.
using TimeSpan = std::chrono::microseconds;

// The settings of every auto-annotation task.
struct AutoAnnotationSettings {
  TimeSpan delay_skip = std::chrono::seconds(10);      // VANDELOR_DELAY_SKIP_SECONDS
  TimeSpan delay_stop = std::chrono::seconds(300);     // VANDELOR_DELAY_STOP_SECONDS
  int batch_size = 128;                                // VANDELOR_TASK_BATCH_SIZE
  TimeSpan batch_interval = std::chrono::seconds(1);   // VANDELOR_TASK_BATCH_INTERVAL_SECONDS
  int upload_queue_size = 50;                          // VANDELOR_TASK_UPLOAD_QUEUE_SIZE
  std::vector<std::string> ffmpeg_global_args{"-loglevel", "warning"};  // VANDELOR_FFMPEG_GLOBAL_ARGS
  std::vector<std::string> ffmpeg_input_args{"-sseof", "-1"};           // VANDELOR_FFMPEG_INPUT_ARGS
  std::vector<std::string> ffmpeg_output_args{"-write_index", "0"};     // VANDELOR_FFMPEG_OUTPUT_ARGS
};

// The settings as the environment gives them now. The number variables hold a
// decimal integer (optionally signed, blanks around it allowed) of seconds or
// of a count; the argument variables are split like a shell command line (set
// but blank: no arguments). Unset variables give the defaults. Throws
// base::ValueError for a bad number or an unclosed quote or escape.
AutoAnnotationSettings read_auto_annotation_settings();

// The process-wide settings: read from the environment on the first call and
// kept from then on. A bad value throws base::ValueError from the first call
// (and from every later one, until the environment is fixed). The runner's
// constructor calls it, so a bad value fails the runner's construction.
const AutoAnnotationSettings& auto_annotation_settings();

// The ffmpeg argument vector of a task: the program, the global, input and
// "-i" `video_url` arguments, the output arguments, the chosen stream, the
// MJPEG-in-NUT encoding, the sampling rate (only when `sample_ms` is not 0)
// and "pipe:1".
std::vector<std::string> ffmpeg_command(const AutoAnnotationSettings& settings, const std::string& video_url,
                                        int stream_index, std::uint32_t sample_ms);

// Further options of a task, in order.
struct AutoAnnotationTaskOptions {
  // The API base the task's annotation client uploads to; empty means the
  // client's default.
  std::string base_url{};
  // The settings the task runs with; none means auto_annotation_settings().
  std::optional<AutoAnnotationSettings> settings{};
};

// One video auto-annotation task. Thread-safe: start(), refresh() and stop()
// may be called from any thread (the runner calls them under its task-table
// lock); done() may be read at any time. Borrows the runner, which must outlive
// the task (the runner stops its tasks before it goes away): the reader thread
// calls the runner's runner_item_predict for every frame. When its run ends,
// by any path, the reader thread lets go of what the task holds: ffmpeg is
// reaped and the relay of its standard error ends, the uploads already handed
// over finish, and the upload threads and the client's connection end; only
// the ended thread's handle stays, for the destructor or stop(true) to join.
class AutoAnnotationTask : public AutoAnnotationTaskBase {
 public:
  // Validates the request and builds the task with its annotation client and
  // its upload executor (whose consumer thread starts here). Throws
  // base::ValueError for an item id without a task id, a task id that differs
  // from request.task.id, a request without exactly one input or without a
  // video URL, and an upload queue size below 1; base::NotImplementedError for
  // an unsupported task concept; base::IndexError for a task without workers;
  // the client's errors pass out. Logs nothing.
  AutoAnnotationTask(std::string item_id, const api::AutoAnnotationRequest& request, BaseRunner& runner,
                     AutoAnnotationTaskOptions options = {});

  // Stops the task as stop_replaced() does (unless it was stopped already)
  // and joins its reader thread. Never throws.
  ~AutoAnnotationTask() override;

  AutoAnnotationTask(const AutoAnnotationTask&) = delete;
  AutoAnnotationTask& operator=(const AutoAnnotationTask&) = delete;

  // Probes the video, launches ffmpeg and starts the reader thread. Returns the
  // output the runner posts for the request: status SUCCESS, "Auto-annotation
  // task started.". Throws base::RuntimeError "Auto-annotation task was already
  // started." on a second call and "Input video has no video stream." when the
  // probe finds none (sound only, or only a cover picture), "PyAV library is
  // not installed." when FFmpeg's demuxing libraries cannot be loaded (the
  // reason goes to an error line), and "Auto-annotation task start was
  // stopped." when the runner begins to stop while the probe runs (which ends
  // the probe) or before ffmpeg is launched; passes on the probe's other
  // errors and the failure to launch ffmpeg. Nothing is left running after a
  // failure. ffmpeg's standard input is /dev/null. Log lines show the
  // video URL without its credentials and query string; ffprobe and ffmpeg
  // are given it whole. What ffmpeg writes on its standard error reaches the
  // host's standard error whole and in order, line by line, with the URL,
  // its credentials and its query string redacted; it is read until ffmpeg
  // closes it, also while the task stops, so ffmpeg never stalls on it.
  api::RunnerItemOutput start() override;

  // A later request for the same task: the task carries on unchanged.
  void refresh(const std::string& item_id, const api::AutoAnnotationRequest& request) override;

  // With `wait`: asks ffmpeg to end (and kills it when it has not ended 3 s
  // later, as one stalled on a URL that never answers may not), waits for the
  // reader thread to read what is left and end, then shuts the upload
  // executor down, letting the batches already handed to it be uploaded for
  // at most 5 s from the stop's start, the upload under way included; past
  // that the upload under way is cancelled and what still waits is dropped,
  // each batch logged as dropped for "stop signal". Without: kills ffmpeg,
  // drops the waiting batches and waits for nothing but ffmpeg's exit. The
  // executor is shut down even when an earlier step fails; that failure then
  // passes out. The reader thread calls stop(false) on its own task when it
  // falls too far behind; stop(true) from that thread does not wait for it.
  void stop(bool wait = true) override;

  // As stop(false), except that once the reader has left its frame loop (the
  // stream has ended or the run has failed) the batches of the run are no
  // longer dropped but still uploaded as the run ends.
  void stop_replaced() override;

  const std::string& item_id() const override { return item_id_; }
  bool done() const override { return done_.load(); }

  const std::string& task_id() const { return task_id_; }
  const std::string& video_url() const { return video_url_; }
  const std::string& input_id() const { return input_id_; }
  const std::string& model_version_id() const { return model_version_id_; }
  std::uint32_t sample_ms() const { return sample_ms_; }
  const AutoAnnotationSettings& settings() const { return settings_; }

 private:
  using Frame = std::pair<TimeSpan, std::string>;
  class Container;

  // The reader thread's body: the frame loop over the ffmpeg pipe `fd`.
  void Run(int fd);
  // The frames of `container`, paced against real time: late frames come with
  // empty data, and a task that falls too far behind is stopped.
  base::Generator<Frame> ReadFrames(Container& container);
  api::RunnerItemOutput PredictFrame(const std::string& image_data);
  // stop() and stop_replaced(); with `keep_ended_run`, the uploads of a run
  // that has left its frame loop are not dropped.
  void Stop(bool wait, bool keep_ended_run);
  // The end of the reader thread: reaps ffmpeg (killing it unless its stream
  // ended), lets the uploads already handed over finish, then ends the upload
  // threads and closes the client's connection.
  void LetGo(bool stream_ended) noexcept;
  // Lets the uploads handed over finish until `deadline` (none: without a
  // limit) or until cut_uploads_ is stopped; then drops what still waits and
  // cancels the upload under way. REQUIRES: nothing is handed over any more.
  void EndUploads(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Joins the relay of ffmpeg's standard error, if there is one. REQUIRES:
  // ffmpeg has ended or will end (the relay reads to the end of its pipe).
  void JoinRelay();

  // Constant after construction.
  const std::string item_id_;
  const std::string task_id_;
  const std::string video_url_;
  BaseRunner& runner_;
  const AutoAnnotationSettings settings_;
  std::unique_ptr<utils::ConceptFilter> concept_filter_;
  // Used by the upload jobs; the reader thread lets go of it once they have ended.
  std::unique_ptr<vandelor::client::Inputs> client_;
  const std::string input_id_;
  const std::string model_version_id_;
  const std::uint32_t sample_ms_;

  std::atomic<bool> stop_{false};
  // Set by the reader once it has left its frame loop, before it hands over
  // the last batch: from then on stop_replaced() leaves the uploads to LetGo.
  std::atomic<bool> ended_{false};
  std::atomic<bool> done_{false};
  // Stopped when the uploads still pending must end now (a waiting stop past
  // its grace): the upload under way is cancelled, the rest dropped.
  std::stop_source cut_uploads_;

  absl::Mutex mu_ ABSL_ACQUIRED_AFTER(join_mu_);
  std::shared_ptr<base::Subprocess> ffmpeg_ ABSL_GUARDED_BY(mu_);
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  std::thread::id reader_id_ ABSL_GUARDED_BY(mu_);
  // From the reader thread's creation to the end of its body (LetGo included).
  bool reader_running_ ABSL_GUARDED_BY(mu_) = false;
  // Relays ffmpeg's standard error; taken out by whoever joins it.
  std::thread relay_ ABSL_GUARDED_BY(mu_);
  // Serialises the joining of the reader thread; the reader never takes it.
  absl::Mutex join_mu_;
  std::thread thread_ ABSL_GUARDED_BY(join_mu_);

  // Last, so that it goes first: its jobs and drop callback use the members above.
  std::unique_ptr<utils::ThreadPoolExecutorLimitedDeque> executor_;
};

}  // namespace vandelor_protocol

#endif  // VANDELOR_PROTOCOL_AUTO_ANNOTATION_TASK_H_
