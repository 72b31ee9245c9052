/*
 * Builds the exception for failed RPCs so that neither what() nor the stored details hold a
 * registered credential. Two constructors pass their text through redact_secrets() and end in a
 * third, which stores the result.
 */
#include "vandelor/client/errors.h"

#include <fmt/format.h>

#include "internal.h"

namespace vandelor::client {
namespace {

// Empty details give the bare name, "UNAVAILABLE", without a dangling colon.
std::string WhatText(grpc::StatusCode code, const std::string& details) {
  if (details.empty()) return std::string(status_code_name(code));
  return fmt::format("{}: {}", status_code_name(code), details);
}

}  // namespace

// The trailing 0 only selects the overload that takes its text as already redacted.
RpcError::RpcError(grpc::StatusCode code, std::string_view details)
    : RpcError(code, internal::redact_secrets(std::string(details)), 0) {}

RpcError::RpcError(const grpc::Status& status) : RpcError(status.error_code(), status.error_message()) {}

// The base class is initialized ahead of the members, so WhatText() reads redacted_details before
// the move empties it.
RpcError::RpcError(grpc::StatusCode code, std::string redacted_details, int)
    : std::runtime_error(WhatText(code, redacted_details)), code_(code), details_(std::move(redacted_details)) {}

std::string_view status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      // A status can carry a number outside the enumerators; its name stays distinct from the real
      // code UNKNOWN.
      return "UNKNOWN_CODE";
  }
}

}  // namespace vandelor::client
