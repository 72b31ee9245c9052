"""An in-process stand-in for the API's runner endpoint, on Python's gRPC at 127.0.0.1:0.

Work calls get the scripted items one call each (an idle call is answered empty after a short
wait); control calls get the cancellations asked for with cancel(). Every message a runner posts
with outputs is recorded.
"""
import queue
import threading
import time
from concurrent import futures

import grpc

from vandelor_protocol.api import resources_pb2, service_pb2
from vandelor_protocol.api.status import status_code_pb2

METHODS = {
    "unary": resources_pb2.UNARY_UNARY,
    "generate": resources_pb2.UNARY_STREAMING,
    "stream": resources_pb2.STREAMING_STREAMING,
}


def make_item(item_id, method, text):
    item = service_pb2.RunnerItem(id=item_id)
    item.processing_info.runner_method_type = METHODS[method]
    item.processing_info.status.code = status_code_pb2.SUCCESS
    request_input = item.post_model_outputs_request.inputs.add(id=item_id + "-input")
    request_input.data.text.raw = text
    return item


class FakeApi:
    def __init__(self, idle_wait=0.2):
        self._idle_wait = idle_wait
        self._items = queue.Queue()
        self._cancels = queue.Queue()
        self._cond = threading.Condition()
        self._posted = []  # PostRunnerItemOutputsRequest messages that carry outputs
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
        handler = grpc.method_handlers_generic_handler("vandelor.api.V2", {
            "ProcessRunnerItems": grpc.stream_stream_rpc_method_handler(
                self._process,
                request_deserializer=service_pb2.PostRunnerItemOutputsRequest.FromString,
                response_serializer=service_pb2.MultiRunnerItemResponse.SerializeToString),
        })
        self._server.add_generic_rpc_handlers((handler,))
        self.port = self._server.add_insecure_port("127.0.0.1:0")
        self._server.start()
        self.base_url = "http://127.0.0.1:%d" % self.port

    def close(self):
        self._server.stop(grace=None)

    def add_item(self, method, item_id, *texts):
        """Hands out one item: one request per text (a stream's requests), then the stream's end."""
        self._items.put((method, item_id, texts))

    def cancel(self, item_id):
        self._cancels.put(item_id)

    def posted(self, item_id=None):
        with self._cond:
            return [m for m in self._posted if item_id is None or m.runner_item_id == item_id]

    def wait_posted(self, item_id, count, timeout=30.0):
        """The first `count` messages posted for item_id; fails after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [m for m in self._posted if m.runner_item_id == item_id]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                assert left > 0, "only %d of %d outputs for %s: %s" % (len(found), count, item_id, found)
                self._cond.wait(left)

    def _process(self, request_iterator, context):
        start = next(request_iterator, None)
        if start is None:
            return
        if start.runner_id.startswith("control-"):
            yield from self._control(context)
            return
        try:
            method, item_id, texts = self._items.get(timeout=self._idle_wait)
        except queue.Empty:
            return
        for text in texts:
            response = service_pb2.MultiRunnerItemResponse()
            response.status.code = status_code_pb2.SUCCESS
            response.runner_items.append(make_item(item_id, method, text))
            yield response
        if method == "stream":
            end = service_pb2.MultiRunnerItemResponse()
            end.status.code = status_code_pb2.RUNNER_STREAM_END
            yield end
        for message in request_iterator:
            if message.runner_item_outputs:
                with self._cond:
                    self._posted.append(message)
                    self._cond.notify_all()

    def _control(self, context):
        while context.is_active():
            try:
                item_id = self._cancels.get(timeout=0.05)
            except queue.Empty:
                continue
            response = service_pb2.MultiRunnerItemResponse()
            response.status.code = status_code_pb2.SUCCESS
            item = response.runner_items.add(id=item_id)
            item.processing_info.status.code = status_code_pb2.RUNNER_ITEM_CANCELLED
            yield response
