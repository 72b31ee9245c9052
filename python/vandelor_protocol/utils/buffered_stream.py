"""Scoped wrappers around a blocking iterator, on the runner library's own.

    with BufferedStream(requests, buffer_size=2) as stream:
        for request in stream:
            ...

UnbufferedStream passes the items through in the caller's thread. BufferedStream reads them ahead
on a thread pool that every buffered stream of the process shares (BUFFERED_STREAM_THREAD_POOL_SIZE
threads); each wait for an item is bounded by SINGLE_BUFFER_WAIT_SECONDS (RequestStreamEmpty), and
once TOTAL_BUFFER_EXECUTION_SECONDS have passed since the stream was made an empty wait raises
RequestStreamTimeout. A failure of the source reaches the consumer as the very exception, after the
items read before it; an item that is END_OF_QUEUE ends the iteration.
BufferedStream.shutdown_executor() shuts the shared pool down, waiting for its jobs.
"""
from vandelor_protocol.utils.constants import (BUFFERED_STREAM_THREAD_POOL_SIZE, END_OF_QUEUE,  # noqa: F401
                                               SINGLE_BUFFER_WAIT_SECONDS, TOTAL_BUFFER_EXECUTION_SECONDS,
                                               RequestStreamEmpty, RequestStreamTimeout,
                                               RequestStreamUserTooSlow)
from vandelor_protocol._core import BufferedStream, UnbufferedStream

__all__ = ["BufferedStream", "UnbufferedStream"]
