// The error a failed API call raises.
//
// RpcError carries the gRPC status code and the details text of a call that
// ended with a non-OK status, or of a connection that could not be made. It is
// deliberately not one of the library's own error kinds (base::Error): callers
// tell transport failures apart from everything else by this type.
//
// Promise: neither what() nor details() ever holds a credential that this SDK
// was given (personal access tokens, session tokens, upload credentials); such
// text is replaced by "[REDACTED]" when the error is made.
#ifndef VANDELOR_CLIENT_ERRORS_H_
#define VANDELOR_CLIENT_ERRORS_H_

#include <stdexcept>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace vandelor::client {

// Immutable; safe to share between threads.
class RpcError : public std::runtime_error {
 public:
  RpcError(grpc::StatusCode code, std::string_view details);
  explicit RpcError(const grpc::Status& status);

  grpc::StatusCode code() const noexcept { return code_; }
  const std::string& details() const noexcept { return details_; }

 private:
  RpcError(grpc::StatusCode code, std::string redacted_details, int);

  grpc::StatusCode code_;
  std::string details_;
};

// The upper-case name of a status code ("UNAVAILABLE", "DEADLINE_EXCEEDED", ...).
std::string_view status_code_name(grpc::StatusCode code);

}  // namespace vandelor::client

#endif  // VANDELOR_CLIENT_ERRORS_H_
