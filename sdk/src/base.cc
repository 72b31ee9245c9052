/*
 * Turns an API base text and a credential into a connected gRPC channel with a stub on it.
 * AuthHelper's constructor parses the base into an endpoint and settles on one credential, kept as
 * a ready metadata entry, so bad configuration throws ValueError before any network use.
 * get_stub_and_channel() then dials that endpoint and returns once the channel is ready, or throws
 * RpcError. BaseClient fills in the default base and holds the AuthHelper together with the user
 * and app ids.
 */
#include "vandelor/client/base.h"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "internal.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor::client {
namespace base = vandelor_protocol::base;
namespace {

constexpr char kAuthorizationKey[] = "authorization";
constexpr char kSessionTokenKey[] = "x-vandelor-session-token";

// An unset variable and one set to an empty text look the same to the caller, which takes both as
// no credential.
std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The texts name the base, which is configuration, never a credential.
[[noreturn]] void BadBase(std::string_view base, std::string_view why) {
  throw base::ValueError(fmt::format("Invalid API base '{}': {}", base, why));
}

const char* StateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

}  // namespace

std::string ApiEndpoint::target() const {
  // A host with a colon needs its brackets back, which parse_api_base() took off, so that the port
  // stays apart: host "::1" with port 443 gives "[::1]:443".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

ApiEndpoint parse_api_base(std::string_view base) {
  ApiEndpoint endpoint;
  std::string_view rest = base;
  if (const size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, scheme_end);
    if (scheme == "https") {
      endpoint.tls = true;
      endpoint.port = 443;
    } else if (scheme == "http") {
      endpoint.tls = false;
      endpoint.port = 80;
    } else {
      BadBase(base, "the scheme must be https or http");
    }
    rest.remove_prefix(scheme_end + 3);
  }
  // One closing slash is forgiven; a second one, or a path, is caught by the next check.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    BadBase(base, "only a scheme, a host and a port are allowed");
  }

  std::string_view port_text;
  if (rest.starts_with('[')) {  // [IPv6]:port
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) BadBase(base, "unclosed '['");
    endpoint.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) BadBase(base, "unexpected text after the host");
      port_text = after.substr(1);
      if (port_text.empty()) BadBase(base, "empty port");
    }
  } else {
    const size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      // First and last colon differ in a bare "::1:443", where the port cannot be told from the
      // address.
      if (rest.find(':') != colon) BadBase(base, "an IPv6 address must be written in brackets");
      endpoint.host = std::string(rest.substr(0, colon));
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) BadBase(base, "empty port");
    } else {
      endpoint.host = std::string(rest);
    }
  }
  if (endpoint.host.empty()) BadBase(base, "no host");
  for (char c : endpoint.host) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      BadBase(base, "the host holds blanks or control characters");
    }
  }
  if (!port_text.empty()) {
    int port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is no digit, so the end is compared too: "80a"
    // yields 80 but leaves "a" and is refused. A number too large for int comes back in ec.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
      BadBase(base, "the port must be a number from 1 to 65535");
    }
    endpoint.port = port;
  }
  return endpoint;
}

// endpoint_ is parsed from base_, so base_ must be declared before it. The environment is read
// only when neither credential is passed, and a pat wins over a token in both places, so exactly
// one metadata entry results.
AuthHelper::AuthHelper(std::string user_id, std::string app_id, std::string base, std::string pat,
                       std::string token, base::Seconds connect_timeout, KeepAlive keepalive)
    : user_id_(std::move(user_id)),
      app_id_(std::move(app_id)),
      base_(base.empty() ? std::string(kDefaultApiBase) : std::move(base)),
      endpoint_(parse_api_base(base_)),
      connect_timeout_(connect_timeout),
      keepalive_(keepalive) {
  if (pat.empty() && token.empty()) {
    pat = EnvOrEmpty("VANDELOR_PAT");
    if (pat.empty()) token = EnvOrEmpty("VANDELOR_SESSION_TOKEN");
  }
  if (pat.empty() && token.empty()) {
    throw base::ValueError(
        "No credential given: pass a personal access token (pat) or a session token, or set "
        "VANDELOR_PAT or VANDELOR_SESSION_TOKEN in the environment.");
  }
  if (!pat.empty()) {
    // Checked here so that a bad value fails at construction; apply_call_options() would refuse it
    // only at the first call.
    if (!internal::is_valid_metadata_value(pat)) {
      throw base::ValueError(
          "The personal access token holds characters that cannot be sent in call metadata.");
    }
    internal::register_secret(pat);
    metadata_.emplace_back(kAuthorizationKey, "Key " + pat);
  } else {
    if (!internal::is_valid_metadata_value(token)) {
      throw base::ValueError(
          "The session token holds characters that cannot be sent in call metadata.");
    }
    internal::register_secret(token);
    metadata_.emplace_back(kSessionTokenKey, token);
  }
}

// Each call makes a new channel and blocks until it is READY or the connect time-out has passed.
// TRANSIENT_FAILURE does not end the wait, because gRPC tries again on its own.
std::pair<std::shared_ptr<V2Stub>, std::shared_ptr<Channel>> AuthHelper::get_stub_and_channel() const {
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      endpoint_.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
  const std::string target = endpoint_.target();
  internal::keep_grpc_initialized();
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, credentials, internal::channel_arguments(keepalive_));

  // gRPC connects lazily; waiting here turns an unreachable API into an error
  // of this call instead of a failure of the first stream.
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            base::scaled(connect_timeout_));
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    // WaitForStateChange() returns false once the deadline passes. The deadline is fixed before
    // the loop, so a run of state changes does not lengthen the total wait. SHUTDOWN is final and
    // ends it at once.
    if (state == GRPC_CHANNEL_SHUTDOWN || !channel->WaitForStateChange(state, deadline)) {
      throw RpcError(grpc::StatusCode::UNAVAILABLE,
                     fmt::format("Could not connect to the API at {} ({}) within {} s; the channel is {}", target,
                                 endpoint_.tls ? "TLS" : "plaintext", connect_timeout_.count(),
                                 StateName(channel->GetState(false))));
    }
    // Asks for a connection again, because a channel that has dropped back to IDLE stays there
    // until asked.
    state = channel->GetState(/*try_to_connect=*/true);
  }
  auto wrapped = std::make_shared<Channel>(std::move(channel), target);
  return {std::make_shared<V2Stub>(wrapped), wrapped};
}

// auth_helper reads this->base, the member with the default filled in, not the parameter of the
// same name, so that member must be declared first. user_id and app_id are copied, not moved,
// because the user_app_id lambda still reads them.
BaseClient::BaseClient(std::string user_id, std::string app_id, std::string base, std::string pat,
                       std::string token)
    : base(base.empty() ? std::string(kDefaultApiBase) : base),
      auth_helper(std::make_shared<AuthHelper>(user_id, app_id, this->base, std::move(pat), std::move(token))),
      user_app_id([&] {
        vandelor::api::UserAppIDSet ids;
        ids.set_user_id(user_id);
        ids.set_app_id(app_id);
        return ids;
      }()) {}

}  // namespace vandelor::client
