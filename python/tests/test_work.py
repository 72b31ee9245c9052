"""Work items served by a Python runner: the three methods, failures, item ids and aborts."""
import threading

import grpc
import pytest

from vandelor_protocol import register_item_abort_callback
from vandelor_protocol.api.status import status_code_pb2
from runners import EchoRunner, Running, make_runner, run_python, text_output, texts_of


@pytest.mark.parametrize("workers", [1, 2])
def test_each_method_reaches_its_hook(fake_api, runner_env, workers):
    cases = [
        ("unary", "u1", ("hello runner",), [["echo: hello runner"]]),
        ("generate", "g1", ("one two three",), [["one"], ["two"], ["three"]]),
        ("stream", "s1", ("first", "second"), [["echo: first"], ["echo: second"]]),
    ]
    runner = make_runner(EchoRunner, fake_api, workers=workers)
    for method, item_id, texts, _ in cases:
        fake_api.add_item(method, item_id, *texts)
    with Running(runner):
        for method, item_id, _, expected in cases:
            posted = fake_api.wait_posted(item_id, len(expected))
            assert [texts_of(m) for m in posted] == expected, method
            assert all(m.status.code == status_code_pb2.SUCCESS for m in posted)
            assert all(m.runner_id == "r1" for m in posted)
    # Each hook ran on a worker thread, inside its item's cycle.
    assert sorted(set(runner.seen_item_ids)) == ["g1", "s1", "u1"]


class Failing(EchoRunner):
    error = None

    def runner_item_predict(self, request):
        raise self.error

    def runner_item_generate(self, request):
        yield text_output("before")
        raise self.error


@pytest.mark.parametrize("error, kind", [
    (ValueError("bad input"), "ValueError"),
    (RuntimeError("model crashed"), "RuntimeError"),
    (KeyError("missing"), "KeyError"),
])
@pytest.mark.parametrize("method", ["unary", "generate"])
def test_hook_error_is_posted_with_python_traceback(fake_api, runner_env, error, kind, method):
    class Runner(Failing):
        pass

    Runner.error = error
    runner = make_runner(Runner, fake_api)
    fake_api.add_item(method, "f1", "some text")
    with Running(runner):
        posted = fake_api.wait_posted("f1", 2 if method == "generate" else 1)
    failure = posted[-1]
    assert failure.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert failure.status.details == str(error)
    # The host's hook made the failure output from the same status.
    assert failure.runner_item_outputs[0].multi_output_response.status.code == \
        status_code_pb2.RUNNER_PROCESSING_FAILED
    trace = list(failure.status.stack_trace)
    hook = "runner_item_predict" if method == "unary" else "runner_item_generate"
    assert any(line.startswith('  File "%s"' % __file__) and line.endswith(", in " + hook) for line in trace), trace
    assert "        raise self.error" in trace or "    raise self.error" in trace, trace
    assert trace[-1] == "%s: %s" % (kind, error), trace


class _HostsOwnExit(BaseException):
    pass


@pytest.mark.parametrize("method, error", [
    ("unary", SystemExit(5)),
    ("unary", GeneratorExit()),
    ("unary", _HostsOwnExit("leaving")),
    ("generate", SystemExit(6)),
    ("generate", _HostsOwnExit("leaving")),
])
def test_an_error_that_is_no_exception_ends_the_worker_and_start_raises_it(fake_api, runner_env, method, error):
    class Runner(Failing):
        pass

    Runner.error = error
    runner = make_runner(Runner, fake_api)
    fake_api.add_item(method, "x1", "some text")
    raised = []

    def run():
        try:
            runner.start()
        except BaseException as e:  # noqa: B902 - handed to the test
            raised.append(e)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(30)
    try:
        assert not worker.is_alive(), "start() did not end"
        assert raised == [error]
        # It is no failure of the item: nothing is posted for it after what the hook gave.
        before = [["before"]] if method == "generate" else []
        if before:
            fake_api.wait_posted("x1", 1)
        assert [texts_of(m) for m in fake_api.posted("x1")] == before
    finally:
        runner.stop()
        worker.join(30)


def test_wrong_result_type_is_a_failure_of_the_item(fake_api, runner_env):
    class Runner(EchoRunner):
        def runner_item_predict(self, request):
            return {"text": "not a message"}

    runner = make_runner(Runner, fake_api)
    fake_api.add_item("unary", "w1", "x")
    with Running(runner):
        failure = fake_api.wait_posted("w1", 1)[0]
    assert failure.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert "must be a RunnerItemOutput, not dict" in failure.status.details


def _thread_name():
    with open("/proc/self/task/%d/comm" % threading.get_native_id()) as f:
        return f.read().strip()


def test_cancellation_reaches_the_abort_callback(fake_api, runner_env):
    calls = []
    aborted = threading.Event()

    def on_abort(item_id):
        from vandelor_protocol import get_item_id
        calls.append((item_id, _thread_name(), get_item_id()))
        aborted.set()

    class Slow(EchoRunner):
        def runner_item_generate(self, request):
            for word in request.post_model_outputs_request.inputs[0].data.text.raw.split():
                yield text_output(word)
                if aborted.wait(0.2):
                    return

    register_item_abort_callback(on_abort)
    try:
        runner = make_runner(Slow, fake_api)
        fake_api.add_item("generate", "cancel-me", " ".join("w%d" % i for i in range(50)))
        with Running(runner):
            fake_api.wait_posted("cancel-me", 1)
            fake_api.cancel("cancel-me")
            assert aborted.wait(30), "the abort callback was not called"
    finally:
        register_item_abort_callback(None)
    item_id, thread_name, item_id_in_callback = calls[0]
    assert item_id == "cancel-me"
    assert thread_name.startswith("abort-"), thread_name
    assert item_id_in_callback is None
    assert len(fake_api.posted("cancel-me")) < 50


class _Rejected(grpc.RpcError):
    def __init__(self, code):
        self._code = code

    def code(self):
        return self._code

    def details(self):
        return "the model server refused the request"


@pytest.mark.parametrize("code", [grpc.StatusCode.INVALID_ARGUMENT, grpc.StatusCode.UNAVAILABLE])
def test_a_grpc_error_of_a_hook_is_the_failure_of_its_item(fake_api, runner_env, code):
    class Runner(EchoRunner):
        def runner_item_predict(self, request):
            if request.post_model_outputs_request.inputs[0].data.text.raw == "refuse":
                raise _Rejected(code)
            return super().runner_item_predict(request)

    runner = make_runner(Runner, fake_api)
    fake_api.add_item("unary", "e1", "refuse")
    fake_api.add_item("unary", "e2", "fine")
    # The model's own call to another service failed: that is the item's failure, not the runner's
    # connection trouble, and the worker goes on with the next item.
    with Running(runner):
        failure = fake_api.wait_posted("e1", 1)[0]
        after = fake_api.wait_posted("e2", 1)[0]
    assert failure.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert "the model server refused the request" in failure.status.details
    assert after.status.code == status_code_pb2.SUCCESS
    assert texts_of(after) == ["echo: fine"]


def test_stop_from_python_waits_for_a_hook_without_holding_the_gil(fake_api, runner_env):
    # stop() waits for the workers; a hook that still needs the GIL to finish must get it meanwhile.
    runner = make_runner(EchoRunner, fake_api, workers=2, word_pause=0.2)
    fake_api.add_item("generate", "g1", "one two three four five")
    running = Running(runner).__enter__()
    fake_api.wait_posted("g1", 1)
    stopper = threading.Thread(target=runner.stop, daemon=True)
    stopper.start()
    stopper.join(30)
    assert not stopper.is_alive(), "stop() did not return while a hook was running"
    assert [texts_of(m) for m in fake_api.wait_posted("g1", 5)] == [["one"], ["two"], ["three"], ["four"], ["five"]]
    running.__exit__(None, None, None)


def test_a_request_iterator_kept_beyond_its_item_is_at_its_end(fake_api, runner_env):
    class Keeping(EchoRunner):
        kept = None

        def runner_item_stream(self, request_iterator):
            # Answers the first request only and keeps the iterator with the rest unread.
            Keeping.kept = request_iterator
            yield text_output("echo: " + next(request_iterator).post_model_outputs_request.inputs[0].data.text.raw)

    runner = make_runner(Keeping, fake_api)
    fake_api.add_item("stream", "s1", "a", "b", "c")
    with Running(runner):
        fake_api.wait_posted("s1", 1)
        fake_api.add_item("unary", "u1", "next item")
        fake_api.wait_posted("u1", 1)
        # The stream's cycle is over; its requests are gone, not waited for.
        with pytest.raises(StopIteration):
            next(Keeping.kept)


@pytest.mark.parametrize("workers, on_the_caller", [(1, True), (2, False)])
def test_single_worker_runs_the_hooks_on_the_thread_that_called_start(fake_api, runner_env, workers,
                                                                     on_the_caller):
    class Runner(EchoRunner):
        def runner_item_predict(self, request):
            self.hook_thread = threading.current_thread()
            return super().runner_item_predict(request)

    runner = make_runner(Runner, fake_api, workers=workers)
    fake_api.add_item("unary", "m1", "hello")

    def stop_once_posted():
        fake_api.wait_posted("m1", 1)
        runner.stop()

    stopper = threading.Thread(target=stop_once_posted)
    stopper.start()
    runner.start()
    stopper.join()
    assert (runner.hook_thread is threading.current_thread()) == on_the_caller


@pytest.mark.parametrize("result, type_name", [(42, "int"), (None, "NoneType")])
@pytest.mark.parametrize("method", ["generate", "stream"])
def test_a_result_that_is_not_iterable_is_posted_with_pythons_own_error(fake_api, runner_env, method, result,
                                                                       type_name):
    class Runner(EchoRunner):
        def runner_item_generate(self, request):
            return result

        def runner_item_stream(self, request_iterator):
            return result

    runner = make_runner(Runner, fake_api)
    fake_api.add_item(method, "n1", "x")
    with Running(runner):
        failure = fake_api.wait_posted("n1", 1)[0]
    assert failure.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert failure.status.details == "'%s' object is not iterable" % type_name
    assert failure.status.stack_trace[-1].endswith("TypeError: '%s' object is not iterable" % type_name)


def test_a_hooks_error_is_logged_with_its_python_traceback(fake_api, runner_env, capfd):
    class Runner(EchoRunner):
        def runner_item_predict(self, request):
            return {}["missing_key"]

    runner = make_runner(Runner, fake_api)
    fake_api.add_item("unary", "k1", "x")
    with Running(runner):
        fake_api.wait_posted("k1", 1)
    err = capfd.readouterr().err
    line = next(n for n, text in enumerate(open(__file__), 1) if 'return {}["missing_key"]' in text)
    assert "Traceback (most recent call last):" in err, err
    assert 'File "%s", line %d, in runner_item_predict' % (__file__, line) in err, err
    assert "KeyError: 'missing_key'" in err, err
    # As Python shows it: no C++ type that carried it on the way.
    assert "vandelor_protocol::" not in err and "Caused by" not in err, err


def test_an_error_a_hook_swallowed_is_let_go_when_the_hook_returns(fake_api, runner_env):
    import gc
    import weakref
    from vandelor_protocol import _core

    class Marker:
        pass

    refs = []

    class Runner(EchoRunner):
        def runner_item_predict(self, request):
            marker = Marker()
            refs.append(weakref.ref(marker))
            try:
                _core._set_time_scale(-1)  # an error raised from C++
            except Exception:
                pass
            return super().runner_item_predict(request)

    runner = make_runner(Runner, fake_api)
    fake_api.add_item("unary", "c1", "x")
    with Running(runner):
        fake_api.wait_posted("c1", 1)
        gc.collect()
        # The hook's frame (and its locals) went with the hook.
        assert refs[0]() is None


def test_registering_while_the_old_callback_is_let_go_does_not_deadlock():
    # The old callback's __del__ lets the GIL go; another registration comes in meanwhile.
    code = ("import threading, time\n"
            "from vandelor_protocol import register_item_abort_callback\n"
            "entered = threading.Event()\n"
            "class Callback:\n"
            "    def __call__(self, item_id):\n"
            "        pass\n"
            "    def __del__(self):\n"
            "        entered.set()\n"
            "        time.sleep(0.3)\n"
            "register_item_abort_callback(Callback())\n"
            "def other():\n"
            "    entered.wait()\n"
            "    register_item_abort_callback(print)\n"
            "t = threading.Thread(target=other)\n"
            "t.start()\n"
            "register_item_abort_callback(len)\n"
            "t.join()\n"
            "print('done')\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
