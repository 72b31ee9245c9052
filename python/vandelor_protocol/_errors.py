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


class RequestStreamTimeout(Exception):
    """A request stream timed out: a work-stream message or a call's initial metadata did not arrive
    in time, or a buffered stream ran out of its total time."""


class RequestStreamEmpty(Exception):
    """A buffered stream's wait for one item ran out before its total time was spent."""


class RequestStreamUserTooSlow(Exception):
    """The client's request stream left too long a gap between two messages."""
