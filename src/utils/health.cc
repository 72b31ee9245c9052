#include "vandelor_protocol/utils/health.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vandelor_protocol::utils {

namespace detail {

bool extra_logs_value_enabled(const char* value) {
  if (value == nullptr) return false;
  std::string lowered(value);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered == "true" || lowered == "1" || lowered == "yes";
}

bool health_extra_logs() {
  static const bool enabled = extra_logs_value_enabled(std::getenv("EXTRA_LOGS"));
  return enabled;
}

std::string current_exception_text() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "unknown error";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace detail

bool HealthProbeRequestHandler::handle_liveness_probe() const {
  return HealthProbeRequestHandler::is_alive.load();
}

bool HealthProbeRequestHandler::handle_readiness_probe() const {
  return HealthProbeRequestHandler::is_ready.load();
}

bool HealthProbeRequestHandler::handle_startup_probe() const {
  return HealthProbeRequestHandler::is_startup.load();
}

void HealthProbeRequestHandler::do_GET() {
  if (path_ == "/healthz/liveness") {
    send_response(handle_liveness_probe() ? 200 : 500);
  } else if (path_ == "/healthz/readiness") {
    send_response(handle_readiness_probe() ? 200 : 500);
  } else if (path_ == "/healthz/startup") {
    send_response(handle_startup_probe() ? 200 : 500);
  } else {
    send_response(404);
  }
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// After a reply, the input is drained until the client closes (at most this
// long, at most kLingerMaxBytes), so that closing a socket with unread input
// does not reset the connection before the client has read the reply.
constexpr base::Seconds kLingerTime{1.0};
constexpr std::size_t kLingerMaxBytes = 64 * 1024;
// Pause after a failed accept (e.g. out of descriptors) so the loop does not spin.
constexpr base::Seconds kAcceptRetryPause{0.1};
constexpr char kServerHeader[] = "vandelor-health";

std::string ToString(beast::string_view text) { return std::string(text.data(), text.size()); }

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the locale.
std::string HttpDate() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday % 7],
                     tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

[[noreturn]] void ThrowBindError(const beast::error_code& ec, const std::string& address,
                                 int port) {
  std::error_code code = ec;
  if (ec.category() == boost::system::system_category()) {
    code = std::error_code(ec.value(), std::system_category());
  } else if (ec.category() == boost::system::generic_category()) {
    code = std::error_code(ec.value(), std::generic_category());
  }
  throw std::system_error(code, fmt::format("Cannot start health server on {}:{}",
                                            address.empty() ? "0.0.0.0" : address, port));
}

// One listening socket and the loop that answers its connections.
// Thread-compatible: bound in one thread, then served by exactly one thread.
class HealthServer {
 public:
  // Binds and listens on `address`:`port`. Throws std::system_error.
  static std::unique_ptr<HealthServer> Bind(const std::string& address, int port);

  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  // The bound port (the system's choice when 0 was asked for).
  int port() const { return port_; }
  // The address to show in log lines.
  std::string display_address() const { return address_.empty() ? "localhost" : address_; }

  // Answers connections one after another; never returns.
  void Serve();

 private:
  explicit HealthServer(std::string address) : acceptor_(io_), address_(std::move(address)) {}

  // Reads one request, replies and closes. Reports failures through the log hook.
  void AnswerOne(tcp::socket socket);
  // Runs the pending asynchronous operations to completion.
  void RunPending();
  // Shuts down the sending side and drains the input for a short while.
  void Linger(beast::tcp_stream& stream);

  asio::io_context io_;
  tcp::acceptor acceptor_;
  const std::string address_;
  int port_ = 0;
};

std::unique_ptr<HealthServer> HealthServer::Bind(const std::string& address, int port) {
  if (port < 0 || port > 65535) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            fmt::format("Health server port must be 0-65535, got {}", port));
  }
  std::unique_ptr<HealthServer> server(new HealthServer(address));
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (address.empty()) {
    endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(server->io_);
    auto results = resolver.resolve(address, std::to_string(port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) ThrowBindError(ec, address, port);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) ThrowBindError(asio::error::host_not_found, address, port);

  // The first endpoint that can be bound wins (a name may resolve to several).
  tcp::acceptor& acceptor = server->acceptor_;
  for (const tcp::endpoint& endpoint : endpoints) {
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  if (ec) ThrowBindError(ec, address, port);
  server->port_ = acceptor.local_endpoint().port();
  return server;
}

void HealthServer::Serve() {
  const HealthProbeRequestHandler hook;
  for (;;) {
    tcp::socket socket(io_);
    beast::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) {
      hook.log_message("Health server accept failed: %s", ec.message());
      base::sleep_for(kAcceptRetryPause);
      continue;
    }
    try {
      AnswerOne(std::move(socket));
    } catch (...) {
      // One bad connection must not end the server.
      hook.log_message("Error while answering a health request: %s",
                       detail::current_exception_text());
    }
  }
}

void HealthServer::RunPending() {
  io_.restart();
  io_.run();
}

void HealthServer::AnswerOne(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // One deadline for the whole request head, so that trickling bytes cannot
  // stretch it.
  stream.expires_at(base::deadline_after(kHealthReadTimeout));

  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kHealthMaxRequestHeadBytes));
  beast::error_code ec;
  http::async_read_header(stream, buffer, parser,
                          [&ec](beast::error_code result, std::size_t) { ec = result; });
  RunPending();

  HealthProbeRequestHandler handler(ec ? std::string() : ToString(parser.get().target()));
  std::string request_line = "-";
  http::status status;
  if (ec == http::error::end_of_stream) {
    return;  // Connected and closed without a request: nothing to answer.
  } else if (ec == beast::error::timeout) {
    handler.log_message("Request timed out: %s", ec.message());
    return;  // The stream has closed the socket.
  } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    status = http::status::request_header_fields_too_large;
    handler.log_message("code %d, message %s", static_cast<int>(status),
                        "Request header too large");
  } else if (ec) {
    status = http::status::bad_request;
    handler.log_message("code %d, message %s", static_cast<int>(status),
                        "Bad request (" + ec.message() + ")");
  } else {
    const auto& request = parser.get();
    request_line = fmt::format("{} {} HTTP/{}.{}", ToString(request.method_string()),
                               ToString(request.target()), request.version() / 10,
                               request.version() % 10);
    if (request.method() == http::verb::get) {
      handler.do_GET();
      status = handler.response_status() != 0
                   ? static_cast<http::status>(handler.response_status())
                   : http::status::internal_server_error;
    } else {
      status = http::status::not_implemented;
      handler.log_message("code %d, message %s", static_cast<int>(status),
                          "Unsupported method (" + ToString(request.method_string()) + ")");
    }
  }

  // HTTP/1.0: no Content-Length and no body; the close ends the reply.
  http::response<http::empty_body> response{status, 10};
  response.set(http::field::date, HttpDate());
  response.set(http::field::server, kServerHeader);
  // A client that does not take the reply gets no more time than one that
  // does not send its request.
  stream.expires_at(base::deadline_after(kHealthReadTimeout));
  http::async_write(stream, response,
                    [&ec](beast::error_code result, std::size_t) { ec = result; });
  RunPending();
  handler.log_message("\"%s\" %d %s", request_line, static_cast<int>(status), "-");
  if (ec) {
    handler.log_message("Error while sending a health reply: %s", ec.message());
    return;
  }
  Linger(stream);
}

void HealthServer::Linger(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  stream.expires_at(base::deadline_after(kLingerTime));
  std::array<char, 4096> scratch;
  std::size_t drained = 0;
  while (!ec && drained < kLingerMaxBytes) {
    std::size_t n = 0;
    stream.async_read_some(asio::buffer(scratch),
                           [&ec, &n](beast::error_code result, std::size_t bytes) {
                             ec = result;
                             n = bytes;
                           });
    RunPending();
    drained += n;
  }
  // The stream's destructor closes the socket.
}

}  // namespace

void serve_health(std::string address, int port) {
  std::unique_ptr<HealthServer> server = HealthServer::Bind(address, port);
  vandelor::logging::logger().debug("Health server running on %s:%d", server->display_address(),
                                    server->port());
  server->Serve();
}

int start_health_server_thread(int port, std::string address) {
  std::unique_ptr<HealthServer> server = HealthServer::Bind(address, port);
  const int bound_port = server->port();
  vandelor::logging::logger().debug("Health server running on %s:%d", server->display_address(),
                                    bound_port);
  std::thread serving([server = std::move(server)] {
    try {
      server->Serve();
    } catch (...) {
      vandelor::logging::logger().exception("Health server on %s:%d stopped",
                                            server->display_address(), server->port());
    }
  });
  // Detached on purpose: like a daemon thread, the health server lives as long
  // as the process. Nothing stops it, and it must not hold the process open
  // or be joined at exit.
  serving.detach();
  return bound_port;
}

}  // namespace vandelor_protocol::utils
