"""Building a Python runner: the abstract hooks, keyword arguments, errors and the Runner fields."""
import gc
import weakref

import pytest

from vandelor_protocol import BaseRunner
from vandelor_protocol.base_runner import UserError
from runners import EchoRunner

HOOKS = ["get_runner_item_output_for_status", "runner_item_predict", "runner_item_generate", "runner_item_stream"]


@pytest.fixture
def IDS(fake_api):
    return dict(runner_id="r1", nodepool_id="np", compute_cluster_id="cc", base_url=fake_api.base_url)


@pytest.mark.parametrize("missing", HOOKS)
def test_a_subclass_lacking_a_hook_cannot_be_constructed(runner_env, IDS, missing):
    body = {name: (lambda self, arg: None) for name in HOOKS if name != missing}
    Incomplete = type("Incomplete", (BaseRunner,), body)
    with pytest.raises(TypeError, match="Can't instantiate abstract class Incomplete with abstract method " + missing):
        Incomplete(**IDS)


def test_base_versions_of_the_hooks_raise_not_implemented(runner_env, IDS):
    runner = EchoRunner(**IDS)
    cases = [
        (BaseRunner.get_runner_item_output_for_status, "set_runner_item_output_status() not implemented in base class."),
        (BaseRunner.runner_item_predict, "runner_item_predict() not implemented"),
        (BaseRunner.runner_item_generate, "runner_item_generate() not implemented"),
        (BaseRunner.runner_item_stream, "runner_item_stream() not implemented"),
    ]
    for hook, message in cases:
        with pytest.raises(NotImplementedError) as raised:
            hook(runner, None)
        assert str(raised.value) == message


def test_arguments_by_position_and_by_name(runner_env, fake_api):
    by_position = EchoRunner.__mro__[1].__init__
    runner = EchoRunner.__new__(EchoRunner)
    by_position(runner, "r1", "np", "cc", "u-given", True, fake_api.base_url, "pat", None, 3)
    assert (runner.runner_id, runner.nodepool_id, runner.compute_cluster_id, runner.user_id) == ("r1", "np", "cc",
                                                                                               "u-given")
    assert runner.num_parallel_polls == 3
    assert runner.base == fake_api.base_url
    assert runner.max_batch_inputs == 3


def test_further_names_fill_the_runner_description(runner_env, IDS):
    runner = EchoRunner(description="an echo", num_replicas=2, **IDS)
    assert runner.runner_info.id == "r1"
    assert runner.runner_info.description == "an echo"
    assert runner.runner_info.num_replicas == 2
    # The attribute fallback: names the runner lacks come from the description.
    assert runner.description == "an echo"
    assert runner.num_replicas == 2
    assert not hasattr(runner, "pool")
    with pytest.raises(AttributeError):
        runner.no_such_name
    assert str(runner) == "Runner Details: \ndescription=an echo, num_replicas=2, id=r1\n"


@pytest.mark.parametrize("kwargs, env, error, message", [
    (dict(no_such_field=1), {}, ValueError, "no_such_field"),
    (dict(labels=["a"]), {}, TypeError, "labels"),
    ({}, {"VANDELOR_USER_ID": ""}, UserError,
     "Set VANDELOR_USER_ID as environment variables or pass user_id as input arguments"),
    ({}, {"VANDELOR_MAX_BATCH_SIZE": "many"}, ValueError, "VANDELOR_MAX_BATCH_SIZE"),
    ({}, {"MAX_CONN_ERROR_INTERVAL_SEC": ""}, ValueError, "MAX_CONN_ERROR_INTERVAL_SEC"),
])
def test_construction_errors_keep_their_kinds(runner_env, IDS, monkeypatch, kwargs, env, error, message):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(error, match=message):
        EchoRunner(**IDS, **kwargs)


def test_a_construction_error_keeps_no_frame_alive(runner_env, IDS, monkeypatch):
    # The error holds the frames it passed through; once handled, nothing else may hold it.
    monkeypatch.setenv("VANDELOR_USER_ID", "")

    class Local:
        pass

    def fail():
        local = Local()
        with pytest.raises(UserError):
            EchoRunner(**IDS)
        return weakref.ref(local)

    ref = fail()
    gc.collect()
    assert ref() is None


def test_user_error_is_an_ordinary_error():
    assert issubclass(UserError, Exception) and not issubclass(UserError, (ValueError, RuntimeError))
