// BaseRunner: turns a model into a worker of the Vandelor inference API.
//
// A host derives from BaseRunner, supplies the four work hooks, builds the
// runner with its platform identity and calls start(). Worker threads then
// long-poll the API on ProcessRunnerItems and hand each work item to the
// hooks; a control connection listens for cancellations; SIGTERM and process
// exit stop the runner.
//
//   class EchoRunner : public vandelor_protocol::BaseRunner {
//    public:
//     using BaseRunner::BaseRunner;
//     api::RunnerItemOutput runner_item_predict(const api::RunnerItem& item) override;
//     ...
//   };
//   EchoRunner runner({.runner_id = "r1", .nodepool_id = "np", .compute_cluster_id = "cc",
//                      .pat = getenv("VANDELOR_PAT")});
//   runner.start();  // returns after stop()
//
// The host must let start() return (for instance by calling stop()) before it
// destroys the runner: the hooks belong to the derived object, which is gone
// by the time ~BaseRunner runs. When start() throws a worker's error, the
// other workers may still be running; stop() waits for them.
#ifndef VANDELOR_PROTOCOL_BASE_RUNNER_H_
#define VANDELOR_PROTOCOL_BASE_RUNNER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "vandelor/api/resources.pb.h"
#include "vandelor/api/service.pb.h"
#include "vandelor/api/status/status.pb.h"
#include "vandelor/client/base.h"
#include "vandelor/utils/logging.h"
#include "vandelor_protocol/auto_annotation_task.h"
#include "vandelor_protocol/base/errors.h"
#include "vandelor_protocol/base/generator.h"
#include "vandelor_protocol/base/thread_pool_executor.h"
#include "vandelor_protocol/utils/health.h"
#include "vandelor_protocol/utils/multi_acquire_semaphore.h"

namespace vandelor_protocol {

namespace api = ::vandelor::api;

namespace work_loop {
class AutoAnnotationPath;
}  // namespace work_loop

// The text with which a thread pool refuses a job after its shutdown; an error
// whose text contains it is taken for that case.
inline constexpr std::string_view RUNTIME_EXECUTOR_SHUTDOWN_ERROR =
    "cannot schedule new futures after shutdown";

// Whether EXTRA_LOGS ("true", "1" or "yes", any case) turns on the extra debug
// lines of the runner. Read once, on first use.
bool extra_logs();

// Missing user configuration. Only the runner's constructor raises it.
class UserError : public base::Error {
 public:
  using base::Error::Error;
};

// A name that is neither the runner's own nor a field of its description.
class AttributeError : public base::Error {
 public:
  using base::Error::Error;
};

// A value for one field of the Runner description, set by field name.
using RunnerFieldValue = std::variant<std::string, std::int64_t, double, bool>;

struct RunnerField {
  std::string name;
  RunnerFieldValue value;
};

// The runner's constructor arguments, in their documented order.
struct BaseRunnerOptions {
  // Id of the runner on the API, where it must already exist.
  std::string runner_id{};
  std::string nodepool_id{};
  std::string compute_cluster_id{};
  // Empty: taken from VANDELOR_USER_ID.
  std::string user_id{};
  // Accepted for compatibility; has no effect.
  bool check_runner_exists = true;
  // The API base: "https://host[:port]" (TLS) or "http://host:port" (plaintext).
  std::string base_url = "https://api.vandelor.com";
  // A personal access token, or a session token; one is required (they may also
  // come from VANDELOR_PAT / VANDELOR_SESSION_TOKEN).
  std::string pat{};
  std::string token{};
  // Number of poll workers; also the default batch size.
  int num_parallel_polls = 4;
  // Accepted for compatibility; the runner starts no health server.
  std::optional<int> health_check_port = 8080;
  // Further named values for fields of the Runner description, in order. An
  // unknown field name makes the construction fail.
  std::vector<RunnerField> runner_fields{};
};

// The runner. Thread-safe: start() runs in the caller's thread; stop() and
// force_stop() may be called from any thread, more than once; the hooks are
// called from several workers at once.
class BaseRunner : public utils::HealthProbeRequestHandler {
 public:
  // Builds the runner: resolves the user id (UserError when none), builds the
  // Runner description (ValueError for an unknown field), reads
  // VANDELOR_MAX_BATCH_SIZE, MAX_CONN_ERROR_INTERVAL_SEC and
  // VANDELOR_RUNNER_REPLICA_ID (ValueError for a bad number), clears the health
  // flags, makes this runner's stop() the SIGTERM handler and an exit hook,
  // initialises the client and creates the first channel and stub. A failed
  // first connection is logged, not raised; what the calling thread's wait
  // check throws while it waits for it (an interrupt) passes out.
  explicit BaseRunner(BaseRunnerOptions options);
  virtual ~BaseRunner();

  BaseRunner(const BaseRunner&) = delete;
  BaseRunner& operator=(const BaseRunner&) = delete;

  // Starts the control connection and runs the work loop in the caller's
  // thread; returns when every worker has ended and no stop() is running on
  // another thread (the SIGTERM handler's, for instance). A worker's error
  // passes out. With one poll worker the worker is the caller's thread: an
  // interrupt (base::KeyboardInterrupt) thrown in it, by a hook or by the
  // thread's wait check (base::ScopedWaitCheck) during one of its waits,
  // cancels the cycle's call and ends the loop, and start() returns; outside
  // a cycle, and with a pool, an interrupt force-stops the runner and ends
  // the process with status 130.
  void start();

  // Orderly stop: sets the stop flag, clears liveness, stops every
  // auto-annotation task and waits for it, waits for the worker pool and shuts
  // the abort executor down. Does not end the process; start() returns once
  // the workers finish their current cycles. Safe from a worker's own thread.
  void stop();

  // Hurried stop: like stop(), but waits for nothing and cancels workers that
  // have not started. Leaves the abort executor alone.
  void force_stop();

  // ---- Work hooks: the host supplies all four. ------------------------------
  // The base versions throw base::NotImplementedError; they are reached only
  // when a derived hook calls them explicitly.
  //
  // An error that runner_item_predict, runner_item_generate or
  // runner_item_stream throws fails its item (RUNNER_PROCESSING_FAILED is
  // posted for it) whatever its type, an RpcError of a service the model
  // calls too; an interrupt (base::KeyboardInterrupt), or anything not
  // derived from std::exception, ends the worker instead. An error that
  // runner_item_stream's request_iterator throws is the runner's own call
  // failing: rethrown unchanged (`throw;`) it keeps the runner's handling.

  // Turns a failure status into the output posted for the failed item.
  virtual api::RunnerItemOutput get_runner_item_output_for_status(
      const api::status::Status& status) = 0;
  // One request (or one chunk of its inputs, or one video frame), one answer.
  // The answers of a request's chunks are merged into the first one, which
  // takes the first status among them that is neither SUCCESS nor unset.
  virtual api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) = 0;
  // One request (or chunk), a stream of answers. The runner may abandon the
  // stream before its end. The chunks' k-th answers are merged like
  // runner_item_predict's.
  virtual base::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem request) = 0;
  // A stream of requests, a stream of answers.
  virtual base::Generator<api::RunnerItemOutput> runner_item_stream(
      base::Generator<api::RunnerItem> request_iterator) = 0;

  // ---- Configuration, constant after construction. --------------------------
  const std::string& runner_id() const { return runner_id_; }
  const std::string& nodepool_id() const { return nodepool_id_; }
  const std::string& compute_cluster_id() const { return compute_cluster_id_; }
  const std::string& user_id() const { return user_id_; }
  const std::string& runner_replica_id() const { return runner_replica_id_; }
  int num_parallel_polls() const { return num_parallel_polls_; }
  // The batch size: the most inputs in one model call; empty when
  // VANDELOR_MAX_BATCH_SIZE is set but empty.
  std::optional<int> max_batch_inputs() const { return max_batch_inputs_; }
  // Shared by every worker; null when there is no batch size.
  utils::MultiAcquireSemaphore* input_semaphore() const { return input_semaphore_.get(); }
  // Seconds of the connection-error budget.
  std::int64_t max_conn_error_interval_sec() const { return max_conn_error_interval_sec_; }
  const api::Runner& runner_info() const { return runner_info_; }
  vandelor::logging::Logger& logger() const { return vandelor::logging::logger(); }

  // The client: authorization metadata and channel creation, the user/app ids
  // copied into every message, and the API base.
  const vandelor::client::BaseClient& client() const { return *client_; }
  const std::shared_ptr<vandelor::client::AuthHelper>& auth_helper() const {
    return client_->auth_helper;
  }
  const api::UserAppIDSet& user_app_id() const { return client_->user_app_id; }
  const std::string& base() const { return client_->base; }

  // The text form of a field of the Runner description, for names the runner
  // itself does not have. Throws AttributeError for a name the description
  // lacks too.
  std::string runner_attribute(std::string_view name) const;
  bool has_runner_attribute(std::string_view name) const;

  // "Runner Details: \n" followed by name=value entries of the description's
  // fields given at construction, joined by ", ", and a line feed.
  std::string to_string() const;

  // ---- Live state. ---------------------------------------------------------
  bool is_stop() const { return is_stop_.load(); }
  // The current stub and channel; null until the first successful refresh.
  std::shared_ptr<vandelor::client::V2Stub> stub() const;
  std::shared_ptr<vandelor::client::Channel> channel() const;
  // The work loop's pool of poll workers; null before the loop made one and
  // always with a single poll worker.
  std::shared_ptr<base::ThreadPoolExecutor> pool() const;

  // ---- Internal operations, shared with the work loop and the aborts. ------

  // Replaces the stub and channel. With `current_active_stub`, only while that
  // stub is still the current one (another refresh may have replaced it).
  // Waits at most GRPC_STREAM_READ_MESSAGE_TIMEOUT for the new pair; logs its
  // failures. Throws only what the calling thread's wait check throws
  // (base::ScopedWaitCheck, an interrupt of a host that installs one).
  void _update_stub(std::shared_ptr<vandelor::client::V2Stub> current_active_stub = nullptr);
  // Makes a stub and channel while the runner has none, as _update_stub()
  // does; returns at once once another refresh has made them, so that
  // workers that all found no stub make one pair between them.
  void _create_stub_if_missing();
  // Neither refresh makes a new channel once the runner is stopping, and
  // both stop waiting for one in progress when the runner begins to stop.

  // Requested once the runner is stopping (stop(), force_stop(), or its
  // destruction); the waits that a stop must cut short listen to it.
  std::stop_token _stop_token() const { return stop_source_.get_token(); }
  // Pauses `d` (scaled) unless the runner is stopping; false when the pause
  // was cut short.
  bool _pause_unless_stopping(base::Seconds d) const;

  // "task runner item ids: " and the item ids of the live tasks joined by
  // ", ", or "" when no task is live.
  std::string _task_runner_item_ids();

  // Shrinks an output above MAX_RUNNER_RESPONSE_SIZE in place. Returns the same
  // output and whether it went through the pass. Throws base::ValueError for a
  // null output.
  std::pair<api::RunnerItemOutput*, bool> _truncate_runner_item_output(api::RunnerItemOutput* result);

  // The work loop.
  void _long_poll_loop();

  // The task table: task id to task, in the order each id was first entered.
  using TaskTable = std::vector<std::pair<std::string, std::shared_ptr<AutoAnnotationTaskBase>>>;
  absl::Mutex auto_annotation_tasks_lock;
  TaskTable auto_annotation_tasks ABSL_GUARDED_BY(auto_annotation_tasks_lock);

  // The connection-error budget.
  absl::Mutex _error_lock ABSL_ACQUIRED_AFTER(_stub_update_lock);
  int _conn_error_count ABSL_GUARDED_BY(_error_lock) = 0;
  double _last_successful_conn_time ABSL_GUARDED_BY(_error_lock) = 0;

  // Serialises refreshes of the stub and channel.
  absl::Mutex _stub_update_lock;

 protected:
  using StubAndChannel =
      std::pair<std::shared_ptr<vandelor::client::V2Stub>, std::shared_ptr<vandelor::client::Channel>>;
  // What a refresh runs to make a new stub and channel; by default the
  // client's get_stub_and_channel(). The callable runs on a thread of its own
  // and may outlive the runner, so it must own what it uses. A seam for
  // tests, and for hosts that build their channels differently.
  virtual std::function<StubAndChannel()> _stub_and_channel_factory() const;

  // ---- Auto-annotation tasks (src/base_runner_auto_annotation.cc) ---------
  // Builds, without starting it, the task for an auto-annotation request
  // whose runner item id is `item_id`; by default the video task on base().
  // The primary worker calls it while holding auto_annotation_tasks_lock, so
  // it must not take that lock. Its failures are posted for the item. A seam
  // for tests, and for hosts whose tasks are built differently.
  virtual std::shared_ptr<AutoAnnotationTaskBase> _make_auto_annotation_task(
      const std::string& item_id, const api::AutoAnnotationRequest& request);
  // ---- end of auto-annotation tasks ---------------------------------------

 private:
  friend class work_loop::AutoAnnotationPath;
  friend void _trigger_abort(BaseRunner& base_runner, const std::string& item_id);
  friend void _start_control_connection(BaseRunner& base_runner);

  // ---- Work loop (src/base_runner_work_loop.cc and its neighbours) ---------
  // One poll worker: repeats request cycles until it finds the stop flag set
  // at the top of a cycle, or returns after an interrupt inside a cycle. An
  // error that the failure policy does not handle ends it and passes out.
  void _single_thread_loop(bool is_primary_thread = false);
  // ---- end of work loop ----------------------------------------------------

  void StopTasks(bool wait);
  // Drops `task` on a thread of its own, which this runner's destructor waits
  // for: the last reference to a video task joins its reader, which may be
  // finishing a frame or waiting for an upload. Call it with no lock held.
  // Never throws.
  void LetGoOfTask(std::shared_ptr<AutoAnnotationTaskBase> task) noexcept;
  // Closes the channel and makes a new stub and channel.
  void RefreshStubLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(_stub_update_lock);
  void RunControlConnection();
  // Cancels the live control call when it was opened on `channel`, which a
  // refresh has just closed. Takes lifetime_mu_ (after _stub_update_lock).
  void EndControlCallOn(const std::shared_ptr<vandelor::client::Channel>& channel);
  // Marks the start and the end of a stop() or force_stop(), so that start()
  // can wait for one running on another thread.
  void BeginStop();
  void EndStop();

  // Constant after construction.
  const std::string runner_id_;
  const std::string nodepool_id_;
  const std::string compute_cluster_id_;
  std::string user_id_;
  std::vector<std::string> kwarg_names_;
  api::Runner runner_info_;
  int num_parallel_polls_;
  std::optional<int> max_batch_inputs_;
  std::unique_ptr<utils::MultiAcquireSemaphore> input_semaphore_;
  std::int64_t max_conn_error_interval_sec_ = 0;
  std::string runner_replica_id_;
  std::unique_ptr<vandelor::client::BaseClient> client_;

  std::atomic<bool> is_stop_{false};
  // Requested together with is_stop_; wakes the waits that a stop cuts short.
  std::stop_source stop_source_;

  // stop() and force_stop() calls in progress; start() returns only when
  // none is left.
  absl::Mutex stops_mu_;
  int stops_running_ ABSL_GUARDED_BY(stops_mu_) = 0;

  // The stub and channel; readers take a copy under the short lock, refreshes
  // replace both while holding _stub_update_lock as well.
  mutable absl::Mutex stub_mu_ ABSL_ACQUIRED_AFTER(_stub_update_lock);
  std::shared_ptr<vandelor::client::V2Stub> stub_ ABSL_GUARDED_BY(stub_mu_);
  std::shared_ptr<vandelor::client::Channel> channel_ ABSL_GUARDED_BY(stub_mu_);

  mutable absl::Mutex pool_mu_;
  std::shared_ptr<base::ThreadPoolExecutor> pool_ ABSL_GUARDED_BY(pool_mu_);

  // Control-connection threads (one per start()) and the live control call,
  // so that destruction and a refresh of its channel can end them. Abort jobs still to run for this runner.
  absl::Mutex lifetime_mu_;
  bool destroying_ ABSL_GUARDED_BY(lifetime_mu_) = false;
  std::vector<std::thread> control_threads_ ABSL_GUARDED_BY(lifetime_mu_);
  std::shared_ptr<vandelor::client::RunnerItemsCall> control_call_ ABSL_GUARDED_BY(lifetime_mu_);
  std::shared_ptr<vandelor::client::Channel> control_channel_ ABSL_GUARDED_BY(lifetime_mu_);  // its channel
  // Abort jobs still to run, and tasks still being let go of.
  int pending_aborts_ ABSL_GUARDED_BY(lifetime_mu_) = 0;
};

// ---- Cancellation machinery, shared by every runner of the process. --------

// The id of the item the calling thread is working on: set on a worker's
// thread for the length of a request cycle, none everywhere else.
std::optional<std::string> get_item_id();

// Called with a cancelled item's id on an abort thread. Must be idempotent and
// safe from any thread.
using ItemAbortCallback = std::function<void(const std::string& item_id)>;

// Installs the process-wide abort callback; the last registration wins. An
// empty function empties the slot, which also stops the recording of
// cancelled ids that do not begin with "task-". Until the host registers one,
// a default callback logs the cancellation.
void register_item_abort_callback(ItemAbortCallback callback);

// The callback in place until the host registers its own: logs the
// cancellation at info level and does nothing else.
void _default_abort_callback(const std::string& item_id);

// Shuts the abort executor down without waiting; the next abort makes a new
// one. Jobs already submitted still run.
void shutdown_abort_executor();

// Records a cancelled item id among the last 1000 and schedules its abort: the
// matching auto-annotation task of `base_runner` is stopped and the abort
// callback called, on an "abort-" thread. Empty ids and duplicates are
// skipped. Returns at once.
void _trigger_abort(BaseRunner& base_runner, const std::string& item_id);

// The control connection of `base_runner`, run in the calling thread until it
// finds the stop flag set between attempts (or the runner is being
// destroyed): one ProcessRunnerItems stream at a time under the id
// "control-" + runner id, each cancelled item handed to _trigger_abort.
// Catches and logs every failure. start() runs it on the "control-connection"
// thread; a caller that runs it on a thread of its own must end and join that
// thread before the runner is destroyed.
void _start_control_connection(BaseRunner& base_runner);

// The ring of recently aborted ids and its lock. The work loop holds the lock
// only for the test of its item; it cancels and drains after releasing it.
extern absl::Mutex _recently_aborted_lock;
bool _is_recently_aborted(const std::string& item_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(_recently_aborted_lock);

namespace detail {
// Sets the calling thread's item id (the work loop's own use).
void set_item_id(std::optional<std::string> item_id);
}  // namespace detail

}  // namespace vandelor_protocol

#endif  // VANDELOR_PROTOCOL_BASE_RUNNER_H_
