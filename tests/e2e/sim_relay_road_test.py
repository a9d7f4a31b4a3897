"""The main job's road with one link broken on purpose: the example quoter on the simulator,
its WebSocket API connections (order channel and user stream) through a loopback TCP
relay the test drives, market data and REST straight to the simulator.

Cut: the relay closes the WebSocket API and refuses it for 20 s, the window spanning a
minute boundary of the venue's rate windows, while the quoter's orders go over REST; the
session is stopped 30 s after the cut ends. Every exchange trade (the account's own signed
myTrades, all pages) must then be booked exactly once in the store, the positions must be
the exchange's, the session's end row clean only when nothing is owed, and a restart on
the same state must book exactly what was owed and restore the exchange's positions.

Stops inside a cut: sessions stopped while the WebSocket API is cut (and, in one road, REST
with it) leave no order open under a clean end row, and the next start settles what an
unclean one left.

Black hole: the relay holds the same link's bytes both ways for 20 s with its sockets open;
the session's client pings must find the silence within about 10 s (the channel taken
down as lost), and the session ends with the same books as the exchange.

QUOVIX_ROAD_FIGURES names a file that gets each run's figures as a JSON line."""

import calendar
import json
import math
import os
import re
import signal
import subprocess
import sys
import time
from decimal import Decimal

import pytest

from road_support import SESSION_READY, SIM_INSTRUMENTS, QuoterRun, VenueSession, read, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts"))
sys.dont_write_bytecode = True
import sim_check  # noqa: E402  (the independent client's signed REST reads)

SYMBOLS = ("BTCUSDT", "ETHUSDT")
KEY, SECRET = "lab-uid", "lab-hidden"
OUTAGE_S = 20
# A silent link is taken down after dead_ms (10 s by default) without a byte, the client
# pinging every third of it; the rest is the watchdog's period and a loaded machine.
NOTICED_WITHIN_S = 13
# The quoter's weight runs out before most minutes end (its own traffic and the rounds the
# cut brings); with the default back-off cap (60 s) it could then sit out the whole cut
# after the boundary. Capped here, it quotes again within 2 s of each refusal, so orders go
# over REST across the boundary as soon as the new minute's weight allows.
REJECT_BACKOFF_MAX_MS = 2000


class Exchange:
    """The simulator on a free plain loopback port."""

    def __init__(self, tmp_path):
        conf = tmp_path / "sim.toml"
        conf.write_text('[venues.sim]\nkind = "sim"\n' + SIM_INSTRUMENTS + """
[sim]
seed = 11
start_mid = 60000
symbols.ETHUSDT.start_mid = 3000
generator.base_spread_ticks = 20

[sim.account.balances]
USDT = "1000000"
BTC = "10"
ETH = "100"
""")
        self.out = tmp_path / "sim.out"
        self.err = tmp_path / "sim.err"
        self.proc = subprocess.Popen(
            [os.environ["QUOVIX_RUN_SIM"], "--config", str(conf), "--port", "0", "--no-tls",
             "--stats-interval", "5s"],
            stdout=open(self.out, "w"), stderr=open(self.err, "w"))
        self.port = None

        def port():
            m = re.search(r"^  REST *http://127\.0\.0\.1:(\d+)/api/v3", read(self.out), re.M)
            self.port = int(m.group(1)) if m else None
            return self.port is not None or self.proc.poll() is not None
        assert wait_for(port, 30) and self.port, read(self.out) + read(self.err)
        self.client = sim_check.Client(f"http://127.0.0.1:{self.port}", KEY, SECRET, "")

    def trades(self):
        """symbol -> the account's trades, every page."""
        return {s: self.client.trades(s) for s in SYMBOLS}

    def live(self):
        """(symbol, venue order id) of every order the exchange lists open."""
        return {(s, str(o["orderId"])) for s in SYMBOLS
                for o in self.client.get("/api/v3/openOrders", symbol=s)}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Relay:
    """quovix-tcp-relay in front of the simulator; its events in tmp_path/relay.err."""

    def __init__(self, tmp_path, target_port):
        self.err = tmp_path / "relay.err"
        self.proc = subprocess.Popen(
            [os.environ["QUOVIX_TCP_RELAY"], "--to", f"127.0.0.1:{target_port}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(self.err, "w"),
            text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("relay "), line + read(self.err)
        self.port = int(line.split()[1])

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        assert answer.startswith("ok "), f"{line}: {answer!r} " + read(self.err)
        return answer

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def road(tmp_path):
    """The simulator, the relay in front of it, and the sessions a test started (each
    stopped at the end if still running)."""
    ex = Exchange(tmp_path)
    relay = Relay(tmp_path, ex.port)
    runs = []
    yield ex, relay, runs
    for r in runs:
        if r.proc.poll() is None:
            r.stop()
    relay.stop()
    ex.stop()


def start_session(tmp_path, ex, relay, runs, rest_through_relay=False):
    direct = f"127.0.0.1:{ex.port}"
    rest = f"127.0.0.1:{relay.port}" if rest_through_relay else direct
    s = VenueSession(tmp_path, "simrun", "sim", {
        "kind": "sim", "ws_url": f"ws://{direct}",
        "ws_api_url": f"ws://127.0.0.1:{relay.port}/ws-api/v3",
        "rest_url": f"http://{rest}", "api_key": "${QUOVIX_SIM_API_KEY}",
        "api_secret": "${QUOVIX_SIM_API_SECRET}"}, SIM_INSTRUMENTS, SYMBOLS,
        secrets={"QUOVIX_SIM_API_KEY": KEY, "QUOVIX_SIM_API_SECRET": SECRET},
        engine={"reject_backoff_max_ms": REJECT_BACKOFF_MAX_MS})
    runs.append(s)
    s.wait_until(lambda: SESSION_READY.search(s.log()) or s.ended(), 120)
    assert not s.ended(), s.text()
    return s


def log_stamp(line):
    """Seconds since the epoch of a log line's stamp, None for a line without one."""
    m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?Z", line)
    if not m:
        return None
    t = calendar.timegm(time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S"))
    return t + float(m.group(2) or 0)


def first_after(text, pattern, after):
    """The stamp of the first line holding pattern stamped after after, or None."""
    for line in text.splitlines():
        if pattern in line:
            t = log_stamp(line)
            if t is not None and t > after:
                return t
    return None


def books(ex, session):
    """The exchange's trades against the store's fills (all sessions): the figures and the
    differences. Status estimates a real execution superseded (synthetic 2) do not count."""
    trades = ex.trades()
    figures = {"exchange": 0, "store": 0, "twice": 0, "missing": 0, "extra": 0}
    problems = []
    missing = []
    rows = session.rows("SELECT symbol, exec_id, COUNT(*) FROM fills WHERE synthetic <> 2 "
                        "GROUP BY symbol, exec_id")
    booked = {(r[0], r[1]): r[2] for r in rows}
    figures["store"] = sum(booked.values())
    net = {}
    for sym, ts in trades.items():
        figures["exchange"] += len(ts)
        ids = set()
        for t in ts:
            tid = str(t["id"])
            ids.add(tid)
            q = sim_check.raw(t["qty"])
            net[sym] = net.get(sym, 0) + (q if t["isBuyer"] else -q)
            n = booked.get((sym, tid), 0)
            if n == 0:
                figures["missing"] += 1
                missing.append((sym, tid))
                if len(problems) < 20:
                    problems.append(f"{sym} trade {tid} at {t['time']} not in the store")
            elif n > 1:
                figures["twice"] += 1
                problems.append(f"{sym} trade {tid} booked {n} times")
        for (s, tid), n in booked.items():
            if s == sym and tid not in ids:
                figures["extra"] += 1
                problems.append(f"{sym} store fill '{tid}' is no exchange trade")
    # The last session's last position row per symbol is what the books hold now.
    for sym in SYMBOLS:
        held = session.rows("SELECT qty_raw FROM positions WHERE symbol = ? AND session_id = "
                            "(SELECT MAX(session_id) FROM positions WHERE symbol = ?) "
                            "ORDER BY seq DESC LIMIT 1", sym, sym)
        if (held[0][0] if held else 0) != net.get(sym, 0):
            problems.append(f"{sym}: store position {held[0][0] if held else None} != "
                            f"exchange net {net.get(sym, 0)}")
    return figures, problems, net, trades, missing


def live_figures(ex, session):
    """The orders the exchange lists open, and those of them the store holds closed."""
    live = ex.live()
    closed = {(r[0], r[1]) for r in session.rows(
        "SELECT symbol, venue_order_id FROM orders WHERE terminal = 1")}
    return {"live_on_exchange": len(live), "live_closed_in_store": len(live & closed)}


def booked_all(session, wanted):
    """Whether the store holds a fill of each (symbol, trade id) of wanted."""
    rows = session.rows("SELECT symbol, exec_id FROM fills WHERE synthetic <> 2")
    return set(wanted) <= {(r[0], r[1]) for r in rows}


def record(tmp_path, name, figures, problems=()):
    line = json.dumps({"test": name, **figures})
    (tmp_path / "figures.json").write_text(line + "\n" + "".join(p + "\n" for p in problems))
    if os.environ.get("QUOVIX_ROAD_FIGURES"):
        with open(os.environ["QUOVIX_ROAD_FIGURES"], "a", encoding="utf-8") as f:
            f.write(line + "\n")


def last_session(session):
    return session.rows("SELECT session_id, clean_shutdown FROM sessions "
                        "ORDER BY session_id DESC LIMIT 1")[0]


def test_cut_of_the_websocket_api_across_a_minute_boundary_loses_no_fill(road, tmp_path):
    ex, relay, runs = road
    s = start_session(tmp_path, ex, relay, runs)
    # The cut starts 10 s before a minute boundary (the venue's rate windows are the
    # simulator's wall-clock minutes) after at least 5 s of trading.
    boundary = math.ceil((time.time() + 15) / 60) * 60
    time.sleep(max(0.0, boundary - 10 - time.time()))
    assert not s.ended(), s.text()
    cut_at = time.time()
    relay.command(f"cut all {OUTAGE_S * 1000}")
    back_at = cut_at + OUTAGE_S
    time.sleep(max(0.0, back_at + 30 - time.time()))
    assert not s.ended(), s.text()
    stopped_at = time.time()
    code = s.stop()
    log = s.log()
    assert code == 0, s.text()[-6000:]

    # The road was the one meant: both WebSocket API channels lost in the cut and back
    # after it, and orders over REST inside it.
    for channel in ("order", "user"):
        lost = first_after(log, f"sim: {channel} channel -> Disconnected", cut_at - 1)
        assert lost is not None and lost < cut_at + 5, log[-8000:]
        assert first_after(log, f"sim: {channel} channel -> Live", back_at - 1), log[-8000:]
    figures, problems, net, trades, owed = books(ex, s)
    times = [t["time"] / 1000 for ts in trades.values() for t in ts]
    figures["in_cut_before_boundary"] = sum(1 for t in times if cut_at <= t < boundary)
    figures["in_cut_after_boundary"] = sum(1 for t in times if boundary <= t < back_at)
    sid, clean = last_session(s)
    figures["clean_shutdown"] = clean
    # Orders placed in the cut went over REST, the only way left. (Before the boundary
    # the minute's weight may already be spent, and the session then sends nothing.)
    orders = "SELECT COUNT(*) FROM orders WHERE session_id = ? AND created_ns >= ? AND " \
             "created_ns < ?"
    figures["orders_in_cut"] = s.scalar(orders, sid, int(cut_at * 1e9), int(back_at * 1e9))
    figures["orders_in_cut_after_boundary"] = s.scalar(orders, sid, int(boundary * 1e9),
                                                       int(back_at * 1e9))
    figures["stopped_after_cut_s"] = round(stopped_at - back_at, 1)

    # The restart on the same state books what was owed, nothing twice, and restores the
    # exchange's positions.
    before = {k: figures[k] for k in ("exchange", "store", "twice", "missing")}
    restart = QuoterRun(tmp_path, s.state / "session.toml", s.state / "restart.log",
                        ",".join(SYMBOLS), "--status", str(s.status_path), "--log",
                        str(s.state / "restart.log"), tag="restart")
    runs.append(restart)
    assert wait_for(lambda: SESSION_READY.search(restart.log()) or restart.proc.poll() is not None,
                    120), restart.text()
    restored = {m.group(1): sim_check.raw(m.group(2)) for m in re.finditer(
        r"sim: restored position (\S+) (-?[\d.]+) @", restart.log())}
    # What was owed is replayed once the weight allows it: the first session may have spent
    # this minute's, so up to the next minute (the store alone is read meanwhile, so the
    # test takes none of the session's weight).
    figures["owed_booked_after_s"] = None
    t0 = time.time()
    if wait_for(lambda: booked_all(s, owed) or restart.proc.poll() is not None, 75):
        figures["owed_booked_after_s"] = round(time.time() - t0, 1)
    time.sleep(8)
    assert restart.stop() == 0, restart.text()[-6000:]
    after, after_problems, _, _, _ = books(ex, s)
    figures["after_restart"] = {k: after[k] for k in ("exchange", "store", "twice", "missing")}
    figures["after_restart"].update(live_figures(ex, s))
    figures["after_restart"]["open_rows_left"] = s.scalar("SELECT COUNT(*) FROM open_orders")
    record(tmp_path, "cut", {**before, **figures}, problems + after_problems)

    assert figures["orders_in_cut"] > 0, figures
    # The end row is clean only when nothing is owed.
    assert clean == 0 or (figures["missing"] == 0 and not problems), (figures, problems)
    if figures["missing"] == 0:
        # Nothing owed: the restart starts from the exchange's positions. (With executions
        # owed it starts from the books' and its replay of the window brings them level.)
        for sym in SYMBOLS:
            assert restored.get(sym, 0) == net.get(sym, 0), (sym, restored, net)
    assert not after_problems, (figures, after_problems)
    assert figures["after_restart"]["live_closed_in_store"] == 0, figures
    assert not problems, (figures, problems)


def test_silent_partition_of_the_websocket_api_is_noticed_within_ten_seconds(road, tmp_path):
    ex, relay, runs = road
    s = start_session(tmp_path, ex, relay, runs)
    time.sleep(5)
    assert not s.ended(), s.text()
    hole_at = time.time()
    relay.command(f"hole all {OUTAGE_S * 1000}")
    healed_at = hole_at + OUTAGE_S
    time.sleep(max(0.0, healed_at + 15 - time.time()))
    assert not s.ended(), s.text()
    code = s.stop()
    log = s.log()
    assert code == 0, s.text()[-6000:]
    figures, problems, _, _, _ = books(ex, s)
    sid, clean = last_session(s)
    noticed = {}
    for channel in ("order", "user"):
        t = first_after(log, f"sim: {channel} channel -> Disconnected", hole_at)
        noticed[channel] = None if t is None else round(t - hole_at, 2)
    figures["noticed_s"] = noticed
    figures["clean_shutdown"] = clean
    record(tmp_path, "hole", figures, problems)
    for channel, after in noticed.items():
        assert after is not None and after <= NOTICED_WITHIN_S, (channel, noticed, log[-8000:])
        # Taken down as lost, then back once the link healed.
        assert first_after(log, f"sim: {channel} channel -> Live", hole_at + after), log[-8000:]
    assert clean == 0 or (figures["missing"] == 0 and not problems), (figures, problems)
    assert not problems, (figures, problems)


def test_stops_inside_a_cut_of_the_websocket_api_leave_no_order_open(road, tmp_path):
    """Sessions stopped 15 s into a cut of the WebSocket API (orders then go over REST, and
    cancels meet "unknown order"), each started again on the same state once the link is
    back: every stop leaves no order open in the store under a clean end row, the next start
    settles what an unclean one left, and after a last session without a cut no order is
    open and every exchange trade is booked once. QUOVIX_ROAD_CUT_STOPS sets the stops."""
    ex, relay, runs = road
    stops = int(os.environ.get("QUOVIX_ROAD_CUT_STOPS", "1"))
    s = start_session(tmp_path, ex, relay, runs)
    open_rows = "SELECT COUNT(*) FROM open_orders WHERE session_id = ?"
    run = s
    per_stop = []
    for i in range(stops + 1):
        if i > 0:
            run = QuoterRun(tmp_path, s.state / "session.toml", s.state / f"run{i}.log",
                            ",".join(SYMBOLS), "--status", str(s.status_path), "--log",
                            str(s.state / f"run{i}.log"), tag=f"run{i}")
            runs.append(run)
            assert wait_for(lambda: SESSION_READY.search(run.log()) or
                            run.proc.poll() is not None, 120), run.text()
            assert run.proc.poll() is None, run.text()[-6000:]
        time.sleep(8)
        last = i == stops
        if not last:
            relay.command(f"cut all {(15 + 10) * 1000}")
            time.sleep(15)
        code = run.stop()
        sid, clean = last_session(s)
        left = s.scalar(open_rows, sid)
        per_stop.append({"exit": code, "clean": clean, "open_rows": left})
        assert code == 0, run.text()[-6000:]
        # A clean end leaves nothing open; an unclean one leaves it to the next start.
        assert clean == 0 or left == 0, (i, per_stop, run.log()[-8000:])
        if not last:
            time.sleep(11)  # the cut is over before the next start
    figures, problems, _, _, _ = books(ex, s)
    figures["stops"] = per_stop
    figures["open_rows_left"] = s.scalar("SELECT COUNT(*) FROM open_orders")
    figures["unclean_ends"] = sum(1 for p in per_stop if p["clean"] == 0)
    figures.update(live_figures(ex, s))
    record(tmp_path, "stops_in_cut", figures, problems)
    print(json.dumps(figures))
    assert figures["open_rows_left"] == 0, (figures, s.rows("SELECT * FROM open_orders"))
    assert figures["live_closed_in_store"] == 0, figures
    assert not problems, (figures, problems)


def test_a_stop_inside_a_cut_of_every_private_link_is_settled_by_the_next_start(road, tmp_path):
    """REST and the WebSocket API both through the relay, cut 10 s before the stop: the
    stop can neither cancel nor replay, so it ends unclean with orders open in the store;
    the next start, once the link is back, replays the window and settles every one of them
    (closed by its executions and the venue's listing or cancel), books every exchange
    trade once, and leaves no order open."""
    ex, relay, runs = road
    s = start_session(tmp_path, ex, relay, runs, rest_through_relay=True)
    time.sleep(8)
    relay.command("cut all 25000")
    time.sleep(10)
    first_code = s.stop()
    sid, first_clean = last_session(s)
    first_open = s.scalar("SELECT COUNT(*) FROM open_orders WHERE session_id = ?", sid)
    time.sleep(16)  # the cut is over
    restart = QuoterRun(tmp_path, s.state / "session.toml", s.state / "restart.log",
                        ",".join(SYMBOLS), "--status", str(s.status_path), "--log",
                        str(s.state / "restart.log"), tag="restart")
    runs.append(restart)
    assert wait_for(lambda: SESSION_READY.search(restart.log()) or restart.proc.poll() is not None,
                    120), restart.text()
    wait_for(lambda: s.scalar("SELECT COUNT(*) FROM open_orders WHERE session_id = ?", sid) == 0
             or restart.proc.poll() is not None, 60)
    time.sleep(5)
    code = restart.stop()
    figures, problems, _, _, _ = books(ex, s)
    figures.update({"first_exit": first_code, "first_clean": first_clean,
                    "first_open_rows": first_open, "restart_exit": code,
                    "open_rows_left": s.scalar("SELECT COUNT(*) FROM open_orders"),
                    **live_figures(ex, s)})
    record(tmp_path, "cut_everything", figures, problems)
    print(json.dumps(figures))
    assert code == 0, restart.text()[-6000:]
    # Nothing could be cancelled or replayed: the end row says so.
    assert first_clean == 0, figures
    assert figures["open_rows_left"] == 0, (figures, s.rows("SELECT * FROM open_orders"))
    assert figures["live_closed_in_store"] == 0, figures
    assert not problems, (figures, problems)
