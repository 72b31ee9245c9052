// The work of an auto-annotation task that needs nothing of the task but a
// few of its values: building a frame's annotations, and moving batches of
// them from the task's batcher through its upload executor to the API.
//
// AutoAnnotationTask calls these from its reader thread (building, batching,
// submitting), its upload worker (upload) and the executor's drop callback.
// Each function borrows what it is given for the duration of the call only,
// except _async_upload_annotations, whose submitted jobs keep a reference to
// `client`: the client must outlive the executor.
#ifndef VANDELOR_PROTOCOL_SRC_AUTO_ANNOTATION_PARTS_H_
#define VANDELOR_PROTOCOL_SRC_AUTO_ANNOTATION_PARTS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "vandelor/api/resources.pb.h"
#include "vandelor_protocol/base/generator.h"
#include "vandelor_protocol/utils/batcher.h"
#include "vandelor_protocol/utils/thread_pool_executor_limited_deque.h"

namespace vandelor::client {
class Inputs;
}

namespace vandelor_protocol::detail {

namespace api = ::vandelor::api;

// A frame time: signed microseconds.
using TimeSpan = std::chrono::microseconds;
using AnnotationBatch = std::vector<api::Annotation>;
using AnnotationBatcher = utils::Batcher<api::Annotation>;

// The metadata key of a notice annotation; its value is the notice text
// ("skipping-frames", "predict-failure", "empty-frames").
inline constexpr char kRunnerNoticeKey[] = "runner_notice";

// What every annotation of a task carries. A value; the task fills it once.
struct AnnotationContext {
  std::string input_id;
  std::string task_id;
  std::string model_version_id;
};

// The metadata of a notice: one entry, kRunnerNoticeKey -> `notice`.
google::protobuf::Struct notice_metadata(std::string_view notice);

// Whether `annotation` is the notice `notice`: its data.metadata holds
// kRunnerNoticeKey with exactly that text.
bool is_notice(const api::Annotation& annotation, std::string_view notice);

// `frame_time` in whole milliseconds, rounded towards minus infinity
// (1.234999 s gives 1234, -0.5 ms gives -1).
std::int64_t frame_time_ms(TimeSpan frame_time);

// The annotations of one frame, never none. With `data` holding regions: every
// region's bounding box is clamped in place first (see _clamp_bounding_box),
// then one annotation per region, in order, whose frame data holds only that
// region. Otherwise one annotation whose frame data is a copy of `data` (unset
// when `data` is null). Every annotation carries the context's ids, status
// ANNOTATION_SUCCESS, one frame whose time is the frame time in whole
// milliseconds and, when given, a copy of `metadata` as its data.metadata.
// The frame-time field cannot hold a negative time or one beyond its range:
// such a time is written as the nearest time it can hold (0 for frames before
// the stream's start). Logs a warning per clamped box; throws what the
// message library throws.
std::vector<api::Annotation> _make_annotations(const AnnotationContext& context, TimeSpan frame_time,
                                               api::Data* data = nullptr,
                                               const google::protobuf::Struct* metadata = nullptr);

// Forces the four coordinates of `bbox` into [0.0, 1.0] (NaN becomes 1.0) and
// logs one warning line "[<frame time>] clamping bounding box <changes>" when
// anything changed; a box already inside logs nothing.
void _clamp_bounding_box(TimeSpan frame_time, api::BoundingBox& bbox);

// The shortest text that reads back as `value`, the way log lines write real
// numbers: "0.0", "1.100000023841858", "1e-05", "2.5e+16", "nan", "-inf".
std::string format_real(double value);

// The latest frame time of `annotations`, or none when they hold no frame.
std::optional<TimeSpan> _get_annotations_batch_max_frame_time(const AnnotationBatch& annotations);

// The upload job: sends `annotations` as one batch through `client` and logs
// "[<latest frame time>] uploading batch of <n> annotations" (info) and how
// long it took (debug). Any failure is logged at exception level as
// "[<latest frame time>] failed to upload annotations" and the batch is given
// up. A stop of `cancel` cancels the upload; the batch is then logged as
// dropped for "stop signal" (see _drop_annotation_batch). Never throws.
void upload(vandelor::client::Inputs& client, const AnnotationBatch& annotations, std::stop_token cancel = {});

// Takes every due batch out of `batcher` (all that is pending, in batches,
// when `force` is set) and submits one upload job per non-empty batch to
// `executor`, each cancelled by a stop of `cancel`. Never waits for an upload. Throws base::RuntimeError "Cannot
// submit new work after shutdown" when the executor has been shut down; the
// batch that was taken out then is lost.
void _async_upload_annotations(AnnotationBatcher& batcher, utils::ThreadPoolExecutorLimitedDeque& executor,
                               vandelor::client::Inputs& client, bool force = false, std::stop_token cancel = {});

// The upload executor's drop callback: logs the dropped batch at warning level,
// "[<latest frame time>] dropping batch of <n> annotations due to <reason>",
// the reason being "stop signal" once `stop` is set, else "overload".
// Never throws.
void _drop_annotation_batch(const utils::ThreadPoolExecutorLimitedDeque::Job& dropped, const std::atomic<bool>& stop);

// The longest text relay_redacted() holds back while it waits for a line end.
inline constexpr std::size_t kMaxRelayedLine = 64 * 1024;

// Copies what a child process writes on the pipe `from` (its standard error)
// to `to` (the host's), until the end of the pipe: in order, nothing left out,
// each line as a whole (ended by LF or CR, or by the end of the pipe) with
// every occurrence of `url`, its user information and its query string
// redacted (base::redact_url_in) and the values of credential headers
// hidden (base::redact_credential_headers). A line that grows beyond kMaxRelayedLine
// without an end is passed on in parts, cut after a blank where it has one,
// so that a name in it stays whole. A write that fails (a closed descriptor)
// loses only its own text: reading goes on, so the child never stalls on a
// full pipe. A write to a closed pipe raises SIGPIPE; the caller's thread
// blocks it. Borrows both descriptors; never throws but std::bad_alloc.
void relay_redacted(int from, int to, std::string_view url);

// One packet of the ffmpeg stream: its payload, its presentation timestamp
// (none when it carries none) and its stream's time base, num/den seconds per tick.
struct VideoPacket {
  std::string data;
  std::optional<std::int64_t> pts;
  int time_base_num = 0;
  int time_base_den = 1;
};

// Where the frame reader takes its packets from, in container order. The
// task's demuxer on the ffmpeg pipe is one; tests give others.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  // The next packet; none at the end of the stream. Throws for a read error.
  virtual std::optional<VideoPacket> next() = 0;
};

// A frame's presentation time and its payload, empty for a skipped frame.
using VideoFrame = std::pair<TimeSpan, std::string>;

// What paces the frames of one task. A value.
struct FramePacing {
  TimeSpan delay_skip;
  TimeSpan delay_stop;
  // Monotonic readings; only their differences count.
  std::function<TimeSpan()> clock;
  // Named in the log line of a task that falls too far behind.
  std::string task_id;
  // Stops the task without waiting; called once, when it falls too far behind.
  std::function<void()> stop;
};

// The frames of `packets`, lazily, paced against `pacing.clock`: each packet
// of non-zero size is timed against the sync point, the last packet that came
// on time (the first one sets it). A packet on time or ahead becomes the sync
// point and comes with its payload; a late one comes with its payload while
// its lateness is at most delay_skip, empty beyond that, and beyond
// delay_stop the task is stopped and the sequence ends without it. Late
// packets never move the sync point. Logs the lateness of every timed packet
// after the first (debug), each skipped packet (warning) and the stop
// (error). Throws base::RuntimeError for a packet without a presentation
// timestamp or without a valid time base, and passes on what `packets`,
// `pacing.stop` and the logger throw. `packets` must outlive the sequence.
base::Generator<VideoFrame> read_frames(PacketSource& packets, FramePacing pacing);

}  // namespace vandelor_protocol::detail

#endif  // VANDELOR_PROTOCOL_SRC_AUTO_ANNOTATION_PARTS_H_
