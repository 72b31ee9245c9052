#include "vandelor_protocol/utils/health.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <list>
#include <memory>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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

// How long, and how much, the input is drained after a reply.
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

class HealthServer;

// One accepted connection: reads one request head, replies, drains the input
// for a moment and closes. The server's list of open connections and every
// operation under way hold it; it leaves the list when it closes.
// Confined to the serving thread.
class HealthConnection : public std::enable_shared_from_this<HealthConnection> {
 public:
  using List = std::list<std::shared_ptr<HealthConnection>>;

  HealthConnection(HealthServer& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  // Starts reading the request head. `self` is this connection's entry in
  // the server's list.
  void Start(List::iterator self);
  // Cancels whatever is under way, closes the socket and leaves the list.
  // Idempotent; never throws.
  void Close() noexcept;

  bool waiting_for_head() const { return phase_ == Phase::kReadingHead; }
  bool lingering() const { return phase_ == Phase::kLingering; }

 private:
  enum class Phase { kReadingHead, kWriting, kLingering, kClosed };

  void OnHead(beast::error_code ec);
  void Reply(http::status status);
  void OnWritten(beast::error_code ec);
  void DrainSome();
  void OnDrained(beast::error_code ec, std::size_t bytes);
  // Runs one step of a completion handler; a step that throws closes the
  // connection, so one bad connection cannot end the server.
  template <typename Step>
  void Guarded(Step step) noexcept;

  HealthServer& server_;
  beast::tcp_stream stream_;
  List::iterator self_;
  Phase phase_ = Phase::kReadingHead;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  HealthProbeRequestHandler handler_;
  std::string request_line_ = "-";
  http::response<http::empty_body> response_;
  std::array<char, 4096> scratch_;
  std::size_t drained_ = 0;
};

// One listening socket and the connections it has accepted, all served
// concurrently by the one thread that runs Serve().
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

  // Accepts and answers connections; never returns.
  void Serve();

  // Called by a connection that has closed.
  void Forget(HealthConnection::List::iterator connection) noexcept { open_.erase(connection); }

 private:
  explicit HealthServer(std::string address)
      : acceptor_(io_), accept_retry_(io_), address_(std::move(address)) {}

  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  // Closes the oldest connection that still waits for its request head, or
  // else the oldest that lingers after its reply. False when every open
  // connection is writing its reply.
  bool MakeRoom();

  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_;
  const std::string address_;
  int port_ = 0;
  // In the order of their acceptance, so the front is the oldest.
  HealthConnection::List open_;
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
  Accept();
  for (;;) {
    try {
      io_.run();  // returns only by an exception: an accept is always pending
    } catch (...) {
      HealthProbeRequestHandler().log_message("Error in the health server: %s",
                                              detail::current_exception_text());
    }
  }
}

void HealthServer::Accept() {
  acceptor_.async_accept(
      [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void HealthServer::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec) {
    // E.g. out of descriptors: try again after a pause rather than spin.
    HealthProbeRequestHandler().log_message("Health server accept failed: %s", ec.message());
    accept_retry_.expires_after(base::scaled(kAcceptRetryPause));
    accept_retry_.async_wait([this](beast::error_code) { Accept(); });
    return;
  }
  Accept();
  if (open_.size() >= kHealthMaxConnections && !MakeRoom()) {
    // Every open connection is sending its reply and ends within its deadline.
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  open_.push_back(std::make_shared<HealthConnection>(*this, std::move(socket)));
  open_.back()->Start(std::prev(open_.end()));
}

bool HealthServer::MakeRoom() {
  auto oldest = std::find_if(open_.begin(), open_.end(),
                             [](const auto& c) { return c->waiting_for_head(); });
  if (oldest == open_.end()) {
    oldest = std::find_if(open_.begin(), open_.end(), [](const auto& c) { return c->lingering(); });
  }
  if (oldest == open_.end()) return false;
  std::shared_ptr<HealthConnection> victim = *oldest;  // outlives its list entry
  victim->Close();
  return true;
}

template <typename Step>
void HealthConnection::Guarded(Step step) noexcept {
  if (phase_ == Phase::kClosed) return;  // an operation cancelled by Close()
  try {
    step();
  } catch (...) {
    handler_.log_message("Error while answering a health request: %s",
                         detail::current_exception_text());
    Close();
  }
}

void HealthConnection::Start(List::iterator self) {
  self_ = self;
  // One deadline for the whole request head, so that trickling bytes cannot
  // stretch it.
  stream_.expires_at(base::deadline_after(kHealthReadTimeout));
  parser_.header_limit(static_cast<std::uint32_t>(kHealthMaxRequestHeadBytes));
  http::async_read_header(stream_, buffer_, parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->Guarded([&] { self->OnHead(ec); });
                          });
}

void HealthConnection::Close() noexcept {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  stream_.close();  // cancels the operations under way and the deadline
  server_.Forget(self_);
}

void HealthConnection::OnHead(beast::error_code ec) {
  if (!ec) handler_ = HealthProbeRequestHandler(ToString(parser_.get().target()));
  if (ec == http::error::end_of_stream) {
    Close();  // connected and closed without a request: nothing to answer
  } else if (ec == beast::error::timeout) {
    handler_.log_message("Request timed out: %s", ec.message());
    Close();
  } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    const http::status status = http::status::request_header_fields_too_large;
    handler_.log_message("code %d, message %s", static_cast<int>(status),
                         "Request header too large");
    Reply(status);
  } else if (ec) {
    const http::status status = http::status::bad_request;
    handler_.log_message("code %d, message %s", static_cast<int>(status),
                         "Bad request (" + ec.message() + ")");
    Reply(status);
  } else {
    const auto& request = parser_.get();
    request_line_ = fmt::format("{} {} HTTP/{}.{}", ToString(request.method_string()),
                                ToString(request.target()), request.version() / 10,
                                request.version() % 10);
    if (request.method() == http::verb::get) {
      handler_.do_GET();
      Reply(handler_.response_status() != 0
                ? static_cast<http::status>(handler_.response_status())
                : http::status::internal_server_error);
    } else {
      const http::status status = http::status::not_implemented;
      handler_.log_message("code %d, message %s", static_cast<int>(status),
                           "Unsupported method (" + ToString(request.method_string()) + ")");
      Reply(status);
    }
  }
}

void HealthConnection::Reply(http::status status) {
  phase_ = Phase::kWriting;
  // HTTP/1.0: no Content-Length and no body; the close ends the reply.
  response_ = http::response<http::empty_body>{status, 10};
  response_.set(http::field::date, HttpDate());
  response_.set(http::field::server, kServerHeader);
  // A client that does not take the reply gets no more time than one that
  // does not send its request.
  stream_.expires_at(base::deadline_after(kHealthReadTimeout));
  http::async_write(stream_, response_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->Guarded([&] { self->OnWritten(ec); });
                    });
}

void HealthConnection::OnWritten(beast::error_code ec) {
  handler_.log_message("\"%s\" %d %s", request_line_, static_cast<int>(response_.result()), "-");
  if (ec) {
    handler_.log_message("Error while sending a health reply: %s", ec.message());
    Close();
    return;
  }
  // The input is drained until the client closes (at most kLingerTime, at
  // most kLingerMaxBytes), so that closing a socket with unread input does
  // not reset the connection before the client has read the reply.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    Close();
    return;
  }
  phase_ = Phase::kLingering;
  stream_.expires_at(base::deadline_after(kLingerTime));
  DrainSome();
}

void HealthConnection::DrainSome() {
  stream_.async_read_some(asio::buffer(scratch_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                            self->Guarded([&] { self->OnDrained(ec, bytes); });
                          });
}

void HealthConnection::OnDrained(beast::error_code ec, std::size_t bytes) {
  drained_ += bytes;
  if (ec || drained_ >= kLingerMaxBytes) {
    Close();
    return;
  }
  DrainSome();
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
