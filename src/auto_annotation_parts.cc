/*
 * Paces the packets of a video stream, turns a frame's prediction data into annotations, uploads
 * those in batches, and relays a child process's output with its secrets hidden. Frame times
 * travel as signed microseconds until _make_annotations stores them as unsigned milliseconds; the
 * batch log lines later read those stored values back, so they can differ from the time a frame
 * was yielded with. _async_upload_annotations moves batches from the batcher into executor jobs
 * that run upload, and a batch given up because of a stop or overload ends in LogDropped,
 * whichever path it took. The functions keep no mutable state between calls: stop tokens, the stop
 * flag and the pacing callbacks come from the caller.
 */
#include "src/auto_annotation_parts.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vandelor/api/status/status_code.pb.h"
#include "vandelor/client/input.h"
#include "vandelor/utils/logging.h"
#include "vandelor_protocol/base/errors.h"
#include "vandelor_protocol/base/time_span.h"
#include "vandelor_protocol/base/url_redaction.h"

namespace vandelor_protocol::detail {

using ::vandelor::logging::logger;

google::protobuf::Struct notice_metadata(std::string_view notice) {
  google::protobuf::Struct metadata;
  (*metadata.mutable_fields())[kRunnerNoticeKey].set_string_value(std::string(notice));
  return metadata;
}

bool is_notice(const api::Annotation& annotation, std::string_view notice) {
  const auto& fields = annotation.data().metadata().fields();
  const auto it = fields.find(kRunnerNoticeKey);
  // The kind is tested before the text because string_value() of a value holding another kind
  // returns an empty string, which would match an empty notice.
  return it != fields.end() && it->second.kind_case() == google::protobuf::Value::kStringValue &&
         it->second.string_value() == notice;
}

std::int64_t frame_time_ms(TimeSpan frame_time) {
  const std::int64_t micros = frame_time.count();
  std::int64_t ms = micros / 1000;
  // Integer division truncates towards zero, so a negative time with a remainder needs one more
  // step down: -1500 us gives -1 with remainder -500, then -2. An exact -2000 us has no remainder
  // and stays -2.
  if (micros % 1000 < 0) --ms;
  return ms;
}

std::string format_real(double value) {
  // NaN and the infinities leave here because their text has no exponent part, which the parsing
  // below relies on.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-trip digits, as d.ddde±XX.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
  std::string out;
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // The copy into a std::string supplies the terminating null that atoi needs and a string_view
  // lacks; atoi accepts the leading plus or minus.
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

  // Exponents from -4 to 15 are written in plain decimals, all others in scientific form: 0.0001
  // stays "0.0001", while 1e16 becomes "1e+16".
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
      // Shortest digits drop trailing zeros, so they are padded back up to the decimal point.
      // 1500000 arrives as digits "15" with exponent 6, grows to the seven digits "1500000" and
      // ends as "1500000.0".
      if (digits.size() < int_digits) digits.append(int_digits - digits.size(), '0');
      out.append(digits, 0, int_digits);
      out.push_back('.');
      out.append(digits.size() > int_digits ? digits.substr(int_digits) : std::string("0"));
    } else {
      out.append("0.");
      // The zeros between the point and the first digit number one less than the negated exponent:
      // 0.00012 has digits "12" and exponent -4, so three zeros give "0.00012".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    }
    return out;
  }
  out.push_back(digits.front());
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.append(fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent)));
  return out;
}

void _clamp_bounding_box(TimeSpan frame_time, api::BoundingBox& bbox) {
  std::vector<std::string> warnings;
  const auto clamp = [&warnings](std::string_view name, double value) {
    // The operand order decides what NaN becomes: every comparison with it is false, so this line
    // picks 1.0 and the next keeps it. A value of -0.2 passes here unchanged and becomes 0.0 on
    // the next line.
    const double below_one = value < 1.0 ? value : 1.0;
    const double clamped = below_one > 0.0 ? below_one : 0.0;
    if (clamped != value) {  // true for NaN too
      warnings.push_back(fmt::format("{} value {} to {}", name, format_real(value), format_real(clamped)));
    }
    return static_cast<float>(clamped);
  };
  bbox.set_top_row(clamp("top row", bbox.top_row()));
  bbox.set_left_col(clamp("left column", bbox.left_col()));
  bbox.set_bottom_row(clamp("bottom row", bbox.bottom_row()));
  bbox.set_right_col(clamp("right column", bbox.right_col()));
  if (!warnings.empty()) {
    logger().warning(
        fmt::format("[{}] clamping bounding box {}", base::format_time_span(frame_time), fmt::join(warnings, ", ")));
  }
}

std::vector<api::Annotation> _make_annotations(const AnnotationContext& context, TimeSpan frame_time,
                                               api::Data* data, const google::protobuf::Struct* metadata) {
  // FrameInfo.time is unsigned 32-bit: saturate rather than wrap.
  const std::int64_t time_ms = frame_time_ms(frame_time);
  // The clamp has to come before the cast. A frame 0.5 ms before the start has time_ms -1 and is
  // stored as 0, where a bare cast would store 4294967295.
  const auto stored_ms = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(time_ms, 0, std::numeric_limits<std::uint32_t>::max()));

  const auto make_annotation = [&](const api::Data* frame_data) {
    api::Annotation annotation;
    annotation.set_input_id(context.input_id);
    annotation.set_task_id(context.task_id);
    annotation.mutable_status()->set_code(::vandelor::api::status::ANNOTATION_SUCCESS);
    api::Data* annotation_data = annotation.mutable_data();
    api::Frame* frame = annotation_data->add_frames();
    frame->mutable_frame_info()->set_time(stored_ms);
    if (frame_data != nullptr) *frame->mutable_data() = *frame_data;
    // The metadata goes on the annotation's own data, not on the frame's data inside it; is_notice
    // looks it up at that same level.
    if (metadata != nullptr) *annotation_data->mutable_metadata() = *metadata;
    annotation.mutable_worker()->mutable_model()->mutable_model_version()->set_id(context.model_version_id);
    return annotation;
  };

  std::vector<api::Annotation> annotations;
  if (data != nullptr && data->regions_size() > 0) {
    // Every box is clamped before the first annotation copies anything.
    for (api::Region& region : *data->mutable_regions()) {
      // The presence test comes first because the mutable accessors would create an empty box in a
      // region that has none.
      if (region.region_info().has_bounding_box()) {
        _clamp_bounding_box(frame_time, *region.mutable_region_info()->mutable_bounding_box());
      }
    }
    annotations.reserve(static_cast<std::size_t>(data->regions_size()));
    for (const api::Region& region : data->regions()) {
      // Only the region is copied, so other fields of the frame's data do not reach these
      // annotations. The local may go out of scope after the call, since make_annotation copies
      // it.
      api::Data region_data;
      *region_data.add_regions() = region;
      annotations.push_back(make_annotation(&region_data));
    }
    return annotations;
  }
  annotations.push_back(make_annotation(data));
  return annotations;
}

std::optional<TimeSpan> _get_annotations_batch_max_frame_time(const AnnotationBatch& annotations) {
  std::optional<std::int64_t> max_time_ms;
  for (const api::Annotation& annotation : annotations) {
    for (const api::Frame& frame : annotation.data().frames()) {
      const std::int64_t time = frame.frame_info().time();
      // Stored times are unsigned, so comparing with -1 lets a time of 0 count as a real one: a
      // batch with frames only at 0 returns 0 ms rather than none. Times 0, 40, 20 set the maximum
      // to 0, then 40, and leave it there.
      const std::int64_t latest = (!max_time_ms || *max_time_ms == 0) ? -1 : *max_time_ms;
      if (time > latest) max_time_ms = time;
    }
  }
  if (!max_time_ms) return std::nullopt;
  return std::chrono::milliseconds(*max_time_ms);
}

namespace {

void LogDropped(const AnnotationBatch& annotations, std::string_view drop_reason) {
  logger().warning(fmt::format("[{}] dropping batch of {} annotations due to {}",
                               base::format_time_span(_get_annotations_batch_max_frame_time(annotations)),
                               annotations.size(), drop_reason));
}

}  // namespace

void upload(vandelor::client::Inputs& client, const AnnotationBatch& annotations, std::stop_token cancel) {
  if (cancel.stop_requested()) {
    // Started just as the stop cut the uploads short.
    LogDropped(annotations, "stop signal");
    return;
  }
  // Worked out once, as the start, duration and failure lines all carry it.
  const std::string max_frame_time = base::format_time_span(_get_annotations_batch_max_frame_time(annotations));
  try {
    logger().info(fmt::format("[{}] uploading batch of {} annotations", max_frame_time, annotations.size()));
    const auto started = std::chrono::steady_clock::now();
    client.upload_annotations(annotations, cancel);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    logger().debug(fmt::format("[{}] upload took {:.3f} seconds", max_frame_time, elapsed.count()));
  } catch (...) {
    // Once a stop is requested, any exception is reported as a drop, whatever its own cause, so a
    // cancelled upload does not show up as a failure.
    if (cancel.stop_requested()) {
      // Cut short by the task's stop: given up like a batch still waiting.
      LogDropped(annotations, "stop signal");
      return;
    }
    // The batch is given up: a retry would hold up every later batch.
    logger().exception(fmt::format("[{}] failed to upload annotations", max_frame_time));
  }
}

void _async_upload_annotations(AnnotationBatcher& batcher, utils::ThreadPoolExecutorLimitedDeque& executor,
                               vandelor::client::Inputs& client, bool force, std::stop_token cancel) {
  std::optional<AnnotationBatch> batch = batcher.get(force);
  while (batch && !batch->empty()) {
    // The batch travels as the job's argument rather than in the capture, which is how
    // _drop_annotation_batch can find it when the job is discarded. The token is copied into the
    // job, but the client is held by reference.
    executor.submit([&client, cancel](AnnotationBatch& annotations) { upload(client, annotations, cancel); },
                    std::move(*batch));
    // The optional still holds a moved-from vector here, so it must be refilled before the loop
    // tests it again.
    batch = batcher.get(force);
  }
}

void _drop_annotation_batch(const utils::ThreadPoolExecutorLimitedDeque::Job& dropped, const std::atomic<bool>& stop) {
  static const AnnotationBatch kNoBatch;
  // Index and type must match the argument that _async_upload_annotations submits.
  const AnnotationBatch* annotations = dropped.arg<AnnotationBatch>(0);
  if (annotations == nullptr) annotations = &kNoBatch;  // not an upload job: nothing to name
  LogDropped(*annotations, stop.load() ? "stop signal" : "overload");
}

namespace {

// Seconds with three decimals, as the pacing line shows spans.
std::string SecondsText(TimeSpan span) { return fmt::format("{:.3f}", static_cast<double>(span.count()) / 1e6); }

// pts * num / den seconds: the exact product rounded once to a double, then
// to the nearest microsecond (rint rounds halves to even under the default
// rounding mode).
TimeSpan PresentationTime(const VideoPacket& packet) {
  // A 64-bit timestamp times a 32-bit numerator can exceed 64 bits, hence the wider product. The
  // caller must have checked that pts is set and the denominator positive. For pts 3003 at 1/90000
  // the result is 33367 us.
  const __int128 ticks = static_cast<__int128>(*packet.pts) * packet.time_base_num;
  const double seconds = static_cast<double>(ticks) / static_cast<double>(packet.time_base_den);
  return TimeSpan(static_cast<TimeSpan::rep>(std::rint(seconds * 1e6)));
}

}  // namespace

base::Generator<VideoFrame> read_frames(PacketSource& packets, FramePacing pacing) {
  std::optional<TimeSpan> sync_packet_time;
  std::optional<TimeSpan> sync_frame_time;
  TimeSpan delay{0};
  while (std::optional<VideoPacket> packet = packets.next()) {
    // Empty packets are passed over before any check, so one without a timestamp neither throws
    // nor affects the pacing.
    if (packet->data.empty()) continue;
    // Read after the packet has arrived, so the measured span covers both the wait for input and
    // the time the consumer spent on earlier frames.
    const TimeSpan packet_time = pacing.clock();
    if (!packet->pts) throw base::RuntimeError("A video packet carries no presentation timestamp");
    if (packet->time_base_den <= 0) throw base::RuntimeError("A video stream carries no valid time base");
    const TimeSpan frame_time = PresentationTime(*packet);
    if (sync_packet_time) {
      const TimeSpan process_duration = packet_time - *sync_packet_time;
      const TimeSpan frame_duration = frame_time - *sync_frame_time;
      // With the sync point at clock 10.0 s and frame 2.0 s, a packet read at 10.9 s for frame 2.5
      // s took 0.9 s for 0.5 s of video and is 0.4 s late. A packet that is ahead counts as zero.
      delay = std::max(process_duration - frame_duration, TimeSpan{0});
      logger().debug(fmt::format("[{}] processing duration {}s, frame duration {}s, stream delay {}s",
                                 base::format_time_span(frame_time), SecondsText(process_duration),
                                 SecondsText(frame_duration), SecondsText(delay)));
    }
    // Stop is tested before skip: with delay_skip below delay_stop, a task
    // past delay_stop must stop rather than skip for ever.
    if (delay == TimeSpan{0}) {
      // Reached by the first packet too, as the delay starts at zero. Both values are set
      // together, which is why testing one of them above is enough. Moving the point for early
      // packets means a lead is not saved up to excuse later lateness.
      sync_packet_time = packet_time;
      sync_frame_time = frame_time;
      co_yield VideoFrame(frame_time, std::move(packet->data));
    } else if (delay > pacing.delay_stop) {
      logger().error(fmt::format("[{}] stopping auto-annotation task {} due to excessive delay of {}",
                                 base::format_time_span(frame_time), pacing.task_id,
                                 base::format_time_span(delay)));
      pacing.stop();
      co_return;
    } else if (delay > pacing.delay_skip) {
      logger().warning(
          fmt::format("[{}] skipping packet to keep up with real-time", base::format_time_span(frame_time)));
      // The frame time is still yielded, so the consumer learns which frame was skipped.
      co_yield VideoFrame(frame_time, std::string());
    } else {
      co_yield VideoFrame(frame_time, std::move(packet->data));
    }
  }
}

namespace {

// Writes all of `text` to `fd`, waiting while a non-blocking descriptor is
// full; gives up on any other failure.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits without a time limit. An error on the descriptor also ends the wait, and the next
      // write then reports it.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (n == 0 || errno != EINTR) {
      // An interrupted write matches none of the branches and is simply tried again. Zero is
      // tested first because errno has a meaning only after a negative result.
      return;
    }
  }
}

// What the relay passes on of `text`: the URL's secrets and the values of
// credential headers redacted.
std::string Redacted(std::string_view text, std::string_view url) {
  return base::redact_url_in(base::redact_credential_headers(text), url);
}

}  // namespace

void relay_redacted(int from, int to, std::string_view url) {
  std::string pending;  // the start of a line whose end has not come yet
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Both the end of the pipe and a read error other than an interruption leave the loop, and the
    // unfinished line is still written below.
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::string out;
    std::size_t begin = 0;
    // Redaction sees whole lines, so a URL split between two reads is joined in pending before it
    // is searched for. "a\r\nb" yields "a\r" and "\n" as separate pieces and keeps "b" for the
    // next read.
    for (std::size_t end; (end = pending.find_first_of("\r\n", begin)) != std::string::npos; begin = end + 1) {
      out += Redacted(std::string_view(pending).substr(begin, end + 1 - begin), url);
    }
    pending.erase(0, begin);
    if (pending.size() > kMaxRelayedLine) {
      const std::size_t blank = pending.find_last_of(" \t");
      // A blank in the first half is ignored, so each cut removes at least half of the text. With
      // 70000 characters and the last blank at 60000, 60001 go out and 9999 stay; with that blank
      // at 100, everything goes out.
      const std::size_t cut =
          blank == std::string::npos || blank < pending.size() / 2 ? pending.size() : blank + 1;
      out += Redacted(std::string_view(pending).substr(0, cut), url);
      pending.erase(0, cut);
    }
    WriteAll(to, out);
  }
  // The last line may have no terminator; if nothing is pending, there is nothing to write.
  WriteAll(to, Redacted(pending, url));
}

}  // namespace vandelor_protocol::detail
