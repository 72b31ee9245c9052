// vandelor_protocol._core: the runner library as a Python extension module.
//
// The package's Python modules (vandelor_protocol/base_runner.py and the
// utils modules) build their public names on what this module exports:
//
//   BaseRunner                  the runner class; Python subclasses supply the
//                               four hooks, which the workers call
//   HealthProbeRequestHandler   the health request handler and the three
//                               process-wide health flags
//   UnbufferedStream, BufferedStream   the stream wrappers, over Python iterators
//   get_item_id, register_item_abort_callback, shutdown_abort_executor,
//   start_health_server_thread, the constants
//
// Messages cross the boundary as serialized bytes: a C++ message is written
// out and parsed into the Python class generated from the same .proto (and
// back), so the two protobuf runtimes never share an object.
//
// Threads and the GIL: every call into the library that can wait runs with
// the GIL released; library threads take it only to run Python (hooks, the
// abort callback, a buffered stream's source) and never once the package's
// last exit hook has run. With one poll worker the worker is the thread that
// called start(); on the main thread the library's waits let Python's signal
// handlers in, so that Ctrl-C reaches a worker (or a constructor) that waits.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/runner_registry.h"
#include "vandelor/client/errors.h"
#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/utils/buffered_stream.h"
#include "vandelor_protocol/utils/constants.h"
#include "vandelor_protocol/utils/health.h"
#include "vandelor_protocol/vandelor_protocol.h"

namespace py = pybind11;

namespace vandelor_protocol::python {

namespace api = ::vandelor::api;

// The Python exception behind a C++ error: where the error reaches Python
// again, that very exception is raised.
struct CarriesPython {
  py::error_already_set original;
};

// A Python error in the host's log reads as Python shows it: its traceback,
// which ends with its type and text.
class ShowsTraceback : public vandelor::logging::LoggedAsText {
 public:
  explicit ShowsTraceback(std::string traceback) : traceback_(std::move(traceback)) {}
  std::string log_text() const override { return traceback_; }

 private:
  std::string traceback_;
};

// The error a Python hook (or a Python stream) raised, as the C++ error kind
// `Kind`; the Python traceback rides along as the nested error, so the
// failure status and the log list its lines.
template <typename Kind>
class PythonError : public Kind, public std::nested_exception, public CarriesPython, public ShowsTraceback {
 public:
  PythonError(const std::string& message, py::error_already_set original, std::string traceback)
      : Kind(message), CarriesPython{std::move(original)}, ShowsTraceback(std::move(traceback)) {}
};

// A gRPC error raised by a Python hook (grpc.RpcError with a code).
class PythonRpcError : public vandelor::client::RpcError,
                       public std::nested_exception,
                       public CarriesPython,
                       public ShowsTraceback {
 public:
  PythonRpcError(grpc::StatusCode code, const std::string& details, py::error_already_set original,
                 std::string traceback)
      : RpcError(code, details), CarriesPython{std::move(original)}, ShowsTraceback(std::move(traceback)) {}
};

// The formatted Python traceback of a hook's error, one line per line.
class Traceback : public std::exception {
 public:
  explicit Traceback(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// A KeyboardInterrupt raised in Python (by a hook, or by the SIGINT handler
// while the library waited in the main thread). The work loop handles it as
// any interrupt; where it reaches Python again, the very exception is raised.
// Its Python traceback rides along as the nested error.
struct PythonKeyboardInterrupt : base::KeyboardInterrupt, std::nested_exception, ShowsTraceback {
  PythonKeyboardInterrupt(py::error_already_set e, std::string traceback)
      : ShowsTraceback(std::move(traceback)), error(std::move(e)) {}
  py::error_already_set error;
};

// A Python exception that is no Exception in Python's sense (SystemExit,
// GeneratorExit, a host's own BaseException) raised by a hook, or any
// exception other than KeyboardInterrupt that a Python signal handler raised
// while the library waited in the main thread (SystemExit from a SIGTERM
// handler, say). Not a std::exception, so no handler of the work loop takes
// it for a failed item: it ends the worker and start() (or the constructor)
// raises it. Its Python traceback rides along as the nested error.
struct EscapingPythonError : std::nested_exception, ShowsTraceback {
  EscapingPythonError(py::error_already_set e, std::string traceback)
      : ShowsTraceback(std::move(traceback)), error(std::move(e)) {}
  py::error_already_set error;
};

namespace {

// Cleared by the package's last exit hook, before the interpreter finalizes;
// from then on no library thread calls into Python.
std::atomic<bool> g_python_usable{true};

// Library threads that hold the GIL or are about to take it (in a Gil scope
// and not inside a GilRelease, or dropping a PyRef). The last exit hook
// waits for them to leave before the interpreter finalizes: a thread that
// takes the GIL after that is ended by Python in the middle of its C++ frames.
std::atomic<int> g_threads_in_python{0};

// How long the last exit hook waits for library threads to leave Python; a
// hook that runs on past it is left to the interpreter's end.
constexpr auto kPythonEndingGrace = std::chrono::seconds(2);

// Counts the calling thread in, unless Python is ending; false then.
bool EnterPython() {
  g_threads_in_python.fetch_add(1);
  if (g_python_usable.load() && !_Py_IsFinalizing()) return true;
  g_threads_in_python.fetch_sub(1);
  return false;
}

void LeavePython() { g_threads_in_python.fetch_sub(1); }

// The thread that finalizes the interpreter; taken at load.
unsigned long g_main_thread = 0;

// How many Gil scopes this thread is in: hooks and callbacks run only inside one.
thread_local int tls_gil_depth = 0;

// Lets go of the error carried on this thread (see Carry). REQUIRES: GIL held.
void ReleaseCarried();

// Releases the GIL around a wait, like py::gil_scoped_release, but a thread
// other than the main one does not take it back once the interpreter is
// ending: Python would end that thread in the middle of its C++ frames.
// Such a thread parks instead until the process ends.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()), counted_(tls_gil_depth > 0 && !OnMainThread()) {
    if (counted_) LeavePython();
  }
  ~GilRelease() {
    if (!OnMainThread()) {
      for (;;) {
        if (counted_ ? EnterPython() : g_python_usable.load() && !_Py_IsFinalizing()) break;
        std::this_thread::sleep_for(std::chrono::hours(1));
      }
    }
    PyEval_RestoreThread(state_);
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  static bool OnMainThread() { return PyThread_get_thread_ident() == g_main_thread; }

  PyThreadState* state_;
  // The thread was counted in Python (a library thread in a Gil scope).
  const bool counted_;
};

// Takes the GIL for a library thread that is about to run Python; throws
// once Python is ending.
class Gil {
 public:
  Gil() {
    if (!EnterPython()) throw base::RuntimeError("the Python interpreter is shutting down");
    thread_local bool kept = false;
    if (!kept) {
      // The first call on a library thread makes its Python thread state and
      // keeps it (the interpreter frees it when it ends): making and freeing
      // one per call would cost more than most hooks.
      kept = true;
      if (PyGILState_GetThisThreadState() == nullptr) {
        PyGILState_Ensure();
        PyEval_SaveThread();
      }
    }
    state_ = PyGILState_Ensure();
    ++tls_gil_depth;
  }
  ~Gil() {
    // An error carried for a hook that swallowed it would keep the hook's
    // frames, and their locals, alive until the next one on this thread.
    if (--tls_gil_depth == 0) ReleaseCarried();
    PyGILState_Release(state_);
    LeavePython();
  }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// A strong reference to a Python object that C++ code without the GIL may
// own (a coroutine frame, a std::function). Dropped under the GIL; leaked
// once Python has shut down, since the process is ending then.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(py::object object) : object_(object.release().ptr()) {}
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&&) = delete;
  PyRef(const PyRef&) = delete;
  ~PyRef() {
    if (object_ == nullptr) return;
    if (PyGILState_Check()) {
      Py_DECREF(object_);
    } else if (EnterPython()) {
      PyGILState_STATE state = PyGILState_Ensure();
      Py_DECREF(object_);
      PyGILState_Release(state);
      LeavePython();
    }
  }
  // REQUIRES: GIL held.
  py::handle get() const { return object_; }

 private:
  PyObject* object_ = nullptr;
};

// The Python message classes, imported once (under the GIL) and kept for the
// life of the process.
struct MessageTypes {
  py::object runner_item;
  py::object runner_item_output;
  py::object status;
  py::object runner;
  py::object user_app_id;
  py::object rpc_error;   // vandelor_protocol._errors._RpcError
  py::object user_error;  // vandelor_protocol._errors.UserError
  py::object request_stream_timeout;
  py::object request_stream_empty;
  py::object request_stream_user_too_slow;
};

MessageTypes& types() {
  static MessageTypes& t = *[] {
    auto* t = new MessageTypes();
    py::module_ service = py::module_::import("vandelor_protocol.api.service_pb2");
    py::module_ resources = py::module_::import("vandelor_protocol.api.resources_pb2");
    py::module_ status = py::module_::import("vandelor_protocol.api.status.status_pb2");
    py::module_ errors = py::module_::import("vandelor_protocol._errors");
    t->runner_item = service.attr("RunnerItem");
    t->runner_item_output = service.attr("RunnerItemOutput");
    t->status = status.attr("Status");
    t->runner = resources.attr("Runner");
    t->user_app_id = resources.attr("UserAppIDSet");
    t->rpc_error = errors.attr("_RpcError");
    t->user_error = errors.attr("UserError");
    t->request_stream_timeout = errors.attr("RequestStreamTimeout");
    t->request_stream_empty = errors.attr("RequestStreamEmpty");
    t->request_stream_user_too_slow = errors.attr("RequestStreamUserTooSlow");
    return t;
  }();
  return t;
}

// REQUIRES: GIL held.
py::object ToPython(const py::object& type, const std::string& bytes) {
  return type.attr("FromString")(py::bytes(bytes));
}

// The serialized form of `value`, which must be an instance of `type`.
// REQUIRES: GIL held.
std::string FromPython(const py::handle& value, const py::object& type, const char* what) {
  if (!py::isinstance(value, type)) {
    throw base::TypeError(fmt::format("{} must be a {}, not {}", what, py::str(type.attr("__name__")).cast<std::string>(),
                                      py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>()));
  }
  return value.attr("SerializeToString")().cast<std::string>();
}

template <typename Message>
Message Parse(const std::string& bytes) {
  Message message;
  if (!message.ParseFromString(bytes)) throw base::ValueError("a message from Python could not be parsed");
  return message;
}

// ---- Errors across the boundary --------------------------------------------

// The C++ error behind the Python exception last raised from C++ on this
// thread, so that it keeps its kind when it comes back through a Python hook
// (a request stream's time-out raised inside runner_item_stream, say).
struct Carried {
  PyObject* exception = nullptr;  // strong reference
  std::exception_ptr error;
};
thread_local Carried tls_carried;

void ReleaseCarried() {
  if (tls_carried.exception == nullptr) return;
  Py_CLEAR(tls_carried.exception);
  tls_carried.error = nullptr;
}

// Only a hook or callback can hand the exception back (RethrowAsCpp), so
// outside one (the main thread, a host's own threads) nothing is carried: the
// reference would keep the exception, and the frames of its traceback, alive.
// REQUIRES: GIL held.
void Carry(PyObject* exception, std::exception_ptr error) {
  if (tls_gil_depth == 0) return;
  Py_XDECREF(tls_carried.exception);
  Py_INCREF(exception);
  tls_carried = {exception, std::move(error)};
}

// The error kinds that have a built-in Python twin. Both directions take the
// first match, so the most derived come first: NotImplementedError is a
// RuntimeError in Python.
template <typename Kind, PyObject** Python>
struct Twin {
  using kind = Kind;
  static PyObject* python() { return *Python; }
};
template <typename... Twins>
struct TwinList {};
using BuiltinTwins =
    TwinList<Twin<base::ValueError, &PyExc_ValueError>, Twin<base::NotImplementedError, &PyExc_NotImplementedError>,
             Twin<base::RuntimeError, &PyExc_RuntimeError>, Twin<base::TypeError, &PyExc_TypeError>,
             Twin<base::TimeoutError, &PyExc_TimeoutError>, Twin<base::AssertionError, &PyExc_AssertionError>,
             Twin<base::IndexError, &PyExc_IndexError>>;

// The Python twin of `error`'s kind; Exception for a kind without one.
template <typename... Twins>
PyObject* PythonTwin(const base::Error& error, TwinList<Twins...>) {
  PyObject* type = PyExc_Exception;
  (void)((dynamic_cast<const typename Twins::kind*>(&error) != nullptr && (type = Twins::python(), true)) || ...);
  return type;
}

// The Python exception type and message for a C++ error.
std::pair<py::object, std::string> PythonKind(std::exception_ptr error) {
  auto builtin = [](PyObject* type) { return py::reinterpret_borrow<py::object>(type); };
  try {
    std::rethrow_exception(error);
  } catch (const UserError& e) {
    return {types().user_error, e.what()};
  } catch (const utils::RequestStreamTimeout& e) {
    return {types().request_stream_timeout, e.what()};
  } catch (const utils::RequestStreamEmpty& e) {
    return {types().request_stream_empty, e.what()};
  } catch (const utils::RequestStreamUserTooSlow& e) {
    return {types().request_stream_user_too_slow, e.what()};
  } catch (const AttributeError& e) {
    return {builtin(PyExc_AttributeError), e.what()};
  } catch (const base::Error& e) {
    return {builtin(PythonTwin(e, BuiltinTwins{})), e.what()};
  } catch (const std::exception& e) {
    return {builtin(PyExc_Exception), e.what()};
  }
}

// Raises the Python form of a C++ error. REQUIRES: GIL held.
void SetPythonError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PythonKeyboardInterrupt& e) {
    py::error_already_set(e.error).restore();
    return;
  } catch (const EscapingPythonError& e) {
    py::error_already_set(e.error).restore();
    return;
  } catch (const CarriesPython& e) {
    py::error_already_set(e.original).restore();
    return;
  } catch (const base::KeyboardInterrupt&) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return;
  } catch (const py::error_already_set& e) {
    py::error_already_set(e).restore();
    return;
  } catch (const py::builtin_exception& e) {
    e.set_error();
    return;
  } catch (const vandelor::client::RpcError& e) {
    py::object exception = types().rpc_error(static_cast<int>(e.code()), e.details());
    Carry(exception.ptr(), error);
    PyErr_SetObject(types().rpc_error.ptr(), exception.ptr());
    return;
  } catch (const std::system_error& e) {
    PyErr_SetObject(PyExc_OSError, py::make_tuple(e.code().value(), e.what()).ptr());
    return;
  } catch (const std::exception&) {
    auto [type, message] = PythonKind(error);
    py::object exception = type(message);
    Carry(exception.ptr(), error);
    PyErr_SetObject(type.ptr(), exception.ptr());
    return;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
  }
}

grpc::StatusCode RpcCode(const py::handle& exception) {
  try {
    py::object code = exception.attr("code")();
    return static_cast<grpc::StatusCode>(code.attr("value")[py::int_(0)].cast<int>());
  } catch (const py::error_already_set&) {
    return grpc::StatusCode::UNKNOWN;
  }
}

// Python's own text of `e` and its traceback, as traceback.format_exception
// gives it (an error raised from C code may have no traceback).
// REQUIRES: GIL held.
std::string TracebackText(const py::error_already_set& e) {
  std::string traceback;
  try {
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    py::object lines = py::module_::import("traceback").attr("format_exception")(e.type(), e.value(), trace);
    traceback = py::str("").attr("join")(lines).cast<std::string>();
    while (!traceback.empty() && traceback.back() == '\n') traceback.pop_back();
  } catch (const py::error_already_set&) {
    traceback = e.what();
  }
  return traceback;
}

// Throws `e` as `Carrier` (PythonKeyboardInterrupt, EscapingPythonError),
// with its traceback nested.
template <typename Carrier>
[[noreturn]] void ThrowCarrying(const py::error_already_set& e, const std::string& traceback) {
  try {
    throw Traceback(traceback);
  } catch (...) {
    throw Carrier(e, traceback);
  }
}

template <typename Kind>
[[noreturn]] void ThrowWithTraceback(const py::error_already_set& e, const std::string& message,
                                     const std::string& traceback) {
  try {
    throw Traceback(traceback);
  } catch (...) {
    throw PythonError<Kind>(message, e, traceback);
  }
}

// Throws the C++ twin of the Python error `e`; base::Error for one without.
template <typename... Twins>
[[noreturn]] void ThrowAsTwin(const py::error_already_set& e, const std::string& message,
                              const std::string& traceback, TwinList<Twins...>) {
  (void)((e.matches(Twins::python()) && (ThrowWithTraceback<typename Twins::kind>(e, message, traceback), true)) ||
         ...);
  ThrowWithTraceback<base::Error>(e, message, traceback);
}

// Rethrows the Python error of a hook or callback as the matching C++ kind.
// REQUIRES: GIL held.
[[noreturn]] void RethrowAsCpp(py::error_already_set& e) {
  py::handle value = e.value();
  if (tls_carried.exception != nullptr && tls_carried.exception == value.ptr()) {
    std::exception_ptr carried = std::move(tls_carried.error);
    Py_CLEAR(tls_carried.exception);
    std::rethrow_exception(carried);
  }
  std::string traceback = TracebackText(e);
  if (e.matches(PyExc_KeyboardInterrupt)) ThrowCarrying<PythonKeyboardInterrupt>(e, traceback);
  // No failure of the item: it ends the worker, and start() raises it.
  if (!e.matches(PyExc_Exception)) ThrowCarrying<EscapingPythonError>(e, traceback);
  std::string message;
  try {
    message = py::str(value).cast<std::string>();
  } catch (const py::error_already_set&) {
    message = e.what();
  }
  py::object grpc = py::module_::import("sys").attr("modules").attr("get")("grpc");
  if (!grpc.is_none() && py::isinstance(value, grpc.attr("RpcError")) && py::hasattr(value, "code")) {
    std::string details = message;
    try {
      py::object d = value.attr("details")();
      if (!d.is_none()) details = d.cast<std::string>();
    } catch (const py::error_already_set&) {
    }
    try {
      throw Traceback(traceback);
    } catch (...) {
      throw PythonRpcError(RpcCode(value), details, e, traceback);
    }
  }
  // The request-stream errors keep their kind: the work loop and the
  // buffered stream tell them apart.
  if (e.matches(types().request_stream_timeout)) ThrowWithTraceback<utils::RequestStreamTimeout>(e, message, traceback);
  if (e.matches(types().request_stream_empty)) ThrowWithTraceback<utils::RequestStreamEmpty>(e, message, traceback);
  if (e.matches(types().request_stream_user_too_slow)) {
    ThrowWithTraceback<utils::RequestStreamUserTooSlow>(e, message, traceback);
  }
  ThrowAsTwin(e, message, traceback, BuiltinTwins{});
}

// How often a wait of the main thread lets Python's signal handlers run: a
// Ctrl-C is answered within about this long, and an idle host's main thread
// wakes this often (ten times a second keeps an idle process asleep).
constexpr auto kSignalSlice = std::chrono::milliseconds(100);

// The wait check of the main thread: runs Python's signal handlers and hands
// on what they raise. Called without the GIL, and with no lock of the library.
void LetSignalsIn() {
  if (!g_python_usable.load() || _Py_IsFinalizing()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  if (PyErr_CheckSignals() == 0) {
    PyGILState_Release(state);
    return;
  }
  py::error_already_set error;
  const bool interrupt = error.matches(PyExc_KeyboardInterrupt);
  const std::string traceback = TracebackText(error);
  PyGILState_Release(state);
  if (interrupt) ThrowCarrying<PythonKeyboardInterrupt>(error, traceback);
  ThrowCarrying<EscapingPythonError>(error, traceback);
}

// Runs `f` with the GIL released. On the main thread its waits let Python's
// signal handlers in, so that Ctrl-C reaches it. REQUIRES: GIL held.
template <typename F>
decltype(auto) LettingSignalsIn(F&& f) {
  GilRelease release;
  std::optional<base::ScopedWaitCheck> check;
  if (PyThread_get_thread_ident() == g_main_thread) check.emplace(LetSignalsIn, kSignalSlice);
  return f();
}

// ---- The stream hook's request iterator --------------------------------------

// The requests of one streaming item, shared between the work loop's stream
// (which closes it when the item's stream ends) and the Python iterator the
// hook received (which may outlive it). Thread-safe.
class RequestSource {
 public:
  explicit RequestSource(base::Generator<api::RunnerItem> requests) : requests_(std::move(requests)) {}

  // The next request, nullopt at the end or once closed. Waits for the API.
  std::optional<api::RunnerItem> next() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!requests_) return std::nullopt;
    return requests_->next();
  }

  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<base::Generator<api::RunnerItem>> requests_;
};

// The Python iterator of RunnerItem messages that runner_item_stream receives.
struct RequestIterator {
  std::shared_ptr<RequestSource> source;

  py::object next() {
    std::optional<std::string> bytes;
    {
      GilRelease release;
      if (std::optional<api::RunnerItem> item = source->next()) bytes = item->SerializeAsString();
    }
    if (!bytes) throw py::stop_iteration();
    return ToPython(types().runner_item, *bytes);
  }
};

// ---- The trampoline --------------------------------------------------------

// Calls the Python hook `name` of the runner with `argument`. REQUIRES: GIL held.
py::object CallHook(const BaseRunner* self, const char* name, py::object argument) {
  py::function hook = py::get_override(self, name);
  if (!hook) throw base::NotImplementedError(fmt::format("{}() not implemented", name));
  return hook(std::move(argument));
}

// Pulls the outputs of a Python iterable on the calling thread.
base::Generator<api::RunnerItemOutput> PullOutputs(PyRef iterator, const char* hook) {
  const std::string what = fmt::format("an output of {}()", hook);
  for (;;) {
    std::optional<std::string> bytes;
    {
      Gil gil;
      try {
        py::object next = py::reinterpret_steal<py::object>(PyIter_Next(iterator.get().ptr()));
        if (!next) {
          if (PyErr_Occurred()) throw py::error_already_set();
        } else {
          bytes = FromPython(next, types().runner_item_output, what.c_str());
        }
      } catch (py::error_already_set& e) {
        RethrowAsCpp(e);
      }
    }
    if (!bytes) co_return;
    co_yield Parse<api::RunnerItemOutput>(*bytes);
  }
}

// As PullOutputs; closes the request source once the stream ends or is
// abandoned, since its requests borrow the work loop's cycle. The source is
// closed before the Python iterator is let go, so that a hook still reading
// requests while it closes finds their end instead of waiting on the cycle.
base::Generator<api::RunnerItemOutput> PullStream(PyRef iterator, std::shared_ptr<RequestSource> source) {
  base::Generator<api::RunnerItemOutput> outputs = PullOutputs(std::move(iterator), "runner_item_stream");
  struct CloseOnExit {
    std::shared_ptr<RequestSource> source;
    ~CloseOnExit() { source->close(); }
  } close_on_exit{source};
  while (std::optional<api::RunnerItemOutput> output = outputs.next()) co_yield std::move(*output);
}

// The C++ side of a Python runner. Each hook takes the GIL only while Python
// runs; the messages are converted outside it where that can be done.
class PyBaseRunner : public BaseRunner {
 public:
  using BaseRunner::BaseRunner;

  api::RunnerItemOutput get_runner_item_output_for_status(const api::status::Status& status) override {
    return CallUnary("get_runner_item_output_for_status", &MessageTypes::status, status.SerializeAsString());
  }

  api::RunnerItemOutput runner_item_predict(const api::RunnerItem& request) override {
    return CallUnary("runner_item_predict", &MessageTypes::runner_item, request.SerializeAsString());
  }

  base::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem request) override {
    const std::string bytes = request.SerializeAsString();
    Gil gil;
    try {
      py::object result = CallHook(this, "runner_item_generate", ToPython(types().runner_item, bytes));
      return PullOutputs(PyRef(py::iter(result)), "runner_item_generate");
    } catch (py::error_already_set& e) {
      RethrowAsCpp(e);
    }
  }

  base::Generator<api::RunnerItemOutput> runner_item_stream(
      base::Generator<api::RunnerItem> request_iterator) override {
    auto source = std::make_shared<RequestSource>(std::move(request_iterator));
    Gil gil;
    try {
      py::object result = CallHook(this, "runner_item_stream", py::cast(RequestIterator{source}));
      return PullStream(PyRef(py::iter(result)), std::move(source));
    } catch (py::error_already_set& e) {
      RethrowAsCpp(e);
    }
  }

 private:
  // A hook of one message in and one RunnerItemOutput out; `bytes` is the
  // argument, serialized, of the Python type `arg_type`.
  api::RunnerItemOutput CallUnary(const char* name, py::object MessageTypes::*arg_type, const std::string& bytes) {
    std::string out;
    {
      Gil gil;
      try {
        py::object result = CallHook(this, name, ToPython(types().*arg_type, bytes));
        out = FromPython(result, types().runner_item_output, fmt::format("the result of {}()", name).c_str());
      } catch (py::error_already_set& e) {
        RethrowAsCpp(e);
      }
    }
    return Parse<api::RunnerItemOutput>(out);
  }
};

// ---- The stream wrappers, for Python iterators -----------------------------

// The end-of-stream sentinel of the package, made at load: one plain object,
// compared by identity.
PyObject* g_end_of_queue = nullptr;

// The next item of a Python iterator; nullopt at its end. Its error is
// thrown as its C++ kind, carrying the Python exception. REQUIRES: GIL held.
std::optional<PyRef> NextOf(const PyRef& iterator) {
  PyObject* next = PyIter_Next(iterator.get().ptr());
  if (next != nullptr) return PyRef(py::reinterpret_steal<py::object>(next));
  if (PyErr_Occurred() == nullptr) return std::nullopt;
  py::error_already_set e;
  RethrowAsCpp(e);
}

// UnbufferedStream over a Python iterable: the items pass through in the
// calling thread, under the GIL. Confined to its caller, like the iterator.
class PyUnbufferedStream {
 public:
  explicit PyUnbufferedStream(py::object stream)
      : stream_(stream), inner_(utils::StreamSource<PyRef>([it = std::make_shared<PyRef>(py::iter(stream))] {
          return NextOf(*it);
        })) {}

  py::object next() {
    std::optional<PyRef> item = inner_.next();
    if (!item) throw py::stop_iteration();
    return py::reinterpret_borrow<py::object>(item->get());
  }
  void stop() { inner_.stop(); }
  const py::object& stream() const { return stream_; }

 private:
  py::object stream_;
  utils::UnbufferedStream<PyRef> inner_;
};

// BufferedStream over a Python iterable: a pool thread reads it ahead, taking
// the GIL for each item. next() waits with the GIL released (on the main
// thread letting Python's signal handlers in). Confined to its consumer;
// stop() from any thread.
class PyBufferedStream {
 public:
  PyBufferedStream(py::object stream, int buffer_size) : stream_(stream) {
    utils::StreamSource<PyRef> source([it = std::make_shared<PyRef>(py::iter(stream))] {
      Gil gil;
      return NextOf(*it);
    });
    // Getting the shared pool may wait for a shutdown_executor() in progress.
    GilRelease release;
    inner_ = std::make_unique<utils::BufferedStream<PyRef>>(std::move(source), buffer_size);
  }

  py::object next() {
    std::optional<PyRef> item = LettingSignalsIn([this] { return inner_->next(); });
    // A source that yields the sentinel itself ends the iteration there.
    if (!item || item->get().ptr() == g_end_of_queue) throw py::stop_iteration();
    return py::reinterpret_borrow<py::object>(item->get());
  }
  void stop() {
    GilRelease release;
    inner_->stop();
  }
  const py::object& stream() const { return stream_; }

 private:
  py::object stream_;
  std::unique_ptr<utils::BufferedStream<PyRef>> inner_;
};

// The constants in the order the constants module binds them; END_OF_QUEUE
// is the package's own sentinel.
py::list Constants() {
  using namespace utils;
  py::list out;
  auto add = [&out](const char* name, py::object value) { out.append(py::make_tuple(name, value)); };
  add("MAX_CONN_ERRORS", py::int_(MAX_CONN_ERRORS));
  add("MAX_CONN_ERROR_INTERVAL_SEC", py::int_(MAX_CONN_ERROR_INTERVAL_SEC));
  add("XREAD_DURATION", py::int_(XREAD_DURATION));
  add("SERVER_TIMEOUT", py::int_(SERVER_TIMEOUT));
  add("RUNNER_RESPONSE_BUFFER", py::int_(RUNNER_RESPONSE_BUFFER));
  add("REQUEST_STREAM_TOTAL_TIMEOUT", py::int_(REQUEST_STREAM_TOTAL_TIMEOUT));
  add("TOTAL_BUFFER_EXECUTION_SECONDS", py::int_(TOTAL_BUFFER_EXECUTION_SECONDS));
  add("MAX_MODEL_EXECUTION_SECONDS", py::int_(MAX_MODEL_EXECUTION_SECONDS));
  add("SINGLE_BUFFER_WAIT_SECONDS", py::int_(SINGLE_BUFFER_WAIT_SECONDS));
  add("GRPC_STREAM_READ_MESSAGE_TIMEOUT", py::int_(GRPC_STREAM_READ_MESSAGE_TIMEOUT));
  add("BUFFERED_STREAM_THREAD_POOL_SIZE", py::int_(BUFFERED_STREAM_THREAD_POOL_SIZE));
  add("TIME_BETWEEN_STREAM_REQUESTS", py::int_(TIME_BETWEEN_STREAM_REQUESTS));
  add("TIME_BEFORE_RETRY", py::float_(TIME_BEFORE_RETRY));
  add("TIME_TO_WAIT_FOR_DELETION", py::int_(TIME_TO_WAIT_FOR_DELETION));
  add("END_OF_QUEUE", py::reinterpret_borrow<py::object>(g_end_of_queue));
  add("REQ_ID_METADATA_KEY", py::str(REQ_ID_METADATA_KEY));
  add("TRACING_METADATA_KEY", py::str(TRACING_METADATA_KEY));
  add("REQ_ID_METADATA_REQUEST_KEY", py::str(REQ_ID_METADATA_REQUEST_KEY));
  add("TIME_DELAY_BETWEEN_THREAD_STARTS", py::float_(TIME_DELAY_BETWEEN_THREAD_STARTS));
  return out;
}

// Destroys a runner with the GIL released: the destructor waits for library
// threads, which may be waiting for the GIL to finish a hook or a callback.
struct DeleteWithoutGil {
  void operator()(BaseRunner* runner) const {
    if (PyGILState_Check()) {
      GilRelease release;
      delete runner;
    } else {
      delete runner;
    }
  }
};

using RunnerHolder = std::unique_ptr<BaseRunner, DeleteWithoutGil>;

RunnerFieldValue FieldValue(const std::string& name, const py::handle& value) {
  // bool before int: a Python bool is an int.
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
  if (py::isinstance<py::int_>(value)) return value.cast<std::int64_t>();
  if (py::isinstance<py::float_>(value)) return value.cast<double>();
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  throw py::type_error(fmt::format("the Runner field '{}' takes a text, a number or a boolean, not {}", name,
                                   py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>()));
}

// How start() waits for a pool of workers: in slices, so that the caller's
// thread can run Python's signal handlers (Ctrl-C) between them.
constexpr auto kStartSlice = kSignalSlice;

struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;

  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, d, [this] { return done; });
  }
  void finish(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mu);
    error = std::move(e);
    done = true;
    cv.notify_all();
  }
};

[[noreturn]] void ExitNow(int status) {
  vandelor::logging::logger().flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// With one poll worker the worker is the calling thread, as in a C++ host:
// the hooks run on it, and its waits let Python's signal handlers in, so an
// interrupt takes the worker's own path (its call cancelled, start()
// returns).
//
// With a pool the work loop runs on a thread of its own while the caller's
// thread waits in slices and checks Python's signals: an interrupt
// force-stops the runner and ends the process with status 130. Any other
// exception of a Python signal handler stops the runner and is raised.
void Start(BaseRunner& runner) {
  if (runner.num_parallel_polls() == 1) {
    LettingSignalsIn([&runner] { runner.start(); });
    return;
  }
  auto completion = std::make_shared<Completion>();
  std::thread loop([&runner, completion] {
    std::exception_ptr error;
    try {
      runner.start();
    } catch (...) {
      error = std::current_exception();
    }
    completion->finish(error);
  });
  std::optional<py::error_already_set> raised;
  for (;;) {
    bool done;
    {
      GilRelease release;
      done = completion->wait_for(kStartSlice);
    }
    if (done) break;
    if (raised || PyErr_CheckSignals() == 0) continue;
    py::error_already_set error;
    if (error.matches(PyExc_KeyboardInterrupt)) {
      GilRelease release;
      runner.logger().info("KeyboardInterrupt caught by main thread. Shutting down...");
      runner.force_stop();
      ExitNow(130);
    }
    raised.emplace(std::move(error));
    GilRelease release;
    runner.force_stop();
  }
  {
    GilRelease release;
    loop.join();
  }
  if (raised) throw *raised;
  if (completion->error) std::rethrow_exception(completion->error);
}

}  // namespace

void BindModule(py::module_& m) {
  g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  py::register_exception_translator([](std::exception_ptr error) {
    if (error) SetPythonError(error);
  });

  m.def("_load_message_types", [] { types(); }, "Imports the message classes the hooks get and return.");
  m.def("_log_info", [](const std::string& text) { vandelor::logging::logger().info(std::string_view(text)); },
        "Writes one finished text at info level through the SDK's logger.", py::call_guard<GilRelease>());
  m.def(
      "_mark_python_ending",
      [] {
        g_python_usable = false;
        GilRelease release;
        const auto give_up = std::chrono::steady_clock::now() + kPythonEndingGrace;
        while (g_threads_in_python.load() > 0 && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      "Stops every library thread from calling into Python and waits (briefly) for those inside to leave; "
      "the package's last exit hook.");

  m.def(
      "_read_settings",
      [] {
        extra_logs();
        auto_annotation_settings();
      },
      "Reads EXTRA_LOGS and the auto-annotation variables once; a bad number raises ValueError.");
  g_end_of_queue = py::module_::import("builtins").attr("object")().release().ptr();
  m.def("_set_time_scale", &base::set_time_scale, py::arg("scale"),
        "Multiplies every wait of the library by `scale` (> 0); for tests. Log texts keep the configured values.");
  m.def("_constants", &Constants, "The constants as (name, value) pairs, in the order they are bound.");
  m.def(
      "_first_failed_timeout_check",
      []() -> std::optional<std::string> {
        if (auto failed = utils::first_failed_check(utils::CONFIGURED_TIMEOUT_VALUES)) return std::string(*failed);
        return std::nullopt;
      },
      "The message of the first consistency check of the time-outs that does not hold, or None.");

  py::class_<PyUnbufferedStream>(m, "UnbufferedStream",
                                 "Passes the items of an iterable through, in the caller's thread, without "
                                 "reading ahead; stop() changes nothing.")
      .def(py::init<py::object>(), py::arg("stream"))
      .def_property_readonly("stream", &PyUnbufferedStream::stream)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PyUnbufferedStream::next)
      .def("stop", &PyUnbufferedStream::stop)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyUnbufferedStream& self, py::args) {
        self.stop();
        return false;
      });

  py::class_<PyBufferedStream>(m, "BufferedStream",
                               "Reads an iterable ahead on a pool shared by every buffered stream, up to "
                               "buffer_size items; each wait for an item is bounded.")
      .def(py::init<py::object, int>(), py::arg("stream"), py::arg("buffer_size") = 2)
      .def_property_readonly("stream", &PyBufferedStream::stream)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PyBufferedStream::next)
      .def("stop", &PyBufferedStream::stop)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](PyBufferedStream& self, py::args) {
             self.stop();
             return false;
           })
      .def_static("shutdown_executor", &utils::BufferedStreamPool::shutdown_executor,
                  py::call_guard<GilRelease>());

  m.attr("DEFAULT_BASE_URL") = BaseRunnerOptions{}.base_url;
  m.attr("DEFAULT_NUM_PARALLEL_POLLS") = BaseRunnerOptions{}.num_parallel_polls;

  py::class_<utils::HealthProbeRequestHandler>(m, "HealthProbeRequestHandler")
      .def_property_static(
          "is_ready", [](py::object) { return utils::HealthProbeRequestHandler::is_ready.load(); },
          [](py::object, bool v) { utils::HealthProbeRequestHandler::is_ready = v; })
      .def_property_static(
          "is_alive", [](py::object) { return utils::HealthProbeRequestHandler::is_alive.load(); },
          [](py::object, bool v) { utils::HealthProbeRequestHandler::is_alive = v; })
      .def_property_static(
          "is_startup", [](py::object) { return utils::HealthProbeRequestHandler::is_startup.load(); },
          [](py::object, bool v) { utils::HealthProbeRequestHandler::is_startup = v; })
      .def(py::init<std::string>(), py::arg("path") = "")
      .def_property_readonly("path", &utils::HealthProbeRequestHandler::path)
      .def_property_readonly("response_status", &utils::HealthProbeRequestHandler::response_status)
      .def("do_GET", &utils::HealthProbeRequestHandler::do_GET)
      .def("handle_liveness_probe", &utils::HealthProbeRequestHandler::handle_liveness_probe)
      .def("handle_readiness_probe", &utils::HealthProbeRequestHandler::handle_readiness_probe)
      .def("handle_startup_probe", &utils::HealthProbeRequestHandler::handle_startup_probe)
      .def("log_message", [](const utils::HealthProbeRequestHandler&, const std::string& format, py::args args) {
        if (!utils::detail::health_extra_logs()) return;
        try {
          // printf-style, as the logger formats it.
          std::string text = py::str(py::str(format).attr("__mod__")(py::tuple(args))).cast<std::string>();
          vandelor::logging::logger().debug(std::string_view(text));
        } catch (const py::error_already_set& e) {
          vandelor::logging::logger().exception(
              fmt::format("Error during debug logging: {}. Format String: {}, Arguments: {}",
                          py::str(e.value()).cast<std::string>(), format, py::repr(py::tuple(args)).cast<std::string>()));
        }
      });

  m.def("start_health_server_thread", &utils::start_health_server_thread, py::arg("port") = 8080,
        py::arg("address") = "", py::call_guard<GilRelease>());

  py::class_<RequestIterator>(m, "RequestIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &RequestIterator::next);

  py::class_<BaseRunner, PyBaseRunner, utils::HealthProbeRequestHandler, RunnerHolder>(m, "BaseRunner")
      .def(py::init([](std::string runner_id, std::string nodepool_id, std::string compute_cluster_id,
                       std::optional<std::string> user_id, bool check_runner_exists, std::string base_url,
                       std::optional<std::string> pat, std::optional<std::string> token, int num_parallel_polls,
                       std::optional<int> health_check_port, const py::list& fields) {
             BaseRunnerOptions options{
                 .runner_id = std::move(runner_id),
                 .nodepool_id = std::move(nodepool_id),
                 .compute_cluster_id = std::move(compute_cluster_id),
                 .user_id = user_id.value_or(""),
                 .check_runner_exists = check_runner_exists,
                 .base_url = std::move(base_url),
                 .pat = pat.value_or(""),
                 .token = token.value_or(""),
                 .num_parallel_polls = num_parallel_polls,
                 .health_check_port = health_check_port,
             };
             for (const py::handle& field : fields) {
               auto pair = field.cast<py::tuple>();
               std::string name = pair[0].cast<std::string>();
               RunnerFieldValue value = FieldValue(name, pair[1]);
               options.runner_fields.push_back({std::move(name), std::move(value)});
             }
             // The first connection may wait long for an API that cannot be
             // reached: Ctrl-C is let in meanwhile. The package registers stop()
             // as a Python exit hook; the library's own would stop it again.
             return LettingSignalsIn([&options] {
               auto* runner = new PyBaseRunner(std::move(options));
               detail::LeaveExitStopToHost(runner);
               return runner;
             });
           }),
           py::arg("runner_id"), py::arg("nodepool_id"), py::arg("compute_cluster_id"), py::arg("user_id"),
           py::arg("check_runner_exists"), py::arg("base_url"), py::arg("pat"), py::arg("token"),
           py::arg("num_parallel_polls"), py::arg("health_check_port"), py::arg("fields"))
      .def("start", [](BaseRunner& self) { Start(self); })
      .def("stop", [](BaseRunner& self, py::args) { self.stop(); }, py::call_guard<GilRelease>())
      .def("force_stop", &BaseRunner::force_stop, py::call_guard<GilRelease>())
      .def("_task_runner_item_ids", &BaseRunner::_task_runner_item_ids, py::call_guard<GilRelease>())
      .def("__str__", &BaseRunner::to_string)
      .def_property_readonly("runner_id", &BaseRunner::runner_id)
      .def_property_readonly("nodepool_id", &BaseRunner::nodepool_id)
      .def_property_readonly("compute_cluster_id", &BaseRunner::compute_cluster_id)
      .def_property_readonly("user_id", &BaseRunner::user_id)
      .def_property_readonly("runner_replica_id", &BaseRunner::runner_replica_id)
      .def_property_readonly("num_parallel_polls", &BaseRunner::num_parallel_polls)
      .def_property_readonly("max_batch_inputs", &BaseRunner::max_batch_inputs)
      .def_property_readonly("max_conn_error_interval_sec", &BaseRunner::max_conn_error_interval_sec)
      .def_property_readonly("is_stop", &BaseRunner::is_stop)
      .def_property_readonly("base", &BaseRunner::base)
      .def_property_readonly("runner_info",
                             [](const BaseRunner& self) {
                               return ToPython(types().runner, self.runner_info().SerializeAsString());
                             })
      .def_property_readonly("user_app_id", [](const BaseRunner& self) {
        return ToPython(types().user_app_id, self.user_app_id().SerializeAsString());
      });

  m.def("get_item_id", &get_item_id);
  m.def(
      "register_item_abort_callback",
      [](py::object callback) {
        if (callback.is_none()) {
          register_item_abort_callback(nullptr);
          return;
        }
        auto ref = std::make_shared<PyRef>(std::move(callback));
        register_item_abort_callback([ref](const std::string& item_id) {
          Gil gil;
          try {
            ref->get()(item_id);
          } catch (py::error_already_set& e) {
            RethrowAsCpp(e);
          }
        });
      },
      py::arg("callback"));
  m.def("shutdown_abort_executor", &shutdown_abort_executor, py::call_guard<GilRelease>());
  m.def("_default_abort_callback", &_default_abort_callback, py::arg("item_id"),
        py::call_guard<GilRelease>());
}

}  // namespace vandelor_protocol::python

PYBIND11_MODULE(_core, m) { vandelor_protocol::python::BindModule(m); }
