// Captures the SDK logger's lines for assertions.
//
// While a LogCapture lives, every line the process logs is recorded with its
// level, its text and the logging context of the thread that logged it. The
// logger's level is lowered to debug for the capture's lifetime. Thread-safe.
#ifndef VP_TESTS_SUPPORT_LOG_CAPTURE_H_
#define VP_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vandelor/utils/logging.h"

namespace vp_test {

struct LogLine {
  vandelor::logging::Level level;
  std::string text;
  std::string req_id;
  std::string orig_req_id;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Texts of the lines at `level`.
  std::vector<std::string> texts(vandelor::logging::Level level) const;
  // Whether any line's text contains `needle` (at any level).
  bool contains(std::string_view needle) const;
  // Number of lines whose text contains `needle`.
  int count(std::string_view needle) const;
  // Everything captured, one line each: for failure messages and secret scans.
  std::string all_text() const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  vandelor::logging::Level saved_level_;
};

}  // namespace vp_test

#endif  // VP_TESTS_SUPPORT_LOG_CAPTURE_H_
