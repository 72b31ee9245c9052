"""vandelor_protocol: turns a model into a worker of the Vandelor inference API.

A host subclasses BaseRunner, supplies its four work hooks and calls start().
"""
from vandelor_protocol.base_runner import (BaseRunner, get_item_id, register_item_abort_callback,
                                           shutdown_abort_executor)

__all__ = ["BaseRunner", "get_item_id", "register_item_abort_callback", "shutdown_abort_executor"]
