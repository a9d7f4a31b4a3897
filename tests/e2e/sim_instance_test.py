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

    def __init__(self, place, where, tag, *extra, symbols=SYMBOLS):
        cwd, config = place["dirs"][where]
        self.tag = tag
        self.log_path = place["logs"] / f"{tag}.log"
        self.out = place["logs"] / f"{tag}.out"
        self.err = place["logs"] / f"{tag}.err"
        # A relative status path belongs to the configuration's directory too.
        self.proc = subprocess.Popen(
            quoter_command(config, ",".join(symbols), "--log", str(self.log_path),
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


def runs_of(where):
    """Sessions and fills of the store a start in where would keep."""
    db = where / "runs" / "simrun.db"
    if not db.exists():
        return 0, 0
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5) as c:
        return (c.execute("SELECT COUNT(*) FROM sessions").fetchone()[0],
                c.execute("SELECT COUNT(*) FROM fills").fetchone()[0])


@pytest.mark.parametrize("way", ["hard link", "bind mount"])
def test_one_file_by_a_hard_link_or_a_bind_mount_is_one_engine(exchange, place, tmp_path, way):
    """Neither has a link to follow: the file's own lock (its device and inode) refuses the
    second start with exit 8, naming the holder and its file, before it trades."""
    real = place["conf"] / "simrun.toml"
    other = tmp_path / "other"
    other.mkdir()
    if way == "hard link":
        os.link(real, other / "simrun.toml")
    else:
        if os.geteuid() != 0:
            pytest.skip("a bind mount needs root")
        (other / "simrun.toml").write_text("")
        mounted = subprocess.run(["mount", "--bind", str(real), str(other / "simrun.toml")],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            pytest.skip(f"mount --bind is not available here: {mounted.stderr.strip()}")
    try:
        first = Run(place, "a", "first")
        first.wait_ready()
        place["dirs"]["other"] = (other, "simrun.toml")
        second = Run(place, "other", "second")
        code = second.wait_exit(60)
        assert code == 8, second.text()
        assert (f"process {first.proc.pid} (configuration {real}) trades the configuration "
                f"file {other / 'simrun.toml'}: the same file by another path") \
            in read(second.err), second.text()
        trade_until(first, place, "SELECT COUNT(*) FROM fills", 10)
        assert first.stop() == 0, first.text()
    finally:
        if way == "bind mount":
            subprocess.run(["umount", str(other / "simrun.toml")], check=False)
    at_exchange = exchange_trades(exchange)
    in_store = store_count(place, "SELECT COUNT(*) FROM fills")
    print(f"{way}: exit codes first=0 second={code}; trades at the exchange {at_exchange}; "
          f"fills in the first store {in_store}, in the second's {runs_of(other)[1]}")
    assert in_store == at_exchange and in_store >= 10
    assert runs_of(other) == (0, 0)


def test_a_copy_on_one_key_shares_no_instrument_and_no_client_id(exchange, place, tmp_path):
    """A copy of the file in another directory is another engine on the same key: refused
    (exit 8, naming the holder's file, pid and the instrument) while it would trade an
    instrument the first trades, side by side on the others, every epoch and client id its
    own and every trade booked once."""
    copy_dir = tmp_path / "copy"
    copy_dir.mkdir()
    (copy_dir / "simrun.toml").write_text((place["conf"] / "simrun.toml").read_text())
    place["dirs"]["copy"] = (copy_dir, "simrun.toml")
    first = Run(place, "a", "first", symbols=("BTCUSDT",))
    first.wait_ready()
    refused = Run(place, "copy", "refused")
    code = refused.wait_exit(60)
    assert code == 8, refused.text()
    assert re.search(rf"process {first.proc.pid} \(configuration [^)]*\) trades BTCUSDT on "
                     r"binance_spot key [0-9a-f]{16} \(venue sim\) on this machine",
                     read(refused.err)), refused.text()
    beside = Run(place, "copy", "beside", symbols=("ETHUSDT",))
    beside.wait_ready()
    trade_until(first, place, "SELECT COUNT(*) FROM fills", 5)
    wait_for(lambda: runs_of(copy_dir)[1] >= 5 or beside.proc.poll() is not None, 60)
    assert beside.proc.poll() is None, beside.text()
    assert first.stop() == 0, first.text()
    assert beside.stop() == 0, beside.text()

    def epochs_and_ids(db_path):
        with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5) as db:
            return ({r[0] for r in db.execute("SELECT session_epoch FROM sessions")},
                    {r[0] for r in db.execute("SELECT cl_ord_id FROM orders")},
                    db.execute("SELECT COUNT(*) FROM fills").fetchone()[0])
    e1, ids1, fills1 = epochs_and_ids(place["runs"] / "simrun.db")
    e2, ids2, fills2 = epochs_and_ids(copy_dir / "runs" / "simrun.db")
    at_exchange = exchange_trades(exchange)
    print(f"a copy: exit codes first=0 refused={code} beside=0; epochs {e1} and {e2}; client "
          f"ids {len(ids1)} and {len(ids2)}, shared {len(ids1 & ids2)}; fills {fills1} + "
          f"{fills2}, trades at the exchange {at_exchange}")
    assert not e1 & e2, (e1, e2)
    assert ids1 and ids2 and not ids1 & ids2
    assert fills1 + fills2 == at_exchange


def test_symbols_through_a_link_or_dotdot_is_the_files_engine(exchange, place, tmp_path):
    """--symbols writes its copy beside the file every link leads to, so the copy names the
    same lock: refused with exit 8; a path it cannot use for the copy is a message and exit
    3, never a traceback."""
    (tmp_path / "sl").mkdir()
    (tmp_path / "sl" / "session.toml").symlink_to("../conf/simrun.toml")
    (tmp_path / "deep").mkdir()
    (tmp_path / "deep" / "cl").symlink_to(place["conf"], target_is_directory=True)
    first = Run(place, "a", "first")
    first.wait_ready()
    lock = place["runs"] / "simrun.lock"
    ways = [("a link to the file", tmp_path / "sl", "session.toml"),
            ("'..' through a directory link", tmp_path, "deep/cl/../conf/simrun.toml")]
    codes = []
    for i, (name, cwd, typed) in enumerate(ways):
        place["dirs"][f"way{i}"] = (cwd, typed)
        second = Run(place, f"way{i}", f"way{i}", symbols=("ETHUSDT",))
        code = second.wait_exit(60)
        codes.append(code)
        assert code == 8, f"{name}: exit {code}\n" + second.text()
        assert f"process {first.proc.pid} holds the instance lock {lock}" in read(second.err), \
            f"{name}\n" + second.text()
        assert "Traceback" not in second.text()
    assert first.stop() == 0, first.text()
    assert not (tmp_path / "sl" / "runs").exists() and not (tmp_path / "deep" / "runs").exists()
    assert not [n for n in os.listdir(place["conf"]) if n.startswith(".simrun.toml.")]

    # An open file that is gone: it loads, but no copy can be written beside it.
    gone = tmp_path / "gone.toml"
    gone.write_text((place["conf"] / "simrun.toml").read_text())
    fd = os.open(gone, os.O_RDONLY)
    gone.unlink()
    try:
        r = subprocess.run(quoter_command(f"/proc/self/fd/{fd}", "ETHUSDT"), cwd=tmp_path,
                           env=quoter_env(), capture_output=True, text=True, pass_fds=(fd,),
                           timeout=60)
    finally:
        os.close(fd)
    print(f"--symbols: exit codes {codes} through a link and '..'; a gone file {r.returncode}")
    assert r.returncode == 3, r.stderr
    assert "--symbols: cannot use /proc/self/fd/" in r.stderr and "Traceback" not in r.stderr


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
    # The key's instrument locks went over with the file's: a copy on the key is refused
    # naming the taker.
    copy_dir = place["logs"] / "copy"
    copy_dir.mkdir()
    (copy_dir / "simrun.toml").write_text((place["conf"] / "simrun.toml").read_text())
    place["dirs"]["copy"] = (copy_dir, "simrun.toml")
    copy = Run(place, "copy", "copy")
    assert copy.wait_exit(60) == 8, copy.text()
    assert f"process {taker.proc.pid} (configuration " in read(copy.err), copy.text()
    rows, _ = sessions_and_ids(place)
    trade_until(taker, place,
                f"SELECT COUNT(*) FROM orders WHERE session_id = {rows[-1][0]}", 3)
    assert taker.stop() == 0, taker.text()

    rows, ids = sessions_and_ids(place)
    assert len(rows) == 4, rows
    assert len({epoch for _, epoch in rows}) == 4, rows
    assert_no_id_repeats(ids)
    assert read(lock) == ""
