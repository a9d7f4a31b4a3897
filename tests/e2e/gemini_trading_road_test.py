"""The Gemini venue's trading road on the loopback Gemini exchange over TLS.

The example quoter trades a spot pair and a linear perpetual with an account key from the
environment that requires heartbeats. Start-up reads both symbols' details and checks the
key with signed /v1/orders and /v1/positions; both books sync and the quotes go out as
order.place on the order socket, each acknowledged once. A fill is booked once. A lost
market-data link comes back synced. The order socket goes down across a fill it never
reported and across a funding payment: each time the key's session is cancelled over REST,
the socket comes back Live, the reconcile reads the account again and the replay books the
missed fill and the payment once each. Heartbeats refused: the venue asks the engine to kill
it for the lost heartbeat and the kill switch cancels the key's session, leaving no order of
ours open. No nonce was refused, whichever thread signed. No secret reaches the log, the
status file or the output."""

import os
import pathlib
import re
import sqlite3
import time

import pytest

from road_support import FakeProcess, VenueSession, count_calls, fake_fixture, instruments_toml

SPOT = "BTCUSD"
PERP = "BTCGUSDPERP"
SYMBOLS = (SPOT, PERP)
KEY = "account-gmroadkey7f3a"
SECRET = "gmroad-secret-4c9e1b7d52"
MD_LIVE = "gm: md channel -> Live"
MD_LOST = "gm: md channel lost"
ORDER_LIVE = "gm: order channel -> Live"
ORDER_LOST = "gm: order channel lost"
SESSION_CANCELLED = "gm: cancel/session cancelled"
HEARTBEAT_KILL = "gm: asking the engine to kill this venue (DeadMansSwitchLost)"
CANCEL_SESSION = "/v1/order/cancel/session"
MY_TRADES = "/v1/mytrades"
FUNDING = "/v1/perpetuals/fundingPayment"
CLIENT = re.compile(r"^qv[0-9a-f]{12}$")

# The configured tick and lot are placeholders the symbol details replace.
INSTRUMENTS = instruments_toml(
    "gm",
    dict(symbol=SPOT, base="BTC", quote="USD", asset_class="spot", tick="0.5", lot="1"),
    dict(symbol=PERP, base="BTC", quote="GUSD", asset_class="perpetual", tick="0.1", lot="1"))


class Fake(FakeProcess):
    """The loopback Gemini exchange program over TLS with the account's key, which requires
    heartbeats; faults go to its standard input."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path, os.environ["QUOVIX_GEMINI_FAKE"], "--api-key", KEY,
                         "--api-secret", SECRET, "--heartbeat", tls=True)

    def fill(self, word="fill"):
        """(tid, order id, symbol) of a fill of a resting order."""
        m = self.filled(word, r"tid=(\d+) order=(\d+) symbol=(\S+) side=\S+ price=\d+ "
                              r"amount=\d+ left=-?\d+")
        return m[1], m[2], m[3]

    def dump(self):
        """The exchange's log: orders (id, symbol, status, client order id, filled) and trades
        (tid, order, symbol, reported)."""
        orders, trades = [], []
        for line in self.dump_lines():
            p = line.split(" ")
            if p[0] == "order":
                orders.append((p[1], p[2], p[8], p[9], p[6]))
            elif p[0] == "trade":
                trades.append((p[1], p[2], p[3], p[9]))
        return orders, trades


fake = fake_fixture(Fake)


class TradingSession(VenueSession):
    """The example quoter trading on the fake with heartbeats."""

    def __init__(self, tmp_path, fake, seconds=150, tag="session"):
        settings = {"kind": "gemini", **fake.endpoints(), "api_key": "${QUOVIX_GM_KEY}",
                    "api_secret": "${QUOVIX_GM_SECRET}", "heartbeat": True,
                    "ping_interval_ms": 1000, "orders_per_second": 50}
        # Two thousand lots clear the spot pair's minimum of 0.00001 BTC.
        super().__init__(tmp_path, "gmtrade", "gm", settings, INSTRUMENTS, SYMBOLS,
                         "--seconds", str(seconds), "--size-lots", "2000",
                         secrets={"QUOVIX_GM_KEY": KEY, "QUOVIX_GM_SECRET": SECRET}, tag=tag)

    def fills_of(self, tid):
        return self.scalar("SELECT COUNT(*) FROM fills WHERE exec_id = ?", tid)

    def fundings(self):
        return self.rows("SELECT funding_id, symbol, amount_raw, replayed FROM funding")

    def lives(self, what):
        return self.log().count(what)


def ours_open(orders, symbol):
    return [o for o in orders if o[1] == symbol.lower() and o[2] == "open" and CLIENT.match(o[3])]


def quoting_both(fake):
    orders = fake.dump()[0]
    return all(ours_open(orders, s) for s in SYMBOLS)


def posts(fake, path):
    return fake.stats()[path]


RECONCILED = ("/v1/orders", "/v1/positions")


def order_socket_state(session, fake):
    """What the next loss of the order socket is measured against."""
    return (session.lives(ORDER_LOST), session.lives(ORDER_LIVE), posts(fake, CANCEL_SESSION),
            [posts(fake, p) for p in RECONCILED])


def order_socket_lost_and_back(session, fake, before):
    """The order socket lost once more: the key's session cancelled over REST, the socket
    back Live and the account's open orders and positions read again."""
    lost, live, cancels, reads = before
    session.wait_until(lambda: session.lives(ORDER_LOST) > lost, 15)
    session.wait_until(lambda: posts(fake, CANCEL_SESSION) > cancels, 20)
    session.wait_until(lambda: session.lives(ORDER_LIVE) > live, 30)
    session.wait_until(lambda: all(posts(fake, p) > n for p, n in zip(RECONCILED, reads)), 20)


def test_a_trading_session_books_fills_and_funding_once_and_the_lost_heartbeat_kills_it(
        tmp_path, fake):
    session = TradingSession(tmp_path, fake)
    log = session.log
    try:
        # Start-up: both symbols' details, the key checked with signed requests, both links
        # Live, both books synced and quotes resting on both.
        session.wait_started(ORDER_LIVE, 60, factory="gemini")
        session.wait_log(MD_LIVE, 30)
        session.wait_log("books=2/2", 30)
        assert "gm: reference data loaded for 2 instruments" in log(), log()
        assert "gm: API key accepted" in log(), log()
        calls = fake.calls()
        for symbol in SYMBOLS:
            assert count_calls(calls, "GET", f"/v1/symbols/details/{symbol.lower()}", 200) == 1
        for path in ("/v1/orders", "/v1/positions"):
            assert count_calls(calls, "POST", path, 200) >= 1, calls
        upgrades = [p for m, pth, st, p in calls if m == "GET" and pth == "/"]
        assert {u.get("auth") for u in upgrades} == {"0", "1"}, upgrades
        s = fake.sessions()
        assert s["md"] == 1 and s["order"] == 1 and s["cod"] == 1, s
        session.wait_until(lambda: quoting_both(fake), 30)
        session.wait_log("gm: heartbeat accepted", 20)
        heartbeats = fake.counts("heartbeats")
        assert heartbeats["required"] == 1 and heartbeats["count"] >= 1, heartbeats

        # Every quote went out as one order.place on the order socket and the exchange's
        # answer acknowledged it: its order id is the store's.
        calls = fake.calls()
        places = [p for m, pth, st, p in calls if m == "WS" and pth == "order.place"]
        assert places and all(st == 200 for m, pth, st, p in calls
                              if m == "WS" and pth == "order.place"), places
        sent = [p.get("clientOrderId") for p in places]
        assert all(CLIENT.match(c or "") for c in sent), sent
        assert len(sent) == len(set(sent)), sent

        # A fill of a resting quote, booked once.
        tid, order_id, symbol = fake.fill()
        session.wait_until(lambda: session.fills_of(tid) == 1, 20)

        # A lost market-data link comes back synced; the order socket stays.
        md = session.lives(MD_LIVE)
        order_lives = session.lives(ORDER_LIVE)
        subscribes = fake.stats()["subscribe"]
        fake.command("md-drop")
        session.wait_log(MD_LOST, 15)
        session.wait_until(lambda: session.lives(MD_LIVE) > md, 30)
        session.wait_until(lambda: session.books_synced_after(MD_LIVE), 30)
        assert fake.stats()["subscribe"] >= subscribes + 2, fake.stats()
        assert session.lives(ORDER_LIVE) == order_lives, log()

        # The order socket reset with a fill it never reported: the session cancelled over
        # REST, back Live, the account reconciled and the replay books the fill once.
        session.wait_until(lambda: quoting_both(fake), 30)
        replays = posts(fake, MY_TRADES)
        before = order_socket_state(session, fake)
        missed, _, _ = fake.fill("fill-missed")
        assert missed != tid
        order_socket_lost_and_back(session, fake, before)
        session.wait_until(lambda: session.fills_of(missed) == 1, 30)
        assert posts(fake, MY_TRADES) > replays
        assert SESSION_CANCELLED in log(), log()

        # The order socket reset across a funding payment: the replay books it once.
        session.wait_until(lambda: quoting_both(fake), 30)
        funding_asks = posts(fake, FUNDING)
        before = order_socket_state(session, fake)
        fake.command(f"funding-missed {PERP} -1.25")
        order_socket_lost_and_back(session, fake, before)
        session.wait_until(lambda: len(session.fundings()) == 1, 30)
        assert posts(fake, FUNDING) > funding_asks
        funding_id, funded, amount, replayed = session.fundings()[0]
        assert funded == PERP and amount == -125_000_000 and replayed == 1, session.fundings()
        assert re.fullmatch(rf"{PERP}:\d{{13}}", funding_id), funding_id
        assert fake.counts("fundings")["count"] == 1
        # The missed fill stays one row however often the account is read again.
        assert session.fills_of(missed) == 1

        # Heartbeats refused: the venue counts its deadline from the last one accepted and
        # asks the engine to kill it; the kill switch cancels the key's session.
        session.wait_until(lambda: quoting_both(fake), 30)
        assert not session.ended(), session.text()
        cancels = posts(fake, CANCEL_SESSION)
        fake.command("fail /v1/heartbeat 1000 503 Maintenance")
        session.wait_until(lambda: HEARTBEAT_KILL in log() or session.ended(), 60)
        assert HEARTBEAT_KILL in log(), session.text()
        session.wait_until(lambda: posts(fake, CANCEL_SESSION) > cancels, 30)
        session.wait_until(session.ended, 60)
    finally:
        code = session.stop()

    text = session.text()
    # The kill ends the session (on_kill = exit) with the kill switch's code, cleanly, after
    # its cancel of the key's session: nothing of ours open.
    assert code == 6, text
    assert "shutting down (kill switch: AllVenuesKilled" in log(), log()
    assert fake.open_orders()["open"] == 0, fake.open_orders()
    assert "gm: kill-switch cancel-all ok" in log(), log()

    # No nonce refused: the session thread's, the venue thread's and the order socket's
    # upgrades all rose; no signature refused either.
    nonces = fake.counts("nonces")
    assert nonces["refused"] == 0 and nonces["signatures"] == 0, nonces
    assert nonces["upgrades"] == 0, nonces

    # Every fill of the account is one store row, once; every order the exchange took was
    # acknowledged with its id; the kill's reason is the lost heartbeat.
    orders, trades = fake.dump()
    db = sqlite3.connect(session.db_path)
    rows = db.execute("SELECT exec_id, symbol FROM fills").fetchall()
    acked = {r[0] for r in db.execute("SELECT venue_order_id FROM orders")}
    funding_rows = db.execute("SELECT funding_id FROM funding").fetchall()
    kills = db.execute("SELECT scope, reason FROM kill_events").fetchall()
    first_kill = db.execute("SELECT MIN(ts_ns) FROM kill_events").fetchone()[0]
    closed = {r[0]: r[1:] for r in db.execute(
        "SELECT cl_ord_id, state, cum_qty_raw, updated_ns FROM orders WHERE terminal = 1")}
    ended = db.execute("SELECT clean_shutdown, exit_code FROM sessions").fetchall()
    # Orders refused while the order socket was down or the venue cooled down, and an order
    # the engine sent before its kill that met the venue's own refusal once the heartbeat was
    # lost (the venue asks for the kill first, so the engine books that refusal after it);
    # nothing the exchange refused.
    refused = db.execute(
        "SELECT reason, text FROM rejects WHERE reason NOT IN ('VenueRateLimit', "
        "'TransportFull') AND NOT (reason = 'VenueKilled' AND ts_ns >= (SELECT MIN(ts_ns) "
        "FROM kill_events WHERE scope = 'venue' AND reason = 'DeadMansSwitchLost'))"
    ).fetchall()
    db.close()
    assert len(rows) == len({r[0] for r in rows}), rows
    assert {r[0]: r[1] for r in rows} == {t[0]: t[2].upper() for t in trades}, (rows, trades)
    # The missed fill never went out on the order socket: the replay booked it.
    assert [t[3] for t in trades if t[0] == missed] == ["0"], trades
    assert len(funding_rows) == 1, funding_rows
    ours = {o[0] for o in orders if CLIENT.match(o[3])}
    assert ours & acked, acked
    # An order.place whose answer went with a dropped order socket: the session cancel swept
    # it unfilled, and the engine heard it had gone before the kill: from the reconcile (it
    # left the venue's open orders) or, when the place reply had named it, from the answer
    # of the session cancel.
    for o in orders:
        if o[0] in ours and o[0] not in acked:
            assert o[2] == "canceled" and o[4] == "0", o
            state, cum, at = closed.get(o[3], ("", 0, first_kill))
            assert (f"order {o[3]} left the venue's open orders" in log() or
                    (state == "Canceled" and cum == 0 and at < first_kill)), (o, state, log())
    assert not refused, refused
    assert ("venue", "DeadMansSwitchLost") in kills, kills
    assert ended == [(1, 6)], ended

    # No secret in the log, the status file or the output.
    for path in (session.log_path, session.status_path, tmp_path / "session.out",
                 tmp_path / "session.err"):
        assert path.exists(), path
        assert SECRET.encode() not in path.read_bytes(), path


@pytest.mark.parametrize("restart_in", ["the same directory", "another directory"])
def test_a_session_started_at_once_after_a_busy_one_goes_on_above_its_nonces(tmp_path, fake,
                                                                             restart_in):
    """A busy session runs the key's nonces well ahead of the clock (each loss of the order
    socket takes a cancel of the key's session, an upgrade and a read of the account) and
    stops; the next starts at once with the same key against the same exchange, which
    remembers the key's last nonce, from the same directory or from another one (another
    engine on the key: the key's floor and session count are the machine's). Its key check
    and upgrade go on above that nonce: it starts, trades, no nonce is refused and no client
    order id of the first comes back."""
    first = TradingSession(tmp_path, fake)
    try:
        first.wait_started(ORDER_LIVE, 60, factory="gemini")
        first.wait_until(lambda: quoting_both(fake), 30)
        # Lost order sockets until the key's last nonce leads the clock by 8 s.
        for _ in range(6):
            if fake.counts("nonces")["last"] >= time.time() + 8:
                break
            before = order_socket_state(first, fake)
            fake.command(f"funding-missed {PERP} -0.01")
            order_socket_lost_and_back(first, fake, before)
        last = fake.counts("nonces")["last"]
        assert last >= time.time() + 5, (last, time.time())
    finally:
        assert first.stop() == 0, first.text()

    where = tmp_path
    if restart_in == "another directory":
        where = tmp_path / "another"
        where.mkdir()
    second = TradingSession(where, fake, seconds=30, tag="restart")
    try:
        second.wait_started(ORDER_LIVE, 60, factory="gemini")
        assert "gm: API key accepted" in second.log(), second.log()
        second.wait_until(lambda: quoting_both(fake), 30)
    finally:
        second.stop()
    nonces = fake.counts("nonces")
    assert nonces["refused"] == 0, (nonces, second.text())
    assert nonces["last"] > last, nonces
    # The key's floor is kept per key on the machine, in the user's state directory.
    keys = pathlib.Path(os.environ["XDG_STATE_HOME"]) / "quovix" / "keys"
    floors = sorted(p.name for p in keys.glob("*.floor"))
    assert len(floors) == 1 and floors[0].startswith("gemini-"), floors
    assert KEY not in floors[0] and KEY.encode() not in (keys / floors[0]).read_bytes()
    assert not list((tmp_path / "state").glob("*.floor"))
    ids = [{r[0] for r in s.rows("SELECT cl_ord_id FROM orders")} for s in (first, second)]
    epochs = [{r[0] for r in s.rows("SELECT session_epoch FROM sessions")}
              for s in (first, second)]
    if restart_in == "another directory":
        print(f"two engines on one Gemini key one after another: nonces {nonces}; client ids "
              f"{len(ids[0])} and {len(ids[1] - ids[0])}, shared {len(ids[0] & ids[1])}; "
              f"epochs {epochs}")
        assert ids[0] and ids[1] and not ids[0] & ids[1]
        assert max(epochs[0]) < min(epochs[1]), epochs
