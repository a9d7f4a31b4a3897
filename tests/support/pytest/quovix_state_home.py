"""Loaded into every pytest run of the suite (-p quovix_state_home): what a session keeps
per account key on the machine goes to a temporary directory, never to the user's
~/.local/state. The process gets one at once (servers started by module fixtures inherit
it); each test then gets its own, so two tests on one fake key start from nothing."""

import atexit
import os
import shutil
import tempfile

import pytest

_PROCESS_DIR = tempfile.mkdtemp(prefix="quovix-test-state-")
os.environ["XDG_STATE_HOME"] = _PROCESS_DIR
atexit.register(shutil.rmtree, _PROCESS_DIR, True)


@pytest.fixture(autouse=True)
def _quovix_state_home(tmp_path_factory, monkeypatch):
    # Beside the test's tmp_path, not in it: tests list what their tmp_path holds.
    state = tmp_path_factory.mktemp("xdg-state")
    monkeypatch.setenv("XDG_STATE_HOME", str(state))
    yield state
