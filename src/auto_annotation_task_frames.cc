// AutoAnnotationTask: the reader thread. The NUT stream of JPEG packets that
// ffmpeg writes on its pipe is demuxed with libavformat (loaded on first use,
// src/libav_functions.h), paced against the monotonic clock
// (detail::read_frames) and fed to the model frame by frame.
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "vandelor/client/input.h"
#include "vandelor/utils/logging.h"
#include "vandelor_protocol/auto_annotation_task.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/error_reporter.h"
#include "vandelor_protocol/base/errors.h"
#include "vandelor_protocol/base/subprocess.h"
#include "vandelor_protocol/base/time_span.h"
#include "vandelor_protocol/base_runner.h"
#include "vandelor_protocol/utils/batcher.h"
#include "vandelor_protocol/utils/concept_filter.h"
#include "vandelor_protocol/utils/thread_pool_executor_limited_deque.h"
#include "src/auto_annotation_parts.h"
#include "src/libav_functions.h"

namespace vandelor_protocol {

namespace {

// How long ffmpeg may take to exit once its stream has ended.
constexpr base::Seconds kFfmpegExitWait{5.0};

std::string AvError(const detail::LibavFunctions& av, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av.av_strerror(code, text, sizeof(text));
  return text;
}

TimeSpan ScaledSpan(TimeSpan limit) {
  return std::chrono::round<TimeSpan>(base::scaled(base::Seconds(static_cast<double>(limit.count()) / 1e6)));
}

}  // namespace

// An input container opened with libavformat on a pipe descriptor, read
// through a custom AVIOContext. Confined to the reader thread; borrows the
// descriptor, which it never closes.
class AutoAnnotationTask::Container : public detail::PacketSource {
 public:
  // Opens the container, the format found from the data. Throws
  // base::RuntimeError when no valid stream can be read.
  explicit Container(int fd) : av_(detail::libav()), fd_(fd) {
    constexpr int kBufferSize = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_.av_malloc(kBufferSize));
    if (!buffer) throw base::RuntimeError("Cannot allocate the demuxer's buffer");
    io_ = av_.avio_alloc_context(buffer, kBufferSize, 0, this, &Container::ReadPacket, nullptr, nullptr);
    if (!io_) {
      av_.av_free(buffer);
      throw base::RuntimeError("Cannot allocate the demuxer's I/O context");
    }
    format_ = av_.avformat_alloc_context();
    if (!format_) {
      Release();
      throw base::RuntimeError("Cannot allocate the demuxer");
    }
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    int rc = av_.avformat_open_input(&format_, nullptr, nullptr, nullptr);  // frees format_ on failure
    if (rc < 0) {
      Release();
      throw base::RuntimeError(fmt::format("Cannot open the video stream: {}", AvError(av_, rc)));
    }
    packet_ = av_.av_packet_alloc();
    if (!packet_) {
      Release();
      throw base::RuntimeError("Cannot allocate a packet");
    }
  }
  ~Container() override { Release(); }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The next packet in container order; none at the end of the stream.
  // Throws base::RuntimeError for a read error.
  std::optional<detail::VideoPacket> next() override {
    av_.av_packet_unref(packet_);
    int rc = av_.av_read_frame(format_, packet_);
    if (rc == AVERROR_EOF) return std::nullopt;
    if (rc < 0) throw base::RuntimeError(fmt::format("Cannot read the video stream: {}", AvError(av_, rc)));
    detail::VideoPacket packet;
    packet.data.assign(reinterpret_cast<const char*>(packet_->data), static_cast<std::size_t>(packet_->size));
    if (packet_->pts != AV_NOPTS_VALUE) packet.pts = packet_->pts;
    const AVRational time_base = format_->streams[packet_->stream_index]->time_base;
    packet.time_base_num = time_base.num;
    packet.time_base_den = time_base.den;
    return packet;
  }

 private:
  static int ReadPacket(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<Container*>(opaque);
    for (;;) {
      ssize_t n = ::read(self->fd_, buf, static_cast<std::size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }

  void Release() {
    if (packet_) av_.av_packet_free(&packet_);
    if (format_) av_.avformat_close_input(&format_);
    if (io_) {
      av_.av_freep(&io_->buffer);
      av_.avio_context_free(&io_);
    }
  }

  const detail::LibavFunctions& av_;
  const int fd_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVPacket* packet_ = nullptr;
};

base::Generator<AutoAnnotationTask::Frame> AutoAnnotationTask::ReadFrames(Container& container) {
  return detail::read_frames(
      container, detail::FramePacing{
                     // Limits compare against real time, which a test may shrink.
                     .delay_skip = ScaledSpan(settings_.delay_skip),
                     .delay_stop = ScaledSpan(settings_.delay_stop),
                     .clock = [] { return std::chrono::round<TimeSpan>(base::monotonic_now().time_since_epoch()); },
                     .task_id = task_id_,
                     .stop = [this] { stop(/*wait=*/false); },
                 });
}

api::RunnerItemOutput AutoAnnotationTask::PredictFrame(const std::string& image_data) {
  api::RunnerItem request;
  request.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_image()->set_base64(
      image_data);
  // Straight to the hook: no input permits, no item-id context.
  return runner_.runner_item_predict(request);
}

void AutoAnnotationTask::Run(int fd) {
  vandelor::logging::Logger& log = vandelor::logging::logger();
  {
    absl::MutexLock lock(&mu_);
    reader_id_ = std::this_thread::get_id();
  }
  std::exception_ptr failure;
  // The constructor has checked that these settings make a batcher.
  detail::AnnotationBatcher batcher(settings_.batch_size, settings_.batch_interval);
  const detail::AnnotationContext context{input_id_, task_id_, model_version_id_};
  auto upload = [&](bool force) {
    detail::_async_upload_annotations(batcher, *executor_, *client_, force, cut_uploads_.get_token());
  };
  auto send_notice = [&](TimeSpan frame_time, const std::string& notice) {
    const api::Annotation* last = batcher.peek_last();
    if (!last || !detail::is_notice(*last, notice)) {
      log.debug(fmt::format("[{}] sending notice '{}'", base::format_time_span(frame_time), notice));
      const google::protobuf::Struct metadata = detail::notice_metadata(notice);
      batcher.add(detail::_make_annotations(context, frame_time, nullptr, &metadata));
    }
    upload(false);
  };
  try {
    {
      Container container(fd);
      base::Generator<Frame> frames = ReadFrames(container);
      while (std::optional<Frame> frame = frames.next()) {
        const auto& [frame_time, frame_data] = *frame;
        if (frame_data.empty()) {
          send_notice(frame_time, "skipping-frames");
          continue;
        }
        api::RunnerItemOutput output = PredictFrame(frame_data);
        const api::status::Status& status = output.multi_output_response().status();
        if (status.code() != api::status::SUCCESS) {
          log.error(fmt::format("{} failed to predict frame: {}", base::format_time_span(frame_time),
                                status.ShortDebugString()));
          send_notice(frame_time, "predict-failure");
          continue;
        }
        bool has_data = false;
        for (api::Output& out : *output.mutable_multi_output_response()->mutable_outputs()) {
          if (concept_filter_->filter(*out.mutable_data())) {
            batcher.add(detail::_make_annotations(context, frame_time, out.mutable_data()));
            has_data = true;
          }
        }
        if (!has_data) {
          send_notice(frame_time, "empty-frames");
        } else {
          upload(false);
        }
      }
    }  // the container closes here
  } catch (...) {
    failure = std::current_exception();
  }
  // Before the final hand-over: from here on a stop without waiting leaves
  // the uploads to LetGo instead of dropping them.
  ended_ = true;
  try {
    // Also after a failure: what the batcher holds would be lost otherwise.
    upload(true);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  done_ = true;
  log.info(fmt::format("Auto-annotation task {} completed.", task_id_));
  if (failure) {
    // No caller waits for this thread: report the failure that ended it.
    base::report_error(base::describe_exception(
        fmt::format("Exception in auto-annotation reader thread of task {}", task_id_), failure));
  }
  LetGo(/*stream_ended=*/!failure);
}

void AutoAnnotationTask::LetGo(bool stream_ended) noexcept {
  // A finished task may stay in the runner's table until a new request for
  // its task id replaces it, which may be never: what it holds goes now.
  try {
    std::shared_ptr<base::Subprocess> ffmpeg;
    {
      absl::MutexLock lock(&mu_);
      ffmpeg = std::move(ffmpeg_);
    }
    if (ffmpeg && !ffmpeg->poll()) {
      // At the end of its stream ffmpeg is exiting; after a failure here it
      // may be stalled on a full pipe that nobody reads any more.
      if (!stream_ended || !ffmpeg->wait(base::scaled(kFfmpegExitWait))) ffmpeg->kill();
      ffmpeg->wait();
    }
    // The pipes close with the last reference, which a stop() under way may hold.
  } catch (...) {
    base::report_error(base::describe_exception("Reaping ffmpeg", std::current_exception()));
  }
  // ffmpeg has ended: its standard error comes to its end once the relay has
  // passed on the rest.
  JoinRelay();
  try {
    // The batches already handed over are still uploaded (unless a stop drops
    // them meanwhile or cuts them short); then the upload threads end.
    EndUploads(std::nullopt);
    // Every upload job has ended or will never run: its connection can go.
    client_.reset();
  } catch (...) {
    // The client stays for the destructor, after the executor has gone.
    base::report_error(base::describe_exception("Ending the uploads", std::current_exception()));
  }
}

}  // namespace vandelor_protocol
