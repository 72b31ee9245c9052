// The client base: credentials, the API endpoint, and how to reach it.
//
// AuthHelper turns a personal access token (pat) or a session token into the
// authorization metadata of every call and builds connected channels to the
// API. BaseClient bundles it with the user and app ids that API messages
// carry. Including this header gives the whole SDK client surface: errors,
// channels, calls and the stub.
//
// Credentials are never logged and never put into an error text.
#ifndef VANDELOR_CLIENT_BASE_H_
#define VANDELOR_CLIENT_BASE_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vandelor/api/resources.pb.h"
#include "vandelor/client/channel.h"
#include "vandelor/client/errors.h"
#include "vandelor/client/runner_items_call.h"
#include "vandelor/client/stub.h"
#include "vandelor_protocol/base/clock.h"

namespace vandelor::client {

inline constexpr char kDefaultApiBase[] = "https://api.vandelor.com";
// How long get_stub_and_channel() waits for the connection (time-scaled).
inline constexpr vandelor_protocol::base::Seconds kDefaultConnectTimeout{40.0};

// How a channel finds out that its connection has died silently (a peer gone
// without a reset, a dropped route): after `time` without a ping it sends
// one, also while no call is open, and gives the connection up when no answer
// comes within `timeout`; its open calls then fail with UNAVAILABLE and the
// next call reconnects. Not time-scaled: the server judges the interval.
struct KeepAlive {
  std::chrono::milliseconds time;
  std::chrono::milliseconds timeout;
};
// One ping a minute is the most that the API's servers accept from a client
// (they refuse pings without data closer than 60 s apart, and answer repeated
// ones with GOAWAY too_many_pings), so a dead connection is noticed within
// 80 s at most.
inline constexpr KeepAlive kDefaultKeepAlive{std::chrono::seconds(60), std::chrono::seconds(20)};

// Where the API lives and whether the connection uses TLS.
struct ApiEndpoint {
  std::string host;  // a name or an address; an IPv6 address without brackets
  int port = 443;
  bool tls = true;

  // "host:port" as gRPC takes it (IPv6 addresses in brackets).
  std::string target() const;
};

// Parses an API base: "https://host[:port]" (port 443 by default),
// "http://host[:port]" (plaintext; port 80 by default), or "host[:port]",
// which means https. A trailing "/" is accepted. Throws base::ValueError for
// any other scheme, a path, a missing host or a port outside 1..65535.
ApiEndpoint parse_api_base(std::string_view base);

// Immutable after construction; thread-safe.
class AuthHelper {
 public:
  // `base` empty means kDefaultApiBase. When both `pat` and `token` are empty,
  // VANDELOR_PAT and then VANDELOR_SESSION_TOKEN are taken from the
  // environment. Throws base::ValueError when no credential is found, when a
  // credential holds characters that call metadata cannot carry, or when the
  // base does not parse.
  AuthHelper(std::string user_id, std::string app_id, std::string base, std::string pat, std::string token,
             vandelor_protocol::base::Seconds connect_timeout = kDefaultConnectTimeout,
             KeepAlive keepalive = kDefaultKeepAlive);

  // The authorization metadata: ("authorization", "Key " + pat) when a pat is
  // known, else ("x-vandelor-session-token", token). Never empty.
  const Metadata& metadata() const { return metadata_; }

  // A new channel to the API, connected, and a stub on it. Waits at most the
  // connect time-out (scaled) for the connection; throws RpcError UNAVAILABLE
  // naming the address when it is not up by then. TLS with the system's root
  // certificates unless the base is an explicit http:// one. Every channel has
  // a connection of its own, never shared with an earlier channel, so a new
  // channel is a new connection even while calls on an old one are open.
  std::pair<std::shared_ptr<V2Stub>, std::shared_ptr<Channel>> get_stub_and_channel() const;

  const std::string& user_id() const { return user_id_; }
  const std::string& app_id() const { return app_id_; }
  const std::string& base() const { return base_; }
  const ApiEndpoint& endpoint() const { return endpoint_; }
  vandelor_protocol::base::Seconds connect_timeout() const { return connect_timeout_; }
  const KeepAlive& keepalive() const { return keepalive_; }

 private:
  const std::string user_id_;
  const std::string app_id_;
  const std::string base_;
  const ApiEndpoint endpoint_;
  const vandelor_protocol::base::Seconds connect_timeout_;
  const KeepAlive keepalive_;
  Metadata metadata_;  // set once by the constructor
};

// Immutable after construction; thread-safe.
class BaseClient {
 public:
  // `base` empty means kDefaultApiBase. Errors of AuthHelper pass out unchanged.
  BaseClient(std::string user_id, std::string app_id, std::string base, std::string pat, std::string token);
  virtual ~BaseClient() = default;
  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  // The API base in use (kDefaultApiBase when none was given).
  const std::string base;
  const std::shared_ptr<AuthHelper> auth_helper;
  // The ids that every message sent on behalf of this client carries.
  const vandelor::api::UserAppIDSet user_app_id;
};

}  // namespace vandelor::client

#endif  // VANDELOR_CLIENT_BASE_H_
