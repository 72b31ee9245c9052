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
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "vandelor/api/resources.pb.h"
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
// up. Never throws.
void upload(vandelor::client::Inputs& client, const AnnotationBatch& annotations);

// Takes every due batch out of `batcher` (all that is pending, in batches,
// when `force` is set) and submits one upload job per non-empty batch to
// `executor`. Never waits for an upload. Throws base::RuntimeError "Cannot
// submit new work after shutdown" when the executor has been shut down; the
// batch that was taken out then is lost.
void _async_upload_annotations(AnnotationBatcher& batcher, utils::ThreadPoolExecutorLimitedDeque& executor,
                               vandelor::client::Inputs& client, bool force = false);

// The upload executor's drop callback: logs the dropped batch at warning level,
// "[<latest frame time>] dropping batch of <n> annotations due to <reason>",
// the reason being "stop signal" once `stop` is set, else "overload".
// Never throws.
void _drop_annotation_batch(const utils::ThreadPoolExecutorLimitedDeque::Job& dropped, const std::atomic<bool>& stop);

}  // namespace vandelor_protocol::detail

#endif  // VANDELOR_PROTOCOL_SRC_AUTO_ANNOTATION_PARTS_H_
