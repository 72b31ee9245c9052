/*
 * Records log output by adding a sink to the logger's backend for as long as a LogCapture lives.
 * Each message reaches sink_it_, which stores it as a LogLine; the query methods then work on a
 * copy taken under the sink's mutex, so they never hold up logging while they search.
 */
#include "support/log_capture.h"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace vp_test {

using vandelor::logging::Level;

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking it again here would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Levels without a case below, such as spdlog's critical, stay kFatal.
    Level level = Level::kFatal;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        level = Level::kDebug;
        break;
      case spdlog::level::info:
        level = Level::kInfo;
        break;
      case spdlog::level::warn:
        level = Level::kWarning;
        break;
      case spdlog::level::err:
        level = Level::kError;
        break;
      default:
        break;
    }
    // The sink runs in the logging thread, so the context is that thread's.
    const auto& ctx = vandelor::logging::logger_context();
    // The payload is a view that is valid only during this call, so the text is copied.
    lines_.push_back({level, std::string(msg.payload.data(), msg.payload.size()), ctx.req_id,
                      ctx.orig_req_id});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  auto& log = vandelor::logging::logger();
  saved_level_ = log.level();
  log.set_level(Level::kDebug);
  log.backend().sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& log = vandelor::logging::logger();
  auto& sinks = log.backend().sinks();
  // Compares pointers, so only this capture's sink goes and others stay attached.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  log.set_level(saved_level_);
}

std::vector<LogLine> LogCapture::lines() const { return sink_->Lines(); }

std::vector<std::string> LogCapture::texts(Level level) const {
  std::vector<std::string> out;
  for (auto& line : sink_->Lines()) {
    if (line.level == level) out.push_back(line.text);
  }
  return out;
}

bool LogCapture::contains(std::string_view needle) const { return count(needle) > 0; }

int LogCapture::count(std::string_view needle) const {
  int n = 0;
  for (auto& line : sink_->Lines()) {
    // Counts lines, not occurrences: "a" in the single line "banana" gives 1. An empty needle
    // matches every line.
    if (line.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

std::string LogCapture::all_text() const {
  std::string out;
  for (auto& line : sink_->Lines()) {
    out += line.text;
    out += '\n';
  }
  return out;
}

void LogCapture::clear() { sink_->Clear(); }

}  // namespace vp_test
