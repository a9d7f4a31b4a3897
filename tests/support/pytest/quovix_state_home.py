"""Loaded into every pytest run of the suite (-p quovix_state_home): what a session keeps
per account key on the machine goes to a temporary directory, never to the user's
~/.local/state. The process gets one at once (servers started by module fixtures inherit
it); each test then gets its own, so two tests on one fake key start from nothing. A
process started by a test program makes its directory inside its starter's
(QUOVIX_TEST_STATE_ROOT, as tests/support/test_state_home.cpp does), so that the starter
removes it even when this one is killed."""

import atexit
import os
import shutil
import tempfile

import pytest

_ROOT_VAR = "QUOVIX_TEST_STATE_ROOT"
_root = os.environ.get(_ROOT_VAR, "")
_nested = os.path.isabs(_root) and os.path.isdir(_root)
_PROCESS_DIR = tempfile.mkdtemp(prefix="quovix-test-state-", dir=_root if _nested else None)
os.environ["XDG_STATE_HOME"] = _PROCESS_DIR
if not _nested:
    os.environ[_ROOT_VAR] = _PROCESS_DIR
atexit.register(shutil.rmtree, _PROCESS_DIR, True)


@pytest.fixture(autouse=True)
def _quovix_state_home(tmp_path_factory, monkeypatch):
    # Beside the test's tmp_path, not in it: tests list what their tmp_path holds.
    state = tmp_path_factory.mktemp("xdg-state")
    monkeypatch.setenv("XDG_STATE_HOME", str(state))
    yield state
