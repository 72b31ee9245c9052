#include "src/auto_annotation_parts.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <absl/synchronization/notification.h>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "support/fake_api_server.h"
#include "support/log_capture.h"
#include "vandelor/api/status/status_code.pb.h"
#include "vandelor/client/input.h"
#include "vandelor_protocol/auto_annotation_task.h"
#include "vandelor_protocol/base/errors.h"
#include "vandelor_protocol/base/time_span.h"
#include "vandelor_protocol/utils/thread_pool_executor_limited_deque.h"

namespace {

namespace api = vandelor::api;
namespace detail = vandelor_protocol::detail;
using detail::AnnotationBatch;
using detail::AnnotationBatcher;
using detail::AnnotationContext;
using detail::TimeSpan;
using vandelor::logging::Level;
using vandelor_protocol::utils::ThreadPoolExecutorLimitedDeque;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::StartsWith;

const AnnotationContext kContext{.input_id = "input-1", .task_id = "task-9", .model_version_id = "mv-3"};

template <class M>
M Parse(const std::string& text) {
  M message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

void ExpectMessage(const google::protobuf::Message& actual, const google::protobuf::Message& expected) {
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(actual, expected))
      << "actual:\n" << actual.DebugString() << "expected:\n" << expected.DebugString();
}

// The annotation of `frame_data_text` (none when empty) that the context gives.
api::Annotation ExpectedAnnotation(std::uint32_t time_ms, const std::string& frame_data_text,
                                   const std::string& metadata_text = "") {
  std::string text = "input_id: 'input-1' task_id: 'task-9' status { code: ANNOTATION_SUCCESS } ";
  text += "worker { model { model_version { id: 'mv-3' } } } ";
  text += "data { frames { frame_info { time: " + std::to_string(time_ms) + " } ";
  if (!frame_data_text.empty()) text += "data { " + frame_data_text + " } ";
  text += "} ";
  if (!metadata_text.empty()) text += "metadata { " + metadata_text + " } ";
  text += "}";
  return Parse<api::Annotation>(text);
}

// --- annotation building --------------------------------------------------------

TEST(FrameTime, WholeMillisecondsRoundedDown) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {1'234'999, 1234}, {0, 0}, {999, 0}, {1000, 1}, {-500, -1}, {-1000, -1}, {-1001, -2}};
  for (const auto& [micros, ms] : cases) {
    EXPECT_EQ(detail::frame_time_ms(microseconds(micros)), ms) << micros << " us";
  }
}

TEST(FrameTime, StoredTimeSaturatesInsteadOfWrapping) {
  const std::vector<std::pair<TimeSpan, std::uint32_t>> cases = {
      {microseconds(1'234'999), 1234},
      {microseconds(-500), 0},
      {hours(-30), 0},
      {milliseconds(std::int64_t{std::numeric_limits<std::uint32_t>::max()} + 5),
       std::numeric_limits<std::uint32_t>::max()}};
  for (const auto& [frame_time, stored] : cases) {
    const auto annotations = detail::_make_annotations(kContext, frame_time);
    ASSERT_EQ(annotations.size(), 1u);
    EXPECT_EQ(annotations[0].data().frames(0).frame_info().time(), stored) << frame_time.count() << " us";
  }
}

TEST(MakeAnnotations, NoticeCarriesOnlyTheFrameTimeAndItsMetadata) {
  const google::protobuf::Struct metadata = detail::notice_metadata("empty-frames");
  const auto annotations = detail::_make_annotations(kContext, microseconds(0), nullptr, &metadata);
  ASSERT_EQ(annotations.size(), 1u);
  ExpectMessage(annotations[0],
                ExpectedAnnotation(0, "", "fields { key: 'runner_notice' value { string_value: 'empty-frames' } }"));
  EXPECT_TRUE(detail::is_notice(annotations[0], "empty-frames"));
  EXPECT_FALSE(detail::is_notice(annotations[0], "skipping-frames"));
  EXPECT_FALSE(detail::is_notice(ExpectedAnnotation(0, ""), "empty-frames"));
  EXPECT_FALSE(detail::is_notice(
      ExpectedAnnotation(0, "", "fields { key: 'runner_notice' value { number_value: 1 } }"), "1"));
}

TEST(MakeAnnotations, DataWithoutRegionsGoesWholeIntoOneFrame) {
  api::Data data = Parse<api::Data>("concepts { id: 'cat' value: 0.9 } concepts { id: 'dog' value: 0.4 }");
  const auto annotations = detail::_make_annotations(kContext, microseconds(2'000'500), &data);
  ASSERT_EQ(annotations.size(), 1u);
  ExpectMessage(annotations[0], ExpectedAnnotation(2000, data.ShortDebugString()));

  // A copy: later changes to the prediction do not reach the annotation.
  data.mutable_concepts(0)->set_id("changed");
  EXPECT_EQ(annotations[0].data().frames(0).data().concepts(0).id(), "cat");
}

TEST(MakeAnnotations, OneAnnotationPerRegionWithBoxesClampedFirst) {
  vp_test::LogCapture logs;
  api::Data data = Parse<api::Data>(R"pb(
    concepts { id: "frame-level" value: 1 }
    regions {
      id: "r1"
      region_info { bounding_box { top_row: -0.25 left_col: 0.1 bottom_row: 0.5 right_col: 1.5 } }
      data { concepts { id: "cat" value: 0.9 } }
    }
    regions {
      id: "r2"
      data { concepts { id: "dog" value: 0.9 } }
    })pb");
  const google::protobuf::Struct metadata = detail::notice_metadata("x");
  const auto annotations = detail::_make_annotations(kContext, milliseconds(1500), &data, &metadata);

  EXPECT_THAT(logs.texts(Level::kWarning),
              ElementsAre("[0:00:01.500000] clamping bounding box top row value -0.25 to 0.0, "
                          "right column value 1.5 to 1.0"));
  // The caller's box is clamped in place.
  const api::BoundingBox& box = data.regions(0).region_info().bounding_box();
  EXPECT_EQ(box.top_row(), 0.0f);
  EXPECT_EQ(box.right_col(), 1.0f);
  EXPECT_EQ(box.left_col(), 0.1f);

  // Only the regions are annotated, each alone, with the same time and metadata.
  ASSERT_EQ(annotations.size(), 2u);
  const std::string meta = "fields { key: 'runner_notice' value { string_value: 'x' } }";
  ExpectMessage(annotations[0],
                ExpectedAnnotation(1500, "regions { " + data.regions(0).ShortDebugString() + " }", meta));
  ExpectMessage(annotations[1],
                ExpectedAnnotation(1500, "regions { " + data.regions(1).ShortDebugString() + " }", meta));
}

TEST(ClampBoundingBox, ReportsEachChangedCoordinateOnce) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<std::array<float, 4>, const char*>> cases = {
      {{0.1f, 0.2f, 0.9f, 0.8f}, nullptr},
      {{0.0f, 0.0f, 1.0f, 1.0f}, nullptr},
      {{nan, 0.0f, 1.0f, 1.0f}, "[0:00:07] clamping bounding box top row value nan to 1.0"},
      {{0.0f, -inf, 1.1f, 1.0f},
       "[0:00:07] clamping bounding box left column value -inf to 0.0, bottom row value 1.100000023841858 to 1.0"},
      {{0.0f, 0.0f, 1.0f, -1e-7f}, "[0:00:07] clamping bounding box right column value -1.0000000116860974e-07 to 0.0"},
      {{-3.0f, 5.0f, 0.5f, 0.5f},
       "[0:00:07] clamping bounding box top row value -3.0 to 0.0, left column value 5.0 to 1.0"},
  };
  for (const auto& [coords, warning] : cases) {
    vp_test::LogCapture logs;
    api::BoundingBox box;
    box.set_top_row(coords[0]);
    box.set_left_col(coords[1]);
    box.set_bottom_row(coords[2]);
    box.set_right_col(coords[3]);
    detail::_clamp_bounding_box(std::chrono::seconds(7), box);
    for (float v : {box.top_row(), box.left_col(), box.bottom_row(), box.right_col()}) {
      EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << v;
    }
    if (warning == nullptr) {
      EXPECT_THAT(logs.texts(Level::kWarning), IsEmpty());
      EXPECT_EQ(box.top_row(), coords[0]);
      EXPECT_EQ(box.right_col(), coords[3]);
    } else {
      EXPECT_THAT(logs.texts(Level::kWarning), ElementsAre(warning));
    }
  }
}

TEST(ClampBoundingBox, OneLinePerBoxInRegionOrder) {
  vp_test::LogCapture logs;
  api::Data data = Parse<api::Data>(R"pb(
    regions { region_info { bounding_box { top_row: 2 bottom_row: 1 right_col: 1 } } }
    regions { region_info { bounding_box { bottom_row: 0.5 right_col: 0.5 } } }
    regions { region_info { bounding_box { left_col: -1 bottom_row: 1 right_col: 1 } } })pb");
  EXPECT_EQ(detail::_make_annotations(kContext, microseconds(-500'000), &data).size(), 3u);
  EXPECT_THAT(logs.texts(Level::kWarning),
              ElementsAre("[-1 day, 23:59:59.500000] clamping bounding box top row value 2.0 to 1.0",
                          "[-1 day, 23:59:59.500000] clamping bounding box left column value -1.0 to 0.0"));
}

TEST(FormatReal, ShortestRoundTripText) {
  const std::vector<std::pair<double, const char*>> cases = {
      {0.0, "0.0"},       {-0.0, "-0.0"},        {1.0, "1.0"},
      {-3.0, "-3.0"},     {0.25, "0.25"},        {static_cast<double>(1.1f), "1.100000023841858"},
      {1e-05, "1e-05"},   {0.0001, "0.0001"},    {1.5e-10, "1.5e-10"},
      {2.5e16, "2.5e+16"}, {1e16, "1e+16"},      {9999999999999998.0, "9999999999999998.0"},
      {123456.0, "123456.0"}, {1e100, "1e+100"}, {std::nan(""), "nan"},
      {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(detail::format_real(value), text);
}

TEST(BatchMaxFrameTime, LatestFrameOfTheBatch) {
  const auto at = [](std::uint32_t ms) { return ExpectedAnnotation(ms, ""); };
  const api::Annotation frameless = Parse<api::Annotation>("task_id: 't'");
  struct Case {
    AnnotationBatch batch;
    std::optional<TimeSpan> latest;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, "None"},
      {{frameless}, std::nullopt, "None"},
      {{at(1500), at(1234)}, milliseconds(1500), "0:00:01.500000"},
      {{at(0)}, milliseconds(0), "0:00:00"},
      {{at(0), frameless, at(3200), at(0)}, milliseconds(3200), "0:00:03.200000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::_get_annotations_batch_max_frame_time(c.batch), c.latest);
    EXPECT_EQ(vandelor_protocol::base::format_time_span(detail::_get_annotations_batch_max_frame_time(c.batch)),
              c.text);
  }
}

// --- batching and upload ----------------------------------------------------------

constexpr char kPat[] = "pat-do-not-log-7f3a";

class UploadTest : public testing::Test {
 protected:
  UploadTest() : client_("user-1", "app-1", kPat, server_.base_url()) {}

  // `count` annotations at 1 ms, 2 ms, ...
  static std::vector<api::Annotation> Annotations(int count, int first_ms = 1) {
    std::vector<api::Annotation> out;
    for (int i = 0; i < count; ++i) {
      auto made = detail::_make_annotations(kContext, milliseconds(first_ms + i));
      out.push_back(std::move(made[0]));
    }
    return out;
  }

  // The frame times of each recorded upload, in arrival order.
  std::vector<std::vector<std::uint32_t>> UploadedTimes() const {
    std::vector<std::vector<std::uint32_t>> out;
    for (const auto& call : server_.annotation_calls()) {
      auto& times = out.emplace_back();
      for (const auto& annotation : call.request.annotations()) {
        times.push_back(annotation.data().frames(0).frame_info().time());
      }
    }
    return out;
  }

  void ExpectNoSecretLogged() { EXPECT_THAT(logs_.all_text(), testing::Not(HasSubstr(kPat))); }

  vp_test::LogCapture logs_;
  vp_test::FakeApiServer server_;
  vandelor::client::Inputs client_;
  std::atomic<bool> stop_{false};
};

TEST_F(UploadTest, DueBatchesAreUploadedInOrderThroughTheClient) {
  ThreadPoolExecutorLimitedDeque executor(1, 50, [this](ThreadPoolExecutorLimitedDeque::Job job) {
    detail::_drop_annotation_batch(job, stop_);
  });
  AnnotationBatcher batcher(128, hours(1));
  batcher.add(Annotations(300));

  // Not forced: the full batches go, the partial rest waits.
  detail::_async_upload_annotations(batcher, executor, client_);
  EXPECT_EQ(batcher.pending(), 44u);
  // Forced (the end of the video): the rest goes.
  detail::_async_upload_annotations(batcher, executor, client_, /*force=*/true);
  EXPECT_EQ(batcher.pending(), 0u);
  executor.shutdown(/*wait=*/true);

  const auto uploaded = UploadedTimes();
  ASSERT_EQ(uploaded.size(), 3u);
  EXPECT_EQ(uploaded[0].size(), 128u);
  EXPECT_EQ(uploaded[1].size(), 128u);
  EXPECT_EQ(uploaded[2].size(), 44u);
  std::uint32_t next = 1;
  for (const auto& batch : uploaded) {
    for (std::uint32_t time : batch) EXPECT_EQ(time, next++);
  }
  const auto calls = server_.annotation_calls();
  EXPECT_EQ(calls[0].request.user_app_id().user_id(), "user-1");
  EXPECT_EQ(calls[0].request.user_app_id().app_id(), "app-1");
  ExpectMessage(calls[0].request.annotations(0), ExpectedAnnotation(1, ""));

  EXPECT_THAT(logs_.texts(Level::kInfo),
              testing::IsSupersetOf({"[0:00:00.128000] uploading batch of 128 annotations",
                                     "[0:00:00.256000] uploading batch of 128 annotations",
                                     "[0:00:00.300000] uploading batch of 44 annotations"}));
  EXPECT_EQ(logs_.count("] upload took "), 3);
  EXPECT_THAT(logs_.texts(Level::kDebug),
              testing::Contains(MatchesRegex(R"(\[0:00:00\.128000\] upload took [0-9]+\.[0-9]{3} seconds)")));
  EXPECT_FALSE(logs_.contains("dropping"));
  ExpectNoSecretLogged();
}

TEST_F(UploadTest, NothingPendingSubmitsNothing) {
  ThreadPoolExecutorLimitedDeque executor(1, 50);
  AnnotationBatcher batcher(128, std::chrono::seconds(0));
  detail::_async_upload_annotations(batcher, executor, client_);
  detail::_async_upload_annotations(batcher, executor, client_, /*force=*/true);
  executor.shutdown(/*wait=*/true);
  EXPECT_TRUE(server_.annotation_calls().empty());
  EXPECT_FALSE(logs_.contains("uploading"));
}

TEST_F(UploadTest, FailedUploadIsLoggedAndGivenUp) {
  struct Case {
    const char* name;
    std::function<void(vp_test::FakeApiServer&)> fail;
  };
  const std::vector<Case> failures = {
      {"api status", [](auto& s) { s.SetAnnotationsReply(vandelor::api::status::FAILURE, "bad input"); }},
      {"transport", [](auto& s) { s.SetAnnotationsError(grpc::Status(grpc::StatusCode::INTERNAL, "boom")); }},
  };
  const std::string line = "[0:00:03.200000] failed to upload annotations\n";
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    c.fail(server_);
    EXPECT_NO_THROW(detail::upload(client_, Annotations(2, 3199)));  // latest frame 3.2 s

    const auto errors = logs_.texts(Level::kError);
    ASSERT_EQ(errors.size(), 1u) << logs_.all_text();
    EXPECT_THAT(errors[0], StartsWith(line));
    EXPECT_GT(errors[0].size(), line.size()) << "no account of the failure";
    EXPECT_TRUE(logs_.contains("[0:00:03.200000] uploading batch of 2 annotations"));
    EXPECT_FALSE(logs_.contains("upload took"));
  }
  ExpectNoSecretLogged();
}

TEST_F(UploadTest, AnUploadCancelledByTheStopIsLoggedAsDropped) {
  const std::string dropped = "[0:00:03.200000] dropping batch of 2 annotations due to stop signal";
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "cancelled before it starts" : "cancelled under way");
    logs_.clear();
    server_.HoldAnnotations();  // no answer comes on its own
    std::stop_source cancel;
    if (before) cancel.request_stop();
    std::thread canceller([&] {
      if (!before && server_.WaitForAnnotationCalls(1)) cancel.request_stop();
    });
    EXPECT_NO_THROW(detail::upload(client_, Annotations(2, 3199), cancel.get_token()));
    canceller.join();
    EXPECT_THAT(logs_.texts(Level::kWarning), ElementsAre(dropped)) << logs_.all_text();
    EXPECT_TRUE(logs_.texts(Level::kError).empty()) << logs_.all_text();
    EXPECT_EQ(logs_.contains("uploading batch"), !before);
    server_.ReleaseAnnotations();
  }
  EXPECT_EQ(server_.annotation_calls().size(), 1u) << "a cancel before the start sends nothing";
}

TEST_F(UploadTest, WorkerSurvivesAFailedUpload) {
  server_.SetAnnotationsError(grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  ThreadPoolExecutorLimitedDeque executor(1, 50);
  absl::Notification failed_seen;
  absl::Notification fixed;
  AnnotationBatcher batcher(1, hours(1));
  batcher.add(Annotations(1, 100));
  detail::_async_upload_annotations(batcher, executor, client_);
  // Runs on the same worker after the failed upload; the server is then fixed
  // before the next batch runs.
  executor.submit([&] {
    failed_seen.Notify();
    fixed.WaitForNotification();
  });
  batcher.add(Annotations(1, 200));
  detail::_async_upload_annotations(batcher, executor, client_);
  failed_seen.WaitForNotification();
  server_.SetAnnotationsReply(vandelor::api::status::SUCCESS);
  fixed.Notify();
  executor.shutdown(/*wait=*/true);

  EXPECT_THAT(UploadedTimes(), ElementsAre(ElementsAre(100), ElementsAre(200)));
  EXPECT_EQ(logs_.count("failed to upload annotations"), 1);
  EXPECT_TRUE(logs_.contains("[0:00:00.200000] upload took "));
}

TEST_F(UploadTest, DropsAreLoggedWithTheirReason) {
  ThreadPoolExecutorLimitedDeque executor(1, 1, [this](ThreadPoolExecutorLimitedDeque::Job job) {
    detail::_drop_annotation_batch(job, stop_);
  });
  // Occupy the one worker so that batches wait in the backlog of one.
  absl::Notification running;
  absl::Notification release;
  executor.submit([&] {
    running.Notify();
    release.WaitForNotification();
  });
  running.WaitForNotification();

  AnnotationBatcher batcher(2, hours(1));
  batcher.add(Annotations(6, 1000));  // batches ending at 1.001, 1.003, 1.005 s
  detail::_async_upload_annotations(batcher, executor, client_);
  EXPECT_THAT(logs_.texts(Level::kWarning),
              ElementsAre("[0:00:01.001000] dropping batch of 2 annotations due to overload",
                          "[0:00:01.003000] dropping batch of 2 annotations due to overload"));

  // Once the task is stopping, every drop says so (overflow and shutdown alike).
  logs_.clear();
  stop_ = true;
  batcher.add(Annotations(1, 7000));
  detail::_async_upload_annotations(batcher, executor, client_, /*force=*/true);
  executor.shutdown(/*wait=*/false, /*cancel_futures=*/true);
  release.Notify();
  EXPECT_THAT(logs_.texts(Level::kWarning),
              ElementsAre("[0:00:01.005000] dropping batch of 2 annotations due to stop signal",
                          "[0:00:07] dropping batch of 1 annotations due to stop signal"));
  EXPECT_TRUE(server_.annotation_calls().empty());
}

TEST_F(UploadTest, SubmitAfterShutdownPassesTheRefusalOnAndLosesTheBatch) {
  ThreadPoolExecutorLimitedDeque executor(1, 50);
  executor.shutdown(/*wait=*/true);
  AnnotationBatcher batcher(128, hours(1));
  batcher.add(Annotations(3));
  try {
    detail::_async_upload_annotations(batcher, executor, client_, /*force=*/true);
    FAIL() << "the refusal was swallowed";
  } catch (const vandelor_protocol::base::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Cannot submit new work after shutdown");
  }
  EXPECT_EQ(batcher.pending(), 0u);
  EXPECT_TRUE(server_.annotation_calls().empty());
}

// A packet source that hands out one packet per step, every 1 ms tick of a
// 1/1000 time base, and sets the reader's clock to the step's reading as it
// hands the packet out.
class ScriptedPackets : public detail::PacketSource {
 public:
  struct Step {
    std::int64_t pts_ms;
    microseconds clock;
    // A packet of size zero.
    bool empty = false;
  };
  explicit ScriptedPackets(std::vector<Step> steps) : steps_(std::move(steps)) {}

  std::optional<detail::VideoPacket> next() override {
    if (next_ == steps_.size()) return std::nullopt;
    const Step& step = steps_[next_++];
    now_ = step.clock;
    return detail::VideoPacket{
        .data = step.empty ? "" : "jpeg", .pts = step.pts_ms, .time_base_num = 1, .time_base_den = 1000};
  }
  microseconds now() const { return now_; }

 private:
  const std::vector<Step> steps_;
  std::size_t next_ = 0;
  microseconds now_{0};
};

// The frames as "<ms>D" (with data) or "<ms>S" (skipped), then "stop" when
// the reader stopped the task.
std::string PacedFrames(const std::vector<ScriptedPackets::Step>& steps, microseconds delay_skip,
                        microseconds delay_stop) {
  ScriptedPackets packets(steps);
  int stops = 0;
  auto frames = detail::read_frames(packets, detail::FramePacing{.delay_skip = delay_skip,
                                                                 .delay_stop = delay_stop,
                                                                 .clock = [&packets] { return packets.now(); },
                                                                 .task_id = "t1",
                                                                 .stop = [&stops] { ++stops; }});
  std::string out;
  while (std::optional<detail::VideoFrame> frame = frames.next()) {
    if (!out.empty()) out += ' ';
    out += std::to_string(std::chrono::duration_cast<milliseconds>(frame->first).count());
    out += frame->second.empty() ? "S" : "D";
  }
  if (stops > 0) out += " stop";
  if (stops > 1) out += " (" + std::to_string(stops) + " times)";
  return out;
}

TEST(ReadFrames, LatenessCountsFromTheLastPacketOnTimeAndStopComesBeforeSkip) {
  using std::chrono::seconds;
  const vandelor_protocol::AutoAnnotationSettings defaults;
  // Every packet 10 ms later than the one before: packet i is 10 i ms late.
  std::vector<ScriptedPackets::Step> drifting;
  for (int i = 0; i <= 11; ++i) drifting.push_back({i * 100, milliseconds(i * 110)});
  struct Case {
    std::string name;
    std::vector<ScriptedPackets::Step> steps;
    microseconds delay_skip;
    microseconds delay_stop;
    std::string frames;
  };
  const std::vector<Case> cases = {
      {"with the default limits a task 300 s behind stops", {{0, seconds(0)}, {100, milliseconds(301'100)}},
       defaults.delay_skip, defaults.delay_stop, "0D stop"},
      {"late packets never move the sync point, so lateness adds up", drifting, milliseconds(45), milliseconds(95),
       "0D 100D 200D 300D 400D 500S 600S 700S 800S 900S stop"},
      {"both limits are strict",
       {{0, microseconds(0)},
        {100, microseconds(120'000)},
        {200, microseconds(220'001)},
        {300, microseconds(340'000)},
        {400, microseconds(440'001)}},
       milliseconds(20), milliseconds(40), "0D 100D 200S 300S stop"},
      {"a packet on time moves the sync point",
       {{0, milliseconds(0)}, {100, milliseconds(120)}, {200, milliseconds(190)}, {300, milliseconds(300)}},
       milliseconds(15), seconds(10), "0D 100S 200D 300D"},
      {"with skip at or above stop nothing is skipped", {{0, milliseconds(0)}, {100, milliseconds(140)}},
       milliseconds(50), milliseconds(30), "0D stop"},
      // Timed, the first empty packet would be the sync point and make the
      // first frame 600 ms late; the second would move the sync point and
      // make the last frame 60 ms late.
      {"packets of size zero change nothing, before the first timed packet too",
       {{500, milliseconds(0), /*empty=*/true},
        {0, milliseconds(100)},
        {200, milliseconds(200), /*empty=*/true},
        {300, milliseconds(360)}},
       milliseconds(50), seconds(10), "0D 300D"},
      // Ahead of real time the delay is zero, not negative: the packet is the
      // new sync point, so the next one is measured from it (100 ms late).
      {"a jump forwards gives a delay of zero and a new sync point",
       {{0, milliseconds(0)}, {1000, milliseconds(100)}, {1100, milliseconds(300)}}, milliseconds(50),
       seconds(10), "0D 1000D 1100S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vp_test::LogCapture logs;
    EXPECT_EQ(PacedFrames(c.steps, c.delay_skip, c.delay_stop), c.frames);
  }

  // The lateness in the pacing line is measured from the sync point, 0 s.
  vp_test::LogCapture logs;
  PacedFrames(drifting, milliseconds(45), milliseconds(95));
  EXPECT_EQ(logs.count("[0:00:00.500000] processing duration 0.550s, frame duration 0.500s, stream delay 0.050s"),
            1)
      << logs.all_text();

  // Ahead of time the line says a delay of zero; a packet of size zero logs nothing.
  logs.clear();
  PacedFrames({{0, milliseconds(0)}, {1000, milliseconds(100)}, {1500, milliseconds(150), /*empty=*/true}},
              milliseconds(50), seconds(10));
  EXPECT_THAT(logs.texts(vandelor::logging::Level::kDebug),
              ElementsAre("[0:00:01] processing duration 0.100s, frame duration 1.000s, stream delay 0.000s"));
}

// What relay_redacted() passes on to a file of `chunks`, each written to its
// pipe once the relay has taken the one before; with `closed_output`, its
// output is a descriptor that is not open.
std::string Relayed(const std::vector<std::string>& chunks, std::string_view url, bool closed_output = false) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  std::FILE* out = std::tmpfile();
  std::thread relay([&] { detail::relay_redacted(fds[0], closed_output ? -1 : ::fileno(out), url); });
  for (const std::string& chunk : chunks) {
    for (std::size_t sent = 0; sent < chunk.size();) {
      const ssize_t n = ::write(fds[1], chunk.data() + sent, chunk.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    for (int left = 1; ::ioctl(fds[0], FIONREAD, &left) == 0 && left > 0;) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  ::close(fds[1]);
  relay.join();
  ::close(fds[0]);
  std::string text;
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(out);
  return text;
}

TEST(RelayRedacted, LinesPassWholeAndInOrderWithTheUrlsSecretsRedacted) {
  const std::string url = "https://user:pa55w0rd@cdn.example/v.mp4?sig=t0ken-123";
  const std::string shown = "https://[REDACTED]@cdn.example/v.mp4?[REDACTED]";
  const std::size_t kMax = detail::kMaxRelayedLine;
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"split across reads",
       {"[https @ 0x1] " + url.substr(0, 20), url.substr(20) + ": 403 Forbidden\n"},
       "[https @ 0x1] " + shown + ": 403 Forbidden\n"},
      {"every kind of line end", {"a " + url + "\r", "b " + url + "\r\n", "c\n"}, "a " + shown + "\rb " + shown + "\r\nc\n"},
      {"the parts on their own", {"user:pa55w0rd and sig=t0ken-123\n"}, "[REDACTED] and [REDACTED]\n"},
      {"last words without a line end", {"bye ", url}, "bye " + shown},
      {"a long line cut before the name in it",
       {std::string(kMax - 10, 'x') + " " + url.substr(0, 16), url.substr(16) + "\n"},
       std::string(kMax - 10, 'x') + " " + shown + "\n"},
      {"a long line without a blank", {std::string(kMax + 100, 'y'), "\n"}, std::string(kMax + 100, 'y') + "\n"},
      {"no secrets", {"frame=  10 fps=0.0\r", "done\n"}, "frame=  10 fps=0.0\rdone\n"},
      // "-loglevel debug" shows the requests: the answer to a challenge holds
      // the URL's user and password in base64.
      {"credential headers of a request",
       {"[http @ 0x1] request: GET /v.mp4 HTTP/1.1\r\nAuthoriz", "ation: Basic dXNlcjpwYTU1dzByZA==\r\n\r\n"},
       "[http @ 0x1] request: GET /v.mp4 HTTP/1.1\r\nAuthorization: [REDACTED]\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string relayed = Relayed(c.chunks, url);
    EXPECT_EQ(relayed.size(), c.expected.size());
    EXPECT_TRUE(relayed == c.expected) << relayed.substr(0, 300);
  }
}

TEST(RelayRedacted, ReadsToTheEndWhenItsOutputFails) {
  // More than a pipe holds: the writer would stall if the relay stopped reading.
  EXPECT_EQ(Relayed({std::string(1 << 20, 'z') + "\n", "after\n"}, "http://a:b@c/", /*closed_output=*/true), "");
}

TEST(DropAnnotationBatch, JobWithoutABatchIsStillLogged) {
  vp_test::LogCapture logs;
  std::atomic<bool> stop{false};
  detail::_drop_annotation_batch(ThreadPoolExecutorLimitedDeque::Job([] {}), stop);
  EXPECT_THAT(logs.texts(Level::kWarning), ElementsAre("[None] dropping batch of 0 annotations due to overload"));
}

}  // namespace
