// The video auto-annotation task: settings, the ffmpeg command line, request
// validation, and whole runs with real ffmpeg on small lavfi videos: frames
// predicted and annotations uploaded, late frames skipped, a task that falls
// too far behind stopping itself, the stream that ffmpeg maps (no attached
// pictures, no video at all), the task's own batch and queue sizes, stopping
// with and without waiting, what a finished or cancelled task lets go of, and
// that the demuxing libraries are mapped only once a task starts.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <absl/synchronization/notification.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/fake_api_server.h"
#include "support/log_capture.h"
#include "support/report_capture.h"
#include "support/test_runner.h"
#include "vandelor/api/status/status_code.pb.h"
#include "vandelor_protocol/auto_annotation_task.h"
#include "vandelor_protocol/base/errors.h"

namespace {

namespace vp = vandelor_protocol;
namespace api = vandelor::api;
using ::testing::Each;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using vandelor::logging::Level;
using namespace std::chrono_literals;

constexpr char kSecret[] = "upload-secret-4711";

std::filesystem::path g_dir;
std::string g_video;  // 4 s, 10 frames per second
std::string g_long;   // 30 s: more than a pipe holds
std::string g_sound;  // sound only
std::string g_song;   // sound and a cover picture
// 10 s: sound, then a 64x48 video at 10 frames per second, then a 320x240
// cover picture.
std::string g_covered;
std::string g_small_first;  // 2 s: stream 0 at 32x24 and 5 fps, stream 1 at 64x48 and 10 fps
std::string g_rotated;      // g_small_first with stream 1 turned a quarter, as a phone films

// Without the library path that a test may have set for a child of its own
// (a death test's child makes the clips again).
void RunOrDie(const std::string& command) {
  const std::string run = "env -u LD_LIBRARY_PATH " + command;
  ASSERT_EQ(std::system(run.c_str()), 0) << command;
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/aatask-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    g_dir = pattern;
    g_video = (g_dir / "clip.mp4").string();
    g_long = (g_dir / "long.mp4").string();
    RunOrDie("ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -t 4 -pix_fmt yuv420p " + g_video);
    RunOrDie("ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -t 30 -pix_fmt yuv420p " + g_long);
    const std::string cover = (g_dir / "cover.png").string();
    g_sound = (g_dir / "sound.m4a").string();
    g_song = (g_dir / "song.mp3").string();
    g_covered = (g_dir / "covered.mkv").string();
    RunOrDie("ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240 -frames:v 1 " + cover);
    RunOrDie("ffmpeg -loglevel error -f lavfi -i sine=duration=2 " + g_sound);
    RunOrDie("ffmpeg -loglevel error -f lavfi -i sine=duration=2 -i " + cover +
             " -map 0 -map 1 -c:a libmp3lame -c:v png -disposition:v attached_pic " + g_song);
    RunOrDie("ffmpeg -loglevel error -f lavfi -i sine=duration=10 -f lavfi -i testsrc=size=64x48:rate=10 -t 10 "
             "-map 0 -map 1 -pix_fmt yuv420p -attach " + cover + " -metadata:s:t mimetype=image/png " + g_covered);
    g_small_first = (g_dir / "small-first.mp4").string();
    RunOrDie(
        "ffmpeg -loglevel error -f lavfi -i testsrc=size=32x24:rate=5 -f lavfi -i testsrc=size=64x48:rate=10 -t 2 "
        "-map 0 -map 1 -pix_fmt yuv420p " +
        g_small_first);
    g_rotated = (g_dir / "rotated.mp4").string();
    RunOrDie("ffmpeg -loglevel error -i " + g_small_first + " -map 0 -c copy -metadata:s:v:1 rotate=90 " + g_rotated);
  }
  void TearDown() override { std::filesystem::remove_all(g_dir); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

api::AutoAnnotationRequest Request(const std::string& task_id, const std::string& url, std::uint32_t sample_ms = 0) {
  api::AutoAnnotationRequest request;
  api::Task* task = request.mutable_task();
  task->set_id(task_id);
  task->set_user_id("user-1");
  task->set_app_id("app-1");
  task->mutable_input_source()->set_id("input-1");
  task->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id("version-1");
  task->set_sample_ms(sample_ms);
  api::TaskConcept* concept_ = task->add_concepts();
  concept_->mutable_concept()->set_id("cat");
  concept_->mutable_concept()->set_value(1.0f);
  api::AutoAnnotationConfig* config = concept_->mutable_auto_annotation_config();
  config->set_annotation_data_types(api::TAG | api::BOUNDING_BOX);
  config->set_status_code(api::status::ANNOTATION_SUCCESS);
  config->mutable_threshold_range()->set_lower(0.5f);
  config->mutable_threshold_range()->set_upper(1.0f);
  config->mutable_threshold_range()->set_is_lower_inclusive(true);
  config->mutable_threshold_range()->set_is_upper_inclusive(true);
  request.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(url);
  request.set_authorization_value(kSecret);
  return request;
}

// The width and height in a JPEG image's frame header; none when it has none.
std::optional<std::pair<int, int>> JpegSize(const std::string& jpeg) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  // Segment by segment after the start-of-image marker.
  for (std::size_t i = 2; i + 9 < jpeg.size() && byte(i) == 0xFF;) {
    const unsigned marker = byte(i + 1);
    if (marker >= 0xC0 && marker <= 0xC2) {
      return std::pair<int, int>((byte(i + 7) << 8) | byte(i + 8), (byte(i + 5) << 8) | byte(i + 6));
    }
    i += 2 + ((byte(i + 2) << 8) | byte(i + 3));
  }
  return std::nullopt;
}

// What a model answers for one frame: a cat (a tag and a box), nothing that
// the task asks for, a failure, or a failure that still carries the cat.
enum class Answer { kCat, kNothing, kFailure, kFailureWithCat };

// A runner whose model answers every frame as told, after an optional pause;
// counts the frames it sees. Thread-safe.
class VideoRunner : public vp_test::TestRunner {
 public:
  using TestRunner::TestRunner;

  vp::api::RunnerItemOutput runner_item_predict(const vp::api::RunnerItem& request) override {
    const int frame = frames_.fetch_add(1) + 1;
    if (request.post_model_outputs_request().inputs_size() != 1 ||
        request.post_model_outputs_request().inputs(0).data().image().base64().substr(0, 2) != "\xff\xd8") {
      bad_frames_.fetch_add(1);  // not a JPEG image
    } else if (auto size = JpegSize(request.post_model_outputs_request().inputs(0).data().image().base64())) {
      absl::MutexLock lock(&mu_);
      sizes_.push_back(*size);
    }
    if (on_frame_) on_frame_(frame);
    if (hold_) hold_->WaitForNotification();
    if (pause_ > 0ms) std::this_thread::sleep_for(pause_);
    if (frame == throw_at_) throw vp::base::RuntimeError("model broke");
    const Answer answer = answers_.empty() ? answer_ : answers_[(frame - 1) % answers_.size()];
    vp::api::RunnerItemOutput output;
    auto* response = output.mutable_multi_output_response();
    if (answer == Answer::kFailure) {
      response->mutable_status()->set_code(api::status::FAILURE);
      return output;
    }
    const bool failed = answer == Answer::kFailureWithCat;
    response->mutable_status()->set_code(failed ? api::status::FAILURE : api::status::SUCCESS);
    if (answer == Answer::kCat || failed) {
      api::Data* data = response->add_outputs()->mutable_data();
      auto* cat = data->add_concepts();
      cat->set_id("cat");
      cat->set_value(0.9f);
      data->add_concepts()->set_id("dog");
      api::Region* region = data->add_regions();
      auto* box = region->mutable_region_info()->mutable_bounding_box();
      box->set_top_row(0.1f);
      box->set_left_col(0.1f);
      box->set_bottom_row(0.5f);
      box->set_right_col(0.5f);
      auto* boxed = region->mutable_data()->add_concepts();
      boxed->set_id("cat");
      boxed->set_value(0.8f);
    } else {
      response->add_outputs()->mutable_data()->add_concepts()->set_id("dog");
    }
    return output;
  }

  // Set before the task starts.
  Answer answer_ = Answer::kCat;
  std::vector<Answer> answers_;  // when set, frame i gets answers_[i % size] instead

  std::chrono::milliseconds pause_{0};
  int throw_at_ = 0;  // the frame whose prediction throws; 0: none
  absl::Notification* hold_ = nullptr;
  std::function<void(int frame)> on_frame_;  // called first for every frame, counted from 1

  std::atomic<int> frames_{0};
  std::atomic<int> bad_frames_{0};

  // The width and height of every frame seen, in order.
  std::vector<std::pair<int, int>> sizes() const {
    absl::MutexLock lock(&mu_);
    return sizes_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::pair<int, int>> sizes_ ABSL_GUARDED_BY(mu_);
};

vp::AutoAnnotationSettings WholeVideo() {
  vp::AutoAnnotationSettings settings;
  settings.ffmpeg_global_args = {"-loglevel", "error"};
  settings.ffmpeg_input_args = {};  // not just the last second
  return settings;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<api::Annotation> Uploaded(const vp_test::FakeApiServer& server) {
  std::vector<api::Annotation> all;
  for (const auto& call : server.annotation_calls()) {
    for (const auto& a : call.request.annotations()) all.push_back(a);
  }
  return all;
}

// What this process holds: its threads, its open descriptors, and its
// children that have ended but were never reaped.
struct Holdings {
  int threads = 0;
  int descriptors = 0;
  int zombies = 0;
};

int CountEntries(const char* dir) {
  int count = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) count += e->d_name[0] != '.';
    ::closedir(d);
  }
  return count;
}

Holdings CurrentHoldings() {
  Holdings h;
  h.threads = CountEntries("/proc/self/task");
  h.descriptors = CountEntries("/proc/self/fd") - 1;  // less the one opendir holds
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid() &&
        state == 'Z') {
      ++h.zombies;
    }
  }
  return h;
}

std::optional<std::string> NoticeOf(const api::Annotation& a) {
  const auto& fields = a.data().metadata().fields();
  auto it = fields.find("runner_notice");
  if (it == fields.end()) return std::nullopt;
  return it->second.string_value();
}

TEST(AutoAnnotationSettingsTest, NumbersAndArgumentListsComeFromTheEnvironment) {
  struct Case {
    std::string name;
    std::string value;  // of VANDELOR_TASK_BATCH_SIZE
    std::optional<int> batch_size;  // none: ValueError
  };
  const std::vector<Case> cases = {
      {"plain", "64", 64}, {"blanks around", " 64\t", 64}, {"signed", "-3", -3}, {"plus", "+7", 7},
      {"word", "abc", std::nullopt}, {"empty", "", std::nullopt}, {"fraction", "1.5", std::nullopt},
      {"too large", "99999999999", std::nullopt}, {"inner blank", "6 4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vp_test::EnvGuard env;
    env.Set("VANDELOR_TASK_BATCH_SIZE", c.value);
    if (c.batch_size) {
      EXPECT_EQ(vp::read_auto_annotation_settings().batch_size, *c.batch_size);
    } else {
      EXPECT_THROW(vp::read_auto_annotation_settings(), vp::base::ValueError);
    }
  }

  vp_test::EnvGuard env;
  for (const char* name : {"VANDELOR_DELAY_SKIP_SECONDS", "VANDELOR_DELAY_STOP_SECONDS", "VANDELOR_TASK_BATCH_SIZE",
                           "VANDELOR_TASK_BATCH_INTERVAL_SECONDS", "VANDELOR_TASK_UPLOAD_QUEUE_SIZE",
                           "VANDELOR_FFMPEG_GLOBAL_ARGS", "VANDELOR_FFMPEG_INPUT_ARGS", "VANDELOR_FFMPEG_OUTPUT_ARGS"}) {
    env.Unset(name);
  }
  const vp::AutoAnnotationSettings defaults = vp::read_auto_annotation_settings();
  EXPECT_EQ(defaults.delay_skip, 10s);
  EXPECT_EQ(defaults.delay_stop, 300s);
  EXPECT_EQ(defaults.batch_size, 128);
  EXPECT_EQ(defaults.batch_interval, 1s);
  EXPECT_EQ(defaults.upload_queue_size, 50);
  EXPECT_THAT(defaults.ffmpeg_input_args, ElementsAreArray({"-sseof", "-1"}));

  env.Set("VANDELOR_DELAY_SKIP_SECONDS", "3")
      .Set("VANDELOR_FFMPEG_GLOBAL_ARGS", "  ")
      .Set("VANDELOR_FFMPEG_INPUT_ARGS", "-ss 10 -re")
      .Set("VANDELOR_FFMPEG_OUTPUT_ARGS", "-metadata 'title=a b' #x");
  const vp::AutoAnnotationSettings set = vp::read_auto_annotation_settings();
  EXPECT_EQ(set.delay_skip, 3s);
  EXPECT_TRUE(set.ffmpeg_global_args.empty());
  EXPECT_THAT(set.ffmpeg_input_args, ElementsAreArray({"-ss", "10", "-re"}));
  EXPECT_THAT(set.ffmpeg_output_args, ElementsAreArray({"-metadata", "title=a b", "#x"}));

  env.Set("VANDELOR_FFMPEG_INPUT_ARGS", "-ss 'unclosed");
  EXPECT_THROW(vp::read_auto_annotation_settings(), vp::base::ValueError);
}

TEST(AutoAnnotationCommandTest, ArgumentsStandInTheirPlaces) {
  vp::AutoAnnotationSettings custom;
  custom.ffmpeg_global_args = {"-nostdin"};
  custom.ffmpeg_input_args = {"-ss", "10", "-re"};
  custom.ffmpeg_output_args = {};
  vp::AutoAnnotationSettings no_input = vp::AutoAnnotationSettings();
  no_input.ffmpeg_input_args = {};
  struct Case {
    std::string name;
    vp::AutoAnnotationSettings settings;
    int stream;
    std::uint32_t sample_ms;
    std::vector<std::string> argv;
  };
  const std::string url = "https://videos.example/a b.mp4";
  const std::vector<Case> cases = {
      {"defaults, every 500 ms", vp::AutoAnnotationSettings(), 0, 500,
       {"ffmpeg", "-loglevel", "warning", "-sseof", "-1", "-i", url, "-write_index", "0", "-map", "0:0", "-copyts",
        "-codec", "mjpeg", "-f", "nut", "-r", "1000/500", "pipe:1"}},
      {"every frame", vp::AutoAnnotationSettings(), 2, 0,
       {"ffmpeg", "-loglevel", "warning", "-sseof", "-1", "-i", url, "-write_index", "0", "-map", "0:2", "-copyts",
        "-codec", "mjpeg", "-f", "nut", "pipe:1"}},
      {"no input options", no_input, 1, 40,
       {"ffmpeg", "-loglevel", "warning", "-i", url, "-write_index", "0", "-map", "0:1", "-copyts", "-codec", "mjpeg",
        "-f", "nut", "-r", "1000/40", "pipe:1"}},
      {"custom groups", custom, 0, 40,
       {"ffmpeg", "-nostdin", "-ss", "10", "-re", "-i", url, "-map", "0:0", "-copyts", "-codec", "mjpeg", "-f", "nut",
        "-r", "1000/40", "pipe:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vp::ffmpeg_command(c.settings, url, c.stream, c.sample_ms), c.argv);
  }
}

// Stands a pipe that holds `text` in for this process's standard input, as if
// it had been typed on the host's terminal, and puts the real one back when
// it goes. The pipe stays open, as a terminal does.
class TypedInput {
 public:
  explicit TypedInput(const std::string& text) : saved_(::dup(STDIN_FILENO)) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    read_end_ = fds[0];
    write_end_ = fds[1];
    EXPECT_EQ(::write(write_end_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::dup2(read_end_, STDIN_FILENO);
  }
  ~TypedInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(read_end_);
    ::close(write_end_);
  }
  // What nobody has read of it.
  std::string unread() const {
    ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
    std::string out;
    char chunk[64];
    for (ssize_t n; (n = ::read(read_end_, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
    return out;
  }

 private:
  int saved_;
  int read_end_ = -1;
  int write_end_ = -1;
};

// A plain HTTP server on 127.0.0.1 that serves `body` for `path` whatever the
// query and the credentials, and 404 for any other path; one connection at a
// time. Records the request target of every request.
class FileServer {
 public:
  FileServer(std::string path, std::string body) : path_(std::move(path)), body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FileServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::vector<std::string> targets() const {
    absl::MutexLock lock(&mu_);
    return targets_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
      const size_t start = head.find(' ') + 1;
      const std::string target = head.substr(start, head.find(' ', start) - start);
      {
        absl::MutexLock lock(&mu_);
        targets_.push_back(target);
      }
      const std::string reply =
          target.substr(0, target.find('?')) == path_
              ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                    "\r\nConnection: close\r\n\r\n" + body_
              : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      for (size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }

  const std::string path_;
  const std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable absl::Mutex mu_;
  std::vector<std::string> targets_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

// Stands a file in for this process's standard error (descriptor 2) and puts
// the real one back when it goes.
class HostStderr {
 public:
  explicit HostStderr(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << file_;
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~HostStderr() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  HostStderr(const HostStderr&) = delete;
  HostStderr& operator=(const HostStderr&) = delete;

  // Everything written to it so far.
  std::string text() const {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Its lines that begin with `prefix`, in order.
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> found;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }

 private:
  const std::filesystem::path file_;
  int saved_ = -1;
};

// The program `name` as PATH finds it now; empty when it finds none.
std::string OnPath(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path program = std::filesystem::path(dir) / name;
    if (::access(program.c_str(), X_OK) == 0) return program.string();
  }
  return "";
}

class AutoAnnotationTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { runner_ = std::make_unique<VideoRunner>(vp_test::RunnerOptions(server_.base_url())); }

  std::shared_ptr<vp::AutoAnnotationTask> Make(const api::AutoAnnotationRequest& request,
                                               vp::AutoAnnotationSettings settings = WholeVideo(),
                                               const std::string& item_id = "task-t1-item") {
    return std::make_shared<vp::AutoAnnotationTask>(
        item_id, request, *runner_,
        vp::AutoAnnotationTaskOptions{.base_url = server_.base_url(), .settings = std::move(settings)});
  }

  // Secrets never reach a log line.
  void TearDown() override { EXPECT_THAT(log_.all_text(), ::testing::Not(HasSubstr(kSecret))); }

  vp_test::FakeApiServer server_;
  // The reader logs the end of its run just after it marks the task done.
  void ExpectCompletedOnce(const std::string& task_id) {
    const std::string line = "Auto-annotation task " + task_id + " completed.";
    EXPECT_TRUE(WaitFor([&] { return log_.contains(line); })) << line;
    EXPECT_EQ(log_.count(line), 1) << line;
  }
  vp_test::LogCapture log_;
  vp_test::ReportCapture reports_;
  std::unique_ptr<VideoRunner> runner_;
};

TEST_F(AutoAnnotationTaskTest, TheConstructorRejectsBadRequests) {
  log_.clear();
  api::AutoAnnotationRequest no_input = Request("t1", g_video);
  no_input.mutable_post_model_outputs_request()->clear_inputs();
  api::AutoAnnotationRequest two_inputs = Request("t1", g_video);
  *two_inputs.mutable_post_model_outputs_request()->add_inputs() = two_inputs.post_model_outputs_request().inputs(0);
  api::AutoAnnotationRequest no_url = Request("t1", "");
  api::AutoAnnotationRequest no_worker = Request("t1", g_video);
  no_worker.mutable_task()->mutable_worker()->clear_workers();
  api::AutoAnnotationRequest polygon = Request("t1", g_video);
  polygon.mutable_task()->mutable_concepts(0)->mutable_auto_annotation_config()->set_annotation_data_types(
      api::POLYGON);
  struct Case {
    std::string name;
    std::string item_id;
    api::AutoAnnotationRequest request;
    std::string message;  // empty: only the kind is checked
    std::function<void(const std::function<void()>&)> expect_kind;
  };
  auto value_error = [](const std::function<void()>& f) { EXPECT_THROW(f(), vp::base::ValueError); };
  const std::vector<Case> cases = {
      {"no prefix", "job-t1", no_url, "item_id for auto annotation task must start with 'task-'.", value_error},
      {"no task id", "task--1", Request("t1", g_video),
       "Invalid format for auto annotation task item id 'task--1'; missing task ID.", value_error},
      {"other task", "task-t2-x", Request("t1", g_video),
       "Mismatched task ID in auto annotation request. item_id is 'task-t2-x', but request.task.id is 't1'.",
       value_error},
      {"no input", "task-t1", no_input, "Expected exactly one input for auto-annotation task.", value_error},
      {"two inputs", "task-t1", two_inputs, "Expected exactly one input for auto-annotation task.", value_error},
      {"no url", "task-t1", no_url, "Input video URL is missing.", value_error},
      {"no worker", "task-t1", no_worker, "",
       [](const std::function<void()>& f) { EXPECT_THROW(f(), vp::base::IndexError); }},
      {"unsupported concept", "task-t1", polygon, "",
       [](const std::function<void()>& f) { EXPECT_THROW(f(), vp::base::NotImplementedError); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = [&] { Make(c.request, WholeVideo(), c.item_id); };
    c.expect_kind(make);
    if (!c.message.empty()) {
      try {
        make();
      } catch (const vp::base::Error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }

  // Settings that every task refuses.
  vp::AutoAnnotationSettings no_queue = WholeVideo();
  no_queue.upload_queue_size = 0;
  vp::AutoAnnotationSettings no_batch = WholeVideo();
  no_batch.batch_size = 0;
  for (const auto& [settings, message] : {std::pair{no_queue, "max_queue_size must be greater than 0"},
                                          std::pair{no_batch, "batch_size must be at least 1"}}) {
    SCOPED_TRACE(message);
    try {
      Make(Request("t1", g_video), settings);
      ADD_FAILURE() << "no error";
    } catch (const vp::base::ValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(AutoAnnotationTaskTest, EveryFrameIsPredictedAndItsAnnotationsUploaded) {
  auto task = Make(Request("t1", g_video, /*sample_ms=*/200));
  api::RunnerItemOutput started = task->start();
  EXPECT_EQ(started.multi_output_response().status().code(), api::status::SUCCESS);
  EXPECT_EQ(started.multi_output_response().status().description(), "Auto-annotation task started.");
  EXPECT_EQ(started.multi_output_response().outputs_size(), 0);
  EXPECT_THROW(
      {
        try {
          task->start();
        } catch (const vp::base::RuntimeError& e) {
          EXPECT_STREQ(e.what(), "Auto-annotation task was already started.");
          throw;
        }
      },
      vp::base::RuntimeError);

  ASSERT_TRUE(WaitFor([&] { return task->done(); }));
  ExpectCompletedOnce("t1");
  EXPECT_EQ(log_.count("Starting subprocess: ffmpeg"), 1);
  EXPECT_TRUE(log_.contains("Starting subprocess: ffmpeg -loglevel error -i " + g_video +
                            " -write_index 0 -map 0:0 -copyts -codec mjpeg -f nut -r 1000/200 pipe:1"))
      << log_.all_text();
  // 4 s sampled every 200 ms.
  EXPECT_NEAR(runner_->frames_.load(), 20, 1);
  EXPECT_EQ(runner_->bad_frames_.load(), 0);
  task->stop();  // the final batch has been submitted; this waits for its upload

  const std::vector<api::Annotation> uploaded = Uploaded(server_);
  ASSERT_FALSE(uploaded.empty());
  std::vector<std::uint32_t> times;
  for (const auto& a : uploaded) {
    EXPECT_EQ(a.task_id(), "t1");
    EXPECT_EQ(a.input_id(), "input-1");
    EXPECT_FALSE(NoticeOf(a)) << a.ShortDebugString();
    ASSERT_EQ(a.data().frames_size(), 1);
    times.push_back(a.data().frames(0).frame_info().time());
  }
  // Frames in stream order, 200 ms apart, each with its tag and its box.
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_EQ(times.front(), 0u);
  EXPECT_NEAR(static_cast<double>(times.back()), 3800.0, 200.0);
  for (const auto& call : server_.annotation_calls()) {
    EXPECT_EQ(call.request.user_app_id().user_id(), "user-1");
    EXPECT_EQ(call.request.user_app_id().app_id(), "app-1");
  }
  EXPECT_TRUE(reports_.texts().empty());
}

TEST_F(AutoAnnotationTaskTest, TheFramesComeFromTheLargestVideoStreamEvenWhenItIsNotTheFirst) {
  auto task = Make(Request("t1", g_small_first));
  task->start();
  ASSERT_TRUE(WaitFor([&] { return task->done(); }));
  task->stop();
  const std::vector<std::pair<int, int>> sizes = runner_->sizes();
  EXPECT_EQ(runner_->bad_frames_.load(), 0);
  EXPECT_EQ(sizes.size(), static_cast<std::size_t>(runner_->frames_.load())) << "every frame has a size";
  EXPECT_NEAR(static_cast<double>(sizes.size()), 20.0, 1.0);  // 2 s at 10 fps
  EXPECT_THAT(sizes, ::testing::Each(std::pair<int, int>(64, 48)));
}

TEST_F(AutoAnnotationTaskTest, ARotatedVideoIsAnnotatedFromItsLargestStream) {
  auto task = Make(Request("t1", g_rotated));
  task->start();
  ASSERT_TRUE(WaitFor([&] { return task->done(); }));
  task->stop();
  EXPECT_TRUE(log_.contains(" -map 0:1 ")) << log_.all_text();
  EXPECT_EQ(runner_->bad_frames_.load(), 0);
  EXPECT_NEAR(static_cast<double>(runner_->frames_.load()), 20.0, 1.0);  // 2 s at 10 fps
}

TEST_F(AutoAnnotationTaskTest, FramesWithoutAnnotationsSendOneNoticePerRun) {
  struct Case {
    std::string name;
    std::vector<Answer> answers;         // frame after frame, in turn
    std::vector<std::string> notices;    // uploaded, in turn; one per run of one kind
    bool one_per_frame;                  // the notices change with every frame
  };
  const std::vector<Case> cases = {
      {"nothing kept", {Answer::kNothing}, {"empty-frames"}, false},
      {"failures", {Answer::kFailure}, {"predict-failure"}, false},
      {"failures that carry outputs", {Answer::kFailureWithCat}, {"predict-failure"}, false},
      {"kinds in turn", {Answer::kNothing, Answer::kFailure}, {"empty-frames", "predict-failure"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    vp_test::FakeApiServer server;
    VideoRunner runner(vp_test::RunnerOptions(server.base_url()));
    runner.answers_ = c.answers;
    vp::AutoAnnotationSettings settings = WholeVideo();
    settings.batch_interval = 3600s;  // only the final release sends
    auto task = std::make_shared<vp::AutoAnnotationTask>(
        "task-t1", Request("t1", g_video, 500), runner,
        vp::AutoAnnotationTaskOptions{.base_url = server.base_url(), .settings = settings});
    task->start();
    ASSERT_TRUE(WaitFor([&] { return task->done(); }));
    task->stop();
    const int frames = runner.frames_.load();
    EXPECT_NEAR(frames, 8, 1);  // 4 s sampled every 500 ms
    const std::vector<api::Annotation> uploaded = Uploaded(server);
    ASSERT_EQ(uploaded.size(), c.one_per_frame ? static_cast<std::size_t>(frames) : 1u);
    for (std::size_t i = 0; i < uploaded.size(); ++i) {
      EXPECT_EQ(NoticeOf(uploaded[i]), c.notices[i % c.notices.size()]) << i;
      // Stamped with the first frame of its run, and nothing else: no box.
      EXPECT_EQ(uploaded[i].data().frames(0).frame_info().time(), 500u * i);
      EXPECT_EQ(uploaded[i].data().frames(0).data().regions_size(), 0);
    }
    int failures = 0;
    for (Answer a : c.answers) failures += a != Answer::kNothing;
    EXPECT_EQ(log_.count("failed to predict frame: "), frames * failures / static_cast<int>(c.answers.size()));
  }
}

TEST_F(AutoAnnotationTaskTest, BatchesFollowTheTasksSettingsAndTheOldestWaitingBatchGoesBeyondTheQueue) {
  vp::AutoAnnotationSettings settings = WholeVideo();
  settings.batch_size = 3;
  settings.batch_interval = 3600s;  // only full batches, and the final release
  settings.upload_queue_size = 2;
  server_.HoldAnnotations();
  // The fourth frame waits until the first batch is being uploaded, so that
  // every later batch waits in the queue.
  runner_->on_frame_ = [this](int frame) {
    if (frame == 4) {
      EXPECT_TRUE(server_.WaitForAnnotationCalls(1));
    }
  };
  auto task = Make(Request("t1", g_video, 200), settings);
  task->start();
  ASSERT_TRUE(WaitFor([&] { return task->done(); }));
  server_.ReleaseAnnotations();
  task->stop();

  // One annotation (the box) per frame, every 200 ms.
  const int frames = runner_->frames_.load();
  ASSERT_GE(frames, 15);
  const int batches = (frames + 2) / 3;
  // The batch under way and the two newest; the ones between were dropped, oldest first.
  const std::vector<vp_test::AnnotationCallRecord> calls = server_.annotation_calls();
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::vector<std::uint32_t>> uploaded;
  for (const auto& call : calls) {
    uploaded.emplace_back();
    for (const auto& a : call.request.annotations()) uploaded.back().push_back(a.data().frames(0).frame_info().time());
  }
  auto batch_times = [frames](int batch) {
    std::vector<std::uint32_t> times;
    for (int f = 3 * batch; f < std::min(3 * batch + 3, frames); ++f) times.push_back(200u * f);
    return times;
  };
  EXPECT_EQ(uploaded[0], batch_times(0));
  EXPECT_EQ(uploaded[1], batch_times(batches - 2));
  EXPECT_EQ(uploaded[2], batch_times(batches - 1));
  EXPECT_EQ(log_.count("due to overload"), batches - 3);
  EXPECT_EQ(log_.count("[0:00:01] dropping batch of 3 annotations due to overload"), 1) << "frames 600 to 1000 ms";
}

TEST_F(AutoAnnotationTaskTest, LateFramesAreSkippedWithANotice) {
  vp_test::ScopedTimeScale scale(0.05);
  vp::AutoAnnotationSettings settings = WholeVideo();
  settings.delay_skip = 1s;  // 50 ms at this scale
  runner_->pause_ = 200ms;   // two frames' worth of stream time
  auto task = Make(Request("t1", g_video), settings);
  task->start();
  ASSERT_TRUE(WaitFor([&] { return task->done(); }, 60s));
  task->stop();

  const int predicted = runner_->frames_.load();
  EXPECT_GT(predicted, 1);
  EXPECT_LT(predicted, 40);
  EXPECT_GT(log_.count("skipping packet to keep up with real-time"), 0);
  EXPECT_FALSE(log_.contains("due to excessive delay"));
  int notices = 0;
  for (const auto& a : Uploaded(server_)) notices += NoticeOf(a) == "skipping-frames";
  EXPECT_GT(notices, 0);
  ExpectCompletedOnce("t1");
}

TEST_F(AutoAnnotationTaskTest, ATaskFarBehindStopsItself) {
  vp_test::ScopedTimeScale scale(0.05);
  vp::AutoAnnotationSettings settings = WholeVideo();
  settings.delay_stop = 1s;  // 50 ms at this scale
  runner_->pause_ = 300ms;
  auto task = Make(Request("t1", g_video), settings);
  task->start();
  ASSERT_TRUE(WaitFor([&] { return task->done(); }));

  EXPECT_EQ(runner_->frames_.load(), 1);
  EXPECT_EQ(log_.count("stopping auto-annotation task t1 due to excessive delay of "), 1);
  ExpectCompletedOnce("t1");
  // The first frame's annotations were still waiting when the task stopped
  // its uploads: the final hand-over is refused, and reported.
  ASSERT_TRUE(WaitFor([&] { return !reports_.texts().empty(); }));
  EXPECT_THAT(reports_.texts()[0], HasSubstr("Cannot submit new work after shutdown"));
  EXPECT_NO_THROW(task->stop());
}

TEST_F(AutoAnnotationTaskTest, StopWithWaitReturnsAfterTheReaderHasEnded) {
  runner_->pause_ = 50ms;
  auto task = Make(Request("t1", g_long));
  task->start();
  ASSERT_TRUE(WaitFor([&] { return runner_->frames_.load() > 0; }));
  task->stop(/*wait=*/true);
  EXPECT_TRUE(task->done());
  ExpectCompletedOnce("t1");
  const int frames = runner_->frames_.load();
  EXPECT_LT(frames, 300);  // ffmpeg ended early
  task->stop(true);       // again: nothing more happens
  EXPECT_EQ(runner_->frames_.load(), frames);
}

// A started task on `video`, sampled every 500 ms, with a server of its own
// that holds every upload until it is released; a batch goes out when it is
// full and at the end of the run.
struct HeldUploads {
  HeldUploads(const std::string& video, int batch_size) : runner(vp_test::RunnerOptions(server.base_url())) {
    vp::AutoAnnotationSettings settings = WholeVideo();
    settings.batch_size = batch_size;
    settings.batch_interval = 3600s;
    server.HoldAnnotations();
    task = std::make_shared<vp::AutoAnnotationTask>(
        "task-t1", Request("t1", video, /*sample_ms=*/500), runner,
        vp::AutoAnnotationTaskOptions{.base_url = server.base_url(), .settings = settings});
    task->start();
  }
  vp_test::FakeApiServer server;
  VideoRunner runner;
  std::shared_ptr<vp::AutoAnnotationTask> task;
};

// An ffmpeg stalled on a URL that never answers may take no notice of
// SIGTERM: a waiting stop kills it after a grace (3 s, 0.15 s here).
TEST_F(AutoAnnotationTaskTest, StopWithWaitKillsAnFfmpegThatDoesNotEnd) {
  const std::filesystem::path bin = g_dir / "deaf-ffmpeg";
  std::filesystem::create_directories(bin);
  const std::filesystem::path deaf = bin / "deaf";
  std::filesystem::remove(deaf);
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\ntrap '' TERM\n: > '" << deaf.string() << "'\nexec sleep 30\n";
  std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
  vp_test::EnvGuard env;
  env.Set("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto task = Make(Request("t1", g_video));
  task->start();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(deaf); }));
  vp_test::ScopedTimeScale scale(0.05);
  const auto start = std::chrono::steady_clock::now();
  task->stop(/*wait=*/true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(task->done());
}

// A waiting stop gives the uploads handed over 5 s in all (0.25 s here), the
// upload under way included; then that one is cancelled and the rest is
// dropped, every batch with its drop line.
TEST_F(AutoAnnotationTaskTest, StopWithWaitGivesTheUploadsAGraceThenDropsWhatIsLeft) {
  struct Case {
    std::string name;
    std::string video;
    bool ended;  // the run has ended before the stop
  };
  const std::vector<Case> cases = {
      {"after the run", g_video, true},
      {"during the run", g_long, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    HeldUploads held(c.video, /*batch_size=*/1);  // no upload ever ends on its own
    vp_test::FakeApiServer& server = held.server;
    VideoRunner& runner = held.runner;
    std::shared_ptr<vp::AutoAnnotationTask>& task = held.task;
    if (c.ended) {
      ASSERT_TRUE(WaitFor([&] { return task->done(); }));
    } else {
      ASSERT_TRUE(WaitFor([&] { return runner.frames_.load() >= 3; }));
    }
    ASSERT_TRUE(server.WaitForAnnotationCalls(1));
    {
      vp_test::ScopedTimeScale scale(0.05);
      const auto start = std::chrono::steady_clock::now();
      task->stop(/*wait=*/true);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, 240ms) << "the uploads had their grace";
      EXPECT_LT(took, 3s);
    }
    EXPECT_TRUE(task->done());
    const int frames = runner.frames_.load();
    // One annotation per frame, each in a batch of its own: none was
    // uploaded, so every one has its drop line, the cancelled one included.
    EXPECT_EQ(log_.count("dropping batch of 1 annotations due to stop signal"), frames) << log_.all_text();
    EXPECT_FALSE(log_.contains("failed to upload annotations")) << log_.all_text();
    server.ReleaseAnnotations();
  }
}

TEST_F(AutoAnnotationTaskTest, StopWithoutWaitLeavesTheReaderToFinish) {
  absl::Notification hold;
  runner_->hold_ = &hold;
  auto task = Make(Request("t1", g_long));
  task->start();
  ASSERT_TRUE(WaitFor([&] { return runner_->frames_.load() == 1; }));
  task->stop(/*wait=*/false);  // returns while the model still holds the first frame
  EXPECT_FALSE(task->done());
  hold.Notify();
  ASSERT_TRUE(WaitFor([&] { return task->done(); }));
  EXPECT_LT(runner_->frames_.load(), 300);
  EXPECT_NO_THROW(task->stop(false));
}

// A task whose stream has ended still uploads what it handed over when a new
// request replaces it (the runner then lets go of it elsewhere) or when it is
// destroyed; a cancellation drops what waits, and does not wait for the
// upload under way.
TEST_F(AutoAnnotationTaskTest, ATaskAtItsEndKeepsItsLastBatchWhenReplacedAndDropsItWhenCancelled) {
  enum class Stop { kNone, kReplaced, kCancelled };
  struct Case {
    std::string name;
    Stop stop;    // first
    bool let_go;  // then the last reference goes, on a thread of its own
  };
  const std::vector<Case> cases = {
      {"replaced", Stop::kReplaced, false},
      {"replaced and let go of", Stop::kReplaced, true},
      {"destroyed", Stop::kNone, true},
      {"cancelled", Stop::kCancelled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // The first batch's upload is held: the last one waits behind it.
    HeldUploads held(g_video, /*batch_size=*/5);
    vp_test::FakeApiServer& server = held.server;
    VideoRunner& runner = held.runner;
    std::shared_ptr<vp::AutoAnnotationTask>& task = held.task;
    ASSERT_TRUE(WaitFor([&] { return task->done(); }));
    ASSERT_TRUE(server.WaitForAnnotationCalls(1));
    const int frames = runner.frames_.load();
    ASSERT_GT(frames, 5) << "a second batch";

    if (c.stop == Stop::kReplaced) task->stop_replaced();
    if (c.stop == Stop::kCancelled) {
      task->stop(/*wait=*/false);  // returns with the first upload still held
      EXPECT_EQ(log_.count(fmt::format("dropping batch of {} annotations due to stop signal", frames - 5)), 1)
          << log_.all_text();
    }
    std::thread teardown;
    if (c.let_go) teardown = std::thread([task = std::move(task)]() mutable { task.reset(); });
    server.ReleaseAnnotations();
    if (teardown.joinable()) teardown.join();
    task.reset();

    if (c.stop == Stop::kCancelled) {
      // The upload under way went out; the waiting one was dropped.
      EXPECT_EQ(Uploaded(server).size(), 5u);
      EXPECT_EQ(server.annotation_calls().size(), 1u);
    } else {
      // One annotation (the box) per frame, none dropped.
      EXPECT_TRUE(server.WaitForAnnotationCalls(2));
      EXPECT_EQ(Uploaded(server).size(), static_cast<std::size_t>(frames));
      EXPECT_FALSE(log_.contains("dropping batch")) << log_.all_text();
    }
  }
}

TEST_F(AutoAnnotationTaskTest, AModelThatThrowsEndsTheRunAndKeepsWhatItHad) {
  runner_->throw_at_ = 3;
  vp::AutoAnnotationSettings settings = WholeVideo();
  settings.batch_interval = 3600s;  // only the final release sends
  auto task = Make(Request("t1", g_video), settings);
  task->start();
  ASSERT_TRUE(WaitFor([&] { return task->done(); }));
  EXPECT_EQ(runner_->frames_.load(), 3);
  ExpectCompletedOnce("t1");
  ASSERT_TRUE(WaitFor([&] { return !reports_.texts().empty(); }));
  EXPECT_THAT(reports_.texts()[0], HasSubstr("model broke"));
  task->stop();
  // The two frames predicted before the failure are still uploaded.
  const std::vector<api::Annotation> uploaded = Uploaded(server_);
  ASSERT_EQ(uploaded.size(), 2u);
  EXPECT_EQ(uploaded[0].data().frames(0).frame_info().time(), 0u);
  EXPECT_EQ(uploaded[1].data().frames(0).frame_info().time(), 100u);
}

TEST_F(AutoAnnotationTaskTest, AFinishedTaskLetsGoOfItsProcessThreadsAndDescriptors) {
  constexpr int kTasks = 8;
  auto run_to_end = [&](int i) {
    auto task = Make(Request("t1", g_video, 500), WholeVideo(), "task-t1-" + std::to_string(i));
    task->start();
    EXPECT_TRUE(WaitFor([&] { return task->done(); }));
    return task;
  };
  // A first task lets the client library start whatever it keeps for the process,
  // once its batch has arrived.
  {
    auto first = run_to_end(-1);
    ASSERT_TRUE(server_.WaitForAnnotationCalls(1));
  }
  const Holdings before = CurrentHoldings();

  // Kept alive: neither a replacement nor a destructor lets go of anything.
  std::vector<std::shared_ptr<vp::AutoAnnotationTask>> finished;
  for (int i = 0; i < kTasks; ++i) finished.push_back(run_to_end(i));
  ASSERT_TRUE(server_.WaitForAnnotationCalls(1 + kTasks));

  // Each task held a process, two upload threads, a pipe and a connection;
  // the client library's own threads and sockets come and go, hence the slack.
  constexpr int kSlack = kTasks / 2;
  Holdings after;
  const bool released = WaitFor([&] {
    after = CurrentHoldings();
    return after.zombies == before.zombies && after.threads <= before.threads + kSlack &&
           after.descriptors <= before.descriptors + kSlack;
  });
  EXPECT_TRUE(released) << "before: " << before.threads << " threads, " << before.descriptors
                        << " descriptors, " << before.zombies << " zombies; after " << kTasks
                        << " finished tasks: " << after.threads << ", " << after.descriptors << ", "
                        << after.zombies;
  for (const auto& task : finished) task->stop();
  // Nothing was lost on the way: one annotation (the box) per frame.
  EXPECT_EQ(Uploaded(server_).size(), static_cast<std::size_t>(runner_->frames_.load()));
}

TEST_F(AutoAnnotationTaskTest, CancellingATaskWaitsNeitherForItsFrameNorUnderTheTableLock) {
  absl::Notification hold;
  runner_->hold_ = &hold;
  const std::string item = "task-t1-cancelled";
  auto task = Make(Request("t1", g_long), WholeVideo(), item);
  task->start();
  ASSERT_TRUE(WaitFor([&] { return runner_->frames_.load() == 1; }));
  vp_test::AddTask(*runner_, "t1", std::move(task));  // the table holds the only reference
  auto called = std::make_shared<absl::Notification>();
  vp::register_item_abort_callback([called](const std::string&) { called->Notify(); });

  vp::_trigger_abort(*runner_, item);
  // While the model still holds the frame in flight: the callback has run
  // and the table answers.
  const bool in_time = called->WaitForNotificationWithTimeout(absl::Seconds(20));
  if (in_time) {
    EXPECT_EQ(runner_->_task_runner_item_ids(), "");
  }
  hold.Notify();
  EXPECT_TRUE(in_time) << "the abort callback waited for the task's frame";
  vp::register_item_abort_callback(vp::_default_abort_callback);
  // The model must outlive the frames still read from the pipe's rest.
  EXPECT_TRUE(WaitFor([&] { return log_.contains("Auto-annotation task t1 completed."); }));
}

TEST_F(AutoAnnotationTaskTest, StopBeforeStartTouchesNothing) {
  auto task = Make(Request("t1", g_video));
  task->stop();
  task->stop(false);
  EXPECT_FALSE(task->done());
  EXPECT_EQ(runner_->frames_.load(), 0);
}

// Whether a shared object whose file name begins with `name` is mapped into
// this process.
bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/" + name) != std::string::npos) return true;
  }
  return false;
}

// In a fresh process (a test run before this one may have started a task):
// a runner that never starts a video task never maps FFmpeg's libraries; the
// first task's start loads them.
TEST_F(AutoAnnotationTaskTest, TheDemuxingLibrariesAreMappedOnlyOnceATaskStarts) {
  // The exit status of the child: 0 when every check holds; what failed goes to stderr.
  auto check = [&] {
    const char* const libraries[] = {"libavformat.so", "libavcodec.so", "libavutil.so"};
    int status = 0;
    for (const char* library : libraries) {
      if (Mapped(library)) {
        std::fprintf(stderr, "%s is mapped before any task has started\n", library);
        status = 1;
      }
    }
    auto task = Make(Request("t1", g_video));
    task->start();
    for (const char* library : libraries) {
      if (!Mapped(library)) {
        std::fprintf(stderr, "%s is not mapped once a task has started\n", library);
        status = 1;
      }
    }
    if (!WaitFor([&] { return task->done(); })) {
      std::fprintf(stderr, "the task did not finish\n");
      status = 1;
    } else if (runner_->frames_.load() == 0) {
      std::fprintf(stderr, "the task read no frame\n");
      status = 1;
    }
    task->stop();
    std::fflush(stderr);
    return status;
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(check()), ::testing::ExitedWithCode(0), "");
}

// In a fresh process whose library path finds a broken libavutil first.
TEST_F(AutoAnnotationTaskTest, DemuxingLibrariesThatCannotBeLoadedFailTheStartWithTheKnownMessage) {
  const std::filesystem::path libs = g_dir / "broken-libs";
  std::filesystem::create_directories(libs);
  for (const char* name : {"libavutil.so.57", "libavcodec.so.59", "libavformat.so.59"}) {
    std::ofstream(libs / name) << "not a library";
  }
  vp_test::EnvGuard env;
  env.Set("LD_LIBRARY_PATH", libs.string());
  auto check = [&] {
    auto task = Make(Request("t1", g_video));
    int status = 0;
    try {
      task->start();
      std::fprintf(stderr, "the task started\n");
      status = 1;
    } catch (const vp::base::RuntimeError& e) {
      if (std::string(e.what()) != "PyAV library is not installed.") {
        std::fprintf(stderr, "message: %s\n", e.what());
        status = 1;
      }
    }
    const std::vector<std::string> errors = log_.texts(vandelor::logging::Level::kError);
    if (errors.size() != 1 || errors[0].find("Cannot load libavutil.so.57") == std::string::npos) {
      std::fprintf(stderr, "error lines: %s\n", log_.all_text().c_str());
      status = 1;
    }
    if (log_.contains("Starting subprocess")) {
      std::fprintf(stderr, "a probe ran\n");
      status = 1;
    }
    std::fflush(stderr);
    return status;
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(check()), ::testing::ExitedWithCode(0), "");
}

TEST_F(AutoAnnotationTaskTest, AVideoThatCannotBeReadFailsTheStart) {
  auto task = Make(Request("t1", (g_dir / "missing.mp4").string()));
  EXPECT_THROW(task->start(), vp::base::RuntimeError);
  EXPECT_FALSE(task->done());
}

TEST_F(AutoAnnotationTaskTest, AVideoWithoutAVideoStreamFailsTheStart) {
  for (const std::string& path : {g_sound, g_song}) {
    SCOPED_TRACE(path);
    log_.clear();
    auto task = Make(Request("t1", path));
    try {
      task->start();
      ADD_FAILURE() << "started";
    } catch (const vp::base::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Input video has no video stream.");
    }
    EXPECT_FALSE(log_.contains("Starting subprocess: ffmpeg")) << log_.all_text();
    EXPECT_FALSE(task->done());
  }
}

TEST_F(AutoAnnotationTaskTest, ACoverPictureIsNotTheVideo) {
  auto task = Make(Request("t1", g_covered, /*sample_ms=*/500));
  task->start();
  ASSERT_TRUE(WaitFor([&] { return task->done(); }));
  task->stop();
  EXPECT_TRUE(log_.contains(" -map 0:1 ")) << log_.all_text();
  // 10 s sampled every 500 ms, all of them from the video stream.
  EXPECT_NEAR(runner_->frames_.load(), 20, 1);
  EXPECT_EQ(runner_->bad_frames_.load(), 0);
}

TEST_F(AutoAnnotationTaskTest, WhatIsTypedOnTheHostsInputNeverReachesFfmpeg) {
  // ffmpeg ends its output on a "q" from its standard input.
  TypedInput typed("q\n");
  auto task = Make(Request("t1", g_video));
  task->start();
  ASSERT_TRUE(WaitFor([&] { return task->done(); }));
  task->stop();
  EXPECT_EQ(runner_->frames_.load(), 40);  // 4 s at 10 frames per second, all of them
  EXPECT_EQ(typed.unread(), "q\n");
}

TEST_F(AutoAnnotationTaskTest, TheVideoUrlsCredentialsNeverReachALogLine) {
  std::ifstream in(g_covered, std::ios::binary);
  FileServer files("/covered.mkv", std::string(std::istreambuf_iterator<char>(in), {}));
  const std::string host = "127.0.0.1:" + std::to_string(files.port());
  const std::string query = "?sig=s1gn4ture-77&exp=9";
  auto url = [&](const std::string& path) { return "http://viewer:pa55-w0rd@" + host + path + query; };
  auto shown = [&](const std::string& path) { return "http://[REDACTED]@" + host + path + "?[REDACTED]"; };

  auto task = Make(Request("t1", url("/covered.mkv"), /*sample_ms=*/500));
  task->start();
  ASSERT_TRUE(WaitFor([&] { return task->done(); }));
  task->stop();
  // ffprobe and ffmpeg were given the whole URL.
  EXPECT_NEAR(runner_->frames_.load(), 20, 1);
  EXPECT_THAT(files.targets(), Each("/covered.mkv" + query));
  EXPECT_TRUE(log_.contains("Starting auto-annotation task on video from " + shown("/covered.mkv")));
  EXPECT_TRUE(log_.contains("Starting subprocess: ffprobe -i '" + shown("/covered.mkv") + "' "));
  EXPECT_TRUE(log_.contains("Starting subprocess: ffmpeg -loglevel error -i '" + shown("/covered.mkv") + "' "))
      << log_.all_text();

  // ffprobe names the video it cannot get in its complaint.
  auto missing = Make(Request("t1", url("/missing.mkv")));
  EXPECT_THROW(missing->start(), vp::base::RuntimeError);
  std::vector<std::string> warnings = log_.texts(Level::kWarning);
  ASSERT_FALSE(warnings.empty());
  EXPECT_THAT(warnings.back(), HasSubstr("ffprobe stderr: "));
  EXPECT_THAT(warnings.back(), HasSubstr(shown("/missing.mkv")));

  EXPECT_THAT(log_.all_text(), Not(HasSubstr("pa55-w0rd")));
  EXPECT_THAT(log_.all_text(), Not(HasSubstr("s1gn4ture-77")));
}

// ffmpeg names its input in its messages, and its standard error is the
// host's: what it writes there reaches the host whole and in order, but with
// the URL's credentials and query string redacted, also while the task
// stops, and without ever holding ffmpeg up.
TEST_F(AutoAnnotationTaskTest, WhatFfmpegWritesOnTheHostsStandardErrorHidesTheUrlsSecrets) {
  std::ifstream in(g_covered, std::ios::binary);
  FileServer files("/covered.mkv", std::string(std::istreambuf_iterator<char>(in), {}));
  const std::string host = "127.0.0.1:" + std::to_string(files.port());
  const std::string url = "http://viewer:pa55-w0rd@" + host + "/covered.mkv?sig=s1gn4ture-77&exp=9";
  const std::string shown = "http://[REDACTED]@" + host + "/covered.mkv?[REDACTED]";
  const std::string real_ffmpeg = OnPath("ffmpeg");
  ASSERT_FALSE(real_ffmpeg.empty());
  constexpr int kLines = 2000;  // far more than a pipe holds

  // A stand-in ffmpeg: it names the URL, and its user information and query
  // on their own, then writes kLines lines that name the URL either before it
  // runs the real ffmpeg or once it is asked to end.
  const std::string lines = "i=0; while [ $i -lt " + std::to_string(kLines) +
                            " ]; do echo \"line $i: $url: Server returned 403 Forbidden\" >&2; i=$((i+1)); done";
  struct Case {
    std::string name;
    std::string script;
    bool stopped;  // stopped once it has begun, else run to its end
  };
  const std::vector<Case> cases = {
      {"while it runs", lines + "\n\"" + real_ffmpeg + "\" \"$@\"; status=$?\nprintf 'exiting on %s' \"$url\" >&2\n"
                                    "exit $status",
       false},
      {"while the task stops", "trap '" + lines + "; exit 0' TERM\nwhile :; do sleep 0.05; done", true},
  };
  const std::filesystem::path bin = g_dir / "fake-ffmpeg";
  std::filesystem::create_directories(bin);
  vp_test::EnvGuard env;
  env.Set("PATH", bin.string() + ":" + std::getenv("PATH"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n"
                                     "for arg; do [ \"$prev\" = -i ] && url=$arg; prev=$arg; done\n"
                                     "echo \"as viewer:pa55-w0rd with sig=s1gn4ture-77&exp=9 on $url\" >&2\n"
                                  << c.script << "\n";
    std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
    VideoRunner runner(vp_test::RunnerOptions(server_.base_url()));
    HostStderr host_stderr(g_dir / "stderr.txt");
    {
      auto task = std::make_shared<vp::AutoAnnotationTask>(
          "task-t1", Request("t1", url, /*sample_ms=*/500), runner,
          vp::AutoAnnotationTaskOptions{.base_url = server_.base_url(), .settings = WholeVideo()});
      task->start();
      if (c.stopped) {
        ASSERT_TRUE(WaitFor([&] { return !host_stderr.lines("as ").empty(); }));
        task->stop(/*wait=*/true);
      } else {
        ASSERT_TRUE(WaitFor([&] { return task->done(); }));
        task->stop();
        EXPECT_NEAR(runner.frames_.load(), 20, 1);  // 10 s sampled every 500 ms: ffmpeg was never held up
      }
      EXPECT_TRUE(task->done());
    }
    const std::string text = host_stderr.text();
    for (const char* secret : {"pa55-w0rd", "s1gn4ture-77"}) {
      const std::size_t at = text.find(secret);
      EXPECT_EQ(at, std::string::npos) << secret << " in: " << text.substr(at == std::string::npos ? 0 : at, 200);
    }
    EXPECT_THAT(host_stderr.lines("as "), ElementsAreArray({"as [REDACTED] with [REDACTED] on " + shown}));
    // Every line, once and in order.
    const std::vector<std::string> relayed = host_stderr.lines("line ");
    EXPECT_EQ(relayed.size(), static_cast<std::size_t>(kLines));
    for (std::size_t i = 0; i < relayed.size(); ++i) {
      const std::string expected = "line " + std::to_string(i) + ": " + shown + ": Server returned 403 Forbidden";
      if (relayed[i] != expected) {
        ADD_FAILURE() << "line " << i << ": " << relayed[i] << "\n  expected: " << expected;
        break;
      }
    }
    // Its last words, with no line end after them.
    if (!c.stopped) {
      EXPECT_THAT(text, HasSubstr("exiting on " + shown));
    }
  }
}

TEST_F(AutoAnnotationTaskTest, ADestroyedTaskLeavesNothingRunning) {
  absl::Notification hold;
  runner_->hold_ = &hold;
  auto task = Make(Request("t1", g_long));
  task->start();
  ASSERT_TRUE(WaitFor([&] { return runner_->frames_.load() == 1; }));
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    hold.Notify();
  });
  task.reset();  // kills ffmpeg and joins the reader
  release.join();
  ExpectCompletedOnce("t1");
}

}  // namespace
