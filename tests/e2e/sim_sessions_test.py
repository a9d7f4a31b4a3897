"""Sessions of one engine on one state directory against the simulator: one after another,
a second beside a running one, a restart after kill -9, and one that trades fewer
instruments than the session it follows. The store, the lock and the simulator's own order
list must show one identity per session. Last, the example quoter's
--symbols: a subset trades those instruments alone, a symbol the configuration does not hold
is refused by name.

QUOVIX_ROAD_FIGURES names a file that gets the restart road's figures as a JSON line."""

import fcntl
import glob
import json
import os
import re
import signal
import sqlite3
import subprocess
import time
import tomllib

import sys

import pytest

from road_support import (SESSION_READY, SIM_INSTRUMENTS, quoter_command, quoter_env, read,
                          wait_for, write_session_config)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts"))
sys.dont_write_bytecode = True
import sim_check  # noqa: E402  (the independent client's signed REST reads)




class Exchange:
    """The simulator on a free plain loopback port."""

    def __init__(self, tmp_path):
        self.dir = tmp_path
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
        self.proc = subprocess.Popen(
            [os.environ["QUOVIX_RUN_SIM"], "--config", str(conf), "--port", "0", "--no-tls"],
            stdout=open(self.out, "w"), stderr=open(tmp_path / "sim.err", "w"))
        self.port = None

        def port():
            m = re.search(r"^  REST *http://127\.0\.0\.1:(\d+)/api/v3", read(self.out), re.M)
            self.port = int(m.group(1)) if m else None
            return self.port is not None or self.proc.poll() is not None
        assert wait_for(port, 20) and self.port, read(self.out) + read(tmp_path / "sim.err")
        self.client = sim_check.Client(f"http://127.0.0.1:{self.port}", "lab-uid", "lab-hidden",
                                       "")

    def open_orders(self, symbol):
        """The venue order ids the exchange lists open on symbol."""
        return {str(o["orderId"]) for o in self.client.get("/api/v3/openOrders", symbol=symbol)}

    def live(self):
        """(symbol, venue order id) of every order the account has open."""
        return {(s, o) for s in ("BTCUSDT", "ETHUSDT") for o in self.open_orders(s)}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def exchange(tmp_path):
    ex = Exchange(tmp_path)
    yield ex
    ex.stop()


def write_config(state, port):
    host = f"127.0.0.1:{port}"
    return write_session_config(state, "simrun", "sim", {
        "kind": "sim", "ws_url": f"ws://{host}", "ws_api_url": f"ws://{host}/ws-api/v3",
        "rest_url": f"http://{host}", "api_key": "${QUOVIX_SIM_API_KEY}",
        "api_secret": "${QUOVIX_SIM_API_SECRET}"}, SIM_INSTRUMENTS)


def fresh_state(tmp_path, exchange):
    """A new state directory and the session's configuration for the exchange in it."""
    state = tmp_path / "state"
    state.mkdir()
    return state, write_config(state, exchange.port)


class Session:
    """One run of the example quoter on the state directory; its own output files."""

    def __init__(self, state, config, tag, symbols="BTCUSDT,ETHUSDT", extra=()):
        self.state = state
        self.tag = tag
        self.out = state / f"{tag}.out"
        self.err = state / f"{tag}.err"
        self.proc = subprocess.Popen(
            quoter_command(config, symbols, "--status", str(state / "simrun.status"), *extra),
            env=quoter_env(), stdout=open(self.out, "w"), stderr=open(self.err, "w"))

    def log(self):
        return read(self.state / "session.log")

    def text(self):
        return read(self.err) + read(self.out)

    def wait_ready(self, since=0):
        """Until the session log holds a first reconcile after offset since."""
        ok = wait_for(lambda: SESSION_READY.search(self.log(), since) or self.proc.poll() is not None,
                      90)
        assert ok and self.proc.poll() is None, self.text() + self.log()[since:]

    def stop(self, sig=signal.SIGINT, timeout=60):
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail(f"{self.tag}: no exit within {timeout} s of signal {sig}\n" + self.text())


def fills_of(db, session_id):
    return db.execute("SELECT COUNT(*) FROM fills WHERE session_id = ?", (session_id,)).fetchone()[0]


def trade_until_fills(session, db_path, least, timeout=60):
    """Lets the session trade until the store holds at least least fills of any session."""
    def enough():
        if session.proc.poll() is not None or not os.path.exists(db_path):
            return session.proc.poll() is not None
        try:
            with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5) as db:
                return db.execute("SELECT COUNT(*) FROM fills").fetchone()[0] >= least
        except sqlite3.Error:
            return False
    assert wait_for(enough, timeout) and session.proc.poll() is None, session.text() + session.log()


def test_consecutive_sessions_never_share_a_client_order_id(exchange, tmp_path):
    state, config = fresh_state(tmp_path, exchange)
    for n in range(2):
        s = Session(state, config, f"run{n}")
        s.wait_ready(len(s.log()) if n else 0)
        time.sleep(3)
        assert s.stop() == 0, s.text() + s.log()
    db = sqlite3.connect(state / "simrun.db")
    sessions = [r[0] for r in db.execute("SELECT session_id FROM sessions ORDER BY session_id")]
    assert len(sessions) == 2
    ids = [set(r[0] for r in db.execute("SELECT cl_ord_id FROM orders WHERE session_id = ?",
                                        (sid,))) for sid in sessions]
    assert ids[0] and ids[1], ids
    assert not ids[0] & ids[1], sorted(ids[0] & ids[1])[:10]
    epochs = [r[0] for r in db.execute("SELECT session_epoch FROM sessions ORDER BY session_id")]
    assert epochs[1] == epochs[0] + 1


def test_a_second_session_beside_a_running_one_is_refused(exchange, tmp_path):
    state, config = fresh_state(tmp_path, exchange)
    first = Session(state, config, "first")
    first.wait_ready()
    epoch = read(state / "session_epoch")
    kill_file = read(state / "simrun.kill")
    status_inode = os.stat(state / "simrun.status").st_ino
    before = set(os.listdir(state))

    second = Session(state, config, "second")
    try:
        code = second.proc.wait(60)
    except subprocess.TimeoutExpired:
        second.stop(signal.SIGKILL)
        pytest.fail("the second session ran beside the first\n" + second.text())
    assert code == 8, second.text()
    assert str(first.proc.pid) in second.text(), second.text()
    # The second touched nothing of the first: no epoch, no kill state, no status file,
    # no session row, no file of its own but its output.
    assert read(state / "session_epoch") == epoch
    assert os.stat(state / "simrun.status").st_ino == status_inode
    assert re.search(r"^sessions (\d+)$", read(state / "simrun.kill"), re.M).group(1) == \
        re.search(r"^sessions (\d+)$", kill_file, re.M).group(1)
    new = set(os.listdir(state)) - before - {"second.out", "second.err"}
    # The first session keeps rewriting its files through "<name>.tmp.<its pid>"; a listing
    # can catch one of those in flight.
    ours = (".tmp", f".tmp.{first.proc.pid}")
    assert not [f for f in new if not f.startswith("simrun-") and not f.endswith(ours)], new
    with sqlite3.connect(f"file:{state / 'simrun.db'}?mode=ro", uri=True, timeout=5) as db:
        assert db.execute("SELECT COUNT(*) FROM sessions").fetchone()[0] == 1

    assert first.stop() == 0, first.text() + first.log()
    db = sqlite3.connect(state / "simrun.db")
    assert db.execute("SELECT clean_shutdown FROM sessions").fetchall() == [(1,)]


def test_a_restart_after_kill_9_closes_the_dead_sessions_orders(exchange, tmp_path):
    state, config = fresh_state(tmp_path, exchange)
    first = Session(state, config, "first")
    first.wait_ready()
    trade_until_fills(first, state / "simrun.db", 5)
    time.sleep(1)
    first.proc.kill()
    first.proc.wait()

    offset = len(first.log())
    second = Session(state, config, "second")
    second.wait_ready(offset)
    time.sleep(3)
    assert second.stop() == 0, second.text() + second.log()[offset:]

    db = sqlite3.connect(state / "simrun.db")
    (dead, clean), (last, _) = db.execute(
        "SELECT session_id, clean_shutdown FROM sessions ORDER BY session_id").fetchall()
    assert clean != 1
    # The venue holds no open order after the second session's cancel-all: neither does
    # the store.
    still_open = db.execute("SELECT cl_ord_id, session_id FROM open_orders").fetchall()
    assert still_open == [], still_open
    live = db.execute("SELECT COUNT(*) FROM orders WHERE session_id = ? AND terminal = 0",
                      (dead,)).fetchone()[0]
    assert live == 0
    # The report of the dead session counts its fills from the fills table.
    log = second.log()[offset:]
    m = re.search(r"previous session .*?over (\d+) fill\(s\)", log)
    assert m, log
    assert int(m.group(1)) == fills_of(db, dead) and int(m.group(1)) >= 5, log
    assert re.search(r"previous session .*(crash|unclean|without closing)", log), log


def store_rows(db_path, sql, *args):
    """The rows of a read-only query; None while the store cannot be read."""
    if not os.path.exists(db_path):
        return None
    try:
        with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5) as db:
            return db.execute(sql, args).fetchall()
    except sqlite3.Error:
        return None


def road_figures(exchange, db_path):
    """The exchange's open orders and trades against the store: the orders it lists open
    that the store holds closed, its open rows, and each trade's fills (synthetic status
    estimates a real execution superseded do not count)."""
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=5) as db:
        closed = {(r[0], r[1]) for r in db.execute(
            "SELECT symbol, venue_order_id FROM orders WHERE terminal = 1")}
        open_rows = db.execute("SELECT COUNT(*) FROM open_orders").fetchone()[0]
        booked = {(r[0], r[1]): r[2] for r in db.execute(
            "SELECT symbol, exec_id, COUNT(*) FROM fills WHERE synthetic <> 2 "
            "GROUP BY symbol, exec_id")}
    live = exchange.live()
    trades = {(s, str(t["id"])) for s in ("BTCUSDT", "ETHUSDT") for t in exchange.client.trades(s)}
    return {"live_on_exchange": len(live), "live_closed_in_store": len(live & closed),
            "store_open_rows": open_rows, "trades": len(trades),
            "booked_once": sum(1 for t in trades if booked.get(t) == 1),
            "missing": sum(1 for t in trades if t not in booked),
            "doubled": sum(1 for t in trades if booked.get(t, 0) > 1),
            "not_a_trade": sum(1 for k in booked if k not in trades)}


def record_figures(name, figures):
    if os.environ.get("QUOVIX_ROAD_FIGURES"):
        with open(os.environ["QUOVIX_ROAD_FIGURES"], "a", encoding="utf-8") as f:
            f.write(json.dumps({"test": name, **figures}) + "\n")


def eth_left_open(db_path, session_id):
    """Venue ids of the session's ETHUSDT orders the store still holds open."""
    rows = store_rows(db_path, "SELECT venue_order_id FROM orders WHERE session_id = ? AND "
                      "symbol = 'ETHUSDT' AND terminal = 0 AND venue_order_id <> ''", session_id)
    return {r[0] for r in rows} if rows else set()


def kill_with_eth_orders_live(state, config, exchange, least_fills=0, extra=()):
    """Runs a session that trades both instruments and kills it while the exchange lists
    one of its ETHUSDT orders open. The quoter may cancel that order between the read and
    the kill; then the next attempt's start settles it and another session is killed.
    Returns the killed session, its session id, its ETHUSDT orders the store holds open and
    those of them the exchange lists open after the kill."""
    db_path = state / "simrun.db"
    for attempt in range(3):
        s = Session(state, config, f"first{attempt}", extra=extra)
        since = len(s.log())
        s.wait_ready(since)
        if least_fills:
            trade_until_fills(s, db_path, least_fills)
        rows = store_rows(db_path, "SELECT session_id FROM sessions ORDER BY started_ns DESC "
                          "LIMIT 1")
        assert rows, s.text() + s.log()[since:]
        sid = rows[0][0]
        assert wait_for(lambda: s.proc.poll() is not None or
                        eth_left_open(db_path, sid) & exchange.open_orders("ETHUSDT"), 60) and \
            s.proc.poll() is None, s.text() + s.log()[since:]
        s.proc.kill()
        s.proc.wait()
        left = eth_left_open(db_path, sid)
        live = left & exchange.open_orders("ETHUSDT")
        if live:
            return s, sid, left, live
    pytest.fail(f"three sessions killed with ETHUSDT orders open, none left one live: {left}")


def session_ids(db_path):
    return [r[0] for r in store_rows(db_path, "SELECT session_id FROM sessions ORDER BY "
                                              "started_ns") or []]


def add_unlisted_order(db_path, session_id):
    """An open order of the session on XRPUSDT, which the exchange does not list, with the
    instrument row a session that traded it would have stored."""
    with sqlite3.connect(db_path) as db:
        db.execute("INSERT INTO instruments SELECT session_id, (SELECT MAX(instrument_id) + 1 "
                   "FROM instruments WHERE session_id = ?1), venue_id, 'XRPUSDT', 'XRP', quote, "
                   "settlement_ccy, asset_class, inverse, tick_raw, lot_raw, multiplier_raw "
                   "FROM instruments WHERE session_id = ?1 AND symbol = 'ETHUSDT'",
                   (session_id,))
        row = db.execute("SELECT * FROM orders WHERE session_id = ? AND symbol = 'ETHUSDT' "
                         "LIMIT 1", (session_id,)).fetchone()
        names = [c[1] for c in db.execute("PRAGMA table_info(orders)")]
        values = dict(zip(names, row))
        values.update(symbol="XRPUSDT", venue_order_id="990001", terminal=0, state="New",
                      cl_ord_id=values["cl_ord_id"][:-4] + "zzzz")
        db.execute("INSERT INTO orders (%s) VALUES (%s)" % (",".join(values),
                                                            ",".join("?" * len(values))),
                   list(values.values()))
    return values["cl_ord_id"]


def test_a_restart_with_fewer_instruments_settles_the_others_orders(exchange, tmp_path):
    state, config = fresh_state(tmp_path, exchange)
    db_path = state / "simrun.db"
    wide = ("--spread-ticks", "500")  # the quotes rest: nothing fills while no session runs
    first, sid, left, live = kill_with_eth_orders_live(state, config, exchange, extra=wide)
    unlisted = add_unlisted_order(db_path, sid)

    def left_open():
        return eth_left_open(db_path, sid)

    # A start that trades BTCUSDT alone lists and replays ETHUSDT too, for those orders: its
    # sweep cancels the live ones at the exchange, and the store closes every one. XRPUSDT,
    # which the exchange does not list, stays open and named.
    offset = len(first.log())
    second = Session(state, config, "second", symbols="BTCUSDT", extra=wide)
    second.wait_ready(offset)
    assert wait_for(lambda: not left_open() and not live & exchange.open_orders("ETHUSDT"), 60), \
        (left_open(), exchange.open_orders("ETHUSDT"), second.log()[offset:])
    log = second.log()[offset:]
    assert "sim: ETHUSDT is added, not traded, so that the orders earlier sessions left open " \
        "on it are listed and replayed" in log, log
    assert "sim: XRPUSDT could not be listed" in log, log
    assert re.search(r"left open on sim: XRPUSDT %s venue order 990001" % unlisted, log), log
    assert second.stop() == 0, second.text() + second.log()[offset:]
    figures = road_figures(exchange, db_path)
    record_figures("fewer_instruments", {"left_open_eth": len(left), "live_eth": len(live),
                                         **figures})
    assert figures["live_closed_in_store"] == 0, figures
    assert figures["booked_once"] == figures["trades"] and figures["not_a_trade"] == 0, figures
    db = sqlite3.connect(db_path)
    states = dict(db.execute("SELECT venue_order_id, state FROM orders WHERE venue_order_id IN "
                             "(%s)" % ",".join("?" * len(live)), sorted(live)).fetchall())
    assert states == {v: "Canceled" for v in live}, states
    second_id = session_ids(db_path)[-1]
    assert db.execute("SELECT COUNT(*) FROM orders WHERE session_id = ? AND symbol <> "
                      "'BTCUSDT'", (second_id,)).fetchone()[0] == 0, "it traded ETHUSDT"
    assert db.execute("SELECT terminal FROM orders WHERE cl_ord_id = ?",
                      (unlisted,)).fetchall() == [(0,)]
    assert exchange.open_orders("ETHUSDT") == set() and exchange.open_orders("BTCUSDT") == set()


def test_an_instrument_another_engine_on_the_key_trades_is_not_added(exchange, tmp_path):
    """Another engine on the same key holds ETHUSDT's lock: a BTCUSDT-only start that finds
    the killed session's ETHUSDT orders leaves them to it, live and open, instead of listing
    (and cancelling) them."""
    state, config = fresh_state(tmp_path, exchange)
    db_path = state / "simrun.db"
    wide = ("--spread-ticks", "500")
    first, sid, left, live = kill_with_eth_orders_live(state, config, exchange, extra=wide)
    locks = glob.glob(os.path.join(os.environ["XDG_STATE_HOME"], "quovix", "keys", "*.locks",
                                   "ETHUSDT.lock"))
    assert len(locks) == 1, locks
    with open(locks[0], "r+") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held.truncate(0)
        held.write(f"{os.getpid()}\n\n")
        held.flush()
        offset = len(first.log())
        second = Session(state, config, "second", symbols="BTCUSDT", extra=wide)
        second.wait_ready(offset)
        named = re.compile(r"left open on sim: ETHUSDT qv\w+ venue order (\d+)")
        assert wait_for(lambda: left <= set(named.findall(second.log()[offset:])), 30), \
            second.log()[offset:]
        log = second.log()[offset:]
        assert "sim: ETHUSDT is not added: process %d holds its lock on this key" % \
            os.getpid() in log, log
        assert "ETHUSDT is added" not in log, log
        assert second.stop() == 0, second.text() + second.log()[offset:]
    assert eth_left_open(db_path, sid) == left
    assert live <= exchange.open_orders("ETHUSDT")


def test_fills_of_the_others_orders_while_no_session_runs_are_booked_once(exchange, tmp_path):
    """The quotes rest near the market: the first session is killed with ETHUSDT orders
    live, and they fill while no session runs. The next start, which trades BTCUSDT alone,
    books each such execution once from its replay of ETHUSDT, and the store closes every
    one of those orders by what the exchange says of it."""
    state, config = fresh_state(tmp_path, exchange)
    db_path = state / "simrun.db"
    first, sid, left, live = kill_with_eth_orders_live(state, config, exchange, least_fills=5)

    def left_open():
        return eth_left_open(db_path, sid)

    def unwatched():
        """The exchange's ETHUSDT trades of the orders the killed session left."""
        return {str(t["id"]) for t in exchange.client.trades("ETHUSDT")
                if str(t["orderId"]) in left}
    # The exchange's trade list costs weight: asked once a second at most. Up to 20 s for
    # the market to reach one of them: the quotes rest at the top of the book.
    last = {"at": 0.0, "seen": set()}

    def some_filled():
        if time.monotonic() - last["at"] >= 1:
            last["at"], last["seen"] = time.monotonic(), unwatched()
        return bool(last["seen"])
    assert wait_for(some_filled, 20), (left, live)
    filled_unwatched = unwatched()

    offset = len(first.log())
    second = Session(state, config, "second", symbols="BTCUSDT")
    second.wait_ready(offset)
    assert wait_for(lambda: second.proc.poll() is not None or not left_open(), 60), \
        (left_open(), second.log()[offset:])
    assert second.stop() == 0, second.text() + second.log()[offset:]
    figures = road_figures(exchange, db_path)
    record_figures("fewer_instruments_filling", {
        "left_open_eth": len(left), "filled_unwatched": len(filled_unwatched), **figures})
    assert figures["trades"] > 0 and figures["booked_once"] == figures["trades"] and \
        figures["not_a_trade"] == 0, figures
    assert figures["live_closed_in_store"] == 0 and figures["store_open_rows"] == 0 and \
        figures["live_on_exchange"] == 0, figures
    # Each of those orders holds what the exchange executed of it: one that traded while
    # no session watched it is not closed as cancelled unfilled.
    executed = {}
    for t in exchange.client.trades("ETHUSDT"):
        if str(t["orderId"]) in left:
            executed[str(t["orderId"])] = executed.get(str(t["orderId"]), 0) + \
                sim_check.raw(t["qty"])
    db = sqlite3.connect(db_path)
    held = dict(db.execute("SELECT venue_order_id, cum_qty_raw FROM orders WHERE symbol = "
                           "'ETHUSDT' AND venue_order_id IN (%s)" % ",".join("?" * len(left)),
                           sorted(left)).fetchall())
    assert {v: held.get(v, 0) for v in executed} == executed, (held, executed)
    # And the books hold the exchange's positions: the last position row of each symbol.
    for sym in ("BTCUSDT", "ETHUSDT"):
        net = sum(sim_check.raw(t["qty"]) * (1 if t["isBuyer"] else -1)
                  for t in exchange.client.trades(sym))
        row = db.execute("SELECT qty_raw FROM positions WHERE symbol = ? ORDER BY session_id "
                         "DESC, seq DESC LIMIT 1", (sym,)).fetchone()
        assert (row[0] if row else 0) == net, (sym, row, net)


def test_symbols_pick_the_instruments_a_session_trades(exchange, tmp_path):
    state, config = fresh_state(tmp_path, exchange)
    s = Session(state, config, "subset", symbols="BTCUSDT")
    s.wait_ready()
    trade_until_fills(s, state / "simrun.db", 1)
    assert s.stop() == 0, s.text() + s.log()
    db = sqlite3.connect(state / "simrun.db")
    assert db.execute("SELECT symbol FROM instruments").fetchall() == [("BTCUSDT",)]
    traded = db.execute("SELECT symbol, COUNT(*) FROM orders GROUP BY symbol").fetchall()
    assert [symbol for symbol, _ in traded] == ["BTCUSDT"], traded


@pytest.mark.parametrize("symbols, error", [
    ("BTCUSDT,SOLUSDT", "--symbols: SOLUSDT is not in {config} "
                        "(its [[instruments]]: BTCUSDT, ETHUSDT)"),
    ("SOLUSDT,ethusdt", "--symbols: SOLUSDT, ethusdt are not in {config} "
                        "(its [[instruments]]: BTCUSDT, ETHUSDT)"),
    ("BTCUSDT,,ETHUSDT", "--symbols: an empty symbol in 'BTCUSDT,,ETHUSDT'"),
])
def test_symbols_the_configuration_does_not_hold_are_refused(tmp_path, symbols, error):
    # Refused before any connection: the venue's port is a closed one.
    config = write_config(tmp_path, 9)
    done = subprocess.run(quoter_command(config, symbols), env=quoter_env(),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2, done.stderr
    assert error.format(config=config) in done.stderr, done.stderr
    assert not (tmp_path / "simrun.db").exists()


def test_the_copy_for_a_subset_keeps_everything_else(tmp_path):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    original = write_config(tmp_path, 9)
    with open(original, "a") as f:
        f.write('\n[strategy]\nname = "q"\n'
                '\n[strategy.params]\nwidth = 0.250\nnote = "a \\"quoted\\" \\\\ text"\n'
                '\n[risk]\nmax_order_qty = "2.5"\norders_per_sec = 40\n')
    # In a process of its own: the module is loaded the way the quoter loads it (under a
    # sanitizer build that takes the preload this process lacks).
    script = ("import json, sys; sys.path.insert(0, sys.argv[1]); import run_quoter; "
              "print(json.dumps(run_quoter.configuration_for(sys.argv[2], ['ETHUSDT'])))")
    done = subprocess.run(["/usr/bin/python3", "-c", script,
                           os.path.join(root, "examples/sim_quoter"), str(original)],
                          env=quoter_env(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    copy, symbols = json.loads(done.stdout.strip().splitlines()[-1])
    assert symbols == ["ETHUSDT"]
    # Beside the original: its relative paths name the original's lock, store and journals.
    assert os.path.dirname(copy) == str(original.parent) and copy != str(original), copy
    with open(original, "rb") as f:
        want = tomllib.load(f, parse_float=str)
    want["instruments"] = [t for t in want["instruments"] if t["symbol"] == "ETHUSDT"]
    with open(copy, "rb") as f:
        assert tomllib.load(f, parse_float=str) == want
