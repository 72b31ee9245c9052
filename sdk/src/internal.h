// Helpers shared by the SDK's sources; not part of its public surface.
#ifndef VANDELOR_CLIENT_SRC_INTERNAL_H_
#define VANDELOR_CLIENT_SRC_INTERNAL_H_

#include <string>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>

#include "vandelor/client/base.h"
#include "vandelor/client/channel.h"

namespace vandelor::client::internal {

// Remembers a credential so that redact_secrets() removes it from error texts.
// Thread-safe; the set lives for the whole process.
void register_secret(std::string_view secret);
// `text` with every registered credential replaced by "[REDACTED]".
std::string redact_secrets(std::string text);

// Whether `value` can be sent as the value of a text (non "-bin") metadata key.
bool is_valid_metadata_value(std::string_view value);

// Fills `context` from `options`: metadata, deadline, wait_for_ready. Throws
// base::ValueError for a key or value that gRPC cannot send (naming the key,
// never the value) and for a time-out that is not a number.
void apply_call_options(const CallOptions& options, grpc::ClientContext* context);

// Takes one process-wide reference on the gRPC library, once, and never gives
// it back. Without it, dropping the last channel (as a stub refresh does
// before it makes the next one) shuts gRPC down in the dropping thread, which
// can block for seconds while gRPC's executor threads finish their polls,
// only for the next channel to start it all again.
void keep_grpc_initialized();

// The channel arguments of every channel the SDK makes: no message size limit
// in either direction, a connection of its own (no subchannel shared with
// other channels), and `keepalive`.
grpc::ChannelArguments channel_arguments(const KeepAlive& keepalive);

}  // namespace vandelor::client::internal

#endif  // VANDELOR_CLIENT_SRC_INTERNAL_H_
