#include "internal.h"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <set>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpc/grpc.h>

#include "vandelor_protocol/base/errors.h"

namespace vandelor::client::internal {
namespace {

// Credentials shorter than this are not redacted: replacing every occurrence
// of a two-letter text would garble messages without protecting anything.
constexpr size_t kMinRedactedLength = 4;
constexpr char kRedacted[] = "[REDACTED]";

struct SecretRegistry {
  absl::Mutex mu;
  std::set<std::string, std::less<>> secrets ABSL_GUARDED_BY(mu);
};

SecretRegistry& Registry() {
  static SecretRegistry& registry = *new SecretRegistry;  // never destroyed
  return registry;
}

bool IsValidKey(std::string_view key) {
  if (key.empty() || key.starts_with("grpc-")) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void register_secret(std::string_view secret) {
  if (secret.size() < kMinRedactedLength) return;
  SecretRegistry& registry = Registry();
  absl::MutexLock lock(&registry.mu);
  registry.secrets.emplace(secret);
}

std::string redact_secrets(std::string text) {
  SecretRegistry& registry = Registry();
  absl::MutexLock lock(&registry.mu);
  // Longest first, so a secret that contains another is removed whole.
  std::vector<const std::string*> by_length;
  for (const std::string& s : registry.secrets) by_length.push_back(&s);
  std::sort(by_length.begin(), by_length.end(),
            [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const std::string* secret : by_length) {
    for (size_t pos = text.find(*secret); pos != std::string::npos; pos = text.find(*secret, pos)) {
      text.replace(pos, secret->size(), kRedacted);
      pos += sizeof(kRedacted) - 1;
    }
  }
  return text;
}

bool is_valid_metadata_value(std::string_view value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  }
  return true;
}

void apply_call_options(const CallOptions& options, grpc::ClientContext* context) {
  // gRPC aborts the process on metadata it cannot send, so it is checked here.
  for (const auto& [key, value] : options.metadata) {
    if (!IsValidKey(key)) {
      throw vandelor_protocol::base::ValueError(fmt::format("Invalid call metadata key '{}'", key));
    }
    if (!key.ends_with("-bin") && !is_valid_metadata_value(value)) {
      throw vandelor_protocol::base::ValueError(
          fmt::format("The call metadata value for key '{}' holds characters that cannot be sent", key));
    }
  }
  if (options.timeout) {
    const double seconds = options.timeout->count();
    if (std::isnan(seconds)) throw vandelor_protocol::base::ValueError("The call time-out is not a number");
    // Beyond a century there is no practical difference from no deadline, and
    // the time point arithmetic stays clear of overflow.
    if (seconds < 100.0 * 365 * 24 * 3600) {
      context->set_deadline(std::chrono::system_clock::now() +
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(*options.timeout));
    }
  }
  context->set_wait_for_ready(options.wait_for_ready);
  for (const auto& [key, value] : options.metadata) context->AddMetadata(key, value);
}

void keep_grpc_initialized() {
  static const bool initialized = [] {
    grpc_init();
    return true;
  }();
  (void)initialized;
}

grpc::ChannelArguments channel_arguments(const KeepAlive& keepalive) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // By default gRPC lets channels with equal arguments share a connection, so
  // a channel made to replace one whose connection went silent would ride
  // that same dead connection for as long as a call on the old channel lives.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keepalive.time.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(keepalive.timeout.count()));
  // The control stream is idle for hours and a worker may be between calls:
  // ping regardless, and without a cap on pings that carry no data.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  return args;
}

}  // namespace vandelor::client::internal
