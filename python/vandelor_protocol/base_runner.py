"""The runner: BaseRunner and the process-wide cancellation machinery.

The work itself runs in the C++ runner library (vandelor_protocol._core): its worker threads long-poll
the API and call the hooks of the Python subclass, each with the GIL taken only while Python runs.
"""
import atexit

import grpc  # noqa: F401  (loaded with the runner, as the library's errors derive from it)

from vandelor_protocol.api import resources_pb2, service_pb2  # noqa: F401
from vandelor_protocol.api.status import status_code_pb2, status_pb2  # noqa: F401
from vandelor_protocol._errors import UserError
from vandelor_protocol import _core

# What the auto-annotation tasks read once: a variable that holds no number fails the loading here.
_core._read_settings()

from vandelor_protocol.utils import buffered_stream, constants, health  # noqa: E402,F401
from vandelor_protocol._core import (_default_abort_callback, get_item_id,  # noqa: E402
                                     register_item_abort_callback, shutdown_abort_executor)

_core._load_message_types()
# Registered first, so it runs last: after every runner's stop(), no library thread may call
# into Python any more.
atexit.register(_core._mark_python_ending)

_HOOKS = ("get_runner_item_output_for_status", "runner_item_predict", "runner_item_generate",
          "runner_item_stream")


class BaseRunner(_core.BaseRunner):
    """The runner a host derives from; it supplies all four work hooks and calls start().

    Extra keyword arguments of the constructor fill fields of the Runner description by name; a
    name the runner lacks is looked up on that description.
    """

    def __new__(cls, *args, **kwargs):
        missing = [name for name in _HOOKS if getattr(cls, name) is getattr(BaseRunner, name)]
        if missing:
            raise TypeError("Can't instantiate abstract class %s with abstract method%s %s" %
                            (cls.__name__, "s" if len(missing) > 1 else "", ", ".join(missing)))
        return super().__new__(cls)

    def __init__(self, runner_id, nodepool_id, compute_cluster_id, user_id=None, check_runner_exists=True,
                 base_url=_core.DEFAULT_BASE_URL, pat=None, token=None,
                 num_parallel_polls=_core.DEFAULT_NUM_PARALLEL_POLLS, health_check_port=8080, **kwargs):
        _core.BaseRunner.__init__(self, runner_id, nodepool_id, compute_cluster_id, user_id, check_runner_exists,
                                  base_url, pat, token, num_parallel_polls, health_check_port,
                                  list(kwargs.items()))
        atexit.register(self.stop)

    def get_runner_item_output_for_status(self, status):
        raise NotImplementedError("set_runner_item_output_status() not implemented in base class.")

    def runner_item_predict(self, request):
        raise NotImplementedError("runner_item_predict() not implemented")

    def runner_item_generate(self, request):
        raise NotImplementedError("runner_item_generate() not implemented")

    def runner_item_stream(self, request_iterator):
        raise NotImplementedError("runner_item_stream() not implemented")

    def __getattr__(self, name):
        # Only reached for names the runner lacks.
        if name == "runner_info":
            raise AttributeError(name)
        try:
            info = _core.BaseRunner.runner_info.__get__(self)
        except Exception:
            raise AttributeError("'%s' object has no attribute '%s'" % (type(self).__name__, name)) from None
        return getattr(info, name)


__all__ = ["BaseRunner", "get_item_id", "register_item_abort_callback", "shutdown_abort_executor"]
