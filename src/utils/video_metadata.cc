#include "vandelor_protocol/utils/video_metadata.h"

#include <charconv>
#include <cstdio>
#include <type_traits>
#include <string>
#include <vector>

#include "vandelor/utils/logging.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/errors.h"
#include "vandelor_protocol/base/shlex.h"
#include "vandelor_protocol/base/subprocess.h"
#include "vandelor_protocol/base/url_redaction.h"

namespace vandelor_protocol::utils {
namespace {

using vandelor::logging::logger;
using video_metadata_internal::to_int;

// How long a stopped probe may take to end after SIGTERM before it is killed.
constexpr base::Seconds kStopGrace{1.0};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The CSV records of `text`: fields separated by commas, records by line
// breaks (LF, CR LF or CR). A field may be double-quoted, "" standing for one
// quote inside; a quoted field may hold commas and line breaks (ffprobe
// writes some side data that way). An empty line is a record without fields;
// a final line break starts no further record. A quote left open runs to the
// end of the text.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  std::string field;
  bool in_record = false;  // something of the current record has been read
  const auto end_record = [&] {
    if (in_record) fields.push_back(std::move(field));
    records.push_back(std::move(fields));
    fields.clear();
    field.clear();
    in_record = false;
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      end_record();
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    in_record = true;
    if (c == ',') {
      fields.push_back(std::move(field));
      field.clear();
      ++i;
    } else if (c == '"') {
      for (++i; i < text.size(); ++i) {
        if (text[i] != '"') {
          field += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
    } else {
      field += c;
      ++i;
    }
  }
  if (in_record) end_record();
  return records;
}

// Length of the UTF-8 sequence starting at `i`, or 0 when it is not a valid,
// shortest-form encoding of a scalar value.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t length;
  unsigned char min2 = 0x80, max2 = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) min2 = 0xA0;  // overlong
    if (b0 == 0xED) max2 = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) min2 = 0x90;  // overlong
    if (b0 == 0xF4) max2 = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < min2 || byte(i + 1) > max2) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

std::string render(int64_t value) { return std::to_string(value); }
std::string render(std::string_view value) { return std::string(value); }

// Stores the converted `value` in `field` when `valid` accepts it, else logs
// "<what>: <value as given>".
template <typename Value, typename Valid>
void set_checked(int64_t& field, const Value& value, Valid valid, std::string_view what) {
  std::optional<int64_t> converted;
  if constexpr (std::is_same_v<Value, int64_t>) {
    converted = value;
  } else {
    converted = to_int(value);
  }
  if (converted && valid(*converted)) {
    field = *converted;
  } else {
    logger().warning(std::string(what) + ": " + render(value));
  }
}

constexpr auto kNonNegative = [](int64_t v) { return v >= 0; };
constexpr auto kPositive = [](int64_t v) { return v > 0; };

}  // namespace

namespace video_metadata_internal {

std::optional<int64_t> to_int(std::string_view value) {
  size_t begin = 0, end = value.size();
  while (begin < end && is_space(value[begin])) ++begin;
  while (end > begin && is_space(value[end - 1])) --end;
  std::string_view number = value.substr(begin, end - begin);
  bool negative = false;
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
    negative = number[0] == '-';
    number.remove_prefix(1);
  }
  if (number.empty()) return std::nullopt;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that INT64_MIN still fits.
  std::string signed_digits = negative ? "-" + std::string(number) : std::string(number);
  int64_t result = 0;
  auto [ptr, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(),
                                   result);
  if (ec != std::errc() || ptr != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return result;
}

std::string format_ffprobe_output_log(std::string_view output) {
  if (output.empty()) return "";
  size_t code_points = 0;
  size_t cut = output.size();  // byte offset after LOG_BUFFER_LIMIT code points
  for (size_t i = 0; i < output.size();) {
    size_t length = utf8_sequence_length(output, i);
    if (length == 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(output[i]));
      throw base::ValueError("ffprobe output is not valid UTF-8: cannot decode byte " +
                             std::string(hex) + " in position " + std::to_string(i));
    }
    i += length;
    if (++code_points == LOG_BUFFER_LIMIT) cut = i;
  }
  if (code_points <= LOG_BUFFER_LIMIT) return std::string(output);
  return std::string(output.substr(0, cut)) + "... (truncated, total " +
         std::to_string(output.size()) + " bytes)";
}

}  // namespace video_metadata_internal

void VideoMetadata::set_highest_resolution_stream_index(std::string_view value) {
  set_checked(highest_resolution_stream_index, value, kNonNegative, "Invalid stream index value");
}
void VideoMetadata::set_highest_resolution_stream_index(int64_t value) {
  set_checked(highest_resolution_stream_index, value, kNonNegative, "Invalid stream index value");
}
void VideoMetadata::set_width(std::string_view value) {
  set_checked(width, value, kPositive, "Invalid width value");
}
void VideoMetadata::set_width(int64_t value) {
  set_checked(width, value, kPositive, "Invalid width value");
}
void VideoMetadata::set_height(std::string_view value) {
  set_checked(height, value, kPositive, "Invalid height value");
}
void VideoMetadata::set_height(int64_t value) {
  set_checked(height, value, kPositive, "Invalid height value");
}

namespace {

// The record for ffprobe's CSV output. A record counts when it begins with
// "stream" and holds at least the index, the width and the height, in that
// order: whatever ffprobe prints after them about the stream (side data such
// as a rotation's display matrix, further fields, even lines of their own)
// changes nothing. With `last_record_cut` the last record is one that a log
// limit has cut short: it may still be warned about, but it never wins.
VideoMetadata parse_stream_records(std::string_view output, bool last_record_cut) {
  VideoMetadata metadata;
  // Areas of two int64 sides need 128 bits.
  std::optional<__int128> max_resolution;
  std::vector<std::vector<std::string>> records = parse_csv(output);
  for (size_t r = 0; r < records.size(); ++r) {
    const std::vector<std::string>& parts = records[r];
    if (parts.size() < 4 || parts[0] != "stream") continue;
    int64_t width = to_int(parts[2]).value_or(0);
    int64_t height = to_int(parts[3]).value_or(0);
    if (width <= 0 || height <= 0) {
      logger().warning("Invalid width and/or height values: " + parts[2] + ", " + parts[3]);
      continue;
    }
    if (last_record_cut && r + 1 == records.size()) break;
    __int128 resolution = static_cast<__int128>(width) * height;
    if (!max_resolution || resolution > *max_resolution) {
      max_resolution = resolution;
      metadata.set_highest_resolution_stream_index(std::string_view(parts[1]));
      metadata.set_width(std::string_view(parts[2]));
      metadata.set_height(std::string_view(parts[3]));
    }
  }
  return metadata;
}

}  // namespace

VideoMetadata VideoMetadata::from_ffprobe_output(std::string_view output) {
  return parse_stream_records(output, /*last_record_cut=*/false);
}

VideoMetadata get_video_metadata(const std::string& video_input, std::stop_token stop) {
  // The input is the value of "-i": whatever it begins with, ffprobe takes it
  // as the input's name and not as an option. "V" selects the video streams
  // that are not attached pictures: a cover image is no video to annotate,
  // however large it is.
  std::vector<std::string> command = {
      "ffprobe", "-i", video_input, "-hide_banner", "-v", "warning", "-select_streams", "V",
      "-show_entries", "stream=index,width,height", "-of", "csv"};
  std::vector<std::string> shown = command;
  shown[2] = base::redacted_url(video_input);
  logger().debug("Starting subprocess: " + base::shlex_join(shown));

  // stdin is /dev/null rather than the host's: an input named "-" or
  // "pipe:0" must not consume what the host reads.
  base::Subprocess probe = base::Subprocess::Spawn(
      std::move(command), {.stdin_mode = base::Subprocess::Stdio::kDevNull,
                           .stdout_mode = base::Subprocess::Stdio::kPipe,
                           .stderr_mode = base::Subprocess::Stdio::kPipe});
  base::Subprocess::Output output =
      probe.communicate(base::scaled(base::Seconds(FFPROBE_METADATA_TIMEOUT_SECONDS)), stop);
  if (output.stopped) {
    // Asked to end: a probe stalled on a URL that never answers takes no
    // notice of SIGTERM, so it gets a short while before the kill.
    logger().info("Stopping ffprobe process before it finished");
    probe.terminate();
    output = probe.communicate(base::scaled(kStopGrace));
    if (!output.returncode) {
      probe.kill();
      output = probe.communicate();
    }
    logger().debug("ffprobe finished with return code " + std::to_string(output.returncode.value_or(-9)));
    throw ProbeStopped("ffprobe was stopped before it finished");
  }
  if (!output.returncode) {
    // %s of the printf-style logger takes text, so the number goes as text.
    logger().error("Killing ffprobe process after %s sec timeout",
                   std::to_string(FFPROBE_METADATA_TIMEOUT_SECONDS));
    probe.kill();
    output = probe.communicate();
  }
  const int returncode = output.returncode.value_or(-9);
  logger().debug("ffprobe finished with return code " + std::to_string(returncode));

  std::string stdout_log = video_metadata_internal::format_ffprobe_output_log(output.stdout_data);
  logger().debug("ffprobe stdout: " + stdout_log);
  // ffprobe names its input in its complaints.
  std::string stderr_log = video_metadata_internal::format_ffprobe_output_log(
      base::redact_url_in(output.stderr_data, video_input));
  if (!stderr_log.empty()) logger().warning("ffprobe stderr: " + stderr_log);

  if (returncode != 0) {
    throw base::RuntimeError("ffprobe failed with non-zero exit code: " + std::to_string(returncode));
  }
  // What is parsed is the (possibly cut) log text; the record that the cut
  // falls in never counts as a whole one.
  return parse_stream_records(stdout_log, /*last_record_cut=*/stdout_log != output.stdout_data);
}

}  // namespace vandelor_protocol::utils
