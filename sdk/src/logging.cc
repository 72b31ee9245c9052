/*
 * Turns log calls into lines on stderr through one spdlog logger, each line stamped with the
 * request ids that the calling thread has set. The Logger constructor builds the backend and takes
 * its level from the environment; after that, text goes through Log(), which swallows backend
 * errors. Exception reports are built by rethrowing the current exception and walking its nested
 * causes. PrintfFormat() expands printf-style text separately and hands the result back to its
 * caller. The request ids are per-thread state, while the backend and its level are shared by the
 * whole process.
 */
#include "vandelor/utils/logging.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace vandelor::logging {
namespace {

// A new thread does not inherit the ids of the thread that started it, and a reused one keeps its
// last ids until they are set again or cleared.
thread_local LoggerContext tls_context;

spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarning:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kFatal:
      return spdlog::level::critical;
  }
  // Reached just for a value outside the enumerators; with no default case, the compiler can warn
  // when a new level is left out.
  return spdlog::level::info;
}

// Folds spdlog's wider range into Level: trace reads as kDebug, and critical and off both read as
// kFatal. Each Level that goes through ToSpdlog() comes back unchanged.
Level FromSpdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarning;
    case spdlog::level::err:
      return Level::kError;
    default:
      return Level::kFatal;
  }
}

// Writes the calling thread's request ids into each line ("%*" in the pattern).
class ContextFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    // The backend is a synchronous logger, so formatting runs on the thread that logs and this
    // reads the caller's ids. Formatting on a worker thread would print that thread's ids instead.
    const LoggerContext& ctx = tls_context;
    fmt::format_to(std::back_inserter(dest), "req_id={} orig_req_id={}", ctx.req_id, ctx.orig_req_id);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ContextFlag>();
  }
};

// Falls back to the mangled name when demangling fails. The buffer comes from malloc, hence
// std::free as the deleter.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : name;
}

// The type and text of `error`, then of each error nested in it (its causes),
// one per line; an error that is LoggedAsText gives its own text instead.
std::string DescribeException(std::exception_ptr error) {
  std::string text;
  const std::nested_exception* nested = nullptr;
  try {
    // Rethrowing is how the handlers below get at the concrete type. Their order matters:
    // LoggedAsText comes first so that its own text wins over the generic description.
    std::rethrow_exception(error);
  } catch (const LoggedAsText& e) {
    return e.log_text();
  } catch (const std::exception& e) {
    text = fmt::format("{}: {}", Demangle(typeid(e).name()), e.what());
    nested = dynamic_cast<const std::nested_exception*>(&e);
  } catch (const std::nested_exception& e) {
    // Here the thrown object carries a cause but is no std::exception, so there is no what() to
    // print and the runtime supplies the type name.
    std::type_info* type = abi::__cxa_current_exception_type();
    text = type ? Demangle(type->name()) : "unknown exception";
    nested = &e;
  } catch (...) {
    std::type_info* type = abi::__cxa_current_exception_type();
    text = type ? Demangle(type->name()) : "unknown exception";
  }
  // `error` keeps the exception, and so `nested`, alive.
  if (nested != nullptr && nested->nested_ptr()) text += "\nCaused by: " + DescribeException(nested->nested_ptr());
  return text;
}

// The exception being handled, described, or "" outside a handler.
std::string DescribeCurrentException() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "";
  return DescribeException(current);
}

}  // namespace

namespace detail {

// Expands each conversion with the next argument. On an unsupported conversion, or too few or too
// many arguments, it returns the whole format unexpanded rather than a half-filled text.
std::string PrintfFormat(std::string_view format, std::initializer_list<ArgFormatter> args) {
  std::string out;
  auto next = args.begin();
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    // A conversion: flags, width, precision, length modifiers, then its type.
    std::size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ #0").find(format[j]) != std::string_view::npos) ++j;
    while (j < format.size() && (std::isdigit(static_cast<unsigned char>(format[j])) || format[j] == '.')) ++j;
    while (j < format.size() && std::string_view("hlLqjzt").find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size() || std::string_view("diouxXeEfFgGcsr").find(format[j]) == std::string_view::npos ||
        next == args.end()) {
      return std::string(format);
    }
    // For "%-5ld" at i = 0, j stops at 4 on the 'd'; the spec is cut out whole, becomes "%-5d"
    // once the 'l' is erased, and scanning resumes at 5.
    std::string spec(format.substr(i, j - i + 1));
    // Length modifiers mean nothing to the formatter, and "%r" reads as "%s".
    spec.erase(std::remove_if(spec.begin() + 1, spec.end() - 1,
                              [](char m) { return std::string_view("hlLqjzt").find(m) != std::string_view::npos; }),
               spec.end() - 1);
    if (spec.back() == 'r') spec.back() = 's';
    out += (*next)(spec);
    ++next;
    i = j + 1;
  }
  if (next != args.end()) return std::string(format);
  return out;
}

}  // namespace detail

// Matches the whole text in any case, without trimming: "warn" gives kWarning, while " info" and
// "" give nullopt.
std::optional<Level> ParseLevel(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "DEBUG") return Level::kDebug;
  if (upper == "INFO") return Level::kInfo;
  if (upper == "WARNING" || upper == "WARN") return Level::kWarning;
  if (upper == "ERROR") return Level::kError;
  if (upper == "FATAL" || upper == "CRITICAL") return Level::kFatal;
  return std::nullopt;
}

Logger::Logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  backend_ = std::make_shared<spdlog::logger>("vandelor", std::move(sink));
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be registered before the pattern is set, because set_pattern() compiles the
  // pattern and looks up custom flags as it does so.
  formatter->add_flag<ContextFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S.%e %l [%t] %* | %v");
  backend_->set_formatter(std::move(formatter));
  backend_->flush_on(spdlog::level::err);
  // Unset or empty means INFO; a value that names no level is said once, so
  // that a mistyped level does not pass for the default unnoticed.
  const char* env = std::getenv("LOG_LEVEL");
  // A string_view must not be built from a null pointer, so an unset variable becomes "".
  const std::string_view text = env != nullptr ? env : "";
  const std::optional<Level> level = ParseLevel(text);
  set_level(level.value_or(Level::kInfo));
  if (!level && !text.empty()) {
    Log(Level::kWarning, fmt::format("LOG_LEVEL '{}' is not a log level (DEBUG, INFO, WARNING or WARN, "
                                     "ERROR, FATAL or CRITICAL; any case); logging at INFO",
                                     text));
  }
}

Logger& logger() {
  // Never deleted, so code that runs during static destruction can still log. The constructor
  // calls its own Log() because calling logger() there would re-enter this initialisation.
  static Logger& instance = *new Logger();
  return instance;
}

bool Logger::enabled(Level level) const { return backend_->should_log(ToSpdlog(level)); }

Level Logger::level() const { return FromSpdlog(backend_->level()); }

void Logger::set_level(Level level) { backend_->set_level(ToSpdlog(level)); }

void Logger::flush() {
  try {
    backend_->flush();
  } catch (...) {
  }
}

void Logger::Log(Level level, std::string_view text) {
  try {
    // The text is passed as a finished message, not as a format string, so braces in it are
    // printed as they are.
    backend_->log(ToSpdlog(level), spdlog::string_view_t(text.data(), text.size()));
  } catch (...) {
    // Logging must never fail the caller.
  }
}

void Logger::exception(std::string_view text) {
  // Checked first to spare the rethrowing and demangling when errors are not logged.
  if (!enabled(Level::kError)) return;
  std::string described = DescribeCurrentException();
  // Empty outside a handler, or when the exception's own log text is empty; then the message
  // stands alone without a trailing blank line.
  if (described.empty()) {
    Log(Level::kError, text);
  } else {
    Log(Level::kError, fmt::format("{}\n{}", text, described));
  }
}

void set_logger_context(std::string_view req_id, std::string_view orig_req_id) {
  // Copies the characters, so the caller's buffers may go once this returns.
  tls_context.req_id.assign(req_id);
  tls_context.orig_req_id.assign(orig_req_id);
}

void clear_logger_context() {
  tls_context.req_id.clear();
  tls_context.orig_req_id.clear();
}

// The reference is to the calling thread's own object: later set or clear calls on that thread
// show through it, and it must not outlive the thread.
const LoggerContext& logger_context() { return tls_context; }

}  // namespace vandelor::logging
