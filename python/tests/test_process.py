"""Interrupts, SIGTERM and the interpreter's exit, in child processes against the emulator."""
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from runners import run_python

HERE = os.path.dirname(os.path.abspath(__file__))


def _emulator_path():
    """VP_EMULATOR (set by ctest), else the emulator of the build tree the package was loaded from."""
    if os.environ.get("VP_EMULATOR"):
        return os.environ["VP_EMULATOR"]
    import vandelor_protocol
    return os.path.join(os.path.dirname(vandelor_protocol.__file__), "..", "..", "vandelor-emulator")


class Emulator:
    def __init__(self, tmp_path, *items):
        port_file = tmp_path / "port"
        self.log_path = tmp_path / "emulator.log"
        args = [_emulator_path(), "--port", "0", "--port-file", str(port_file), "--timeout", "120"]
        for item in items:
            args += ["--item", item]
        self._log = open(self.log_path, "w")
        self.process = subprocess.Popen(args, stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not (port_file.exists() and port_file.read_text().strip()):
            assert time.monotonic() < deadline, "the emulator did not start"
            time.sleep(0.05)
        self.base_url = "http://127.0.0.1:" + port_file.read_text().strip()

    def lines(self):
        return self.log_path.read_text().splitlines()

    def wait_line(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while not any(text in line for line in self.lines()):
            assert time.monotonic() < deadline, "no emulator line with %r in %s" % (text, self.lines())
            time.sleep(0.05)

    def close(self):
        self.process.kill()
        self.process.wait()
        self._log.close()


@pytest.fixture
def emulator(tmp_path):
    if not os.path.exists(_emulator_path()):
        pytest.skip("vandelor-emulator is not built (VP_BUILD_EMULATOR off)")
    made = []

    def make(*items):
        made.append(Emulator(tmp_path, *items))
        return made[-1]

    yield make
    for e in made:
        e.close()


class Child:
    def __init__(self, *args):
        env = dict(os.environ, VANDELOR_USER_ID="u", VANDELOR_PAT="p")
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "child_host.py"), *args], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_stdout_line(self, expected):
        line = self.process.stdout.readline().strip()
        assert line == expected, (line, self.finish())
        return time.monotonic()

    def finish(self, timeout=60):
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out, err


@pytest.mark.parametrize("workers, status, returned", [(1, 0, True), (2, 130, False)])
def test_ctrl_c(emulator, workers, status, returned):
    api = emulator()
    child = Child("start", api.base_url, str(workers))
    child.wait_stdout_line("starting")
    api.wait_line("control connection from control-child")
    time.sleep(1.0)  # into the work loop
    interrupted_at = time.monotonic()
    child.process.send_signal(signal.SIGINT)
    if returned:
        # The single worker's wait for work lets the interrupt in at once.
        assert child.wait_stdout_line("start returned") - interrupted_at < 0.5
    code, out, err = child.finish()
    assert code == status, err
    assert returned or "start returned" not in out, out
    assert "Fatal Python error" not in err
    assert time.monotonic() - interrupted_at < 30
    if workers > 1:
        assert "KeyboardInterrupt caught by main thread. Shutting down..." in err
    else:
        assert "Worker thread interrupted, exiting." in err


def test_another_exception_of_a_signal_handler_is_raised_by_start(emulator):
    api = emulator()
    child = Child("start-exiting", api.base_url)
    child.wait_stdout_line("starting")
    api.wait_line("control connection from control-child")
    time.sleep(0.5)  # into the work loop's wait for work
    child.process.send_signal(signal.SIGUSR1)
    assert child.wait_stdout_line("start raised") > 0
    code, out, err = child.finish()
    assert code == 3, err


def test_ctrl_c_inside_the_single_workers_hook(emulator):
    api = emulator("unary:u1:hello")
    child = Child("slow-predict", api.base_url)
    # The single worker is the caller's thread: the hook runs on the main thread.
    child.wait_stdout_line("predict on the main thread: True")
    time.sleep(0.5)
    interrupted_at = time.monotonic()
    child.process.send_signal(signal.SIGINT)
    assert child.wait_stdout_line("start returned") - interrupted_at < 0.5
    code, out, err = child.finish()
    assert code == 0, err
    assert "Worker thread interrupted, exiting." in err
    # The interrupt is logged with the hook's Python traceback.
    assert "KeyboardInterrupt" in err and 'child_host.py", line' in err and "in runner_item_predict" in err, err
    time.sleep(0.5)
    assert not any("output for u1" in line for line in api.lines()), api.lines()


def test_a_second_ctrl_c_ends_the_single_workers_wait_for_an_earlier_call(fake_api):
    # The stream item's call is left with requests unread, so the API does not end it: after the
    # interrupt the worker waits for it, up to its grace, before start() returns.
    fake_api.add_item("stream", "s1", "a", "b", "c")
    fake_api.add_item("unary", "u1", "x")
    child = Child("keep-then-slow", fake_api.base_url)
    child.wait_stdout_line("predicting")
    child.process.send_signal(signal.SIGINT)
    time.sleep(0.5)
    assert child.process.poll() is None, child.finish()
    interrupted_at = time.monotonic()
    child.process.send_signal(signal.SIGINT)
    code, out, err = child.finish()
    assert time.monotonic() - interrupted_at < 0.5
    # An interrupt outside a cycle: the work loop ends the process.
    assert code == 130, err
    assert "start returned" not in out
    assert "Worker thread interrupted, exiting." in err
    assert "its worker gave up waiting for it to end." in err, err


def test_ctrl_c_while_the_constructor_waits_for_its_channel(tmp_path):
    # A port that takes connections and never answers: the first connection waits for its bound.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    try:
        child = Child("construct", "http://127.0.0.1:%d" % silent.getsockname()[1])
        child.wait_stdout_line("constructing")
        time.sleep(1.5)
        assert child.process.poll() is None
        interrupted_at = time.monotonic()
        child.process.send_signal(signal.SIGINT)
        code, out, err = child.finish()
        assert time.monotonic() - interrupted_at < 0.5
    finally:
        silent.close()
    assert "constructed" not in out
    assert code != 0 and "KeyboardInterrupt" in err, err


def test_sigterm_while_a_generate_hook_runs(emulator):
    api = emulator("generate:g1:one two three four five")
    child = Child("start", api.base_url, "2")
    child.wait_stdout_line("starting")
    api.wait_line('output for g1: SUCCESS "one"')
    child.process.send_signal(signal.SIGTERM)
    code, out, err = child.finish()
    assert code == 0, err
    assert "start returned" in out
    # stop() let the cycle finish: every word was posted.
    api.wait_line("item g1 finished: 5 output(s)")


@pytest.mark.parametrize("mode", ["start", "global"])
def test_sigterm_then_exit_stops_once_each(emulator, mode):
    api = emulator()
    child = Child(mode, api.base_url, "2")
    child.wait_stdout_line("starting")
    api.wait_line("control connection from control-child")
    child.process.send_signal(signal.SIGTERM)
    code, out, err = child.finish()
    assert code == 0, err
    assert "start returned" in out
    # A runner still referenced at exit (a module-level one) is stopped by the package's exit hook alone.
    assert err.count("Stopping runner...") == 2, err


def test_interpreter_exit_with_a_runner_still_running(emulator):
    api = emulator("generate:g1:" + " ".join("w%d" % i for i in range(12)))
    child = Child("exit-running", api.base_url)
    code, out, err = child.finish(timeout=120)
    assert code == 0, err
    assert "leaving with the runner running" in out
    assert "Fatal Python error" not in err and "terminate called" not in err, err


@pytest.mark.parametrize("round", range(3))
def test_interpreter_exit_while_a_library_thread_runs_python(round):
    # A buffered stream's read-ahead thread is inside the Python source, and back for the next item,
    # as the interpreter ends.
    code = ("import time\n"
            "from vandelor_protocol.utils.buffered_stream import BufferedStream\n"
            "def source():\n"
            "    while True:\n"
            "        time.sleep(0.01)\n"
            "        yield 1\n"
            "stream = BufferedStream(source(), buffer_size=0)\n"
            "next(stream)\n"
            "print('leaving', flush=True)\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "leaving\n"
    assert "Fatal Python error" not in result.stderr and "terminate called" not in result.stderr, result.stderr
