// The output size guard: shrinks an answer of the model that is too large to
// post, so that partial data reaches the API instead of only an error.
//
// BaseRunner::_truncate_runner_item_output forwards here. Stateless; safe to
// call from several threads at once on different outputs. The caller owns the
// output and must not touch it while the guard works on it.
#ifndef VANDELOR_PROTOCOL_SRC_OUTPUT_SIZE_GUARD_H_
#define VANDELOR_PROTOCOL_SRC_OUTPUT_SIZE_GUARD_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "vandelor/api/service.pb.h"

namespace vandelor_protocol {

namespace api = ::vandelor::api;

namespace detail {

// The largest serialised RunnerItemOutput that is posted as it is (128 MiB).
inline constexpr std::int64_t MAX_RUNNER_RESPONSE_SIZE = 134217728;

// The size an oversized output is cut down towards: 95 % of the limit, the
// fraction dropped.
inline constexpr std::int64_t RUNNER_RESPONSE_TARGET_SIZE =
    static_cast<std::int64_t>(MAX_RUNNER_RESPONSE_SIZE * 0.95);
static_assert(RUNNER_RESPONSE_TARGET_SIZE == 127506841);

// Appended to every text the guard cuts.
inline constexpr std::string_view TRUNCATION_MARKER = "\n\n[TRUNCATED - output exceeded size limit]";

// Shrinks `result` in place when its serialised size is above
// MAX_RUNNER_RESPONSE_SIZE and it carries a multi_output_response: texts above
// 1000 bytes are cut and marked, image/audio/video payloads of the visited
// outputs are cleared (those outputs get a FAILURE status), and the top status
// becomes SUCCESS with the original and final sizes in its details.
//
// Returns `result` itself and whether the guard went through its pass; an
// output that is still above the limit afterwards is returned all the same.
// Never copies the message or its large fields.
// Throws base::ValueError when `result` is null.
std::pair<api::RunnerItemOutput*, bool> truncate_runner_item_output(api::RunnerItemOutput* result);

// The number of characters a cut text keeps: the larger of 100 and
// text_bytes × (RUNNER_RESPONSE_TARGET_SIZE ÷ message_size) × 0.9, the fraction
// dropped. REQUIRES: message_size > 0.
std::int64_t kept_text_length(std::size_t text_bytes, std::size_t message_size);

// The number of bytes taken by the first `characters` characters (code points)
// of the UTF-8 `text`, or text.size() when it has no more. Never splits a
// well-formed sequence; an ill-formed one counts as one character per maximal
// ill-formed subpart, as a replacing decoder would count it.
std::size_t utf8_prefix_size(std::string_view text, std::int64_t characters);

}  // namespace detail
}  // namespace vandelor_protocol

#endif  // VANDELOR_PROTOCOL_SRC_OUTPUT_SIZE_GUARD_H_
