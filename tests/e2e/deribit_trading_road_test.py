"""The Deribit venue's trading road on the loopback Deribit exchange over TLS.

The example quoter trades a perpetual and an option with credentials from the environment
and the exchange's 10 s tokens. It loads the reference data, syncs both books, logs in with
client credentials and refreshes the token before it runs out; the first reconcile asks for
the open orders, the positions and the account summaries, and labelled quotes rest on the
exchange. A fill of a resting quote is booked once. A lost private link brings the REST
cancels and the exchange's cancel-on-disconnect; a fill made while the link is down is booked
once by the fill replay after it returns; a lost market-data link comes back synced. The
stop's kill switch cancels each instrument over REST and leaves no order of ours. No secret,
token or Basic header reaches the log, the status file or the wire capture."""

import base64
import os
import re
import sqlite3
import time

import pytest

from road_support import FakeProcess, QuoterRun, quoter_env, read, wait_for

PERP = "BTC-PERPETUAL"
CALL = "BTC-27DEC30-100000-C"
SYMBOLS = (PERP, CALL)
MD_LIVE = "drb: md channel -> Live"
PRIVATE_LIVE = "drb: private channel -> Live"
PRIVATE_LOST = "drb: private channel lost"
CANCEL_ALL = "/api/v2/private/cancel_all_by_instrument"
CLIENT_ID = "drb-road-client-7f3a91"
CLIENT_SECRET = "drb-road-hidden-c4e2b8d0"
TOKEN = re.compile(rb"\d+\.(?:at|rt)\.[0-9a-f]{16}")
LABEL = re.compile(r"^qv[0-9a-f]{12}$")

# The configured values are placeholders the reference data replaces.
INSTRUMENTS = f"""
[[instruments]]
venue = "drb"
symbol = "{PERP}"
base = "BTC"
quote = "USD"
asset_class = "perpetual"
tick = "0.5"
lot = "1"
contract_multiplier = "10"

[[instruments]]
venue = "drb"
symbol = "{CALL}"
base = "BTC"
quote = "BTC"
asset_class = "option"
tick = "0.0001"
lot = "0.1"
expiry = "2030-12-27T08:00:00"
strike = "100000"
option_type = "call"
"""


class Fake(FakeProcess):
    """The loopback Deribit exchange program over TLS with the account's credentials, 10 s
    tokens and a test_request every second; faults go to its standard input."""

    def __init__(self, tmp_path):
        self.ca = tmp_path / "ca.pem"
        self.log = tmp_path / "fake.log"
        cmd = [os.environ["QUOVIX_DERIBIT_FAKE"], "--pump-ms", "100", "--seconds", "300",
               "--heartbeat-ms", "1000", "--tls", "--ca-out", str(self.ca),
               "--log", str(self.log), "--client-id", CLIENT_ID, "--client-secret",
               CLIENT_SECRET, "--token-s", "10"]
        super().__init__(tmp_path, cmd)

    def fill(self, word, name):
        """(trade id, order id, label, direction) of a fill ("fill" or "missed-fill") of a
        resting order of name; asked again while the quoter has none resting."""
        end = time.monotonic() + 20
        while True:
            m = self.answer(f"{word} {name}",
                            r"^filled (none|trade=(\S+) order=(\S+) label=(\S+) "
                            r"instrument=(\S+) direction=(\S+) amount=\d+ price=\d+ left=\d+)")
            if m[0] != "none":
                assert m[4] == name, m
                return m[1], m[2], m[3], m[5]
            assert time.monotonic() < end, read(self.out)
            time.sleep(0.1)

    def sessions(self):
        return {k: int(v) for k, v in re.findall(
            r"(\w+)=(\d+)", self.answer("sessions", r"^(sessions private=.*)$"))}

    def open_orders(self):
        return {k: int(v) for k, v in re.findall(
            r"(\S+)=(\d+)", self.answer("orders", r"^(orders open=.*)$"))}

    def dump(self):
        """The exchange's log: calls (method, path, status, {param: value}), orders (id,
        label, name, direction, state, cancel reason) and trades (id, order, name,
        direction)."""
        self.command("dump")
        calls, orders, trades = [], [], []
        for line in read(self.log).splitlines():
            parts = line.split(" ")
            if parts[0] == "call":
                head = line.split(" ", 4)
                params = dict(p.split("=", 1) for p in (head[4] if len(head) > 4 else "")
                              .split("&") if "=" in p)
                calls.append((head[1], head[2], int(head[3]), params))
            elif parts[0] == "order":
                orders.append((parts[1], parts[2], parts[3], parts[4], parts[5], parts[9]))
            elif parts[0] == "trade":
                trades.append((parts[1], parts[2], parts[3], parts[4]))
        return calls, orders, trades

    def calls(self):
        return self.dump()[0]


def count(calls, method, path, status=None, **want):
    return sum(1 for m, p, st, params in calls if m == method and p == path and
               (status is None or st == status) and
               all(params.get(k) == str(v) for k, v in want.items()))


@pytest.fixture
def fake(tmp_path):
    f = Fake(tmp_path)
    yield f
    f.stop()


def write_config(state, fake):
    path = state / "session.toml"
    path.write_text(f"""[engine]
name = "drbtrade"
journal_dir = "{state}"
epoch_file = "{state}/session_epoch"

[logging]
file = "{state}/session.log"

[venues.drb]
kind = "deribit"
ws_url = "{fake.ws}"
rest_url = "{fake.rest}"
ca_file = "{fake.ca}"
api_key = "${{QUOVIX_DERIBIT_CLIENT_ID}}"
api_secret = "${{QUOVIX_DERIBIT_CLIENT_SECRET}}"
currencies = "BTC"
cancel_on_disconnect = true
cancel_on_order_channel_loss = true
matching_engine_rate = 20
matching_engine_burst = 40
""" + INSTRUMENTS)
    return path


class TradingSession(QuoterRun):
    def __init__(self, tmp_path, fake, seconds=60):
        self.state = tmp_path / "state"
        self.state.mkdir(exist_ok=True)
        self.db_path = self.state / "drbtrade.db"
        self.status_path = self.state / "drbtrade.status"
        self.record_dir = tmp_path / "wire"
        config = write_config(self.state, fake)
        env = quoter_env()
        env["QUOVIX_DERIBIT_CLIENT_ID"] = CLIENT_ID
        env["QUOVIX_DERIBIT_CLIENT_SECRET"] = CLIENT_SECRET
        super().__init__(tmp_path, config, self.state / "session.log", ",".join(SYMBOLS),
                         "--seconds", str(seconds), "--status", str(self.status_path),
                         "--record-raw", str(self.record_dir), env=env)

    def rows(self, sql, *args):
        if not self.db_path.exists():
            return []
        try:
            with sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True, timeout=5) as db:
                return db.execute(sql, args).fetchall()
        except sqlite3.Error:
            return []

    def fills_of(self, trade_id):
        r = self.rows("SELECT COUNT(*) FROM fills WHERE exec_id = ?", trade_id)
        return r[0][0] if r else 0

    def lives(self, what):
        return self.log().count(what)


def ours_open(orders, name):
    return [o for o in orders if o[2] == name and o[4] == "open" and LABEL.match(o[1])]


def test_a_trading_session_books_each_fill_once_across_lost_links_and_ends_flat(tmp_path, fake):
    session = TradingSession(tmp_path, fake)
    log = session.log
    try:
        # Start-up: reference data, both links live, both books synced.
        assert wait_for(lambda: PRIVATE_LIVE in log() or session.proc.poll() is not None, 30), \
            session.text()
        assert session.proc.poll() is None, session.text()
        assert wait_for(lambda: MD_LIVE in log(), 30), session.text()
        assert "drb: reference data loaded for 2 instruments" in log(), log()
        assert wait_for(lambda: "books=2/2" in log(), 30), session.text()

        # Login with client credentials on one connection with cancel-on-disconnect.
        s = fake.sessions()
        assert s["auths"] >= 1 and s["private"] == 1 and s["cod"] == 1, s
        assert "drb: authenticated (token lifetime 10 s)" in log(), log()

        # The first reconcile: open orders (100), positions (200), summaries (8), answered.
        assert wait_for(lambda: count(fake.calls(), "WS", "private/get_account_summaries", 0,
                                      id=8) >= 1, 20), session.text()
        calls = fake.calls()
        assert count(calls, "WS", "public/auth", 0, grant_type="client_credentials") == 1, calls
        assert count(calls, "WS", "private/get_open_orders_by_currency", 0, currency="BTC",
                     id=100) >= 1, calls
        assert count(calls, "WS", "private/get_positions", 0, currency="BTC", id=200) >= 1, calls
        assert count(calls, "WS", "private/enable_cancel_on_disconnect", 0) == 1, calls

        # Labelled quotes resting on both instruments.
        assert wait_for(lambda: all(ours_open(fake.dump()[1], n) for n in SYMBOLS), 30), \
            session.text()

        # The 10 s token refreshed with its refresh token before it ran out.
        assert wait_for(lambda: fake.sessions()["refreshes"] >= 1, 20), session.text()
        calls = fake.calls()
        assert count(calls, "WS", "public/auth", 0, grant_type="refresh_token") >= 1, calls
        assert count(calls, "WS", "public/auth", 0, grant_type="client_credentials") == 1, calls
        assert all(st != 13009 for _, _, st, _ in calls), [c for c in calls if c[2] == 13009]

        # A fill of a resting quote, booked once.
        trade_id, _, label, direction = fake.fill("fill", PERP)
        assert LABEL.match(label), label
        assert wait_for(lambda: session.fills_of(trade_id) == 1, 20), session.text()
        side = session.rows("SELECT side, symbol FROM fills WHERE exec_id = ?", trade_id)
        assert side == [("Buy" if direction == "buy" else "Sell", PERP)], side

        # A lost private link: the REST cancels per instrument with Basic credentials and
        # the exchange's cancel-on-disconnect of that connection's orders; the link returns.
        # Which of the two takes an order depends on what rests at the drop (the quoter
        # churns); every order of ours resting before it ends cancelled either way.
        assert wait_for(lambda: all(ours_open(fake.dump()[1], n) for n in SYMBOLS), 30), \
            session.text()
        before, before_orders, _ = fake.dump()
        resting = {o[0] for o in before_orders if o[4] == "open" and LABEL.match(o[1])}
        fake.command("private-drop")
        assert wait_for(lambda: PRIVATE_LOST in log(), 10), session.text()
        assert wait_for(lambda: all(count(fake.calls(), "GET", CANCEL_ALL, 200,
                                          instrument_name=n) >
                                    count(before, "GET", CANCEL_ALL, instrument_name=n)
                                    for n in SYMBOLS), 20), session.text()
        after = {o[0]: o for o in fake.dump()[1]}
        assert all(after[i][4] != "open" for i in resting), [after[i] for i in resting]
        assert count(fake.calls(), "GET", CANCEL_ALL, 401) == 0
        assert wait_for(lambda: session.lives(PRIVATE_LIVE) >= 2, 30), session.text()
        assert wait_for(lambda: all(ours_open(fake.dump()[1], n) for n in SYMBOLS), 30), \
            session.text()

        # A fill nobody is told of, then the private link drops: once it is back the fill
        # replay books it once.
        replays = count(fake.calls(), "WS", "private/get_user_trades_by_currency_and_time", 0)
        missed, _, _, _ = fake.fill("missed-fill", CALL)
        assert wait_for(lambda: session.lives(PRIVATE_LOST) >= 2, 10), session.text()
        assert wait_for(lambda: session.lives(PRIVATE_LIVE) >= 3, 30), session.text()
        assert wait_for(lambda: session.fills_of(missed) == 1, 30), session.text()
        assert count(fake.calls(), "WS", "private/get_user_trades_by_currency_and_time", 0,
                     currency="BTC") > replays
        assert session.fills_of(trade_id) == 1

        # A lost market-data link (every connection): both return, both books synced.
        md = session.lives(MD_LIVE)
        private = session.lives(PRIVATE_LIVE)
        fake.command("drop")
        assert wait_for(lambda: session.lives(MD_LIVE) > md, 30), session.text()
        assert wait_for(lambda: session.lives(PRIVATE_LIVE) > private, 30), session.text()
        assert wait_for(lambda: "books=2/2" in log().rsplit(MD_LIVE, 1)[1], 30), session.text()
        assert wait_for(lambda: all(ours_open(fake.dump()[1], n) for n in SYMBOLS), 30), \
            session.text()
        assert session.proc.poll() is None, session.text()
        before_stop = fake.calls()
    finally:
        code = session.stop()

    text = session.text()
    assert code == 0, text
    # The kill switch: one REST cancel per instrument, nothing of ours left open.
    calls, orders, trades = fake.dump()
    for n in SYMBOLS:
        assert count(calls, "GET", CANCEL_ALL, 200, instrument_name=n) > \
            count(before_stop, "GET", CANCEL_ALL, instrument_name=n), n
    assert count(calls, "GET", CANCEL_ALL, 401) == 0, calls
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
