"""The module's session entry: run, _check_can_run and _after_fork_in_child, with hot hooks
from a C++ test library whose addresses and counters ctypes reads. Every file a session
writes stays inside the test's own temporary directory."""

import ctypes
import errno
import http.server
import json
import os
import socket
import threading
import time

import pytest

import _live

HOOKS = ctypes.CDLL(os.environ["QUOVIX_TEST_HOOKS"])
for _name in ("qv_test_calls", "qv_test_bad_record", "qv_test_bad_context"):
    getattr(HOOKS, _name).restype = ctypes.c_uint64
    getattr(HOOKS, _name).argtypes = [ctypes.c_int]
HOOKS.qv_test_record_marker.restype = ctypes.c_uint64
HOOKS.qv_test_last_param.restype = ctypes.c_int64
HOOKS.qv_test_params_seen.restype = ctypes.c_int64
MARKER = HOOKS.qv_test_record_marker().to_bytes(8, "little")

HOOK_NAMES = ["on_book", "on_fill", "on_quoting", "on_connection", "on_params"]


def address(name):
    return ctypes.cast(getattr(HOOKS, "qv_test_" + name), ctypes.c_void_p).value


def calls(index):
    return HOOKS.qv_test_calls(index)


def program(**overrides):
    p = {
        "hooks": {name: address(name) for name in HOOK_NAMES},
        "timers": [(address("timer_a"), 50_000_000), (address("timer_b"), 1_000_000_000_000)],
        "record": MARKER + bytes(24),
        "param_bytes": 16,
        "param_fields": [],
    }
    p.update(overrides)
    return p


def field(name, kind, offset, raw_offset=-1):
    return {"name": name, "type": kind, "offset": offset, "raw_offset": raw_offset,
            "min": None, "max": None, "default": 0, "doc": ""}


def exchange_info(instruments):
    symbols = []
    for k in range(instruments):
        symbols.append({
            "symbol": f"S{k}USDT", "status": "TRADING", "baseAsset": f"S{k}",
            "quoteAsset": "USDT", "orderTypes": ["LIMIT", "LIMIT_MAKER", "MARKET"],
            "filters": [
                {"filterType": "PRICE_FILTER", "tickSize": "0.01000000",
                 "minPrice": "0.01000000", "maxPrice": "1000000.00000000"},
                {"filterType": "LOT_SIZE", "stepSize": "0.00100000", "minQty": "0.00100000",
                 "maxQty": "9000.00000000"},
                {"filterType": "NOTIONAL", "minNotional": "5.00000000",
                 "maxNotional": "9000000.00000000"},
            ]})
    return json.dumps({"serverTime": 0, "rateLimits": [], "symbols": symbols}).encode()


class ReferenceServer:
    """The venue's REST reference data from a loopback server of the test's own."""

    def __init__(self, instruments):
        body = exchange_info(instruments)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def config_text(tmp_path, instruments=1, rest_url="https://127.0.0.1:1", engine_extra=""):
    # The market-data endpoints are a closed loopback port: nothing leaves the machine.
    text = f"""
[engine]
name = "mm1"
journal_dir = "{tmp_path}"
epoch_file = "{tmp_path}/session_epoch"
journal = false
{engine_extra}

[venues.bin]
kind = "binance_spot"
ws_url = "wss://127.0.0.1:1/ws"
ws_api_url = "wss://127.0.0.1:1/ws-api"
rest_url = "{rest_url}"
"""
    for k in range(instruments):
        text += f"""
[[instruments]]
venue = "bin"
symbol = "S{k}USDT"
base = "S{k}"
quote = "USDT"
tick = "0.01"
lot = "0.001"
"""
    return text


@pytest.fixture
def session_dir(tmp_path, monkeypatch):
    # A default path the session falls back to must land here, never in the tree.
    monkeypatch.chdir(tmp_path)
    return tmp_path


def write_config(tmp_path, instruments=1, name="live.toml", rest_url="https://127.0.0.1:1",
                 engine_extra=""):
    path = tmp_path / name
    path.write_text(config_text(tmp_path, instruments, rest_url, engine_extra))
    return str(path)


def options(tmp_path, **extra):
    o = {"dry_run": True, "status": str(tmp_path / "mm1.status"), "no_journal": True}
    o.update(extra)
    return o


def run(path, opts, prog, channel, params=None, slow=False, meta="meta text"):
    return _live.run(path, opts, "hot", params or {}, prog, meta, channel, slow, 0)


def journal_sections(path):
    """Section 2 (parameter list) and section 3 (meta text) of a journal file."""
    data = path.read_bytes()
    assert data[:4] == b"QVJ1"
    u32 = lambda at: int.from_bytes(data[at:at + 4], "little")
    padded = lambda n: (n + 63) // 64 * 64
    params_at = 256 + 128 * u32(12) + padded(u32(116))
    meta_at = params_at + padded(u32(136))
    return u32(132), data[params_at:params_at + u32(136)], data[meta_at:meta_at + u32(144)]


# ---- The hot program, refused before anything starts

@pytest.mark.parametrize("change, error, text", [
    ({"hooks": {"on_Book": 1}}, ValueError, "quovix: 'on_Book' is not a hot hook"),
    ({"hooks": {"on_book": 0}}, ValueError, "quovix: a hot hook address is 0"),
    ({"timers": [(1, 1000)] * 17}, ValueError, "quovix: more than 16 hot timer hooks"),
    ({"timers": [(1, 0)]}, ValueError, "quovix: a hot timer period must be positive"),
    ({"timers": [(0, 0)]}, ValueError, "quovix: a hot timer period must be positive"),
    ({"timers": [(0, 1000)]}, ValueError, "quovix: a hot hook address is 0"),
    ({"hooks": {"on_book": -1}}, RuntimeError, None),
    ({"hooks": {"on_book": 1.5}}, RuntimeError, None),
    ({"param_fields": [field("x", "float", 0)]}, ValueError,
     "quovix: parameter 'x' has type 'float'; expected int, double or bool"),
    ({"param_fields": [field("x", "int", 9)]}, ValueError,
     "quovix: parameter 'x' lies outside the parameter block"),
    ({"param_fields": [field("x", "bool", 0), field("x", "int", 8)]}, ValueError,
     "quovix: parameter 'x' is declared twice"),
])
def test_bad_programs_raise_before_the_session(session_dir, change, error, text):
    channel = _live.SlowChannel(["S0USDT"], 16)
    with pytest.raises(error) as raised:
        run(write_config(session_dir), options(session_dir), program(**change), channel)
    if text is not None:
        assert str(raised.value) == text
    # Nothing started: the channel is still usable and another session may run.
    assert not channel.closed
    assert _live._check_can_run() is None


def test_missing_program_keys_raise_key_error(session_dir):
    p = program()
    del p["param_bytes"]
    with pytest.raises(KeyError):
        run(write_config(session_dir), options(session_dir), p, _live.SlowChannel(["S0USDT"], 16))


def test_16_timers_are_accepted_and_the_engine_refuses_a_short_record(session_dir, capfd):
    p = program(record=MARKER, timers=[(address("timer_a"), 1000)] * 16)
    channel = _live.SlowChannel(["S0USDT"], 16)
    result = run(write_config(session_dir), options(session_dir), p, channel)
    assert result == (3, None, 0)
    assert "quovix: hot: invalid hot program\n" in capfd.readouterr().err
    assert channel.closed


def test_probe_calls_every_hook_and_timer_once_before_the_session_refuses(session_dir, capfd):
    HOOKS.qv_test_reset()
    p = program(param_fields=[field("flag", "bool", 15)])
    channel = _live.SlowChannel(["S0USDT"], 16)
    params = {2.5: 1, True: "x"}
    result = run(write_config(session_dir), options(session_dir), p, channel, params)
    assert result == (3, None, 0)
    err = capfd.readouterr().err
    # Keys reach the session as their str() texts.
    assert "quovix: hot: unknown parameter '2.5' (see --list-strategies)" in err
    for index in range(7):
        assert calls(index) == 1, index
        assert HOOKS.qv_test_bad_record(index) == 0, index
        assert HOOKS.qv_test_bad_context(index) == 0, index
    assert channel.closed


# ---- Failures after the lock is released are exit codes

def test_a_config_that_does_not_parse_closes_the_channel(session_dir, capfd):
    path = session_dir / "bad.toml"
    path.write_text("[engine]\ncpu = \n")
    channel = _live.SlowChannel(["S0USDT"], 16)
    assert run(str(path), options(session_dir), program(), channel) == (3, None, 0)
    assert capfd.readouterr().err.startswith("quovix: ")
    assert channel.closed
    assert channel.publish(-1, [0], [1]) is False
    with pytest.raises(ValueError, match="quovix: the SlowChannel belongs to a session that has ended"):
        run(str(path), options(session_dir), program(), channel)


def test_a_closed_channel_is_refused(session_dir):
    channel = _live.SlowChannel(["S0USDT"], 16)
    channel.close()
    with pytest.raises(ValueError, match="belongs to a session that has ended"):
        run(write_config(session_dir), options(session_dir), program(), channel)


def test_a_channel_smaller_than_the_table(session_dir, capfd):
    channel = _live.SlowChannel(["S0USDT", "S1USDT"], 16)
    result = run(write_config(session_dir, 3), options(session_dir), program(), channel)
    assert result == (3, None, 0)
    assert "quovix: the slow channel is smaller than the instrument table\n" in capfd.readouterr().err


def test_takeover_with_a_dry_run(session_dir, capfd):
    channel = _live.SlowChannel(["S0USDT"], 16)
    result = run(write_config(session_dir), options(session_dir, takeover=True), program(), channel)
    assert result == (2, None, 0)
    assert ("quovix: --standby and --takeover hand a keyed session over; not with --dry-run\n"
            in capfd.readouterr().err)


@pytest.mark.parametrize("key, value", [
    ("duration_ns", 1.5), ("duration_ns", "10"), ("log", 5), ("max_param_age_ms", 2.0),
])
def test_wrong_option_types_raise_the_cast_error(session_dir, key, value):
    channel = _live.SlowChannel(["S0USDT"], 16)
    with pytest.raises(RuntimeError):
        run(write_config(session_dir), options(session_dir, **{key: value}), program(), channel)
    assert not channel.closed
    assert _live._check_can_run() is None


def test_a_log_file_that_cannot_be_opened(session_dir, capfd):
    channel = _live.SlowChannel(["S0USDT"], 16)
    bad = str(session_dir / "no" / "such" / "dir" / "log")
    result = run(write_config(session_dir), options(session_dir, log=bad), program(), channel)
    assert result == (2, None, 0)
    assert f"quovix: cannot open log file {bad}\n" in capfd.readouterr().err


def test_a_missing_log_directory_under_an_existing_one_is_made(session_dir, capfd):
    # The venue's REST port is closed: the session opens its log in the new directory, gets as
    # far as the venue's reference data and names where it could not connect and why.
    channel = _live.SlowChannel(["S0USDT"], 16)
    log = session_dir / "logs" / "session.log"
    code, _, _ = run(write_config(session_dir), options(session_dir, log=str(log)), program(),
                     channel)
    err = capfd.readouterr().err
    assert code == 4, err
    assert log.is_file()
    refused = f"connect failed to https://127.0.0.1:1: {os.strerror(errno.ECONNREFUSED)}"
    assert (f"quovix: bin: exchangeInfo failed: {refused}\n" in err
            or f"quovix: bin: exchangeInfo failed: syscall: {refused}\n" in err), err


def test_after_fork_without_a_session_changes_nothing():
    assert _live._after_fork_in_child() is None
    assert _live._check_can_run() is None


# ---- A whole dry run

def test_dry_run_of_mm1_with_the_paper_venue(session_dir):
    HOOKS.qv_test_reset()
    log = session_dir / "session.log"
    channel = _live.SlowChannel(["S0USDT"], 16)
    seen = {"check": None, "fork": None, "published": 0}
    entered = threading.Event()
    done = threading.Event()

    def host_thread():
        # Runs while run() holds the session with the interpreter lock released.
        entered.wait(10)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                _live._check_can_run()
            except RuntimeError as e:
                seen["check"] = str(e)
                break
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                _live._check_can_run()
                text = "none"
            except RuntimeError as e:
                text = str(e)
            os.write(write_end, text.encode())
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as r:
            seen["fork"] = r.read().decode()
        os.waitpid(pid, 0)
        # Publishes until, and across, the session's end.
        while not channel.closed:
            if channel.publish(-1, [], []):
                seen["published"] += 1
        for _ in range(100):
            assert channel.publish(-1, [], []) is False
        done.set()

    os.register_at_fork(after_in_child=_live._after_fork_in_child)
    reference = ReferenceServer(1)
    t = threading.Thread(target=host_thread)
    t.start()
    entered.set()
    try:
        result = run(write_config(session_dir, rest_url=reference.url),
                     options(session_dir, duration_ns=2_000_000_000, log=str(log)), program(),
                     channel)
    finally:
        reference.close()
    t.join(30)
    assert done.is_set()
    code, failure, hook_calls = result
    assert code == 0, log.read_text()
    assert failure is None
    text = log.read_text()
    assert ("dry run: runs as engine mm1-dryrun and starts flat; no store, kill ledger, strategy "
            "state file or instance lock") in text
    assert not (session_dir / "runs" / "mm1-dryrun.db").exists()
    assert not (session_dir / "mm1-dryrun.db").exists()
    assert not (session_dir / "mm1.db").exists()
    # The 50 ms timer ran in the engine beside the probe's one call.
    assert calls(5) > 2
    assert hook_calls >= calls(5) - 1
    assert seen["check"] == ("quovix: a live session is already running in this process; run "
                             "one session per process")
    assert seen["fork"] == ("quovix: this process was forked while a live session was running "
                            "and cannot run one; start processes with the spawn or forkserver "
                            "method")
    assert seen["published"] > 0
    assert channel.published == seen["published"]
    assert _live._check_can_run() is None
    with pytest.raises(ValueError, match="belongs to a session that has ended"):
        run(write_config(session_dir), options(session_dir), program(), channel)


def test_params_reach_the_hooks_and_the_journal_header(session_dir):
    HOOKS.qv_test_reset()
    log = session_dir / "params.log"
    journal = session_dir / "params.qvj"
    # The engine thread is pinned to one CPU; the session moves the host's threads off it.
    cpu = max(os.sched_getaffinity(0))
    saved = os.sched_getaffinity(0)
    p = program(hooks={}, timers=[(address("timer_param"), 20_000_000)],
                param_fields=[field("width", "int", 8), field("fast", "bool", 15)])
    channel = _live.SlowChannel(["S0USDT"], 16)
    reference = ReferenceServer(1)
    try:
        code, failure, hook_calls = run(
            write_config(session_dir, rest_url=reference.url, engine_extra=f"cpu = {cpu}"),
            options(session_dir, duration_ns=500_000_000, log=str(log), no_journal=False,
                    journal=str(journal)),
            p, channel, params={"width": 42}, meta="grid v2 \u00e9")
    finally:
        reference.close()
        os.sched_setaffinity(0, saved)
    assert code == 0, log.read_text()
    assert failure is None
    # The probe saw the record's 0; every engine call the configured 42.
    assert calls(8) >= 2
    assert hook_calls >= 1
    assert HOOKS.qv_test_last_param() == 42
    assert HOOKS.qv_test_bad_record(8) == 0
    count, params, meta = journal_sections(journal)
    assert count == 2
    assert params == b"\x00\x05width\x02\x04fast"
    assert meta == "grid v2 \u00e9".encode()
    assert "thread affinity" in log.read_text()


@pytest.mark.parametrize("value, stored", [(True, 1), (False, 0)])
def test_a_python_bool_reaches_a_bool_parameter(session_dir, value, stored):
    HOOKS.qv_test_reset()
    log = session_dir / "bool.log"
    cpu = max(os.sched_getaffinity(0))
    saved = os.sched_getaffinity(0)
    p = program(hooks={}, timers=[(address("timer_param"), 20_000_000)],
                param_fields=[field("fast", "bool", 8)])
    channel = _live.SlowChannel(["S0USDT"], 16)
    reference = ReferenceServer(1)
    try:
        code, failure, _ = run(
            write_config(session_dir, rest_url=reference.url, engine_extra=f"cpu = {cpu}"),
            options(session_dir, duration_ns=300_000_000, log=str(log)),
            p, channel, params={"fast": value})
    finally:
        reference.close()
        os.sched_setaffinity(0, saved)
    assert code == 0, log.read_text() if log.exists() else ""
    assert failure is None
    assert calls(8) >= 2
    assert HOOKS.qv_test_last_param() == stored


def ask(path, command):
    """One command over the session's control socket, as an operator's client sends it."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(5)
        s.connect(path)
        s.send(command.encode())
        return s.recv(65536).decode()


def listening(path):
    """Whether the session accepts on path: the socket file appears at bind, before listen."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        try:
            s.connect(path)
        except (ConnectionRefusedError, FileNotFoundError):
            return False
    return True


def wait_until(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def test_param_over_the_control_socket_reaches_on_params(session_dir):
    HOOKS.qv_test_reset()
    log = session_dir / "param.log"
    width = field("width", "int", 8)
    width.update(min=1, max=10)
    p = program(hooks={"on_params": address("on_params")}, timers=[], param_bytes=24,
                param_fields=[width, field("fast", "bool", 16)])
    channel = _live.SlowChannel(["S0USDT"], 16)
    replies = {}
    failures = []

    def operator():
        ctl = None
        try:
            assert wait_until(lambda: list(session_dir.glob("*.ctl"))), "no control socket"
            ctl = str(next(session_dir.glob("*.ctl")))
            assert wait_until(lambda: listening(ctl)), "the control socket never listened"
            replies["status"] = ask(ctl, "status")
            replies["before"] = ask(ctl, "params")
            replies["width=3"] = ask(ctl, "param width=3")
            assert wait_until(lambda: HOOKS.qv_test_params_seen() == 3), "on_params never saw 3"
            replies["on_params calls"] = calls(4)
            assert wait_until(lambda: "applied=1 " in ask(ctl, "params"))
            replies["after"] = ask(ctl, "params")
            replies["width=11"] = ask(ctl, "param width=11")
            replies["width=x"] = ask(ctl, "param width=3 fast=maybe")
            replies["unchanged"] = ask(ctl, "params")
            replies["scoped"] = ask(ctl, "param width=7 -i S0USDT --source ops")
            assert wait_until(lambda: HOOKS.qv_test_params_seen() == 7), "on_params never saw 7"
            assert wait_until(lambda: "applied=2 " in ask(ctl, "params -i S0USDT"))
            replies["scoped after"] = ask(ctl, "params -i S0USDT")
            replies["status after"] = ask(ctl, "status")
            replies["empty"] = ask(ctl, "")
        except BaseException as e:
            failures.append(e)
        finally:
            if ctl is not None:
                replies["stop"] = ask(ctl, "stop")

    reference = ReferenceServer(1)
    t = threading.Thread(target=operator)
    t.start()
    try:
        code, failure, _ = run(write_config(session_dir, rest_url=reference.url),
                               options(session_dir, duration_ns=30_000_000_000, log=str(log)),
                               p, channel, params={"width": 4})
    finally:
        reference.close()
        t.join(30)
    if failures:
        raise failures[0]
    assert code == 0, log.read_text()
    assert failure is None
    # The status reply is the status text itself, without "ok".
    assert replies["status"].startswith("quovix-top  engine=mm1-dryrun strategy=hot session=")
    assert replies["status"].endswith("\n")
    assert replies["before"] == (
        "ok published=0 applied=0 pending=0 engine_updates=0 last_seq=0 last_origin=strategy "
        "last_source=-\nvalues=applied\nwidth=4\nfast=false\n")
    assert replies["width=3"] == "ok param queued seq=1 (every instrument)\n"
    assert replies["after"] == (
        "ok published=1 applied=1 pending=0 engine_updates=1 last_seq=1 last_origin=control "
        "last_source=-\nvalues=applied\nwidth=3\nfast=false\n")
    # Refused values answer with the row's reason and publish nothing, not even the good pair.
    assert replies["width=11"] == "error parameter 'width': value 11 outside [1, 10]\n"
    assert replies["width=x"] == ("error parameter 'fast': cannot parse 'maybe' as bool "
                                  "(true or false)\n")
    assert replies["unchanged"] == replies["after"]
    assert replies["scoped"] == "ok param queued seq=2 source=ops (instrument S0USDT)\n"
    assert replies["scoped after"] == (
        "ok published=2 applied=2 pending=0 engine_updates=2 last_seq=2 last_origin=control "
        "last_source=ops\nvalues=applied\nwidth=7\nfast=false\n")
    # status and params read the same control counts.
    assert "control published=2 applied=2\n" in replies["status after"], replies["status after"]
    assert replies["empty"] == "error empty command; `help` lists them\n"
    assert replies["stop"] == "ok stopping (kill switch, cancel-all, shutdown)\n"
    # One call for each accepted update (one instrument), none for the refused ones.
    assert replies["on_params calls"] >= 1
    assert calls(4) == replies["on_params calls"] + 1
    text = log.read_text()
    assert "control socket: param seq=1 source=-" in text
    assert "control socket: param seq=2 source=ops" in text


@pytest.mark.parametrize("params, text", [
    ({"width": "wide"}, "quovix: hot: parameter 'width': cannot parse 'wide' as int (a whole number)\n"),
    ({"width": 2.5}, "quovix: hot: parameter 'width': cannot parse '2.5' as int (a whole number)\n"),
])
def test_a_parameter_value_the_table_refuses(session_dir, capfd, params, text):
    p = program(param_fields=[field("width", "int", 8)])
    channel = _live.SlowChannel(["S0USDT"], 16)
    assert run(write_config(session_dir), options(session_dir), p, channel, params) == (3, None, 0)
    assert text in capfd.readouterr().err
    assert channel.closed


def test_a_failing_timer_is_the_first_hook_failure(session_dir):
    HOOKS.qv_test_reset()
    channel = _live.SlowChannel(["S0USDT"], 16)
    # The probe's call succeeds; the engine's first call of the 20 ms timer fails with 9.
    p = program(hooks={}, timers=[(address("timer_fails"), 20_000_000)])
    reference = ReferenceServer(1)
    try:
        code, failure, hook_calls = run(
            write_config(session_dir, rest_url=reference.url),
            options(session_dir, duration_ns=2_000_000_000, log=str(session_dir / "log")), p,
            channel)
    finally:
        reference.close()
    assert failure is not None, code
    assert {k: failure[k] for k in ("status", "fail_code", "hook", "timer")} == {
        "status": 9, "fail_code": 0, "hook": "", "timer": 0}
    assert failure["now_ns"] > 0
    # The failure removed the timer: the probe's call and the failing one.
    assert calls(7) == 2
    assert hook_calls == 1
    assert channel.closed
