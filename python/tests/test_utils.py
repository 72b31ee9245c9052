"""The utils modules a host imports: the constants, the stream wrappers and the health endpoint."""
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

from vandelor_protocol.utils import constants
from vandelor_protocol.utils.buffered_stream import BufferedStream, UnbufferedStream
from vandelor_protocol.utils.constants import END_OF_QUEUE, RequestStreamUserTooSlow
from vandelor_protocol.utils.health import HealthProbeRequestHandler
from runners import run_python


def test_constants_hold_their_values_in_order():
    expected = [
        ("MAX_CONN_ERRORS", 120), ("MAX_CONN_ERROR_INTERVAL_SEC", 1800), ("XREAD_DURATION", 40),
        ("SERVER_TIMEOUT", 1850), ("RUNNER_RESPONSE_BUFFER", 5), ("REQUEST_STREAM_TOTAL_TIMEOUT", 1845),
        ("TOTAL_BUFFER_EXECUTION_SECONDS", 1840), ("MAX_MODEL_EXECUTION_SECONDS", 1800),
        ("SINGLE_BUFFER_WAIT_SECONDS", 43), ("GRPC_STREAM_READ_MESSAGE_TIMEOUT", 46),
        ("BUFFERED_STREAM_THREAD_POOL_SIZE", 32), ("TIME_BETWEEN_STREAM_REQUESTS", 30),
        ("TIME_BEFORE_RETRY", 1.0), ("TIME_TO_WAIT_FOR_DELETION", 300),
        ("REQ_ID_METADATA_KEY", "req_id"), ("TRACING_METADATA_KEY", "tracing-span-info"),
        ("REQ_ID_METADATA_REQUEST_KEY", "x-request-id"), ("TIME_DELAY_BETWEEN_THREAD_STARTS", 0.02),
    ]
    for name, value in expected:
        assert getattr(constants, name) == value, name
        assert type(getattr(constants, name)) is type(value), name
    assert [n for n in constants.__all__ if n in dict(expected)] == [n for n, _ in expected]
    # One sentinel for the process, told apart by identity only.
    assert type(END_OF_QUEUE) is object and END_OF_QUEUE is not object()
    kinds = [constants.RequestStreamTimeout, constants.RequestStreamEmpty, constants.RequestStreamUserTooSlow]
    for kind in kinds:
        assert kind.__bases__ == (Exception,)
        for other in kinds:
            assert issubclass(kind, other) == (kind is other)


def _failing_after(items, error):
    yield from items
    raise error


@pytest.mark.parametrize("kind", [UnbufferedStream, BufferedStream])
def test_stream_wrappers_pass_the_source_through(kind):
    # Items in order, then the end; the scope gives the stream itself.
    with kind(iter([1, "two", None])) as stream:
        assert isinstance(stream, kind)
        assert list(stream) == [1, "two", None]

    # The very exception of the source reaches the consumer after the items before it, and through
    # the scope.
    error = KeyError("missing")
    seen = []
    with pytest.raises(KeyError) as raised:
        with kind(_failing_after([1, 2], error)) as stream:
            for item in stream:
                seen.append(item)
    assert raised.value is error and seen == [1, 2]

    # A too-slow client's error keeps its kind; stop() leaves the remaining items readable.
    slow = RequestStreamUserTooSlow("too slow")
    stream = kind(_failing_after(["a"], slow))
    assert next(stream) == "a"
    stream.stop()
    stream.stop()
    with pytest.raises(RequestStreamUserTooSlow) as raised:
        next(stream)
    assert raised.value is slow


def test_buffered_stream_reads_ahead_and_bounds_its_waits():
    read = []

    def source():
        for i in range(3):
            read.append(i)
            yield i

    stream = BufferedStream(source(), buffer_size=2)
    deadline = time.monotonic() + 10
    while len(read) < 3:  # the third is read and held until there is room
        assert time.monotonic() < deadline, read
        time.sleep(0.01)
    assert list(stream) == [0, 1, 2]

    # The sentinel as an item ends the iteration there.
    assert list(BufferedStream(iter([1, END_OF_QUEUE, 2]))) == [1]


def test_a_buffered_streams_empty_wait_is_bounded():
    code = ("import vandelor_protocol, threading\n"
            "from vandelor_protocol._core import _set_time_scale\n"
            "from vandelor_protocol.utils.buffered_stream import BufferedStream\n"
            "from vandelor_protocol.utils.constants import RequestStreamEmpty\n"
            "_set_time_scale(0.01)\n"
            "never = threading.Event()\n"
            "def source():\n"
            "    never.wait()\n"
            "    yield 1\n"
            "try:\n"
            "    next(BufferedStream(source()))\n"
            "except RequestStreamEmpty as e:\n"
            "    print(e)\n"
            "never.set()\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("Timeout waiting for runner item after 43 seconds. This could indicate the "
                                     "user is sending a request stream too slowly between chunks.")


def test_unbuffered_stream_logs_a_failure_only_at_debug_level(monkeypatch, capfd):
    for level, logged in [(None, False), ("INFO", False), ("debug", False), ("DEBUG", True)]:
        if level is None:
            monkeypatch.delenv("LOG_LEVEL", raising=False)
        else:
            monkeypatch.setenv("LOG_LEVEL", level)
        capfd.readouterr()
        with pytest.raises(ValueError):
            list(UnbufferedStream(_failing_after([], ValueError("broken source"))))
        err = capfd.readouterr().err
        assert ("broken source" in err) == logged, (level, err)


def test_health_handler_answers_each_path_from_its_flag():
    cases = [("/healthz/liveness", "is_alive"), ("/healthz/readiness", "is_ready"),
             ("/healthz/startup", "is_startup")]
    saved = {flag: getattr(HealthProbeRequestHandler, flag) for _, flag in cases}
    try:
        for path, flag in cases:
            for value, status in [(True, 200), (False, 500)]:
                setattr(HealthProbeRequestHandler, flag, value)
                handler = HealthProbeRequestHandler(path)
                handler.do_GET()
                assert handler.response_status == status, (path, value)
                probe = {"is_alive": handler.handle_liveness_probe, "is_ready": handler.handle_readiness_probe,
                         "is_startup": handler.handle_startup_probe}[flag]
                assert probe() is value
        for path in ["/healthz/liveness?x=1", "/healthz/liveness/", "/HEALTHZ/LIVENESS", "/"]:
            handler = HealthProbeRequestHandler(path)
            handler.do_GET()
            assert handler.response_status == 404, path
    finally:
        for flag, value in saved.items():
            setattr(HealthProbeRequestHandler, flag, value)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_serve_health_serves_in_the_calling_thread_until_ctrl_c():
    port = _free_port()
    code = ("import signal, sys\n"
            "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            "from vandelor_protocol.utils.health import HealthProbeRequestHandler, serve_health\n"
            "HealthProbeRequestHandler.is_ready = True\n"
            "try:\n"
            "    serve_health('127.0.0.1', %d)\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted', flush=True)\n" % port)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/healthz/readiness" % port, timeout=5) as reply:
                    assert reply.status == 200
                    break
            except urllib.error.URLError:
                assert time.monotonic() < deadline and child.poll() is None, child.communicate()
                time.sleep(0.05)
        interrupted_at = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        assert time.monotonic() - interrupted_at < 0.5
    finally:
        child.kill()
    assert out == "interrupted\n", err
