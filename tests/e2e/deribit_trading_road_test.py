"""The Deribit venue's trading road on the loopback Deribit exchange over TLS.

The example quoter trades a perpetual and an option with credentials from the environment
and the exchange's 10 s tokens. It loads the reference data, syncs both books, logs in with
a client signature (the secret never sent) and refreshes the token before it runs out; the
first reconcile asks for the open orders, the positions and the account summaries, and
labelled quotes rest on the exchange. A fill of a resting quote is booked once. A lost
private link brings the REST cancels and the exchange's cancel-on-disconnect; a fill made
while the link is down is booked once by the fill replay after it returns; a lost
market-data link comes back synced. The stop's kill switch cancels each instrument over
REST, each request signed, and leaves no order of ours. No secret, token or Basic header
reaches the log, the status file or the wire capture."""

import base64
import os
import re
import sqlite3

from road_support import (DERIBIT_CALL as CALL, DERIBIT_INSTRUMENTS, DERIBIT_PERP as PERP,
                          FakeProcess, VenueSession, count_calls, fake_fixture, parse_call)

SYMBOLS = (PERP, CALL)
MD_LIVE = "drb: md channel -> Live"
PRIVATE_LIVE = "drb: private channel -> Live"
PRIVATE_LOST = "drb: private channel lost"
CANCEL_ALL = "/api/v2/private/cancel_all_by_instrument"
CLIENT_ID = "drb-road-client-7f3a91"
CLIENT_SECRET = "drb-road-hidden-c4e2b8d0"
TOKEN = re.compile(rb"\d+\.(?:at|rt)\.[0-9a-f]{16}")
LABEL = re.compile(r"^qv[0-9a-f]{12}$")


class Fake(FakeProcess):
    """The loopback Deribit exchange program over TLS with the account's credentials, 10 s
    tokens and a test_request every second; faults go to its standard input."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path, os.environ["QUOVIX_DERIBIT_FAKE"], "--heartbeat-ms", "1000",
                         "--client-id", CLIENT_ID, "--client-secret", CLIENT_SECRET,
                         "--token-s", "10", tls=True)

    def fill(self, word, name):
        """(trade id, order id, label, direction) of a fill ("fill" or "missed-fill") of a
        resting order of name."""
        m = self.filled(f"{word} {name}",
                        r"trade=(\S+) order=(\S+) label=(\S+) instrument=(\S+) direction=(\S+) "
                        r"amount=\d+ price=\d+ left=\d+")
        assert m[4] == name, m
        return m[1], m[2], m[3], m[5]

    def dump(self):
        """The exchange's log: calls (method, path, status, {param: value}), orders (id,
        label, name, direction, state, cancel reason) and trades (id, order, name,
        direction)."""
        calls, orders, trades = [], [], []
        for line in self.dump_lines():
            parts = line.split(" ")
            if parts[0] == "call":
                calls.append(parse_call(line))
            elif parts[0] == "order":
                orders.append((parts[1], parts[2], parts[3], parts[4], parts[5], parts[9]))
            elif parts[0] == "trade":
                trades.append((parts[1], parts[2], parts[3], parts[4]))
        return calls, orders, trades


fake = fake_fixture(Fake)


class TradingSession(VenueSession):
    """The example quoter trading on the fake with the client credentials from its
    environment, recording its wire traffic."""

    def __init__(self, tmp_path, fake, seconds=60):
        self.record_dir = tmp_path / "wire"
        settings = {"kind": "deribit", **fake.endpoints(),
                    "api_key": "${QUOVIX_DERIBIT_CLIENT_ID}",
                    "api_secret": "${QUOVIX_DERIBIT_CLIENT_SECRET}", "currencies": "BTC",
                    "cancel_on_disconnect": True, "cancel_on_order_channel_loss": True,
                    "matching_engine_rate": 20, "matching_engine_burst": 40}
        super().__init__(tmp_path, "drbtrade", "drb", settings, DERIBIT_INSTRUMENTS, SYMBOLS,
                         "--seconds", str(seconds), "--record-raw", str(self.record_dir),
                         secrets={"QUOVIX_DERIBIT_CLIENT_ID": CLIENT_ID,
                                  "QUOVIX_DERIBIT_CLIENT_SECRET": CLIENT_SECRET})

    def fills_of(self, trade_id):
        return self.scalar("SELECT COUNT(*) FROM fills WHERE exec_id = ?", trade_id)

    def lives(self, what):
        return self.log().count(what)


def ours_open(orders, name):
    return [o for o in orders if o[2] == name and o[4] == "open" and LABEL.match(o[1])]


def quoting_both(fake):
    """Whether labelled quotes of ours rest on both instruments."""
    orders = fake.dump()[1]
    return all(ours_open(orders, n) for n in SYMBOLS)


def logins(calls, grant_type):
    return count_calls(calls, "WS", "public/auth", 0, grant_type=grant_type)


def cancels(calls, status=None):
    """Each instrument's REST cancels of all its orders."""
    return {n: count_calls(calls, "GET", CANCEL_ALL, status, instrument_name=n) for n in SYMBOLS}


def test_a_trading_session_books_each_fill_once_across_lost_links_and_ends_flat(tmp_path, fake):
    session = TradingSession(tmp_path, fake)
    log = session.log
    try:
        # Start-up: reference data, both links live, both books synced.
        session.wait_started(PRIVATE_LIVE, 30)
        session.wait_log(MD_LIVE, 30)
        assert "drb: reference data loaded for 2 instruments" in log(), log()
        session.wait_log("books=2/2", 30)

        # Login by client signature on one connection with cancel-on-disconnect.
        s = fake.sessions()
        assert s["auths"] >= 1 and s["private"] == 1 and s["cod"] == 1, s
        assert "drb: authenticated (token lifetime 10 s)" in log(), log()

        # The first reconcile: open orders (100), positions (200), summaries (8), answered.
        session.wait_until(lambda: count_calls(fake.calls(), "WS", "private/get_account_summaries",
                                               0, id=8) >= 1, 20)
        calls = fake.calls()
        assert logins(calls, "client_signature") == 1, calls
        assert logins(calls, "client_credentials") == 0, calls
        assert count_calls(calls, "WS", "private/get_open_orders_by_currency", 0, currency="BTC",
                           id=100) >= 1, calls
        assert count_calls(calls, "WS", "private/get_positions", 0, currency="BTC",
                           id=200) >= 1, calls
        assert count_calls(calls, "WS", "private/enable_cancel_on_disconnect", 0) == 1, calls

        # Labelled quotes resting on both instruments.
        session.wait_until(lambda: quoting_both(fake), 30)

        # The 10 s token refreshed with its refresh token before it ran out.
        session.wait_until(lambda: fake.sessions()["refreshes"] >= 1, 20)
        calls = fake.calls()
        assert logins(calls, "refresh_token") >= 1, calls
        assert logins(calls, "client_signature") == 1, calls
        assert all(st != 13009 for _, _, st, _ in calls), [c for c in calls if c[2] == 13009]

        # A fill of a resting quote, booked once.
        trade_id, _, label, direction = fake.fill("fill", PERP)
        assert LABEL.match(label), label
        session.wait_until(lambda: session.fills_of(trade_id) == 1, 20)
        side = session.rows("SELECT side, symbol FROM fills WHERE exec_id = ?", trade_id)
        assert side == [("Buy" if direction == "buy" else "Sell", PERP)], side

        # A lost private link: the REST cancels per instrument, signed, and
        # the exchange's cancel-on-disconnect of that connection's orders; the link returns.
        # Which of the two takes an order depends on what rests at the drop (the quoter
        # churns); every order of ours resting before it ends cancelled either way.
        session.wait_until(lambda: quoting_both(fake), 30)
        before, before_orders, _ = fake.dump()
        resting = {o[0] for o in before_orders if o[4] == "open" and LABEL.match(o[1])}
        fake.command("private-drop")
        session.wait_log(PRIVATE_LOST, 10)
        session.wait_until(lambda: all(cancels(fake.calls(), 200)[n] > cancels(before)[n]
                                       for n in SYMBOLS), 20)
        after = {o[0]: o for o in fake.dump()[1]}
        assert all(after[i][4] != "open" for i in resting), [after[i] for i in resting]
        assert count_calls(fake.calls(), "GET", CANCEL_ALL, 401) == 0
        session.wait_until(lambda: session.lives(PRIVATE_LIVE) >= 2, 30)
        session.wait_until(lambda: quoting_both(fake), 30)

        # A fill nobody is told of, then the private link drops: once it is back the fill
        # replay books it once.
        replays = count_calls(fake.calls(), "WS", "private/get_user_trades_by_currency_and_time", 0)
        missed, _, _, _ = fake.fill("missed-fill", CALL)
        session.wait_until(lambda: session.lives(PRIVATE_LOST) >= 2, 10)
        session.wait_until(lambda: session.lives(PRIVATE_LIVE) >= 3, 30)
        session.wait_until(lambda: session.fills_of(missed) == 1, 30)
        assert count_calls(fake.calls(), "WS", "private/get_user_trades_by_currency_and_time", 0,
                           currency="BTC") > replays
        assert session.fills_of(trade_id) == 1

        # A lost market-data link (every connection): both return, both books synced.
        md = session.lives(MD_LIVE)
        private = session.lives(PRIVATE_LIVE)
        fake.command("drop")
        session.wait_until(lambda: session.lives(MD_LIVE) > md, 30)
        session.wait_until(lambda: session.lives(PRIVATE_LIVE) > private, 30)
        session.wait_until(lambda: session.books_synced_after(MD_LIVE), 30)
        session.wait_until(lambda: quoting_both(fake), 30)
        assert not session.ended(), session.text()
        before_stop = fake.calls()
    finally:
        code = session.stop()

    text = session.text()
    assert code == 0, text
    # The kill switch: one REST cancel per instrument, nothing of ours left open.
    calls, orders, trades = fake.dump()
    for n in SYMBOLS:
        assert cancels(calls, 200)[n] > cancels(before_stop)[n], n
    assert count_calls(calls, "GET", CANCEL_ALL, 401) == 0, calls
    assert fake.open_orders()["open"] == 0, fake.open_orders()
    assert not [o for o in orders if o[4] == "open"], orders

    # Every trade of the account is one store row, once, on its instrument and side.
    db = sqlite3.connect(session.db_path)
    rows = db.execute("SELECT exec_id, symbol, side FROM fills").fetchall()
    db.close()
    assert len(rows) == len({r[0] for r in rows}), rows
    made = {t[0]: (t[2], "Buy" if t[3] == "buy" else "Sell") for t in trades}
    assert {r[0]: (r[1], r[2]) for r in rows} == made, (rows, trades)
    assert trade_id in made and missed in made

    # The only ERROR lines: orders cancelled while the private link was down (by the
    # exchange with their connection, or by the REST cancels), or sent into a connection
    # that died before the exchange read them, which the reconcile after the return no
    # longer finds. Each is cancelled there indeed, or was never there; none is filled.
    assert any(o[4] == "cancelled" and o[5] == "cancel_on_disconnect" for o in orders), orders
    seen = {o[1] for o in orders}
    gone = {o[1] for o in orders if o[4] == "cancelled" and
            o[5] in ("cancel_on_disconnect", "user_request")}
    vanished = re.compile(r"ERROR .* order (qv[0-9a-f]{12}) left the venue's open orders with "
                          r"\S+ still working and no fill or cancel to explain it: the venue's "
                          r"executions were replayed first, so it was cancelled$")
    for line in log().splitlines():
        if "ERROR" not in line:
            continue
        m = vanished.search(line)
        assert m and (m.group(1) in gone or m.group(1) not in seen), line

    # No secret, token or Basic header in the log, the status file or the wire capture.
    basic = base64.b64encode(f"{CLIENT_ID}:{CLIENT_SECRET}".encode())
    captures = [p for p in session.record_dir.rglob("*") if p.is_file()]
    assert captures, "no wire capture"
    private_capture = b"".join(p.read_bytes() for p in captures)
    assert b"user.orders" in private_capture or b"user.trades" in private_capture
    files = [session.log_path, session.status_path, tmp_path / "session.out",
             tmp_path / "session.err", *captures]
    for path in files:
        assert path.exists(), path
        data = path.read_bytes()
        assert CLIENT_SECRET.encode() not in data, path
        assert basic not in data, path
        assert b"Basic " not in data, path
        assert not TOKEN.search(data), (path, TOKEN.search(data))
