// Random identifiers.
#ifndef VANDELOR_PROTOCOL_BASE_UUID_H_
#define VANDELOR_PROTOCOL_BASE_UUID_H_

#include <string>

namespace vandelor_protocol::base {

// A random (version 4, RFC 4122 variant) UUID as 32 lowercase hex digits
// without dashes. Drawn from the kernel's random source. Thread-safe.
std::string uuid4_hex();

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_UUID_H_
