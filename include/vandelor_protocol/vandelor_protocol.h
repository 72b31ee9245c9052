// The package entry of vandelor_protocol.
//
// A host includes this one header. Its public names are exactly four:
//
//   BaseRunner                     the runner class to derive from
//   get_item_id                    the item the calling thread is working on
//   register_item_abort_callback   installs the model's abort callback
//   shutdown_abort_executor        shuts the abort executor down
//
// along with what their signatures need (BaseRunnerOptions, the API messages,
// base::Generator). The gRPC server class is not part of the entry: a host
// that wants it includes "vandelor_protocol/utils/grpc_server.h" and links
// vandelor_grpc_server itself.
#ifndef VANDELOR_PROTOCOL_VANDELOR_PROTOCOL_H_
#define VANDELOR_PROTOCOL_VANDELOR_PROTOCOL_H_

#include "vandelor_protocol/base_runner.h"

namespace vandelor_protocol {
using ::vandelor_protocol::BaseRunner;
using ::vandelor_protocol::get_item_id;
using ::vandelor_protocol::register_item_abort_callback;
using ::vandelor_protocol::shutdown_abort_executor;
}  // namespace vandelor_protocol

#endif  // VANDELOR_PROTOCOL_VANDELOR_PROTOCOL_H_
