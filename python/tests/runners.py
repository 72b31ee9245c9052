"""Small runners and helpers for the tests."""
import subprocess
import sys
import threading
import time

from vandelor_protocol import BaseRunner, get_item_id
from vandelor_protocol.api import service_pb2
from vandelor_protocol.api.status import status_code_pb2


def text_output(text):
    out = service_pb2.RunnerItemOutput()
    out.multi_output_response.status.code = status_code_pb2.SUCCESS
    output = out.multi_output_response.outputs.add()
    output.status.code = status_code_pb2.SUCCESS
    output.data.text.raw = text
    return out


def texts_of(message):
    return [o.data.text.raw for rio in message.runner_item_outputs for o in rio.multi_output_response.outputs]


class EchoRunner(BaseRunner):
    """Echoes its inputs and notes the item id each hook saw."""

    def __init__(self, word_pause=0.0, **kwargs):
        super().__init__(**kwargs)
        self.word_pause = word_pause
        self.seen_item_ids = []

    def runner_item_predict(self, request):
        self.seen_item_ids.append(get_item_id())
        return text_output("echo: " + request.post_model_outputs_request.inputs[0].data.text.raw)

    def runner_item_generate(self, request):
        self.seen_item_ids.append(get_item_id())
        for word in request.post_model_outputs_request.inputs[0].data.text.raw.split():
            time.sleep(self.word_pause)
            yield text_output(word)

    def runner_item_stream(self, request_iterator):
        for request in request_iterator:
            self.seen_item_ids.append(get_item_id())
            yield text_output("echo: " + request.post_model_outputs_request.inputs[0].data.text.raw)

    def get_runner_item_output_for_status(self, status):
        out = service_pb2.RunnerItemOutput()
        out.multi_output_response.status.CopyFrom(status)
        return out


def make_runner(cls, api, workers=1, **kwargs):
    return cls(runner_id="r1", nodepool_id="np", compute_cluster_id="cc", base_url=api.base_url,
               num_parallel_polls=workers, **kwargs)


class Running:
    """Runs runner.start() on a thread for the length of a with-block, then stops the runner."""

    def __init__(self, runner):
        self.runner = runner
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        try:
            self.runner.start()
        except BaseException as e:  # noqa: B902 - handed to the test
            self.error = e

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.runner.stop()
        self.thread.join(60)
        assert not self.thread.is_alive(), "start() did not return after stop()"
        assert self.error is None, self.error


def run_python(code, env=None):
    """Runs `code` in a fresh interpreter; the finished process, its output as text."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
