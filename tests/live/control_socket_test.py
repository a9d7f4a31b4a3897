"""The control socket under an independent client (Python's own AF_UNIX sequenced-packet
socket): the help text, a refused command, an oversized request and stop. The server's
path comes from QUOVIX_CONTROL_TEST_SERVER (set by ctest)."""

import os
import socket
import subprocess
import tempfile

import pytest

PROGRAM = os.environ.get("QUOVIX_CONTROL_TEST_SERVER", "")


@pytest.fixture()
def server():
    if not PROGRAM:
        pytest.skip("QUOVIX_CONTROL_TEST_SERVER is not set")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "py.ctl")
        proc = subprocess.Popen([PROGRAM, path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            assert proc.stdout.readline() == "ready\n", proc.stderr.read()
            yield path, proc
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)


def ask(path, request: bytes) -> bytes:
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(5)
        s.connect(path)
        s.send(request)
        return s.recv(70000)


def test_commands_and_stop(server):
    path, proc = server
    assert oct(os.stat(path).st_mode & 0o777) == oct(0o600)
    help_text = ask(path, b"help")
    assert len(help_text) == 1557
    assert help_text.startswith(b"commands (one per datagram; status and help aside, ok or error)\n")
    assert help_text.count(b"\n") == 20
    assert ask(path, b"kill x") == b"error kill takes no arguments\n"
    assert ask(path, b"kill" + b" " * 4996) == (
        b"error the request is longer than 4096 bytes; nothing was done\n")
    assert ask(path, b"stop\n") == b"ok stopping (kill switch, cancel-all, shutdown)\n"
    out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    # Neither the refused kill nor the oversized one reached the engine.
    assert "posted" not in out
    assert out.strip().splitlines()[-1] == "served 4"
    assert not os.path.exists(path)
