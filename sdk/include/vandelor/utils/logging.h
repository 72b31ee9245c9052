// The SDK's shared logger and the per-thread logging context.
//
// One process-wide logger with the levels debug, info, warning, error,
// exception (an error line that names the failure being handled) and fatal.
// Each level takes either one finished text, written as it stands, or a
// printf-style format followed by its values. A call never throws: a format
// that does not fit its values is logged as the raw format.
//
// Every line carries the calling thread's logging context (req_id,
// orig_req_id), set with set_logger_context(). The level comes from LOG_LEVEL
// (DEBUG, INFO, WARNING, ERROR, FATAL in any case; default INFO), read on
// first use; a value that names no level is reported in one warning line and
// leaves INFO.
#ifndef VANDELOR_UTILS_LOGGING_H_
#define VANDELOR_UTILS_LOGGING_H_

#include <memory>
#include <optional>
#include <string>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include <fmt/printf.h>

namespace spdlog {
class logger;
}

namespace vandelor::logging {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kFatal = 4 };

// The request ids that the calling thread's log lines carry.
struct LoggerContext {
  std::string req_id;
  std::string orig_req_id;
};

namespace detail {

// Formats one value for one printf conversion ("%5.2f", "%s", "%d", ...).
// "%s" takes any value, as the log formats expect; a conversion that does
// not fit its value falls back to the value's plain text.
class ArgFormatter {
 public:
  template <typename T>
  explicit ArgFormatter(const T& value)
      : value_(&value), format_([](const void* v, const std::string& spec) {
          return FormatOne(*static_cast<const T*>(v), spec);
        }) {}

  std::string operator()(const std::string& spec) const { return format_(value_, spec); }

 private:
  template <typename T>
  static std::string PlainText(const T& value) {
    if constexpr (fmt::is_formattable<T>::value) {
      return fmt::format("{}", value);
    } else {
      return "<?>";
    }
  }

  template <typename T>
  static std::string FormatOne(const T& value, const std::string& spec) {
    try {
      if (spec.back() == 's') {
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
          return fmt::sprintf(spec, std::string_view(value));
        } else {
          return fmt::sprintf(spec, PlainText(value));
        }
      }
      // Numbers convert between the integer and the real conversions.
      const bool real_spec = std::string_view("eEfFgG").find(spec.back()) != std::string_view::npos;
      if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (real_spec) return fmt::sprintf(spec, static_cast<double>(value));
      } else if constexpr (std::is_floating_point_v<T>) {
        if (!real_spec && spec.back() != 'c') return fmt::sprintf(spec, static_cast<long long>(value));
      }
      if constexpr (fmt::is_formattable<T>::value) return fmt::sprintf(spec, value);
    } catch (...) {
    }
    return PlainText(value);
  }

  const void* value_;
  std::string (*format_)(const void*, const std::string&);
};

// printf-style formatting with the conversions of `format` applied to `args`
// in order; "%%" is a percent sign. A format whose conversions do not match
// the number of values is returned as it stands.
std::string PrintfFormat(std::string_view format, std::initializer_list<ArgFormatter> args);

}  // namespace detail

// An error that says itself how a log shows it: exception() writes
// log_text() in place of its C++ type, text and causes. A host language's
// error uses it to appear as that language would show it (its traceback).
class LoggedAsText {
 public:
  virtual ~LoggedAsText() = default;
  virtual std::string log_text() const = 0;
};

// Thread-safe. Obtain the one instance with logger().
class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void debug(std::string_view text) { Log(Level::kDebug, text); }
  void info(std::string_view text) { Log(Level::kInfo, text); }
  void warning(std::string_view text) { Log(Level::kWarning, text); }
  void error(std::string_view text) { Log(Level::kError, text); }
  void fatal(std::string_view text) { Log(Level::kFatal, text); }
  // An error line followed by the type and text of the exception being
  // handled (std::current_exception()), if any, and of each error nested in
  // it (std::nested_exception), one "Caused by: " line each; an error that
  // is a LoggedAsText is shown by its log_text() alone.
  void exception(std::string_view text);

  template <typename... Args>
    requires(sizeof...(Args) > 0)
  void debug(std::string_view format, const Args&... args) {
    LogFormatted(Level::kDebug, format, args...);
  }
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  void info(std::string_view format, const Args&... args) {
    LogFormatted(Level::kInfo, format, args...);
  }
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  void warning(std::string_view format, const Args&... args) {
    LogFormatted(Level::kWarning, format, args...);
  }
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  void error(std::string_view format, const Args&... args) {
    LogFormatted(Level::kError, format, args...);
  }
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  void fatal(std::string_view format, const Args&... args) {
    LogFormatted(Level::kFatal, format, args...);
  }
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  void exception(std::string_view format, const Args&... args) {
    exception(Sprintf(format, args...));
  }

  bool enabled(Level level) const;
  Level level() const;
  void set_level(Level level);
  // Writes out everything logged so far (called before the process ends at once).
  void flush();

  // The backing spdlog logger, for adding sinks (tests capture lines this way).
  spdlog::logger& backend() { return *backend_; }

 private:
  friend Logger& logger();
  Logger();

  void Log(Level level, std::string_view text);

  template <typename... Args>
  void LogFormatted(Level level, std::string_view format, const Args&... args) {
    if (!enabled(level)) return;
    Log(level, Sprintf(format, args...));
  }

  template <typename... Args>
  static std::string Sprintf(std::string_view format, const Args&... args) {
    return detail::PrintfFormat(format, {detail::ArgFormatter(args)...});
  }

  std::shared_ptr<spdlog::logger> backend_;
};

// The process-wide logger. Never destroyed, so threads may log during exit.
Logger& logger();

// Sets the request ids carried by the calling thread's log lines.
void set_logger_context(std::string_view req_id, std::string_view orig_req_id);
// Clears the calling thread's request ids.
void clear_logger_context();
// The calling thread's current context.
const LoggerContext& logger_context();

// The level a LOG_LEVEL text names, in any case (WARN and CRITICAL are also
// taken); nullopt for a text that names none.
std::optional<Level> ParseLevel(std::string_view text);

}  // namespace vandelor::logging

#endif  // VANDELOR_UTILS_LOGGING_H_
