"""Error kinds the runner library raises into Python."""
import grpc


class UserError(Exception):
    """Missing user configuration; only the runner's constructor raises it."""


class _RpcError(grpc.RpcError):
    """A failed API call of the runner library, with its gRPC status code and details."""

    def __init__(self, code, details):
        super().__init__(details)
        self._code = next((c for c in grpc.StatusCode if c.value[0] == code), grpc.StatusCode.UNKNOWN)
        self._details = details

    def code(self):
        return self._code

    def details(self):
        return self._details

    def __str__(self):
        return "<_RpcError of RPC that terminated with:\n\tstatus = %s\n\tdetails = \"%s\"\n>" % (
            self._code, self._details)
