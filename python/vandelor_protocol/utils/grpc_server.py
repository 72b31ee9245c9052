"""GRPCServer: a gRPC server with the runner's preset settings, for a host's Python servicers.

A Python servicer cannot be served by the C++ server class, so this one is a thin class on
Python's gRPC with the same preset options, ports and errors. Nothing in the package loads it.

    server = GRPCServer(futures.ThreadPoolExecutor(max_workers=8))
    port = server.add_port_to_server("0.0.0.0:0")
    add_MyServicer_to_server(servicer, server)
    server.start()
"""
import os

import grpc
from grpc import _server

from vandelor_protocol._core import _log_info


def _safe_get_value(name):
    value = os.environ.get(name)
    return "" if value is None else value


class GRPCServer(_server._Server):
    """The library's server class with fixed channel options and a bound on the calls served at once."""

    def __init__(self, thread_pool, max_msg_length=67108864, max_qsize=10, compression=None):
        options = [
            ("grpc.max_receive_message_length", max_msg_length),
            ("grpc.http2.min_ping_interval_without_data_ms", 60000),
            ("grpc.keepalive_permit_without_calls", 1),
        ]
        # The algorithm that stands for no compression adds nothing, as none does.
        if compression and int(getattr(compression, "value", compression)):
            options.append(("grpc.default_compression_algorithm", int(getattr(compression, "value", compression))))
        max_concurrent_rpcs = None if max_qsize is None else thread_pool._max_workers + max_qsize
        self.options = options
        self.max_concurrent_rpcs = max_concurrent_rpcs
        super().__init__(thread_pool, (), None, options, max_concurrent_rpcs, compression, None)

    def add_port_to_server(self, addr, enable_tls=False):
        """Adds a listening port at addr, with TLS from TLS_KEY_PATH and TLS_CERT_PATH when asked;
        returns the bound port."""
        cert_path = _safe_get_value("TLS_CERT_PATH")
        key_path = _safe_get_value("TLS_KEY_PATH")
        if not enable_tls:
            _log_info("Adding insecure port %s" % addr)
            return self.add_insecure_port(addr)
        with open(key_path, "rb") as f:
            private_key = f.read()
        with open(cert_path, "rb") as f:
            certificate_chain = f.read()
        credentials = grpc.ssl_server_credentials([(private_key, certificate_chain)])
        _log_info("Adding secure port %s" % addr)
        return self.add_secure_port(addr, credentials)
