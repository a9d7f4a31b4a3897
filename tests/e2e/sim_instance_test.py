"""One configuration file is one engine wherever it is started. Its relative paths (the
default journal_dir "runs" among them) belong to the file's directory: a second start from
another working directory is refused with exit 8 and trades nothing; a restart from another
directory finds the first session's store and takes a new epoch even when the epoch file is
gone or stale; and the example quoter's --standby and --takeover hand the account over by
hand (the holder's `handoff`, the holder killed, a take-over asked for)."""

import hashlib
import hmac
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from road_support import (SESSION_READY, SIM_INSTRUMENTS, quoter_command, quoter_env, read,
                          wait_for)
from sim_sessions_test import Exchange

SYMBOLS = ("BTCUSDT", "ETHUSDT")
TAKEN = r"standby: instance lock \S+ taken over"


@pytest.fixture
def exchange(tmp_path):
    ex = Exchange(tmp_path)
    yield ex
    ex.stop()


@pytest.fixture
def place(tmp_path, exchange):
    """conf/simrun.toml without journal_dir or epoch_file, and two working directories."""
    conf = tmp_path / "conf"
    conf.mkdir()
    host = f"127.0.0.1:{exchange.port}"
    (conf / "simrun.toml").write_text(f"""[engine]
name = "simrun"

[venues.sim]
kind = "sim"
ws_url = "ws://{host}"
ws_api_url = "ws://{host}/ws-api/v3"
rest_url = "http://{host}"
api_key = "${{QUOVIX_SIM_API_KEY}}"
api_secret = "${{QUOVIX_SIM_API_SECRET}}"
""" + SIM_INSTRUMENTS)
    a = tmp_path / "here"
    b = tmp_path / "there" / "deeper"
    a.mkdir()
    b.mkdir(parents=True)
    # The file named relative to each working directory, as an operator types it.
    return {"conf": conf, "runs": conf / "runs", "logs": tmp_path,
            "dirs": {"a": (a, "../conf/simrun.toml"), "b": (b, "../../conf/simrun.toml")}}


class Run:
    """The example quoter started in one of the place's working directories."""

    def __init__(self, place, where, tag, *extra):
        cwd, config = place["dirs"][where]
        self.tag = tag
        self.log_path = place["logs"] / f"{tag}.log"
        self.out = place["logs"] / f"{tag}.out"
        self.err = place["logs"] / f"{tag}.err"
        # A relative status path belongs to the configuration's directory too.
        self.proc = subprocess.Popen(
            quoter_command(config, ",".join(SYMBOLS), "--log", str(self.log_path),
                           "--status", "simrun.status", *extra),
            cwd=cwd, env=quoter_env(), stdout=open(self.out, "w"), stderr=open(self.err, "w"))

    def log(self):
        return read(self.log_path)

    def text(self):
        return read(self.err) + read(self.out) + self.log()

    def wait_log(self, pattern, since=0, timeout=90):
        found = wait_for(lambda: re.search(pattern, self.log()[since:]) or
                         self.proc.poll() is not None, timeout)
        assert found and self.proc.poll() is None, f"{self.tag}: no {pattern!r}\n" + self.text()
        return len(self.log())

    def wait_ready(self, since=0):
        return self.wait_log(SESSION_READY.pattern, since)

    def wait_exit(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail(f"{self.tag}: still running after {timeout} s\n" + self.text())

    def stop(self, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.wait_exit(timeout)


def store(place):
    return sqlite3.connect(f"file:{place['runs'] / 'simrun.db'}?mode=ro", uri=True, timeout=5)


def store_count(place, sql, *args):
    if not (place["runs"] / "simrun.db").exists():
        return 0
    try:
        with store(place) as db:
            return db.execute(sql, args).fetchone()[0]
    except sqlite3.Error:
        return 0


def trade_until(run, place, sql, least, timeout=60):
    ok = wait_for(lambda: run.proc.poll() is not None or store_count(place, sql) >= least,
                  timeout)
    assert ok and run.proc.poll() is None, run.text()


def exchange_trades(exchange):
    """The account's trades at the simulator, by its own signed REST reads."""
    total = 0
    for symbol in SYMBOLS:
        query = urllib.parse.urlencode({"symbol": symbol, "limit": 1000,
                                        "timestamp": int(time.time() * 1000)})
        sig = hmac.new(b"lab-hidden", query.encode(), hashlib.sha256).hexdigest()
        req = urllib.request.Request(
            f"http://127.0.0.1:{exchange.port}/api/v3/myTrades?{query}&signature={sig}",
            headers={"X-MBX-APIKEY": "lab-uid"})
        with urllib.request.urlopen(req, timeout=10) as r:
            rows = json.loads(r.read())
        assert len(rows) < 1000, "more trades than one page"
        total += len(rows)
    return total


def ask(path, command):
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(10)
        s.connect(str(path))
        s.send(command.encode())
        return s.recv(65536).decode()


def sessions_and_ids(place):
    with store(place) as db:
        rows = db.execute("SELECT session_id, session_epoch FROM sessions "
                          "ORDER BY started_ns").fetchall()
        ids = {sid: {r[0] for r in db.execute("SELECT cl_ord_id FROM orders WHERE "
                                             "session_id = ?", (sid,))}
               for sid, _ in rows}
    return rows, ids


def assert_no_id_repeats(ids):
    seen = {}
    for sid, own in ids.items():
        for other, theirs in seen.items():
            assert not own & theirs, (sid, other, sorted(own & theirs)[:5])
        seen[sid] = own


def test_one_configuration_from_two_directories_is_one_session(exchange, place):
    first = Run(place, "a", "first")
    first.wait_ready()
    second = Run(place, "b", "second")
    code = second.wait_exit(60)
    assert code == 8, second.text()
    assert f"process {first.proc.pid} holds the instance lock {place['runs'] / 'simrun.lock'}" \
        in read(second.err), second.text()
    trade_until(first, place, "SELECT COUNT(*) FROM fills", 20)
    assert first.stop() == 0, first.text()

    at_exchange = exchange_trades(exchange)
    in_store = store_count(place, "SELECT COUNT(*) FROM fills")
    print(f"two directories: exit codes first=0 second={code}; trades at the exchange "
          f"{at_exchange}; fills in {place['runs'] / 'simrun.db'} {in_store}; "
          f"stores under the working directories: "
          f"{[str(d / 'runs') for d, _ in place['dirs'].values() if (d / 'runs').exists()]}")
    assert in_store == at_exchange and in_store >= 20
    assert store_count(place, "SELECT COUNT(*) FROM sessions") == 1
    # Nothing was made under either working directory; the status file sits beside the
    # configuration.
    for d, _ in place["dirs"].values():
        assert os.listdir(d) == [], (d, os.listdir(d))
    assert (place["conf"] / "simrun.status").exists()
    assert (place["runs"] / "session_epoch").exists()


def test_one_file_by_any_path_is_one_session(exchange, place, tmp_path):
    """Links to the file, links to its directory, relative and absolute names, from any
    working directory: each reaches the running session's file and is refused."""
    conf = place["conf"]
    real = conf / "simrun.toml"
    (tmp_path / "q").mkdir()
    (tmp_path / "q" / "session.toml").symlink_to("../conf/simrun.toml")
    (tmp_path / "abs").mkdir()
    (tmp_path / "abs" / "simrun.toml").symlink_to(real)
    (tmp_path / "confdir").symlink_to(conf, target_is_directory=True)
    (tmp_path / "qdir").symlink_to(tmp_path / "q", target_is_directory=True)
    (tmp_path / "hop").mkdir()
    (tmp_path / "hop" / "again.toml").symlink_to(tmp_path / "q" / "session.toml")
    ways = [
        # name, working directory, the path as typed
        ("a relative link to the file", tmp_path / "q", "session.toml"),
        ("an absolute link to the file", tmp_path / "abs", "simrun.toml"),
        ("a link to the file's directory", tmp_path, "confdir/simrun.toml"),
        ("a directory link, then a file link", tmp_path / "qdir", "session.toml"),
        ("a link to a link", tmp_path, str(tmp_path / "hop" / "again.toml")),
        ("a relative path through the directory", conf, "../conf/./simrun.toml"),
    ]
    made = {d: sorted(os.listdir(d)) for d in (tmp_path / "q", tmp_path / "abs",
                                                tmp_path / "hop")}
    first = Run(place, "a", "first")
    first.wait_ready()
    lock = os.path.realpath(place["runs"] / "simrun.lock")
    codes = []
    for i, (name, cwd, typed) in enumerate(ways):
        place["dirs"][f"way{i}"] = (cwd, typed)
        second = Run(place, f"way{i}", f"way{i}")
        code = second.wait_exit(60)
        codes.append(code)
        assert code == 8, f"{name}: exit {code}\n" + second.text()
        assert f"process {first.proc.pid} holds the instance lock {lock}" in read(second.err), \
            f"{name}\n" + second.text()
    trade_until(first, place, "SELECT COUNT(*) FROM fills", 10)
    assert first.stop() == 0, first.text()

    at_exchange = exchange_trades(exchange)
    in_store = store_count(place, "SELECT COUNT(*) FROM fills")
    print(f"one file by {len(ways)} paths: exit codes first=0 others={codes}; trades at the "
          f"exchange {at_exchange}; fills in the store {in_store}; sessions "
          f"{store_count(place, 'SELECT COUNT(*) FROM sessions')}")
    assert in_store == at_exchange and in_store >= 10
    assert store_count(place, "SELECT COUNT(*) FROM sessions") == 1
    # No lock, store, epoch or status file beside any of the links.
    for d, before in made.items():
        assert sorted(os.listdir(d)) == before, d
    assert not (tmp_path / "runs").exists()


@pytest.mark.parametrize("epoch_file, paths", [
    ("missing", "relative"), ("stale", "relative"),
    # Absolute paths: only the store's epochs keep the restart off the first one's ids.
    ("missing", "absolute")])
def test_a_restart_from_another_directory_repeats_no_client_id(exchange, place, epoch_file,
                                                               paths):
    if paths == "absolute":
        conf = place["conf"] / "simrun.toml"
        conf.write_text(conf.read_text().replace(
            '[engine]\n', f'[engine]\njournal_dir = "{place["runs"]}"\n'
                          f'epoch_file = "{place["runs"] / "session_epoch"}"\n', 1))
    first = Run(place, "a", "first")
    first.wait_ready()
    trade_until(first, place, "SELECT COUNT(*) FROM orders", 5)
    assert first.stop() == 0, first.text()
    epoch = place["runs"] / "session_epoch"
    assert read(epoch) == "1\n"
    if epoch_file == "missing":
        epoch.unlink()
    else:
        epoch.write_text("0\n")

    second = Run(place, "b", "second")
    second.wait_ready()
    rows, _ = sessions_and_ids(place)
    trade_until(second, place,
                f"SELECT COUNT(*) FROM orders WHERE session_id = {rows[-1][0]}", 5)
    assert second.stop() == 0, second.text()

    rows, ids = sessions_and_ids(place)
    assert len(rows) == 2, rows
    assert rows[1][1] > rows[0][1], rows
    assert all(ids.values()), ids
    assert_no_id_repeats(ids)
    assert read(epoch) == f"{rows[1][1]}\n"


def test_take_over_by_hand(exchange, place):
    ctl = place["runs"] / "simrun.ctl"
    lock = place["runs"] / "simrun.lock"
    holder = Run(place, "a", "holder")
    holder.wait_ready()

    # A warm standby beside it, then the holder's own handoff.
    standby = Run(place, "b", "standby", "--standby")
    # A log line keeps 64 bytes of a path: the lock's shows cut.
    standby.wait_log(rf"standby: process {holder.proc.pid} holds \S+; connected to market "
                     r"data only")
    assert ask(ctl, "handoff").startswith("ok"), holder.text()
    assert holder.wait_exit() == 0, holder.text()
    at = standby.wait_log(TAKEN)
    standby.wait_ready(at)

    # A second standby; the one trading now is killed.
    second = Run(place, "a", "second", "--standby")
    second.wait_log(rf"standby: process {standby.proc.pid} holds \S+; connected")
    standby.proc.kill()
    standby.proc.wait()
    at = second.wait_log(TAKEN)
    second.wait_ready(at)

    # A take-over that asks for the handoff itself.
    taker = Run(place, "b", "taker", "--takeover")
    at = taker.wait_log(r"takeover: handoff accepted after \d+ ms warm", timeout=60)
    assert second.wait_exit() == 0, second.text()
    at = taker.wait_log(TAKEN, at)
    taker.wait_ready(at)
    rows, _ = sessions_and_ids(place)
    trade_until(taker, place,
                f"SELECT COUNT(*) FROM orders WHERE session_id = {rows[-1][0]}", 3)
    assert taker.stop() == 0, taker.text()

    rows, ids = sessions_and_ids(place)
    assert len(rows) == 4, rows
    assert len({epoch for _, epoch in rows}) == 4, rows
    assert_no_id_repeats(ids)
    assert read(lock) == ""
