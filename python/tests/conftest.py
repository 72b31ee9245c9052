import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from fake_api import FakeApi  # noqa: E402


@pytest.fixture
def fake_api():
    api = FakeApi()
    yield api
    api.close()


@pytest.fixture
def runner_env(monkeypatch):
    """A user id and token for runners built in the test."""
    monkeypatch.setenv("VANDELOR_USER_ID", "test-user")
    monkeypatch.setenv("VANDELOR_PAT", "test-pat")
