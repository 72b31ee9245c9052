#!/usr/bin/python3
"""End-to-end cost per item: the Python echo host on this package, the C++ echo host, and a bare
call-per-item loop on Python's gRPC (the floor a runner written in Python alone would start from).

    PYTHONPATH=build/default/python /usr/bin/python3 python/bench/echo_bench.py [--build build/default]

Every host serves the same unary echo items from the same peer, the local API emulator. Each host
runs twice, with a small and a large number of items; the per-item time is the difference of the
two wall times divided by the difference of the item counts, so start-up costs cancel. CPU time
is the host process's user + system time over the same difference. Run by hand, not by ctest.
"""
import argparse
import os
import queue
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def floor_host(base_url):
    """A runner without the library: one ProcessRunnerItems call per item, on Python's gRPC."""
    import grpc
    from vandelor_protocol.api import service_pb2
    from vandelor_protocol.api.status import status_code_pb2

    channel = grpc.insecure_channel(base_url.replace("http://", ""))
    call = channel.stream_stream("/vandelor.api.V2/ProcessRunnerItems",
                                 request_serializer=service_pb2.PostRunnerItemOutputsRequest.SerializeToString,
                                 response_deserializer=service_pb2.MultiRunnerItemResponse.FromString)
    start = service_pb2.PostRunnerItemOutputsRequest(runner_id="floor", nodepool_id="np", compute_cluster_id="cc")
    start.status.code = status_code_pb2.RUNNER_STREAM_START
    while True:
        requests = queue.Queue()
        requests.put(start)
        responses = call(iter(requests.get, None), metadata=(("x-request-id", "runner-floor-p"),))
        for response in responses:
            if not response.runner_items:
                break
            item = response.runner_items[0]
            message = service_pb2.PostRunnerItemOutputsRequest(runner_item_id=item.id, runner_id="floor")
            message.status.code = status_code_pb2.SUCCESS
            out = message.runner_item_outputs.add().multi_output_response
            out.status.code = status_code_pb2.SUCCESS
            for item_input in item.post_model_outputs_request.inputs:
                output = out.outputs.add()
                output.status.code = status_code_pb2.SUCCESS
                output.data.text.raw = "echo: " + item_input.data.text.raw
            requests.put(message)
            break
        requests.put(None)
        for _ in responses:
            pass


def run_once(build, host, items, workers):
    """Seconds from the host's start until the emulator has every answer, and the host's CPU seconds."""
    with tempfile.TemporaryDirectory() as work:
        items_file = os.path.join(work, "items")
        with open(items_file, "w") as f:
            for i in range(items):
                f.write("unary:u%d:hello %d\n" % (i, i))
        port_file = os.path.join(work, "port")
        emulator = subprocess.Popen([os.path.join(build, "vandelor-emulator"), "--port", "0", "--port-file", port_file,
                                     "--items", items_file, "--exit-when-done", "--timeout", "600"],
                                    stdout=subprocess.DEVNULL)
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            time.sleep(0.01)
        base = "http://127.0.0.1:" + open(port_file).read().strip()
        env = dict(os.environ, VANDELOR_PAT="bench", VANDELOR_USER_ID="bench", LOG_LEVEL="WARNING",
                   PYTHONPATH=os.path.join(build, "python"))
        commands = {
            "cpp": [os.path.join(build, "examples", "echo-host"), "--base", base, "--workers", str(workers)],
            "python": ["/usr/bin/python3", os.path.join(ROOT, "examples", "echo_host.py"), "--base", base,
                       "--workers", str(workers)],
            "floor": ["/usr/bin/python3", os.path.abspath(__file__), "--floor", base],
        }
        began = time.monotonic()
        host_process = subprocess.Popen(commands[host], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        code = emulator.wait()
        elapsed = time.monotonic() - began
        host_process.send_signal(signal.SIGTERM if host != "floor" else signal.SIGKILL)
        _, _, usage = os.wait4(host_process.pid, 0)
        assert code == 0, "the emulator did not get every answer from the %s host" % host
        return elapsed, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--small", type=int, default=200)
    parser.add_argument("--large", type=int, default=1200)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3, help="runs per host and size; the best is kept")
    parser.add_argument("--floor", metavar="BASE_URL", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.floor:
        floor_host(args.floor)
        return
    results = {}
    for host in ("cpp", "python", "floor"):
        small = min(run_once(args.build, host, args.small, args.workers) for _ in range(args.repeat))
        large = min(run_once(args.build, host, args.large, args.workers) for _ in range(args.repeat))
        n = args.large - args.small
        results[host] = ((large[0] - small[0]) / n * 1e6, (large[1] - small[1]) / n * 1e6)
        print("%-7s %8.1f us/item wall %8.1f us/item CPU" % (host, *results[host]), flush=True)
    print("python/cpp  %.2fx per item" % (results["python"][0] / results["cpp"][0]))
    print("floor/python %.2fx per item" % (results["floor"][0] / results["python"][0]))


if __name__ == "__main__":
    sys.exit(main())
