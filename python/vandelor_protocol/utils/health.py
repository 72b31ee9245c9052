"""The HTTP health endpoint: the three process-wide health flags and the server that serves them.

The flags are class attributes of HealthProbeRequestHandler, shared with BaseRunner (which has the
handler among its bases): reading or writing them on the class, on a subclass or on a runner reads
or writes the one copy the runner library serves.

    GET /healthz/liveness    is_alive
    GET /healthz/readiness   is_ready
    GET /healthz/startup     is_startup
"""
from vandelor_protocol._core import HealthProbeRequestHandler, start_health_server_thread

__all__ = ["HealthProbeRequestHandler", "start_health_server_thread"]
