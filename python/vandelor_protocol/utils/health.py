"""The HTTP health endpoint: the three process-wide health flags and the servers that serve them.

The flags are class attributes of HealthProbeRequestHandler, shared with BaseRunner (which has the
handler among its bases): reading or writing them on the class, on a subclass or on a runner reads
or writes the one copy the runner library serves.

    GET /healthz/liveness    is_alive     200 when set, else 500
    GET /healthz/readiness   is_ready
    GET /healthz/startup     is_startup   any other request target: 404

A handler object answers one request: HealthProbeRequestHandler("/healthz/liveness").do_GET()
sets its response_status from the matching probe (handle_liveness_probe() and the others).
"""
import threading

from vandelor_protocol._core import HealthProbeRequestHandler
from vandelor_protocol._core import start_health_server_thread as _start_server

__all__ = ["HealthProbeRequestHandler", "serve_health", "start_health_server_thread"]


def serve_health(address, port):
    """Serves the health probes on address ("" for every interface) and port (0: a free one) and
    never returns. Binding fails with OSError before anything is logged.

    The server runs on a thread of the runner library, so that this thread's wait stays open to
    Python's signal handlers (Ctrl-C ends it with KeyboardInterrupt)."""
    _start_server(port, address)
    threading.Event().wait()


def start_health_server_thread(port=8080, address=""):
    """Binds a health server on address and port and serves it on a background thread for the life of
    the process; returns the bound port. Binding fails with OSError in the caller."""
    return _start_server(port, address)
