"""The roads as the tests drive them. The main job's road: scripts/run.sh with the test
build's programs, and the checks every such road ends with, read from its output and its
files. The venue roads: a loopback exchange program, the example quoter's session on it
(its configuration, log, status and store) and the checks the dry runs share."""

import datetime
import os
import re
import signal
import sqlite3
import subprocess
import time

import pytest


class Road:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout + proc.stderr
        m = re.search(r"^  store +(\S+)$", self.out, re.M)
        self.store = m.group(1) if m else ""
        m = re.search(r"^run\.sh: files kept in (\S+)$", self.out, re.M)
        self.dir = os.path.dirname(self.store) if self.store else (m.group(1) if m else "")

    def stamp_of(self, name, pattern):
        """Seconds since the epoch of the first line of a log file that holds pattern."""
        return self.stamp_after(name, pattern, 0)

    def stamp_after(self, name, pattern, after):
        """The same for the first such line stamped after the given time."""
        for line in self.text(name).splitlines():
            if pattern not in line or len(line) < 30 or line[4] != "-":
                continue
            t = datetime.datetime.strptime(line[:26] + "Z", "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                tzinfo=datetime.timezone.utc).timestamp()
            if t > after:
                return t
        return None

    def text(self, name):
        with open(os.path.join(self.dir, name), encoding="utf-8", errors="replace") as f:
            return f.read()


def run_road(tmp_path, seconds, sim_faults="", until_sim_s=0, timeout=100):
    env = dict(os.environ)
    env["TMPDIR"] = str(tmp_path)
    env["QUOVIX_RUN_SKIP_DEPS"] = "1"
    env["QUOVIX_RUN_SIM_FAULTS"] = sim_faults
    env["QUOVIX_RUN_UNTIL_SIM_S"] = str(until_sim_s)
    proc = subprocess.run(["bash", env["QUOVIX_RUN_SH"], "--seconds", str(seconds)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    return Road(proc)


def assert_road_ends_clean(road, tmp_path):
    """Exit 0, a clean shutdown, at least one fill, the independent client's verdict (the
    exchange's trades, its stream and the store agree one to one, balances moved by the
    trades, no open order, the journal verifies) and positions equal to the fills' sums."""
    out = road.out
    assert road.code == 0, out
    assert re.search(r"exit code 0, clean shutdown 1", out), out
    verdict = re.search(r"independent check: (\d+) exchange trade\(s\), (\d+) streamed, "
                        r"journal (\d+) part\(s\), all in the store once, no open order", out)
    assert verdict, out
    assert int(verdict.group(1)) == int(verdict.group(2)), out
    assert int(verdict.group(3)) >= 1, out
    assert road.store.startswith(str(tmp_path)), out
    db = sqlite3.connect(road.store)
    sid, clean, fills, realized, fees = db.execute(
        "SELECT session_id, clean_shutdown, (SELECT COUNT(*) FROM fills WHERE synthetic <> 2), realized_raw, fees_raw "
        "FROM sessions ORDER BY session_id DESC LIMIT 1").fetchone()
    assert clean == 1
    assert fills >= 1, out
    assert int(verdict.group(1)) == fills, out
    # The session row's closing PnL is the positions' last rows summed.
    last = db.execute(
        "SELECT COALESCE(SUM(p.realized_raw), 0), COALESCE(SUM(p.fees_raw), 0) FROM positions p "
        "WHERE p.session_id = ? AND p.seq = (SELECT MAX(seq) FROM positions q WHERE "
        "q.session_id = p.session_id AND q.instrument_id = p.instrument_id)", (sid,)).fetchone()
    assert (realized, fees) == last, out
    assert fees > 0, out
    for sym, qty in db.execute(
            "SELECT p.symbol, p.qty_raw FROM positions p WHERE p.session_id = ? AND p.seq = "
            "(SELECT MAX(seq) FROM positions q WHERE q.session_id = p.session_id AND "
            "q.instrument_id = p.instrument_id)", (sid,)).fetchall():
        signed = db.execute("SELECT COALESCE(SUM(CASE WHEN side = 'Buy' THEN booked_qty_raw "
                            "ELSE -booked_qty_raw END), 0) FROM fills WHERE session_id = ? AND "
                            "symbol = ?", (sid, sym)).fetchone()[0]
        assert qty == signed, sym
    return db, sid


def wait_for(what, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if what():
            return True
        time.sleep(0.1)
    return False


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def quoter_env():
    env = dict(os.environ)
    env["QUOVIX_SIM_API_KEY"] = "lab-uid"
    env["QUOVIX_SIM_API_SECRET"] = "lab-hidden"
    env["PYTHONPATH"] = os.environ["QUOVIX_RUN_MODULE_DIR"]
    if os.environ.get("QUOVIX_RUN_PY_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["QUOVIX_RUN_PY_PRELOAD"]
    return env


def quoter_command(config, symbols, *extra):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return ["/usr/bin/python3", os.path.join(root, "examples/sim_quoter/run_quoter.py"),
            "--config", str(config), "--hooks", os.environ["QUOVIX_RUN_HOOKS"],
            "--symbols", symbols, *extra]


class FakeProcess:
    """A loopback exchange program (its main prints "rest <url>" and "ws <url>", or with
    ready=True one line "ready <key>=<value>..." kept as the dict self.ready), pumping every
    100 ms, writing its log to tmp_path/fake.log on "dump"; commands and faults go to its
    standard input, each answered by a line "ok <command> ..."."""

    def __init__(self, tmp_path, program, *args, tls=False, seconds=300, ready=False, prefix=()):
        self.tls = tls
        self.ca = tmp_path / "ca.pem"
        self.log = tmp_path / "fake.log"
        self.out = tmp_path / "fake.out"
        self.err = tmp_path / "fake.err"
        cmd = [*prefix, program, "--pump-ms", "100", "--seconds", str(seconds), "--log",
               str(self.log), *args]
        if tls:
            cmd += ["--tls", "--ca-out", str(self.ca)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=open(self.out, "w"),
                                     stderr=open(self.err, "w"), text=True)
        self.rest = self.ws = None
        self.ready = None

        def urls():
            text = read(self.out)
            if ready:
                m = re.search(r"^ready (.*)$", text, re.M)
                if m:
                    self.ready = dict(kv.split("=", 1) for kv in m.group(1).split())
                return self.ready is not None or self.proc.poll() is not None
            r = re.search(r"^rest (\S+)$", text, re.M)
            w = re.search(r"^ws (\S+)$", text, re.M)
            if r and w:
                self.rest, self.ws = r.group(1), w.group(1)
            return self.rest is not None or self.proc.poll() is not None
        assert wait_for(urls, 20) and (self.ready if ready else self.rest), \
            read(self.out) + read(self.err)

    def endpoints(self, ws_path=""):
        """The venue settings that reach this fake: its URLs and, over TLS, its trust anchor."""
        out = {"ws_url": self.ws + ws_path, "rest_url": self.rest}
        if self.tls:
            out["ca_file"] = self.ca
        return out

    def command(self, word):
        before = read(self.out).count(f"ok {word} ")
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()
        assert wait_for(lambda: read(self.out).count(f"ok {word} ") > before, 10), read(self.out)

    def answer(self, word, pattern):
        """The command's first answer line matching pattern, as a match."""
        before = len(re.findall(pattern, read(self.out), re.M))
        self.command(word)
        found = re.findall(pattern, read(self.out), re.M)
        assert len(found) > before, read(self.out)
        return found[-1]

    def counts(self, word):
        """The "<key>=<n>" counters of the command's answer line "<word> ..."."""
        line = self.answer(word, rf"^({re.escape(word)}(?: .*)?)$")
        return {k: int(v) for k, v in re.findall(r"(\S+)=(\d+)", line)}

    # A fake answers those of these it knows with one line of counters.
    def stats(self):
        return self.counts("stats")

    def links(self):
        return self.counts("links")

    def sessions(self):
        return self.counts("sessions")

    def open_orders(self):
        return self.counts("orders")

    def instruments(self):
        return self.counts("instruments")

    def filled(self, word, pattern):
        """The groups of the answer "filled <pattern>" to a fill command; asked again for up to
        20 s while it is "filled none" (nothing of the quoter's resting to fill, as between a
        cancel and its new quote)."""
        end = time.monotonic() + 20
        while True:
            m = self.answer(word, rf"^filled (none|{pattern})")
            if m[0] != "none":
                return m
            assert time.monotonic() < end, read(self.out)
            time.sleep(0.1)

    def dump_lines(self):
        """The lines of the exchange's log, written afresh by "dump"."""
        self.command("dump")
        return read(self.log).splitlines()

    def calls(self):
        """The log's calls as (method, path, status, {param: value}), in arrival order."""
        return [parse_call(line) for line in self.dump_lines() if line.startswith("call ")]

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def parse_call(line):
    """A log line "call <method> <path> <status> [<k>=<v>&...]" as (method, path, status,
    {k: v})."""
    head = line.split(" ", 4)
    params = dict(p.split("=", 1) for p in (head[4] if len(head) > 4 else "").split("&")
                  if "=" in p)
    return head[1], head[2], int(head[3]), params


def count_calls(calls, method, path, status=None, **want):
    """The calls of method on path (with that status, if given) whose parameters hold want."""
    return sum(1 for m, p, st, params in calls if m == method and p == path and
               (status is None or st == status) and
               all(params.get(k) == str(v) for k, v in want.items()))


def fake_fixture(make, plain_and_tls=False):
    """A test's fake, stopped after it: make(tmp_path), or make(tmp_path, tls) run once plain
    and once over TLS."""
    if plain_and_tls:
        @pytest.fixture(params=[False, True], ids=["plain", "tls"])
        def fake(request, tmp_path):
            f = make(tmp_path, request.param)
            yield f
            f.stop()
    else:
        @pytest.fixture
        def fake(tmp_path):
            f = make(tmp_path)
            yield f
            f.stop()
    return fake


class QuoterRun:
    """The example quoter's session in a process of its own, its output in tmp_path/<tag>.out
    and .err and its log in log_path; prefix runs it under another command (a network
    namespace's "ip netns exec")."""

    def __init__(self, tmp_path, config, log_path, symbols, *extra, env=None, tag="session",
                 prefix=()):
        self.tmp = tmp_path
        self.tag = tag
        self.log_path = log_path
        self.out = open(tmp_path / f"{tag}.out", "w")
        self.err = open(tmp_path / f"{tag}.err", "w")
        self.proc = subprocess.Popen([*prefix, *quoter_command(config, symbols, *extra)],
                                     env=env if env is not None else quoter_env(),
                                     stdout=self.out, stderr=self.err)

    def log(self):
        return read(self.log_path)

    def text(self):
        return (self.log() + read(self.tmp / f"{self.tag}.out") +
                read(self.tmp / f"{self.tag}.err"))

    def stop(self):
        """SIGINT unless it has ended; its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            code = self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.out.close()
        self.err.close()
        return code


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    return str(v) if isinstance(v, int) else f'"{v}"'


def instruments_toml(venue, *tables):
    """[[instruments]] tables of one venue, each from a dict of its keys."""
    return "".join(f'\n[[instruments]]\nvenue = "{venue}"\n' +
                   "".join(f"{k} = {toml_value(v)}\n" for k, v in t.items()) for t in tables)


def write_session_config(state, name, venue, settings, instruments, tag="session",
                         engine=None):
    """state/<tag>.toml: the engine name journalling into state and logging to
    state/<tag>.log (with the [engine] keys of engine, if given), one venue
    [venues.<venue>] of settings, and the instruments' tables."""
    path = state / f"{tag}.toml"
    path.write_text(f"""[engine]
name = "{name}"
journal_dir = "{state}"
epoch_file = "{state}/session_epoch"
""" + "".join(f"{k} = {toml_value(v)}\n" for k, v in (engine or {}).items()) + f"""

[logging]
file = "{state}/{tag}.log"

[venues.{venue}]
""" + "".join(f"{k} = {toml_value(v)}\n" for k, v in settings.items()) + instruments)
    return path


REFUSED = "runs only with dry_run or public_only in this build"


class VenueSession(QuoterRun):
    """The example quoter's session on one venue in tmp_path/state: its config <tag>.toml and
    log <tag>.log, its status <name>.status and store <name>.db; secrets go to its
    environment."""

    def __init__(self, tmp_path, name, venue, settings, instruments, symbols, *extra,
                 secrets=None, tag="session", prefix=(), engine=None):
        self.state = tmp_path / "state"
        self.state.mkdir(exist_ok=True)
        self.db_path = self.state / f"{name}.db"
        self.status_path = self.state / f"{name}.status"
        config = write_session_config(self.state, name, venue, settings, instruments, tag,
                                      engine)
        env = quoter_env()
        env.update(secrets or {})
        super().__init__(tmp_path, config, self.state / f"{tag}.log", ",".join(symbols), *extra,
                         "--status", str(self.status_path), env=env, tag=tag, prefix=prefix)

    def ended(self):
        return self.proc.poll() is not None

    def wait_started(self, line, timeout=60, factory=None):
        """Until line is in the log, the session still running; with a factory named, skips
        while that factory refuses a venue that sends orders."""
        assert wait_for(lambda: line in self.log() or self.ended(), timeout), self.text()
        if factory:
            self.skip_if_refused(factory)
        assert not self.ended(), self.text()

    def skip_if_refused(self, factory):
        if self.ended() and REFUSED in self.text():
            self.stop()
            pytest.skip(f"the {factory} factory still refuses a venue that sends orders")

    def start_refused(self, factory, timeout=60):
        """Until the session ends, which must be with an error; its output. Skips while the
        factory refuses a venue that sends orders."""
        self.wait_until(self.ended, timeout)
        self.skip_if_refused(factory)
        code = self.stop()
        text = self.text()
        assert code != 0, text
        return text

    def wait_until(self, what, timeout):
        assert wait_for(what, timeout), self.text()

    def wait_log(self, line, timeout):
        self.wait_until(lambda: line in self.log(), timeout)

    def books_synced_after(self, mark):
        """Whether both books count as synced in the log after its last mark."""
        return "books=2/2" in self.log().rsplit(mark, 1)[1]

    def rows(self, sql, *args):
        """A query of the store, read-only; no rows while there is none or it is busy."""
        if not self.db_path.exists():
            return []
        try:
            with sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True, timeout=5) as db:
                return db.execute(sql, args).fetchall()
        except sqlite3.Error:
            return []

    def scalar(self, sql, *args):
        """The first value of a query (a count), 0 without rows."""
        r = self.rows(sql, *args)
        return r[0][0] if r else 0


def wait_resynced(session, venue, symbol):
    """The venue resubscribes symbol for a fresh snapshot, the book syncs again and then both
    books count as synced."""
    session.wait_log(f"{venue}: resubscribing {symbol} for a fresh snapshot", 20)
    session.wait_log(f"{venue}: {symbol} book synced again", 30)
    session.wait_until(lambda: session.books_synced_after("book synced again"), 30)


def resync_after(session, fake, venue, fault, counter, symbol, reason):
    """A bad update of symbol's book sent by fault and counted in the fake's stats as counter:
    the venue logs the book's resync for reason, resubscribes it and syncs it again,
    unsubscribing its channel once at least. The fake's stats before and after."""
    before = fake.stats()
    fake.command(f"{fault} {symbol}")
    assert wait_for(lambda: fake.stats()[counter] == 1, 20), read(fake.out)
    session.wait_log(f"{venue}: {symbol} book resync ({reason})", 20)
    wait_resynced(session, venue, symbol)
    after = fake.stats()
    assert after["unsubscribe"] >= before["unsubscribe"] + 1, after
    return before, after


def assert_dry_run_ended(session, code):
    """Exit 0, orders the paper venue would have sent, no ERROR line in the log."""
    text = session.text()
    assert code == 0, text
    orders = re.search(r"dry run: would have sent (\d+) orders", text)
    assert orders and int(orders.group(1)) > 0, text
    assert "ERROR" not in session.log(), session.log()


def final_counts(log, venue):
    """(resyncs, reconnects) of the venue's closing line, None without one."""
    m = re.search(rf"\[{re.escape(venue)}\] final: books=\d+/2 .*resyncs=(\d+) .*reconnects=(\d+)",
                  log)
    return (int(m.group(1)), int(m.group(2))) if m else None


def quoted_books(log, venue):
    """The symbols the venue's paper orders would have quoted with a new order."""
    return {m.group(1) for m in re.finditer(
        rf"\[{re.escape(venue)}\] dry run (\S+): bid .* would send new=([1-9]\d*)", log)}


# The instruments of the venues whose dry-run and trading roads trade the same pair.
BYBIT_INSTRUMENTS = instruments_toml(
    "by",
    dict(symbol="BTCUSDT", base="BTC", quote="USDT", asset_class="perpetual", tick="0.10",
         lot="0.001", min_notional="5"),
    dict(symbol="ETHUSDT", base="ETH", quote="USDT", asset_class="perpetual", tick="0.01",
         lot="0.01", min_notional="5"))

# The simulator's two spot pairs, and the log line that says a session is trading.
SIM_INSTRUMENTS = instruments_toml(
    "sim",
    dict(symbol="BTCUSDT", base="BTC", quote="USDT", tick="0.01", lot="0.00001",
         min_notional="5"),
    dict(symbol="ETHUSDT", base="ETH", quote="USDT", tick="0.01", lot="0.001",
         min_notional="5"))
SESSION_READY = re.compile(r": reconciled \d+ open orders")

OKX_INSTRUMENTS = instruments_toml(
    "okx1",
    dict(symbol="BTC-USDT-SWAP", base="BTC", quote="USDT", asset_class="perpetual",
         tick="0.1", lot="0.01"),
    dict(symbol="ETH-USDT", base="ETH", quote="USDT", asset_class="spot", tick="0.01",
         lot="0.000001"))

DERIBIT_PERP = "BTC-PERPETUAL"
DERIBIT_CALL = "BTC-27DEC30-100000-C"
# The configured values are placeholders the reference data replaces (the lot of the
# perpetual is its 10 USD minimum over its contract size of 10).
DERIBIT_INSTRUMENTS = instruments_toml(
    "drb",
    dict(symbol=DERIBIT_PERP, base="BTC", quote="USD", asset_class="perpetual", tick="0.5",
         lot="1", contract_multiplier="10"),
    dict(symbol=DERIBIT_CALL, base="BTC", quote="BTC", asset_class="option", tick="0.0001",
         lot="0.1", expiry="2030-12-27T08:00:00", strike="100000", option_type="call"))
