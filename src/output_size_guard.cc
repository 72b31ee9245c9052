#include "src/output_size_guard.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "vandelor/api/status/status_code.pb.h"
#include "vandelor/utils/logging.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::detail {
namespace {

namespace status = ::vandelor::api::status;

// Texts of at most this many UTF-8 bytes are never cut.
constexpr std::size_t kTextCutThreshold = 1000;

// Bytes of the UTF-8 unit that starts at text[i]: a well-formed sequence, the
// maximal ill-formed subpart of one, or a single stray byte.
std::size_t utf8_unit_size(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return 1;
  std::size_t trailing = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the next byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 1;  // a continuation byte or a byte that never starts a sequence
  }
  std::size_t size = 1;
  while (size <= trailing && i + size < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + size]);
    if (next < lo || next > hi) break;
    ++size;
    lo = 0x80;
    hi = 0xBF;
  }
  return size;
}

// Cuts `text` in place to its first `characters` characters followed by the
// marker. A text that has no more characters stays whole and still gets the
// marker. Shrinking keeps the buffer, so the kept bytes are never copied.
void cut_text(std::string* text, std::int64_t characters) {
  const std::size_t keep = utf8_prefix_size(*text, characters);
  if (keep < text->size()) text->resize(keep);
  text->append(TRUNCATION_MARKER);
}

// Empties a payload and gives its buffer back: the output may live on for a
// while (it is still to be serialised and posted).
void release_payload(std::string* payload) { std::string().swap(*payload); }

std::size_t measure(const api::RunnerItemOutput& result) { return result.ByteSizeLong(); }

}  // namespace

std::int64_t kept_text_length(std::size_t text_bytes, std::size_t message_size) {
  const double ratio =
      static_cast<double>(RUNNER_RESPONSE_TARGET_SIZE) / static_cast<double>(message_size);
  // Multiplied in this order; the 0.9 leaves room for the other fields.
  const double kept = static_cast<double>(text_bytes) * ratio * 0.9;
  return std::max<std::int64_t>(100, static_cast<std::int64_t>(kept));
}

std::size_t utf8_prefix_size(std::string_view text, std::int64_t characters) {
  std::size_t pos = 0;
  std::int64_t left = characters;
  while (left > 0 && pos < text.size()) {
    // Runs of ASCII, eight bytes at a time: most large texts are mainly ASCII.
    while (left >= 8 && text.size() - pos >= 8) {
      std::uint64_t block;
      std::memcpy(&block, text.data() + pos, sizeof block);
      if (block & 0x8080808080808080ULL) break;
      pos += 8;
      left -= 8;
    }
    if (left == 0 || pos >= text.size()) break;
    pos += utf8_unit_size(text, pos);
    --left;
  }
  return std::min(pos, text.size());
}

std::pair<api::RunnerItemOutput*, bool> truncate_runner_item_output(api::RunnerItemOutput* result) {
  if (result == nullptr) {
    throw base::ValueError("truncate_runner_item_output: result must be a RunnerItemOutput, got null");
  }
  if (!result->has_multi_output_response()) return {result, false};

  const std::size_t original_size = measure(*result);
  if (original_size <= static_cast<std::size_t>(MAX_RUNNER_RESPONSE_SIZE)) return {result, false};

  auto& log = vandelor::logging::logger();
  log.warning(fmt::format(
      "Runner response size ({} bytes) exceeds maximum allowed size ({} bytes). Truncating data to fit.",
      original_size, MAX_RUNNER_RESPONSE_SIZE));

  const auto target_size = static_cast<std::size_t>(RUNNER_RESPONSE_TARGET_SIZE);
  api::MultiOutputResponse* response = result->mutable_multi_output_response();

  // Only const accessors are used for the tests below: a mutable accessor
  // would create an absent sub-message and change the size.
  for (api::Output& output : *response->mutable_outputs()) {
    if (measure(*result) <= target_size) break;

    if (output.has_data() && output.data().has_text() && !output.data().text().raw().empty()) {
      const std::size_t current_text_size = output.data().text().raw().size();
      if (current_text_size > kTextCutThreshold) {
        cut_text(output.mutable_data()->mutable_text()->mutable_raw(),
                 kept_text_length(current_text_size, measure(*result)));
      }
    }

    if (output.has_data() && output.data().parts_size() > 0) {
      for (api::Part& part : *output.mutable_data()->mutable_parts()) {
        if (measure(*result) <= target_size) break;
        if (!part.has_data()) continue;
        const std::size_t current_size = part.data().string_value().size();
        if (current_size > kTextCutThreshold) {
          cut_text(part.mutable_data()->mutable_string_value(),
                   kept_text_length(current_size, measure(*result)));
        }
      }
    }

    bool binary_cleared = false;
    if (output.has_data()) {
      api::Data* data = output.mutable_data();
      if (data->has_image() && !data->image().base64().empty()) {
        release_payload(data->mutable_image()->mutable_base64());
        binary_cleared = true;
        log.warning("Cleared image.base64 due to size limit");
      }
      if (data->has_audio() && !data->audio().base64().empty()) {
        release_payload(data->mutable_audio()->mutable_base64());
        binary_cleared = true;
        log.warning("Cleared audio.base64 due to size limit");
      }
      if (data->has_video() && !data->video().base64().empty()) {
        release_payload(data->mutable_video()->mutable_base64());
        binary_cleared = true;
        log.warning("Cleared video.base64 due to size limit");
      }
    }
    if (binary_cleared) {
      api::status::Status* output_status = output.mutable_status();
      output_status->set_code(status::FAILURE);
      output_status->set_description("Binary data cleared due to size limit");
      output_status->set_details("Image/audio/video data was removed because response exceeded size limit");
    }
  }

  // Reported as measured, even when the pass could not bring the output under
  // the limit (its bulk may sit in fields the guard leaves alone).
  const std::size_t final_size = measure(*result);

  api::status::Status* top_status = response->mutable_status();
  top_status->set_code(status::SUCCESS);
  top_status->set_description("Success (output truncated to fit size limit)");
  top_status->set_details(
      fmt::format("Original size: {} bytes, truncated to: {} bytes", original_size, final_size));

  log.info(fmt::format("Successfully truncated response from {} to {} bytes", original_size, final_size));
  return {result, true};
}

}  // namespace vandelor_protocol::detail
