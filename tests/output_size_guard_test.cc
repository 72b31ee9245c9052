/*
 * Checks how truncate_runner_item_output shrinks a message that serialises to more than 134217728
 * bytes, and the two helpers that work out how much text stays. A typical test pads one string
 * with SizeMessage until the total is exact, runs the guard and inspects the message, which is
 * edited in place. ExpectPassFinished then compares the return value, the top status and the whole
 * log, using FinalSizeOf for the final size. Expected cuts are computed with kept_text_length
 * itself, whose results a table of its own pins. Loops over cases share one log capture and clear
 * it first.
 */
#include "src/output_size_guard.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vandelor/api/service.pb.h"
#include "vandelor/api/status/status_code.pb.h"
#include "vandelor_protocol/base/errors.h"

namespace {

namespace api = vandelor::api;
namespace status = vandelor::api::status;
namespace detail = vandelor_protocol::detail;
using vandelor::logging::Level;

// Going over the limit starts a pass, while the target is what the pass shrinks towards. They lie
// about 5 percent apart, 134217728 and 127506841 bytes, so an expectation has to use the right
// one.
constexpr std::size_t kLimit = detail::MAX_RUNNER_RESPONSE_SIZE;
constexpr std::size_t kTarget = detail::RUNNER_RESPONSE_TARGET_SIZE;
// Comes on top of the kept text: a cut ASCII text ends up 42 bytes longer than its kept length.
constexpr std::string_view kMarker = "\n\n[TRUNCATED - output exceeded size limit]";

// Grows or shrinks `*field`, a string inside `msg`, until `msg` serialises to
// exactly `total` bytes. Shrinking keeps the buffer, so no big copy is made.
void SizeMessage(const api::RunnerItemOutput& msg, std::string* field, std::size_t total,
                 char fill = 'x') {
  // One step is not enough, because the length prefixes of the field and of the messages around it
  // are varints that widen as the string grows. The first append can therefore overshoot by a few
  // bytes, which the next round takes off again.
  for (int round = 0; round < 8 && msg.ByteSizeLong() != total; ++round) {
    const std::size_t now = msg.ByteSizeLong();
    if (now < total) {
      field->append(total - now, fill);
    } else {
      // The field must hold at least the surplus bytes, or this unsigned subtraction wraps around.
      field->resize(field->size() - (now - total));
    }
  }
  // A fatal assertion leaves only this helper; the calling test carries on with a message of the
  // wrong size.
  ASSERT_EQ(msg.ByteSizeLong(), total);
}

// The size the guard reports as final: the message without the top status
// that the guard writes after measuring. REQUIRES: no top status on entry.
std::size_t FinalSizeOf(api::RunnerItemOutput& msg) {
  api::MultiOutputResponse* response = msg.mutable_multi_output_response();
  // The status is lifted out for the measurement and put back afterwards. On a response without
  // one, mutable_status() creates it, so an empty status would be left behind.
  status::Status saved = std::move(*response->mutable_status());
  response->clear_status();
  const std::size_t size = msg.ByteSizeLong();
  *response->mutable_status() = std::move(saved);
  return size;
}

// The limit is spelled out as a number here, so changing the constant makes these expectations
// fail until the text is updated too.
std::string EntryWarning(std::size_t size) {
  return fmt::format(
      "Runner response size ({} bytes) exceeds maximum allowed size (134217728 bytes). Truncating data to fit.",
      size);
}

std::string FinalInfo(std::size_t original, std::size_t final_size) {
  return fmt::format("Successfully truncated response from {} to {} bytes", original, final_size);
}

// Reduces captured lines to level and text, so that whole logs compare with one EXPECT_EQ and a
// surplus, lacking or reordered line shows up.
std::vector<std::pair<Level, std::string>> Lines(const vp_test::LogCapture& logs) {
  std::vector<std::pair<Level, std::string>> out;
  for (const auto& line : logs.lines()) out.emplace_back(line.level, line.text);
  return out;
}

class OutputSizeGuardTest : public ::testing::Test {
 protected:
  // Asserts the guard's pass ended as it must: the result itself, true, the
  // top SUCCESS status naming both sizes, and the log lines (entry warning,
  // `cleared` warnings in order, final info line).
  void ExpectPassFinished(api::RunnerItemOutput& msg, std::pair<api::RunnerItemOutput*, bool> got,
                          std::size_t original, const std::vector<std::string>& cleared) {
    // Same address, not just equal content: the guard hands back the message it was given.
    EXPECT_EQ(got.first, &msg);
    EXPECT_TRUE(got.second);
    // Measured before the reference to the top status is taken, since FinalSizeOf clears and
    // refills that status.
    const std::size_t final_size = FinalSizeOf(msg);
    const status::Status& top = msg.multi_output_response().status();
    EXPECT_EQ(top.code(), status::SUCCESS);
    EXPECT_EQ(top.description(), "Success (output truncated to fit size limit)");
    EXPECT_EQ(top.details(), fmt::format("Original size: {} bytes, truncated to: {} bytes", original,
                                         final_size));
    std::vector<std::pair<Level, std::string>> expected = {{Level::kWarning, EntryWarning(original)}};
    for (const auto& payload : cleared) {
      expected.emplace_back(Level::kWarning, "Cleared " + payload + ".base64 due to size limit");
    }
    expected.emplace_back(Level::kInfo, FinalInfo(original, final_size));
    EXPECT_EQ(Lines(logs_), expected);
  }

  // For an output that lost a media payload. Cutting text alone does not lead to this status.
  static void ExpectBinaryFailure(const api::Output& output) {
    EXPECT_EQ(output.status().code(), status::FAILURE);
    EXPECT_EQ(output.status().description(), "Binary data cleared due to size limit");
    EXPECT_EQ(output.status().details(),
              "Image/audio/video data was removed because response exceeded size limit");
  }

  // GoogleTest builds a new fixture for each TEST_F, so lines do not carry over between tests, but
  // they do between the cases of a loop.
  vp_test::LogCapture logs_;
};

TEST(OutputSizeGuard, NullResultIsAValueError) {
  EXPECT_THROW(detail::truncate_runner_item_output(nullptr), vandelor_protocol::base::ValueError);
}

// The limit itself is still allowed: 134217728 bytes pass untouched and 134217729 start a pass.
TEST_F(OutputSizeGuardTest, OnlyOutputsAboveTheLimitArePassedOver) {
  struct Case {
    const char* name;
    std::size_t size;
    bool acts;
  };
  for (const Case& c : {Case{"one byte under", kLimit - 1, false}, Case{"at the limit", kLimit, false},
                        Case{"one byte over", kLimit + 1, true}}) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    api::RunnerItemOutput msg;
    api::Output* output = msg.mutable_multi_output_response()->add_outputs();
    output->set_id("out-0");
    std::string* payload = output->mutable_data()->mutable_image()->mutable_base64();
    SizeMessage(msg, payload, c.size);

    const auto got = detail::truncate_runner_item_output(&msg);
    if (!c.acts) {
      EXPECT_EQ(got.first, &msg);
      EXPECT_FALSE(got.second);
      // An output that is passed over keeps its size and gains neither a status nor a log line.
      EXPECT_EQ(msg.ByteSizeLong(), c.size);
      EXPECT_FALSE(msg.multi_output_response().has_status());
      EXPECT_FALSE(output->has_status());
      EXPECT_TRUE(logs_.lines().empty());
      continue;
    }
    // Clearing empties the base64 string but keeps the image message, so a reader can still tell
    // which kind of data was there.
    EXPECT_TRUE(output->data().has_image());
    EXPECT_TRUE(output->data().image().base64().empty());
    ExpectBinaryFailure(*output);
    ExpectPassFinished(msg, got, c.size, {"image"});
  }
}

TEST_F(OutputSizeGuardTest, WithoutMultiOutputResponseNothingHappensAtAnySize) {
  api::RunnerItemOutput msg;
  // An unknown field adds to ByteSizeLong() without setting multi_output_response. Its tag takes 2
  // bytes and its length 4, so the message measures kLimit + 1006 bytes.
  msg.GetReflection()->MutableUnknownFields(&msg)->AddLengthDelimited(99)->assign(kLimit + 1000, 'u');
  const std::size_t size = msg.ByteSizeLong();
  ASSERT_GT(size, kLimit);

  const auto got = detail::truncate_runner_item_output(&msg);
  EXPECT_EQ(got.first, &msg);
  EXPECT_FALSE(got.second);
  // Looking for the response must not create it, which a mutable accessor would do.
  EXPECT_FALSE(msg.has_multi_output_response());
  EXPECT_EQ(msg.ByteSizeLong(), size);
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(OutputSizeGuardTest, EmptyOutputsListStillEndsWithTheSuccessStatus) {
  api::RunnerItemOutput msg;
  status::Status* top = msg.mutable_multi_output_response()->mutable_status();
  top->set_code(status::FAILURE);
  top->set_description("from the model");
  top->set_req_id("req-7");
  // The bulk sits in the top status, so there is no output to shrink and the message stays over
  // the limit.
  SizeMessage(msg, top->mutable_internal_details(), kLimit + 5);
  const std::size_t bulk = top->internal_details().size();

  const auto got = detail::truncate_runner_item_output(&msg);
  EXPECT_EQ(got.first, &msg);
  EXPECT_TRUE(got.second);
  EXPECT_EQ(top->code(), status::SUCCESS);
  EXPECT_EQ(top->description(), "Success (output truncated to fit size limit)");
  // Both numbers are kLimit + 5, as nothing was removed and the size is taken before the new
  // status text is written. ExpectPassFinished does not suit this test: it leaves the top status
  // out of the final size, but here that status was present from the start.
  EXPECT_EQ(top->details(), "Original size: 134217733 bytes, truncated to: 134217733 bytes");
  // Only code, description and details are written.
  EXPECT_EQ(top->req_id(), "req-7");
  EXPECT_EQ(top->internal_details().size(), bulk);
  EXPECT_EQ(Lines(logs_), (std::vector<std::pair<Level, std::string>>{
                              {Level::kWarning, EntryWarning(kLimit + 5)},
                              {Level::kInfo, FinalInfo(kLimit + 5, kLimit + 5)}}));
}

// The bulk sits in a field the guard leaves alone, so the output stays above
// the target: it is still reported with true and the success status.
TEST_F(OutputSizeGuardTest, TextsAreCutOnlyAboveAThousandBytes) {
  // 1000 bytes is the longest text left whole. At 1001 bytes the kept length is 1001 × 0.95 × 0.9,
  // or 855, and with the marker the text becomes 897 bytes.
  for (const std::size_t text_bytes : {std::size_t{1000}, std::size_t{1001}}) {
    SCOPED_TRACE(text_bytes);
    logs_.clear();
    api::RunnerItemOutput msg;
    api::Data* data = msg.mutable_multi_output_response()->add_outputs()->mutable_data();
    data->mutable_text()->set_raw(std::string(text_bytes, 'a'));
    SizeMessage(msg, data->mutable_bytes_value(), kLimit + 1);
    const std::size_t bulk = data->bytes_value().size();

    const auto got = detail::truncate_runner_item_output(&msg);
    if (text_bytes == 1000) {
      EXPECT_EQ(data->text().raw(), std::string(1000, 'a'));
    } else {
      const std::int64_t kept = detail::kept_text_length(1001, kLimit + 1);
      // Makes sure the expected text really is a cut one, so the comparison below cannot pass on
      // an untouched text.
      ASSERT_LT(kept, 1001);
      EXPECT_EQ(data->text().raw(), std::string(kept, 'a') + std::string(kMarker));
    }
    EXPECT_EQ(data->bytes_value().size(), bulk);
    // A cut text does not mark its output as failed; that status goes with cleared payloads.
    EXPECT_FALSE(msg.multi_output_response().outputs(0).has_status());
    EXPECT_GT(FinalSizeOf(msg), kTarget);
    ExpectPassFinished(msg, got, kLimit + 1, {});
  }
}

// The kept length is the text's bytes × target ÷ message size × 0.9, with the fraction dropped and
// 100 as the lowest result. For 2000 bytes in a message twice the target this gives 2000 × 0.5 ×
// 0.9 = 900.
TEST(KeptTextLength, ScalesByTheRatioAndNeverGoesBelowAHundred) {
  struct Case {
    const char* name;
    std::size_t text_bytes;
    std::size_t message_size;
    std::int64_t kept;
  };
  for (const Case& c : {
           Case{"ratio 1: 900.9, fraction dropped", 1001, kTarget, 900},
           Case{"ratio 1/2", 2000, 2 * kTarget, 900},
           Case{"computes 45, floor of 100", 1001, 20 * kTarget, 100},
           // 100e6 × (127506841 ÷ 134217729) × 0.9 = 85499998.96...
           Case{"one byte above the limit", 100'000'000, kLimit + 1, 85'499'998},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::kept_text_length(c.text_bytes, c.message_size), c.kept);
  }
}

// Gives the bytes taken up by the first so many characters, or the whole size if the text has
// fewer. In ill-formed input, a sequence that breaks off early counts as one character, while a
// byte that cannot begin or continue a valid sequence counts as one by itself.
TEST(Utf8PrefixSize, CountsCodePointsAndNeverSplitsASequence) {
  struct Case {
    const char* name;
    std::string_view text;
    std::int64_t characters;
    std::size_t bytes;
  };
  // Some literals are split before a letter such as "a" or "d", because a hex escape would
  // otherwise take that letter as another digit.
  for (const Case& c : {
           Case{"ascii", "hello world", 5, 5},
           Case{"none", "hello", 0, 0},
           Case{"more asked than there are", "h\xC3\xA9llo", 50, 6},
           Case{"two-byte", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, 4},
           Case{"three-byte", "\xE2\x82\xAC\xE2\x82\xAC", 1, 3},
           Case{"four-byte", "\xF0\x9F\x98\x80x", 1, 4},
           Case{"long ascii run, then a multi-byte character", "abcdefghijklmnopq\xE2\x82\xACr", 18, 20},
           Case{"multi-byte inside an eight-byte block", "abc\xE2\x82\xAC" "defghijkl", 10, 12},
           Case{"stray continuation byte", "\x80\x80" "a", 2, 2},
           Case{"truncated sequence counts once", "\xE2\x82" "a", 1, 2},
           Case{"truncated sequence at the end", "ab\xF0\x9F\x98", 3, 5},
           Case{"overlong lead", "\xC0\xAF" "a", 1, 1},
           Case{"surrogate", "\xED\xA0\x80" "a", 1, 1},
           Case{"above U+10FFFF", "\xF4\x90\x80\x80", 1, 1},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::utf8_prefix_size(c.text, c.characters), c.bytes);
  }
}

// The kept length is computed from bytes but spent as characters, so multi-byte text keeps more
// bytes than that number. In the first case 3600 bytes give 3077 characters: 3000 letters and 77
// euro signs, 3231 bytes before the marker.
TEST_F(OutputSizeGuardTest, CutTextsKeepCharactersNotBytes) {
  const std::string euro = "\xE2\x82\xAC";
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    const char* name;
    std::string head;  // the part of the text the cut may land in is the tail
    std::string unit;
    int units;
  };
  for (const Case& c : {
           // 3600 bytes, 3200 characters: the cut lands among the euro signs.
           Case{"cut among three-byte characters", std::string(3000, 'a'), euro, 200},
           // 1200 bytes, 400 characters: the kept length is above the length.
           Case{"short in characters: stays whole", "", euro, 400},
           // Ill-formed: each "\xE2\x82" is one character; nothing throws.
           Case{"ill-formed UTF-8", std::string(2000, 'a'), "\xE2\x82", 500},
       }) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    api::RunnerItemOutput msg;
    api::Data* data = msg.mutable_multi_output_response()->add_outputs()->mutable_data();
    const std::string text = c.head + repeat(c.unit, c.units);
    data->mutable_text()->set_raw(text);
    SizeMessage(msg, data->mutable_bytes_value(), kLimit + 1);

    const std::int64_t kept = detail::kept_text_length(text.size(), kLimit + 1);
    const auto got = detail::truncate_runner_item_output(&msg);
    const auto head_chars = static_cast<std::int64_t>(c.head.size());
    std::string expected;
    // With at least as many characters allowed as the text has, all of it stays, yet the marker is
    // still added. The 400 euro signs are allowed 1025 characters, so that text grows from 1200 to
    // 1242 bytes.
    if (kept >= head_chars + c.units) {
      expected = text;
    } else {
      ASSERT_GT(kept, head_chars) << "the case must cut inside the tail";
      expected = c.head + repeat(c.unit, static_cast<int>(kept - head_chars));
      // Tells the two ways of counting apart: a cut by bytes would leave no more than the kept
      // number.
      EXPECT_GT(expected.size(), static_cast<std::size_t>(kept));
    }
    EXPECT_EQ(data->text().raw(), expected + std::string(kMarker));
    ExpectPassFinished(msg, got, kLimit + 1, {});
  }
}

TEST_F(OutputSizeGuardTest, PayloadsOfAVisitedOutputAreClearedAndItIsMarkedFailed) {
  api::RunnerItemOutput msg;
  api::Output* output = msg.mutable_multi_output_response()->add_outputs();
  // Set beforehand to show that marking the output as failed overwrites code, description and
  // details but leaves the other status fields in place.
  output->mutable_status()->set_req_id("keep-me");
  output->mutable_status()->add_stack_trace("frame");
  api::Data* data = output->mutable_data();
  // Below the 1000-byte threshold, so it survives although its output is visited.
  data->mutable_text()->set_raw(std::string(900, 't'));
  data->mutable_audio()->set_base64("aud");
  data->mutable_video()->set_base64("vid");
  // A payload inside a part is no field the guard touches.
  data->add_parts()->mutable_data()->mutable_image()->set_base64("inner");
  SizeMessage(msg, data->mutable_image()->mutable_base64(), kLimit + 1);

  const auto got = detail::truncate_runner_item_output(&msg);
  for (const auto* media : {&data->image().base64(), &data->audio().base64(), &data->video().base64()}) {
    EXPECT_TRUE(media->empty());
  }
  EXPECT_TRUE(data->has_image() && data->has_audio() && data->has_video());
  EXPECT_EQ(data->text().raw(), std::string(900, 't'));
  EXPECT_EQ(data->parts(0).data().image().base64(), "inner");
  ExpectBinaryFailure(*output);
  EXPECT_EQ(output->status().req_id(), "keep-me");
  EXPECT_EQ(output->status().stack_trace_size(), 1);
  // Warnings come in the order image, audio, video, whichever payload holds the bulk.
  ExpectPassFinished(msg, got, kLimit + 1, {"image", "audio", "video"});
}

// The size is checked before each output, not within one. An output once entered is handled
// completely, and those after it stay as they were when the message already fits.
TEST_F(OutputSizeGuardTest, PassEndsAtTheFirstOutputBeforeWhichTheMessageFits) {
  api::RunnerItemOutput msg;
  api::MultiOutputResponse* response = msg.mutable_multi_output_response();
  // Nothing to cut: no data at all, then an image without payload and a short text.
  api::Output* dataless = response->add_outputs();
  dataless->set_id("no-data");
  api::Output* bare = response->add_outputs();
  bare->mutable_data()->mutable_image();
  bare->mutable_data()->mutable_text()->set_raw(std::string(800, 'b'));
  // Its text cut alone brings the message under the target; its small image
  // payload goes all the same.
  api::Output* big = response->add_outputs();
  big->mutable_data()->mutable_image()->set_base64("img");
  // Never visited.
  api::Output* later = response->add_outputs();
  later->mutable_data()->mutable_text()->set_raw(std::string(5000, 'l'));
  later->mutable_data()->mutable_video()->set_base64("vid");
  later->mutable_status()->set_description("own");
  // Padding this text last gives it nearly all of the 134217729 bytes. Cutting it to about 85.5
  // percent leaves some 115 million, well under the target.
  SizeMessage(msg, big->mutable_data()->mutable_text()->mutable_raw(), kLimit + 1, 't');
  const std::size_t big_text = big->data().text().raw().size();

  const auto got = detail::truncate_runner_item_output(&msg);
  EXPECT_FALSE(dataless->has_data());
  EXPECT_FALSE(dataless->has_status());
  EXPECT_FALSE(bare->has_status());
  EXPECT_TRUE(bare->data().has_image());
  EXPECT_EQ(bare->data().text().raw(), std::string(800, 'b'));

  const std::int64_t kept = detail::kept_text_length(big_text, kLimit + 1);
  const std::string& raw = big->data().text().raw();
  ASSERT_EQ(raw.size(), kept + kMarker.size());
  // The filler is a single letter and the marker begins with a newline, so the first other
  // character shows exactly where the cut fell.
  EXPECT_EQ(raw.find_first_not_of('t'), static_cast<std::size_t>(kept));
  EXPECT_EQ(raw.substr(kept), kMarker);
  EXPECT_TRUE(big->data().image().base64().empty());
  ExpectBinaryFailure(*big);

  EXPECT_EQ(later->data().text().raw(), std::string(5000, 'l'));
  EXPECT_EQ(later->data().video().base64(), "vid");
  EXPECT_EQ(later->status().description(), "own");
  // The code was not set by the test, so the default value shows that no failure was written here.
  EXPECT_EQ(later->status().code(), status::ZERO);
  ExpectPassFinished(msg, got, kLimit + 1, {"image"});
}

TEST_F(OutputSizeGuardTest, PartsAreCutWithTheSizeMeasuredBeforeEachUntilTheMessageFits) {
  api::RunnerItemOutput msg;
  api::Output* output = msg.mutable_multi_output_response()->add_outputs();
  api::Data* data = output->mutable_data();
  data->mutable_image()->set_base64("img");
  // Cutting the first part saves about 6 MB, too little; the second part's cut
  // then brings the message under the target and the loop stops.
  std::string* first = data->add_parts()->mutable_data()->mutable_string_value();
  first->assign(40'000'000, 'p');
  // The pointer to the first part's string stays valid here, since a repeated message field does
  // not move its elements when it grows.
  std::string* second = data->add_parts()->mutable_data()->mutable_string_value();
  api::Part* third = data->add_parts();
  third->mutable_data()->set_string_value(std::string(5000, 'r'));
  api::Part* fourth = data->add_parts();
  fourth->mutable_data()->mutable_image()->set_base64("inner");
  // The second part takes up the rest, roughly 94 million bytes, so its cut saves about 10 million
  // more.
  SizeMessage(msg, second, kLimit + 1, 'q');
  const std::size_t second_bytes = second->size();

  const auto got = detail::truncate_runner_item_output(&msg);

  const std::int64_t first_kept = detail::kept_text_length(40'000'000, kLimit + 1);
  ASSERT_EQ(first->size(), first_kept + kMarker.size());
  EXPECT_EQ(first->substr(first_kept), kMarker);
  // Every length prefix on the way stays four bytes wide (2^21 to 2^28), so
  // the message shrank by exactly the bytes the first cut removed.
  const std::size_t size_before_second = kLimit + 1 - (40'000'000 - first->size());
  ASSERT_GT(size_before_second, kTarget);
  const std::int64_t second_kept = detail::kept_text_length(second_bytes, size_before_second);
  // Proves the test can tell a size measured anew for each part from one measured once at the
  // start: the smaller message allows a longer second part.
  ASSERT_NE(second_kept, detail::kept_text_length(second_bytes, kLimit + 1));
  ASSERT_EQ(second->size(), second_kept + kMarker.size());
  EXPECT_EQ(second->find_first_not_of('q'), static_cast<std::size_t>(second_kept));

  // Longer than 1000 bytes, so it would have been cut had the loop gone on.
  EXPECT_EQ(third->data().string_value(), std::string(5000, 'r'));
  EXPECT_EQ(fourth->data().image().base64(), "inner");
  // The parts loop stopping does not skip the payloads.
  EXPECT_TRUE(data->image().base64().empty());
  ExpectBinaryFailure(*output);
  ExpectPassFinished(msg, got, kLimit + 1, {"image"});
}

}  // namespace
