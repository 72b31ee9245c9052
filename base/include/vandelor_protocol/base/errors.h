// Error kinds shared by the whole library.
//
// Every kind the runner raises derives from `Error`, so a handler for the
// general kind catches them all while each kind stays distinct. Handlers catch
// the exact kind a caller documents, never a parent in its place.
#ifndef VANDELOR_PROTOCOL_BASE_ERRORS_H_
#define VANDELOR_PROTOCOL_BASE_ERRORS_H_

#include <stdexcept>
#include <string>

namespace vandelor_protocol::base {

// The general error kind: the base of all ordinary errors.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the right type but the wrong content (a bad setting, a bad id).
class ValueError : public Error {
 public:
  using Error::Error;
};

// Something that is not allowed in the current state (e.g. work after shutdown).
class RuntimeError : public Error {
 public:
  using Error::Error;
};

// A value of the wrong type or an unknown option name.
class TypeError : public Error {
 public:
  using Error::Error;
};

// A bounded wait ran out.
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// An operation a subclass must provide.
class NotImplementedError : public Error {
 public:
  using Error::Error;
};

// A consistency check that does not hold.
class AssertionError : public Error {
 public:
  using Error::Error;
};

// An index outside a sequence.
class IndexError : public Error {
 public:
  using Error::Error;
};

// A future whose job was cancelled before it started.
class CancelledError : public Error {
 public:
  using Error::Error;
};

// A user interrupt (Ctrl-C). Deliberately not a std::exception: handlers for
// ordinary errors must not swallow it.
struct KeyboardInterrupt {};

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_ERRORS_H_
