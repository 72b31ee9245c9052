"""Time-outs, limits and metadata keys shared by the runner, its work loop and the stream wrappers;
the end-of-stream sentinel; the request-stream errors.

The values are the runner library's own. Loading the module makes the eight consistency checks of the
time-outs; one that does not hold stops the loading with an AssertionError that names it.
"""
from vandelor_protocol import _core
from vandelor_protocol._errors import RequestStreamEmpty, RequestStreamTimeout, RequestStreamUserTooSlow

_failed = _core._first_failed_timeout_check()
if _failed is not None:
    raise AssertionError(_failed)

_values = dict(_core._constants())

MAX_CONN_ERRORS = _values["MAX_CONN_ERRORS"]
MAX_CONN_ERROR_INTERVAL_SEC = _values["MAX_CONN_ERROR_INTERVAL_SEC"]
XREAD_DURATION = _values["XREAD_DURATION"]
SERVER_TIMEOUT = _values["SERVER_TIMEOUT"]
RUNNER_RESPONSE_BUFFER = _values["RUNNER_RESPONSE_BUFFER"]
REQUEST_STREAM_TOTAL_TIMEOUT = _values["REQUEST_STREAM_TOTAL_TIMEOUT"]
TOTAL_BUFFER_EXECUTION_SECONDS = _values["TOTAL_BUFFER_EXECUTION_SECONDS"]
MAX_MODEL_EXECUTION_SECONDS = _values["MAX_MODEL_EXECUTION_SECONDS"]
SINGLE_BUFFER_WAIT_SECONDS = _values["SINGLE_BUFFER_WAIT_SECONDS"]
GRPC_STREAM_READ_MESSAGE_TIMEOUT = _values["GRPC_STREAM_READ_MESSAGE_TIMEOUT"]
BUFFERED_STREAM_THREAD_POOL_SIZE = _values["BUFFERED_STREAM_THREAD_POOL_SIZE"]
TIME_BETWEEN_STREAM_REQUESTS = _values["TIME_BETWEEN_STREAM_REQUESTS"]
TIME_BEFORE_RETRY = _values["TIME_BEFORE_RETRY"]
TIME_TO_WAIT_FOR_DELETION = _values["TIME_TO_WAIT_FOR_DELETION"]
# Ends a queue or a stream of items; compared by identity, never by value.
END_OF_QUEUE = _values["END_OF_QUEUE"]
REQ_ID_METADATA_KEY = _values["REQ_ID_METADATA_KEY"]
TRACING_METADATA_KEY = _values["TRACING_METADATA_KEY"]
REQ_ID_METADATA_REQUEST_KEY = _values["REQ_ID_METADATA_REQUEST_KEY"]
TIME_DELAY_BETWEEN_THREAD_STARTS = _values["TIME_DELAY_BETWEEN_THREAD_STARTS"]

del _failed, _values

__all__ = ["MAX_CONN_ERRORS", "MAX_CONN_ERROR_INTERVAL_SEC", "XREAD_DURATION", "SERVER_TIMEOUT",
           "RUNNER_RESPONSE_BUFFER", "REQUEST_STREAM_TOTAL_TIMEOUT", "TOTAL_BUFFER_EXECUTION_SECONDS",
           "MAX_MODEL_EXECUTION_SECONDS", "SINGLE_BUFFER_WAIT_SECONDS", "GRPC_STREAM_READ_MESSAGE_TIMEOUT",
           "BUFFERED_STREAM_THREAD_POOL_SIZE", "TIME_BETWEEN_STREAM_REQUESTS", "TIME_BEFORE_RETRY",
           "TIME_TO_WAIT_FOR_DELETION", "END_OF_QUEUE", "REQ_ID_METADATA_KEY", "TRACING_METADATA_KEY",
           "REQ_ID_METADATA_REQUEST_KEY", "TIME_DELAY_BETWEEN_THREAD_STARTS", "RequestStreamTimeout",
           "RequestStreamEmpty", "RequestStreamUserTooSlow"]
