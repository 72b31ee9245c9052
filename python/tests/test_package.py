"""The package entry, the utils entry, the health flags and the Python GRPCServer."""
import os
import urllib.error
import urllib.request
from concurrent import futures

import grpc
import pytest

from runners import run_python


def _run(code):
    return run_python(code)


def test_the_package_offers_exactly_four_names_in_order():
    import vandelor_protocol
    names = ["BaseRunner", "get_item_id", "register_item_abort_callback", "shutdown_abort_executor"]
    assert vandelor_protocol.__all__ == names
    public = [n for n in vars(vandelor_protocol) if not n.startswith("_")
              and not isinstance(getattr(vandelor_protocol, n), type(vandelor_protocol))]
    assert sorted(public) == sorted(names)


def test_loading_the_package_does_not_load_the_grpc_server_module():
    result = _run("import sys, vandelor_protocol, vandelor_protocol.utils\n"
                  "print('vandelor_protocol.utils.grpc_server' in sys.modules)\n"
                  "print(hasattr(vandelor_protocol, 'GRPCServer'))\n"
                  "print([n for n in vars(vandelor_protocol.utils) if not n.startswith('__')\n"
                  "       and type(getattr(vandelor_protocol.utils, n)) is not type(sys)])")
    assert result.returncode == 0, result.stderr
    # utils defines nothing of its own: it only holds the modules loaded from it.
    assert result.stdout.split("\n")[:3] == ["False", "False", "[]"]


@pytest.mark.parametrize("variable", ["VANDELOR_DELAY_SKIP_SECONDS", "VANDELOR_DELAY_STOP_SECONDS",
                                      "VANDELOR_TASK_BATCH_SIZE", "VANDELOR_TASK_BATCH_INTERVAL_SECONDS",
                                      "VANDELOR_TASK_UPLOAD_QUEUE_SIZE"])
def test_a_number_variable_that_holds_no_number_fails_the_loading(variable):
    code = ("import sys\n"
            "try:\n"
            "    import vandelor_protocol\n"
            "except ValueError as e:\n"
            "    print('failed:', e)\n"
            "try:\n"
            "    from vandelor_protocol import BaseRunner\n"
            "except ValueError:\n"
            "    print('still failing')\n")
    env = dict(os.environ, **{variable: "abc"})
    result = run_python(code, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["failed: %s must hold an integer, not 'abc'" % variable,
                                          "still failing"], result.stdout


def _probe(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as reply:
            return reply.status
    except urllib.error.HTTPError as e:
        return e.code


def test_health_flags_are_the_ones_the_server_serves(runner_env, fake_api):
    from vandelor_protocol.utils.health import HealthProbeRequestHandler, start_health_server_thread
    from runners import EchoRunner
    port = start_health_server_thread(0, "127.0.0.1")
    cases = [("is_ready", "/healthz/readiness"), ("is_alive", "/healthz/liveness"), ("is_startup", "/healthz/startup")]
    for flag, path in cases:
        setattr(HealthProbeRequestHandler, flag, True)
        assert _probe(port, path) == 200, flag
        assert getattr(EchoRunner, flag) is True
        setattr(EchoRunner, flag, False)  # through a subclass: the same flag
        assert getattr(HealthProbeRequestHandler, flag) is False
        assert _probe(port, path) == 500, flag
    HealthProbeRequestHandler.is_ready = True
    EchoRunner(runner_id="r1", nodepool_id="np", compute_cluster_id="cc", base_url=fake_api.base_url)
    assert HealthProbeRequestHandler.is_ready is False  # a runner's construction clears the flags


def test_a_health_port_in_use_is_an_os_error():
    from vandelor_protocol.utils.health import start_health_server_thread
    port = start_health_server_thread(0, "127.0.0.1")
    with pytest.raises(OSError):
        start_health_server_thread(port, "127.0.0.1")


def test_grpc_server_presets():
    from vandelor_protocol.utils.grpc_server import GRPCServer
    pool = futures.ThreadPoolExecutor(max_workers=4)
    cases = [
        (dict(), 14, 3),
        (dict(max_qsize=None), None, 3),
        (dict(max_qsize=0), 4, 3),
        (dict(compression=grpc.Compression.NoCompression), 14, 3),
        (dict(compression=grpc.Compression.Gzip), 14, 4),
    ]
    for kwargs, limit, option_count in cases:
        server = GRPCServer(pool, **kwargs)
        assert server.max_concurrent_rpcs == limit, kwargs
        assert [k for k, _ in server.options][:3] == ["grpc.max_receive_message_length",
                                                     "grpc.http2.min_ping_interval_without_data_ms",
                                                     "grpc.keepalive_permit_without_calls"]
        assert len(server.options) == option_count, kwargs


def test_grpc_server_ports(monkeypatch):
    from vandelor_protocol.utils.grpc_server import GRPCServer
    server = GRPCServer(futures.ThreadPoolExecutor(max_workers=2))
    monkeypatch.setenv("TLS_KEY_PATH", "/nonexistent/key.pem")
    assert server.add_port_to_server("127.0.0.1:0") > 0  # no file is opened without TLS
    monkeypatch.delenv("TLS_KEY_PATH")
    with pytest.raises(FileNotFoundError):
        server.add_port_to_server("127.0.0.1:0", enable_tls=True)
    server.start()
    server.stop(None)
