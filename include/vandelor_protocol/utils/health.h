// The HTTP health endpoint that answers an orchestrator's probes.
//
// Three process-wide flags, carried by HealthProbeRequestHandler, are served
// over plain HTTP:
//
//   GET /healthz/liveness    is_alive
//   GET /healthz/readiness   is_ready
//   GET /healthz/startup     is_startup
//
// A set flag answers 200, a clear one 500, any other request target 404. The
// target is compared exactly as it comes in the request line, so a query
// string, a trailing "/" or a change of case gives 404. Every reply is an
// HTTP/1.0 status line with the standard reason phrase, a Date and a Server
// header, and no body; the connection is closed after each reply. Methods
// other than GET get 501, a malformed request 400.
//
// A health server serves its connections concurrently on its one thread, so
// a probe is answered at once whatever other clients do. A client has
// kHealthReadTimeout (scaled by base::scaled) from its connection to deliver
// its request head, which may be at most kHealthMaxRequestHeadBytes long
// (a longer one gets 431). At most kHealthMaxConnections connections are
// open at once: a new connection beyond that closes the oldest one that is
// still waiting for its request head (or else the oldest one that lingers
// after its reply), so that idle clients can never lock the probes out.
//
// Nothing in the library starts a health server; the host does, with
// serve_health() or start_health_server_thread().
#ifndef VANDELOR_PROTOCOL_UTILS_HEALTH_H_
#define VANDELOR_PROTOCOL_UTILS_HEALTH_H_

#include <atomic>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "vandelor/utils/logging.h"
#include "vandelor_protocol/base/clock.h"

namespace vandelor_protocol::utils {

// How long a client may take, from its connection on, to send its request head.
inline constexpr base::Seconds kHealthReadTimeout{5.0};
// The largest request head (request line and headers) a health server reads.
inline constexpr std::size_t kHealthMaxRequestHeadBytes = 8 * 1024;
// The most connections a health server keeps open at once.
inline constexpr std::size_t kHealthMaxConnections = 64;

namespace detail {

// Whether an EXTRA_LOGS value turns the extra logs on: lower-cased and
// otherwise unchanged, it equals "true", "1" or "yes". nullptr (unset) is off.
bool extra_logs_value_enabled(const char* value);

// The health module's EXTRA_LOGS switch: read from the environment once, on
// first use, and fixed for the life of the process.
bool health_extra_logs();

// The text of the exception being handled, for log lines.
std::string current_exception_text();

// "(a, b, c)": the values of a log call, for a log line about that call.
template <typename... Args>
std::string argument_list(const Args&... args) {
  std::string out = "(";
  [[maybe_unused]] const char* separator = "";
  ((out += separator, out += fmt::format("{}", args), separator = ", "), ...);
  out += ")";
  return out;
}

}  // namespace detail

// Answers one health request, and carries the process-wide health flags.
//
// The flags are static members: there is one copy per process, shared by
// every derived type (the runner type derives from this one), and each read
// or write is a single atomic operation; nothing orders the three flags with
// respect to one another. All three are false when the program starts.
//
// A handler object holds the request it answers and the status it chose;
// the health server makes one per request.
//
// Thread-safety: the flags are thread-safe; a handler object is confined to
// the thread that uses it.
class HealthProbeRequestHandler {
 public:
  // Served on "/healthz/readiness". Set only by the host.
  static inline std::atomic<bool> is_ready{false};
  // Served on "/healthz/liveness". Set at the start of every request cycle,
  // cleared when a runner is built and when it stops.
  static inline std::atomic<bool> is_alive{false};
  // Served on "/healthz/startup". Set only by the host.
  static inline std::atomic<bool> is_startup{false};

  HealthProbeRequestHandler() = default;
  // A handler for a request whose raw request target is `path`.
  explicit HealthProbeRequestHandler(std::string path) : path_(std::move(path)) {}
  virtual ~HealthProbeRequestHandler() = default;

  // The server's log hook, called with a printf-style format and its values
  // once for every request answered and once for every request error. When
  // the EXTRA_LOGS switch is on it writes one debug line through the SDK
  // logger; otherwise it writes nothing. Never throws.
  template <typename... Args>
  void log_message(std::string_view format, const Args&... args) const;

  // Answers a GET request for path(): chooses 200 or 500 from the matching
  // probe, or 404 when the target is none of the three probe paths. Adds no
  // header and no body of its own.
  void do_GET();

  // The current value of is_alive, is_ready and is_startup respectively.
  bool handle_liveness_probe() const;
  bool handle_readiness_probe() const;
  bool handle_startup_probe() const;

  // The raw request target of the request being answered.
  const std::string& path() const { return path_; }
  // The status chosen for the request, or 0 before one is chosen.
  int response_status() const { return response_status_; }

 protected:
  // Chooses the reply's status code.
  void send_response(int code) { response_status_ = code; }

 private:
  std::string path_;
  int response_status_ = 0;
};

// Runs a health server on `address` ("" means every local IPv4 interface;
// a name binds the first of its addresses that can be bound) and `port`
// (0 lets the system choose) in the calling thread. Binding happens first: a
// port that is in use, not allowed or outside 0-65535, or an address that
// cannot be resolved or bound, throws std::system_error before anything is
// logged.
// Then logs at debug level "Health server running on <address>:<port>"
// ("localhost" for an empty address, the bound port, never 0) and serves
// connections concurrently in this thread. Never returns otherwise.
void serve_health(std::string address, int port);

// Binds a health server in the calling thread (failures throw std::system_error
// to the caller, as with serve_health), logs the same debug line, and serves
// it on a new background thread that lives as long as the process. Returns the
// bound port, which is the chosen one when `port` is 0. Every call makes one
// more server and one more thread; all of them serve the same flags.
int start_health_server_thread(int port = 8080, std::string address = "");

// Implementation details below.

template <typename... Args>
void HealthProbeRequestHandler::log_message(std::string_view format, const Args&... args) const {
  if (!detail::health_extra_logs()) return;
  try {
    if constexpr (sizeof...(Args) == 0) {
      vandelor::logging::logger().debug(fmt::sprintf(format));
    } else {
      vandelor::logging::logger().debug(format, args...);
    }
  } catch (...) {
    try {
      vandelor::logging::logger().exception(
          "Error during debug logging: %s. Format String: %s, Arguments: %s",
          detail::current_exception_text(), std::string(format), detail::argument_list(args...));
    } catch (...) {
      // The hook must not fail its caller, whatever the logger does.
    }
  }
}

}  // namespace vandelor_protocol::utils

#endif  // VANDELOR_PROTOCOL_UTILS_HEALTH_H_
