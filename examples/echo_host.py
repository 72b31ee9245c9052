#!/usr/bin/python3
"""The example host in Python: an echo model served as a worker of the API.

    echo_host.py --base http://127.0.0.1:50051 --runner-id demo [--workers 2]

The twin of echo_host.cc. The personal access token comes from VANDELOR_PAT, the user id from
VANDELOR_USER_ID or --user-id. The host stops on SIGTERM (the runner's own handler), and start()
returns once the workers have finished their cycles. A cancelled item stops the work on it: the
abort callback marks it, and the generate and stream hooks stop before their next output.
"""
import argparse
import contextlib
import sys
import threading

from vandelor_protocol import BaseRunner, get_item_id, register_item_abort_callback
from vandelor_protocol.api import service_pb2
from vandelor_protocol.api.status import status_code_pb2
from vandelor_protocol.utils.health import start_health_server_thread


class ItemCancellations:
    """The items that hooks are working on, each with an event that the abort callback sets.

    A cancellation of an item no hook works on is dropped: the runner itself skips an item that
    was cancelled before it was handed on."""

    def __init__(self):
        self._lock = threading.Lock()
        self._working = {}

    def cancel(self, item_id):
        with self._lock:
            event = self._working.get(item_id)
        if event is not None:
            event.set()

    @contextlib.contextmanager
    def working_on_current_item(self):
        """The event of the item the calling hook works on (get_item_id()), for the block's life."""
        item_id, event = get_item_id(), threading.Event()
        with self._lock:
            self._working[item_id] = event
        try:
            yield event
        finally:
            with self._lock:
                if self._working.get(item_id) is event:
                    del self._working[item_id]


class EchoRunner(BaseRunner):
    """Echoes what it is given: one output per input ("echo: <text>", or the concept "frame" for an
    image), one output per word for a generate request, one output per request of a stream."""

    def __init__(self, word_pause=0.2, **kwargs):
        super().__init__(**kwargs)
        self.word_pause = word_pause
        self.cancellations = ItemCancellations()

    def runner_item_predict(self, request):
        out = service_pb2.RunnerItemOutput()
        response = out.multi_output_response
        response.status.code = status_code_pb2.SUCCESS
        for item_input in request.post_model_outputs_request.inputs:
            output = response.outputs.add()
            output.status.code = status_code_pb2.SUCCESS
            if item_input.data.image.base64:
                concept = output.data.concepts.add()
                concept.id = "frame"
                concept.value = 1.0
            else:
                output.data.text.raw = "echo: " + item_input.data.text.raw
        return out

    def runner_item_generate(self, request):
        with self.cancellations.working_on_current_item() as cancelled:
            for item_input in request.post_model_outputs_request.inputs:
                for word in item_input.data.text.raw.split():
                    if cancelled.wait(self.word_pause):
                        return  # the API cancelled the item: nobody reads the rest
                    out = service_pb2.RunnerItemOutput()
                    out.multi_output_response.status.code = status_code_pb2.SUCCESS
                    output = out.multi_output_response.outputs.add()
                    output.status.code = status_code_pb2.SUCCESS
                    output.data.text.raw = word
                    yield out

    def runner_item_stream(self, request_iterator):
        with self.cancellations.working_on_current_item() as cancelled:
            for request in request_iterator:
                if cancelled.is_set():
                    return
                yield self.runner_item_predict(request)

    def get_runner_item_output_for_status(self, status):
        out = service_pb2.RunnerItemOutput()
        out.multi_output_response.status.CopyFrom(status)
        return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", default="http://127.0.0.1:50051")
    parser.add_argument("--runner-id", default="echo-runner")
    parser.add_argument("--nodepool-id", default="local-nodepool")
    parser.add_argument("--compute-cluster-id", default="local-cluster")
    parser.add_argument("--user-id", default=None)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--health-port", type=int, default=-1)
    parser.add_argument("--word-pause", type=float, default=0.2, help="seconds between generated words")
    args = parser.parse_args()

    try:
        runner = EchoRunner(word_pause=args.word_pause, runner_id=args.runner_id, nodepool_id=args.nodepool_id,
                            compute_cluster_id=args.compute_cluster_id, user_id=args.user_id,
                            base_url=args.base, num_parallel_polls=args.workers)

        def abort(item_id):  # on the library's abort threads, for every cancelled item
            print("echo-host: aborting work for item", item_id, flush=True)
            runner.cancellations.cancel(item_id)

        register_item_abort_callback(abort)
        if args.health_port >= 0:
            start_health_server_thread(args.health_port)
            EchoRunner.is_ready = True
            EchoRunner.is_startup = True
        runner.start()
    except Exception as e:  # the same one-line report as the C++ host
        print("echo-host:", e, file=sys.stderr)
        return 1
    print("echo-host: runner stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
