#include "vandelor_protocol/utils/video_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/log_capture.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/errors.h"
#include "vandelor_protocol/base/subprocess.h"

namespace vandelor_protocol::utils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using vandelor::logging::Level;
using video_metadata_internal::format_ffprobe_output_log;
using video_metadata_internal::to_int;

struct Expected {
  int64_t index;
  int64_t width;
  int64_t height;
};

void ExpectMetadata(const VideoMetadata& m, Expected e) {
  EXPECT_EQ(m.highest_resolution_stream_index, e.index);
  EXPECT_EQ(m.width, e.width);
  EXPECT_EQ(m.height, e.height);
}

// ---- Parsing ffprobe's CSV --------------------------------------------------

struct ParseCase {
  const char* name;
  std::string output;
  Expected expected;
  std::vector<std::string> warnings;
};

TEST(VideoMetadataParseTest, PicksTheLargestStreamFromCsvRows) {
  const ParseCase cases[] = {
      {"larger later row wins", "stream,0,640,480\nstream,1,1280,720\n", {1, 1280, 720}, {}},
      {"equal size: first row wins", "stream,0,640,480\nstream,2,640,480\n", {0, 640, 480}, {}},
      {"smaller later row changes nothing", "stream,3,1280,720\nstream,4,640,480", {3, 1280, 720},
       {}},
      {"area, not width, decides", "stream,0,1000,10\nstream,1,200,200\n", {1, 200, 200}, {}},
      {"CR LF and CR line ends", "stream,0,640,480\r\nstream,1,1280,720\rstream,2,8,8\r\n",
       {1, 1280, 720}, {}},
      {"quoted fields", "\"stream\",\"5\",\"64\",\"48\"\n", {5, 64, 48}, {}},
      {"not available marker", "stream,0,N/A,N/A\n", {0, 0, 0},
       {"Invalid width and/or height values: N/A, N/A"}},
      {"zero and negative sizes are skipped, raw texts logged",
       "stream,0,0,480\nstream,1,640,-2\nstream,2, 32 ,16\n", {2, 32, 16},
       {"Invalid width and/or height values: 0, 480",
        "Invalid width and/or height values: 640, -2"}},
      {"bad index keeps the earlier one but takes the size",
       "stream,4,10,10\nstream,x,20,20\n", {4, 20, 20}, {"Invalid stream index value: x"}},
      {"negative index alone", "stream,-1,64,48\n", {0, 64, 48},
       {"Invalid stream index value: -1"}},
      {"rows of 3 fields or another section are skipped silently",
       "stream,0,64\nStream,0,64,48\nprogram,0,64,48\n\n", {0, 0, 0}, {}},
      // What ffprobe 5.1 prints for a rotated clip: the display matrix's
      // side data after the size, then an empty line.
      {"side data after the size", "stream,0,320,240,side_data,\n\n", {0, 320, 240}, {}},
      {"further fields after the size", "stream,0,64,48,1\nstream,1,128,96,x,y,z\n", {1, 128, 96}, {}},
      // With its entries shown, the side data holds a quoted field over
      // several lines; none of them is a record of its own.
      {"a quoted field over several lines",
       "stream,0,320,240,side_data,Display Matrix,\"\n00000000: 0 -65536 0\nstream,9,4000,4000\n\",90\n"
       "stream,1,160,120\n",
       {0, 320, 240}, {}},
      {"side data on lines of their own", "stream,0,64,48\nside_data,Display Matrix,90\nstream,1,128,96\n",
       {1, 128, 96}, {}},
      {"empty output", "", {0, 0, 0}, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    vp_test::LogCapture logs;
    ExpectMetadata(VideoMetadata::from_ffprobe_output(c.output), c.expected);
    EXPECT_THAT(logs.texts(Level::kWarning), ElementsAreArray(c.warnings));
  }
}

TEST(VideoMetadataParseTest, SettersValidateAndLogTheValueAsGiven) {
  vp_test::LogCapture logs;
  VideoMetadata m;
  ExpectMetadata(m, {0, 0, 0});
  m.set_width("0");
  m.set_height(int64_t{0});
  m.set_highest_resolution_stream_index("-3");
  m.set_width(" 12x");
  ExpectMetadata(m, {0, 0, 0});
  m.set_highest_resolution_stream_index("0");
  m.set_height(int64_t{720});
  m.set_width(" +1280 ");
  ExpectMetadata(m, {0, 1280, 720});
  EXPECT_THAT(logs.texts(Level::kWarning),
              ElementsAre("Invalid width value: 0", "Invalid height value: 0",
                          "Invalid stream index value: -3", "Invalid width value:  12x"));
}

TEST(VideoMetadataParseTest, ToIntAcceptsOnlyWholeDecimalNumbers) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"12", 12},
      {" 12 ", 12},
      {"\t-3\n", -3},
      {"+7", 7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},  // out of range
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"1_000", std::nullopt},
      {"N/A", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_int(text), value);
  }
}

// ---- Log texts of the probe's output ------------------------------------------

TEST(VideoMetadataLogTextTest, CutsAtTheLimitInCodePointsAndCountsBytes) {
  const std::string e_acute = "\xc3\xa9";  // two bytes, one code point
  std::string at_limit;
  for (size_t i = 0; i < LOG_BUFFER_LIMIT; ++i) at_limit += e_acute;

  EXPECT_EQ(format_ffprobe_output_log(""), "");
  EXPECT_EQ(format_ffprobe_output_log("stream,0,64,48\n"), "stream,0,64,48\n");
  EXPECT_EQ(format_ffprobe_output_log(at_limit), at_limit);
  EXPECT_EQ(format_ffprobe_output_log(at_limit + "x"),
            at_limit + "... (truncated, total " + std::to_string(at_limit.size() + 1) + " bytes)");
}

TEST(VideoMetadataLogTextTest, InvalidUtf8IsAValueError) {
  const char* cases[] = {"\xff", "ok\x80", "\xc3", "\xc0\xaf" /* overlong */,
                         "\xed\xa0\x80" /* surrogate */, "\xf4\x90\x80\x80" /* > U+10FFFF */};
  for (const char* bytes : cases) {
    EXPECT_THROW(format_ffprobe_output_log(bytes), base::ValueError);
  }
  EXPECT_EQ(format_ffprobe_output_log("\xf0\x9f\x8e\xac"), "\xf0\x9f\x8e\xac");
}

// ---- The probe, with the real ffprobe and with stand-ins ------------------------

class VideoMetadataProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vp-video-metadata-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = new fs::path(pattern);
    MakeVideo({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1"}, "clip.mp4");
    MakeVideo({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
               "testsrc=size=128x96:rate=10", "-map", "0", "-map", "1", "-t", "1"},
              "two.mkv");
    MakeVideo({"-f", "lavfi", "-i", "sine=frequency=440:duration=1"}, "sound.m4a");
    // Side data on the video stream: a phone's rotation (a display matrix),
    // on the only stream and on the larger of two, and a stereo layout.
    MakeVideo({"-i", Path("clip.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90"}, "rotated.mp4");
    MakeVideo({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
               "testsrc=size=128x96:rate=10", "-map", "0", "-map", "1", "-t", "1"},
              "two.mp4");
    MakeVideo({"-i", Path("two.mp4"), "-map", "0", "-c", "copy", "-metadata:s:v:1", "rotate=270"},
              "two-rotated.mp4");
    MakeVideo({"-i", Path("clip.mp4"), "-c", "copy", "-metadata:s:v:0", "stereo_mode=left_right"},
              "stereo.mkv");
    // Cover pictures larger than the video: a song with one, and a film whose
    // video stream stands between its sound and its cover.
    MakeVideo({"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1"}, "cover.png");
    MakeVideo({"-f", "lavfi", "-i", "sine=duration=1", "-i", Path("cover.png"), "-map", "0", "-map",
               "1", "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic"},
              "song.mp3");
    MakeVideo({"-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i",
               "testsrc=size=64x48:rate=10", "-t", "1", "-map", "0", "-map", "1", "-attach",
               Path("cover.png"), "-metadata:s:t", "mimetype=image/png"},
              "covered.mkv");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void TearDown() override { base::set_time_scale(1.0); }

  static void MakeVideo(std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"});
    args.push_back((*dir_ / name).string());
    base::Subprocess ffmpeg = base::Subprocess::Spawn(args);
    ASSERT_EQ(ffmpeg.wait(), 0) << name;
  }
  static std::string Path(const std::string& name) { return (*dir_ / name).string(); }

  // A stand-in "ffprobe" running `script`, found first on PATH.
  void FakeFfprobe(const std::string& script) {
    fs::path bin = *dir_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "ffprobe") << "#!/bin/sh\n" << script << "\n";
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    env_.Set("PATH", bin.string() + ":" + std::getenv("PATH"));
  }

  static fs::path* dir_;
  vp_test::EnvGuard env_;
};

fs::path* VideoMetadataProbeTest::dir_ = nullptr;

TEST_F(VideoMetadataProbeTest, RealFfprobeOnGeneratedFiles) {
  const std::pair<const char*, Expected> cases[] = {
      {"clip.mp4", {0, 64, 48}},
      {"two.mkv", {1, 128, 96}},
      {"sound.m4a", {0, 0, 0}},  // no video stream: defaults, no error
      {"song.mp3", {0, 0, 0}},   // a cover picture is not a video stream
      {"covered.mkv", {1, 64, 48}},
      {"rotated.mp4", {0, 64, 48}},
      {"two-rotated.mp4", {1, 128, 96}},
      {"stereo.mkv", {0, 64, 48}},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    vp_test::LogCapture logs;
    ExpectMetadata(get_video_metadata(Path(name)), expected);
    EXPECT_THAT(logs.texts(Level::kWarning), IsEmpty());
    EXPECT_TRUE(logs.contains("ffprobe finished with return code 0"));
  }
}

TEST_F(VideoMetadataProbeTest, LogsTheQuotedCommandAndTheOutput) {
  fs::copy_file(Path("clip.mp4"), Path("it's a clip.mp4"));
  vp_test::LogCapture logs;
  ExpectMetadata(get_video_metadata(Path("it's a clip.mp4")), {0, 64, 48});
  EXPECT_THAT(logs.texts(Level::kDebug),
              ElementsAre("Starting subprocess: ffprobe -i '" + dir_->string() +
                              "/it'\"'\"'s a clip.mp4' -hide_banner -v warning -select_streams V "
                              "-show_entries stream=index,width,height -of csv",
                          "ffprobe finished with return code 0",
                          "ffprobe stdout: stream,0,64,48\n"));
}

TEST_F(VideoMetadataProbeTest, MissingFileFailsWithTheExitCodeAfterLoggingStderr) {
  vp_test::LogCapture logs;
  try {
    get_video_metadata(Path("missing.mp4"));
    FAIL() << "expected RuntimeError";
  } catch (const base::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ffprobe failed with non-zero exit code: 1");
  }
  std::vector<std::string> warnings = logs.texts(Level::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("ffprobe stderr: "));
  EXPECT_THAT(warnings[0], HasSubstr("No such file or directory"));
  EXPECT_TRUE(logs.contains("ffprobe stdout: "));
}

TEST_F(VideoMetadataProbeTest, InputNamesThatLookLikeOptionsStayInputNames) {
  // Taken as an option, "-version" would print the version and succeed.
  EXPECT_THROW(get_video_metadata("-version"), base::RuntimeError);

  // A file whose name begins with "-" is probed as that file.
  char* cwd = ::getcwd(nullptr, 0);
  fs::copy_file(Path("clip.mp4"), Path("-clip.mp4"));
  ASSERT_EQ(::chdir(dir_->c_str()), 0);
  std::optional<VideoMetadata> dashed;
  EXPECT_NO_THROW(dashed = get_video_metadata("-clip.mp4"));
  ASSERT_EQ(::chdir(cwd), 0);
  std::free(cwd);
  ASSERT_TRUE(dashed);
  ExpectMetadata(*dashed, {0, 64, 48});
}

TEST_F(VideoMetadataProbeTest, StdinNamesDoNotReadTheHostsInput) {
  // The host's stdin holds a probe-able video; "-" and "pipe:0" must not
  // reach it.
  int saved_stdin = ::dup(STDIN_FILENO);
  for (const char* name : {"-", "pipe:0"}) {
    SCOPED_TRACE(name);
    int video = ::open(Path("two.mkv").c_str(), O_RDONLY);
    ASSERT_GE(video, 0);
    ::dup2(video, STDIN_FILENO);
    ::close(video);
    EXPECT_THROW(get_video_metadata(name), base::RuntimeError);
    EXPECT_EQ(::lseek(STDIN_FILENO, 0, SEEK_CUR), 0) << "the host's input was consumed";
  }
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
}

TEST_F(VideoMetadataProbeTest, ArgumentsReachFfprobeAsOneWordEach) {
  fs::path seen = *dir_ / "argv.txt";
  FakeFfprobe("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + seen.string() +
              "'; echo stream,0,2,2");
  const std::string url = "http://h/v.mp4?a=1&b=$(touch x) 'q' ;ls";
  ExpectMetadata(get_video_metadata(url), {0, 2, 2});
  std::ifstream in(seen);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  EXPECT_THAT(args, ElementsAre("-i", url, "-hide_banner", "-v", "warning", "-select_streams", "V",
                                "-show_entries", "stream=index,width,height", "-of", "csv"));
}

TEST_F(VideoMetadataProbeTest, TheUrlsCredentialsStayOutOfTheLogLines) {
  // Like ffprobe, the stand-in names its input when it fails; it also says
  // what it was given, so the test sees the URL reach it whole.
  fs::path seen = *dir_ / "input.txt";
  FakeFfprobe("printf '%s' \"$2\" > '" + seen.string() +
              "'; echo \"$2: Server returned 403 Forbidden\" >&2; exit 1");
  const std::string url = "https://viewer:pa55-w0rd@cdn.example/v.mp4?sig=s1gn-77&exp=9";
  const std::string shown = "https://[REDACTED]@cdn.example/v.mp4?[REDACTED]";
  vp_test::LogCapture logs;
  EXPECT_THROW(get_video_metadata(url), base::RuntimeError);
  std::ifstream in(seen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), url);
  EXPECT_TRUE(logs.contains("Starting subprocess: ffprobe -i '" + shown + "' -hide_banner -v warning"))
      << logs.all_text();
  EXPECT_THAT(logs.texts(Level::kWarning),
              ElementsAre("ffprobe stderr: " + shown + ": Server returned 403 Forbidden\n"));
  EXPECT_THAT(logs.all_text(), Not(HasSubstr("pa55-w0rd")));
  EXPECT_THAT(logs.all_text(), Not(HasSubstr("s1gn-77")));
}

TEST_F(VideoMetadataProbeTest, LongOutputOnBothPipesIsReadAndOnlyWholeRowsCount) {
  // 400 rows of 17 characters (over 5120) on stdout and much more on stderr:
  // neither pipe may stall the probe. The largest row lies beyond the cut.
  FakeFfprobe(
      "i=100; while [ $i -lt 500 ]; do echo stream,$i,10,10; i=$((i+1)); done; "
      "echo stream,999,99,99; head -c 300000 /dev/zero | tr '\\0' w >&2");
  vp_test::LogCapture logs;
  ExpectMetadata(get_video_metadata("x"), {100, 10, 10});
  std::vector<std::string> warnings = logs.texts(Level::kWarning);
  ASSERT_FALSE(warnings.empty());
  EXPECT_THAT(warnings.back(), HasSubstr("... (truncated, total 300000 bytes)"));
  EXPECT_TRUE(logs.contains("... (truncated, total 6817 bytes)"));
}

TEST_F(VideoMetadataProbeTest, ARecordCutInItsSideDataDoesNotCount) {
  // 300 rows of 17 characters, then a larger stream whose side data the
  // 5120-character cut falls in: its size is whole, the record is not.
  FakeFfprobe(
      "i=0; while [ $i -lt 300 ]; do echo stream,100,10,10; i=$((i+1)); done; "
      "echo stream,999,99,99,side_data,Display Matrix,xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
  vp_test::LogCapture logs;
  ExpectMetadata(get_video_metadata("x"), {100, 10, 10});
  EXPECT_TRUE(logs.contains("stream,999,99,99,sid... (truncated, total 5183 bytes)")) << logs.all_text();
}

TEST_F(VideoMetadataProbeTest, FailuresOfStandInProbes) {
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"exit 1 with stderr", "echo 'bad input' >&2; exit 1",
       "ffprobe failed with non-zero exit code: 1"},
      {"ended by a signal", "kill -TERM $$", "ffprobe failed with non-zero exit code: -15"},
      {"stdout not UTF-8", "printf 'stream,0,64,48\\377\\n'", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFfprobe(c.script);
    try {
      get_video_metadata("x");
      ADD_FAILURE() << "expected an error";
    } catch (const base::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

TEST_F(VideoMetadataProbeTest, ProbeThatRunsTooLongIsKilledKeepingEarlierOutput) {
  FakeFfprobe("echo stream,0,64,48; echo slow >&2; exec sleep 30");
  base::set_time_scale(0.005);  // 60 s become 0.3 s
  vp_test::LogCapture logs;
  try {
    get_video_metadata("x");
    FAIL() << "expected RuntimeError";
  } catch (const base::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ffprobe failed with non-zero exit code: -9");
  }
  std::vector<std::string> texts;
  for (const vp_test::LogLine& line : logs.lines()) texts.push_back(line.text);
  ASSERT_EQ(texts.size(), 5u) << logs.all_text();
  EXPECT_THAT(texts[0], StartsWith("Starting subprocess: ffprobe -i x "));
  EXPECT_THAT(std::vector<std::string>(texts.begin() + 1, texts.end()),
              ElementsAre("Killing ffprobe process after 60 sec timeout",
                          "ffprobe finished with return code -9",
                          "ffprobe stdout: stream,0,64,48\n", "ffprobe stderr: slow\n"));
  EXPECT_EQ(logs.texts(Level::kError),
            std::vector<std::string>{"Killing ffprobe process after 60 sec timeout"});
}

TEST_F(VideoMetadataProbeTest, AStopEndsTheProbeUnderWay) {
  base::set_time_scale(0.1);  // the 60 s time-out becomes 6 s, the 1 s grace 0.1 s
  struct Case {
    const char* name;
    std::string script;
    int returncode;
    bool stop_first;  // the stop comes before the probe starts
  };
  const Case cases[] = {
      {"ended by SIGTERM", "echo stream,0,64,48; exec sleep 30", -15, false},
      {"killed when it takes no notice of SIGTERM", "trap '' TERM; echo stream,0,64,48; exec sleep 30", -9, false},
      {"stopped before it starts", "exec sleep 30", -15, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFfprobe(c.script);
    vp_test::LogCapture logs;
    std::stop_source stop;
    if (c.stop_first) stop.request_stop();
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(get_video_metadata("x", stop.get_token()), ProbeStopped);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    // Well within the probe's time-out: the stop, then at most the grace.
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(logs.contains("Stopping ffprobe process before it finished")) << logs.all_text();
    EXPECT_TRUE(logs.contains("ffprobe finished with return code " + std::to_string(c.returncode)))
        << logs.all_text();
    EXPECT_FALSE(logs.contains("Killing ffprobe process after")) << logs.all_text();
  }
}

TEST_F(VideoMetadataProbeTest, MissingProgramPropagatesTheStartError) {
  fs::path empty = *dir_ / "empty-bin";
  fs::create_directories(empty);
  env_.Set("PATH", empty.string());
  vp_test::LogCapture logs;
  EXPECT_THROW(get_video_metadata(Path("clip.mp4")), base::SpawnError);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_THAT(logs.lines()[0].text, StartsWith("Starting subprocess: ffprobe -i "));
}

}  // namespace
}  // namespace vandelor_protocol::utils
