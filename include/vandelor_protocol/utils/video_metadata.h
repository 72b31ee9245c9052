// Which video stream of an input to decode, found with ffprobe.
//
// get_video_metadata() runs
//
//   ffprobe -i <video> -hide_banner -v warning -select_streams V
//           -show_entries stream=index,width,height -of csv
//
// directly (never through a shell), reads the "stream,<index>,<width>,<height>"
// records of its output (a rotated clip's record goes on with its side data)
// and names the stream with the largest frame area; among
// streams of equal area the first one wins. Only video streams that are not
// attached pictures count: a cover image is never the video. The video name
// is passed as the value of "-i", so a name that begins with "-" is a file
// name, never an option. The probe's standard input is /dev/null: a name such
// as "-" or "pipe:0" finds an empty input instead of consuming the host's own
// input. The log lines show the video name without the credentials and the
// query string of a URL (base::redacted_url), ffprobe's messages included;
// ffprobe itself is given the name whole.
//
// The module keeps no state; records are plain values owned by their caller.
// Thread-safe.
#ifndef VANDELOR_PROTOCOL_UTILS_VIDEO_METADATA_H_
#define VANDELOR_PROTOCOL_UTILS_VIDEO_METADATA_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>

#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::utils {

// Seconds the probe may run before it is killed (scaled by base::scaled; log
// texts show this value).
inline constexpr int FFPROBE_METADATA_TIMEOUT_SECONDS = 60;
// Code points of decoded probe output that one log text holds before it is cut.
inline constexpr std::size_t LOG_BUFFER_LIMIT = 5120;

// The chosen stream and its frame size. All fields 0: no usable video stream.
// A plain value; not synchronised.
class VideoMetadata {
 public:
  VideoMetadata() = default;

  // Index among all streams of the input, as ffprobe numbers them.
  int64_t highest_resolution_stream_index = 0;
  int64_t width = 0;
  int64_t height = 0;

  // Each setter stores a value that converts to an integer in range (index
  // >= 0, width and height > 0); otherwise the field stays as it was and a
  // warning with the value as given is logged ("Invalid width value: 0").
  void set_highest_resolution_stream_index(std::string_view value);
  void set_highest_resolution_stream_index(int64_t value);
  void set_width(std::string_view value);
  void set_width(int64_t value);
  void set_height(std::string_view value);
  void set_height(int64_t value);

  // The record for ffprobe's CSV output. A record counts when it begins with
  // "stream" followed by the index, the width and the height; what ffprobe
  // prints after them (side data, more fields, quoted fields over several
  // lines) is passed over. Other records, and stream records of fewer than
  // four fields, are skipped silently; a stream record whose width or height
  // is not an integer > 0 is skipped with a warning. Never throws for bad
  // records.
  static VideoMetadata from_ffprobe_output(std::string_view output);
};

// The probe was stopped before it finished (see get_video_metadata).
class ProbeStopped : public base::Error {
 public:
  using base::Error::Error;
};

// Probes `video_input` (a URL or path, passed to ffprobe unchanged) within
// FFPROBE_METADATA_TIMEOUT_SECONDS; a probe that runs longer is killed.
// Throws base::SpawnError when ffprobe cannot be started, base::ValueError
// when its output is not UTF-8, and base::RuntimeError
// "ffprobe failed with non-zero exit code: <code>" when it fails (-9 after
// the time-out's kill). A stop of `stop` ends a probe under way: ffprobe is
// asked to end (SIGTERM), killed when it has not ended a second later, and
// reaped; then ProbeStopped is thrown.
VideoMetadata get_video_metadata(const std::string& video_input, std::stop_token stop = {});

namespace video_metadata_internal {

// The integer a text stands for: optional surrounding white space, an
// optional sign and decimal digits, within int64_t. nullopt otherwise; never
// throws.
std::optional<int64_t> to_int(std::string_view value);

// The log form of one output stream of the probe: "" for none, the decoded
// text up to LOG_BUFFER_LIMIT code points, or its first LOG_BUFFER_LIMIT code
// points followed by "... (truncated, total <n> bytes)". Throws
// base::ValueError when `output` is not valid UTF-8.
std::string format_ffprobe_output_log(std::string_view output);

}  // namespace video_metadata_internal

}  // namespace vandelor_protocol::utils

#endif  // VANDELOR_PROTOCOL_UTILS_VIDEO_METADATA_H_
