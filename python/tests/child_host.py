"""A host run as a child process by test_process.py: `child_host.py MODE BASE_URL`.

    start N         builds an echo runner with N workers and calls start() in the main thread
    start-exiting   as start 1, with a SIGUSR1 handler that raises SystemExit(3)
    slow-predict    one worker whose predict hook says on which thread it runs, then takes 8 s
    keep-then-slow  one worker whose stream hook answers the first request only (the API does not end
                    that call), then a predict hook that says "predicting" and takes 30 s
    construct       builds a runner (its first connection may wait) and says when it is built
    global N        as start, with an abort callback registered and the runner kept in a module-level
                    variable until the interpreter ends
    exit-running    starts the runner on a daemon thread and lets the interpreter exit once the
                    first output of a generate item has been made
"""
import signal
import sys
import threading
import time

from runners import EchoRunner, text_output
from vandelor_protocol import register_item_abort_callback


def build(base_url, workers, runner_class=EchoRunner, **kwargs):
    """The child's runner: `runner_class` with the test's ids and `workers` poll workers."""
    return runner_class(runner_id="child", nodepool_id="np", compute_cluster_id="cc", base_url=base_url,
                        num_parallel_polls=workers, **kwargs)


def main():
    # A host started from a shell without job control (pytest run in the background) inherits SIGINT as
    # ignored, and Python then installs no KeyboardInterrupt handler: give this host the one an interactive
    # session would have.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    mode, base_url = sys.argv[1], sys.argv[2]
    if mode == "start":
        runner = build(base_url, int(sys.argv[3]), word_pause=0.3)
        print("starting", flush=True)
        runner.start()
        print("start returned", flush=True)
    elif mode == "start-exiting":
        signal.signal(signal.SIGUSR1, lambda *_: sys.exit(3))
        runner = build(base_url, 1)
        print("starting", flush=True)
        try:
            runner.start()
        finally:
            print("start raised" if sys.exc_info()[0] is SystemExit else "start returned", flush=True)
    elif mode == "slow-predict":
        class Runner(EchoRunner):
            def runner_item_predict(self, request):
                print("predict on the main thread:", threading.current_thread() is threading.main_thread(),
                      flush=True)
                time.sleep(8)
                return super().runner_item_predict(request)

        runner = build(base_url, 1, Runner)
        runner.start()
        print("start returned", flush=True)
    elif mode == "keep-then-slow":
        class Runner(EchoRunner):
            def runner_item_stream(self, request_iterator):
                yield text_output("echo: " + next(request_iterator).post_model_outputs_request.inputs[0].data.text.raw)

            def runner_item_predict(self, request):
                print("predicting", flush=True)
                time.sleep(30)
                return super().runner_item_predict(request)

        runner = build(base_url, 1, Runner)
        runner.start()
        print("start returned", flush=True)
    elif mode == "construct":
        print("constructing", flush=True)
        build(base_url, 1)
        print("constructed", flush=True)
    elif mode == "global":
        global kept_runner
        register_item_abort_callback(lambda item_id: print("aborting", item_id, flush=True))
        kept_runner = build(base_url, int(sys.argv[3]))
        print("starting", flush=True)
        kept_runner.start()
        print("start returned", flush=True)
    elif mode == "exit-running":
        yielded = threading.Event()

        class Runner(EchoRunner):
            def runner_item_generate(self, request):
                for out in super().runner_item_generate(request):
                    yielded.set()
                    yield out

        runner = build(base_url, 2, Runner, word_pause=0.3)
        threading.Thread(target=runner.start, daemon=True).start()
        assert yielded.wait(60)
        print("leaving with the runner running", flush=True)


if __name__ == "__main__":
    main()
