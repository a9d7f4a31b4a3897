"""The Gate USDT futures venue's dry-run road on a loopback Gate exchange over TLS.

The example quoter's session (`run_quoter.py --dry-run`) on two perpetual contracts:
start-up measures the clock from the order book and reads both contracts, whose tick,
lot and multiplier replace the configured placeholders; the md link asks for decimal sizes,
subscribes the book, book-ticker, trades and tickers channels of both with the venue's
time, answers nothing the exchange did not ask and keeps itself alive with futures.ping;
both books sync from their full snapshots and the quoter quotes on the paper venue. A
dropped market-data link comes back and subscribes again, an update whose first id skips
one makes the venue resubscribe that book for a fresh snapshot and sync it again, and the
session stops cleanly with no account request and no private or trade link."""

import os
import re
import time
from decimal import Decimal

import pytest

from road_support import FakeProcess, QuoterRun, read, wait_for

BTC = "BTC_USDT"
ETH = "ETH_USDT"
CHANNELS = ("futures.obu", "futures.book_ticker", "futures.trades", "futures.tickers")

# The configured tick, lot and multiplier are placeholders the contract table replaces.
INSTRUMENTS = f"""
[[instruments]]
venue = "gt"
symbol = "{BTC}"
base = "BTC"
quote = "USDT"
asset_class = "perpetual"
tick = "0.5"
lot = "1"
contract_multiplier = "1"

[[instruments]]
venue = "gt"
symbol = "{ETH}"
base = "ETH"
quote = "USDT"
asset_class = "perpetual"
tick = "0.5"
lot = "1"
contract_multiplier = "1"
"""

# What the contract table says: tick, lot (one contract) and multiplier.
RULES = {BTC: (Decimal("0.1"), Decimal("1"), Decimal("0.0001")),
         ETH: (Decimal("0.01"), Decimal("1"), Decimal("0.01"))}


class Fake(FakeProcess):
    """The loopback Gate exchange program over TLS; faults go to its standard input."""

    def __init__(self, tmp_path):
        self.ca = tmp_path / "ca.pem"
        self.calls = tmp_path / "fake.calls"
        cmd = [os.environ["QUOVIX_GATE_FAKE"], "--pump-ms", "100", "--seconds", "300",
               "--tls", "--ca-out", str(self.ca), "--log", str(self.calls)]
        super().__init__(tmp_path, cmd)

    def stats(self):
        """The counters of "stats" as a dict (snapshots, updates, gaps, pongs, ...)."""
        line = self.answer("stats", r"^(stats snapshots=.*)$")
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}

    def links(self):
        """Open connections ("ws"), the channels they hold, the connections ever made and
        those that asked for decimal sizes."""
        return {k: int(v) for k, v in re.findall(
            r"(\w+)=(\d+)", self.answer("links", r"^(links ws=.*)$"))}

    def stream_calls(self):
        """The stream requests of the call log: (channel, params) pairs."""
        self.command("dump")
        out = []
        for line in read(self.calls).splitlines():
            parts = line.split(" ", 4)
            if len(parts) >= 4 and parts[1] == "WS":
                out.append((parts[2], parts[4] if len(parts) == 5 else ""))
        return out


@pytest.fixture
def fake(tmp_path):
    f = Fake(tmp_path)
    yield f
    f.stop()


def write_config(state, fake):
    path = state / "session.toml"
    path.write_text(f"""[engine]
name = "gtroad"
journal_dir = "{state}"
epoch_file = "{state}/session_epoch"

[logging]
file = "{state}/session.log"

[venues.gt]
kind = "gate_usdt"
ws_url = "{fake.ws}"
rest_url = "{fake.rest}"
ca_file = "{fake.ca}"
book_level = 400
ping_interval_ms = 1000
""" + INSTRUMENTS)
    return path


def test_a_dry_run_quotes_on_gate_data_and_resyncs_after_a_lost_link_and_a_gap(tmp_path, fake):
    state = tmp_path / "state"
    state.mkdir()
    config = write_config(state, fake)
    session = QuoterRun(tmp_path, config, state / "session.log", f"{BTC},{ETH}",
                        "--dry-run", "--seconds", "120", "--status", str(state / "gtroad.status"))
    log = session.log
    session_text = session.text
    channels = len(CHANNELS) * 2

    try:
        # Start-up: the clock from the order book, both contracts read and applied; md asks
        # for decimal sizes, subscribes every channel and both books sync from snapshots.
        assert wait_for(lambda: "gt: md channel -> Live" in log() or
                        session.proc.poll() is not None, 60), session_text()
        assert session.proc.poll() is None, session_text()
        assert wait_for(lambda: "gt: reference data loaded for 2 contracts (usdt settled)" in
                        log(), 30), session_text()
        for symbol, rules in RULES.items():
            applied = re.search(
                rf"gt: {symbol} tick/lot/multiplier from the contract table override config "
                r"\((\S+) / (\S+) / (\S+) -> (\S+) / (\S+) / (\S+)\)", log())
            assert applied, log()
            assert tuple(Decimal(g) for g in applied.groups()[3:]) == rules, applied.group(0)
        started = fake.stats()
        assert started["contracts"] >= 2 and started["order_book"] >= 1, started
        assert wait_for(lambda: fake.stats()["snapshots"] >= 2, 30), session_text()
        assert wait_for(lambda: "books=2/2" in log(), 30), session_text()
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        links = fake.links()
        assert links["ws"] == 1 and links["decimal"] == links["seen"], links
        first = fake.stats()
        assert first["subscribe"] >= len(CHANNELS) and first["refusals"] == 0, first
        # Subscriptions carry the venue's time in whole seconds and the configured depth.
        now = time.time()
        subs = [(c, p) for c, p in fake.stream_calls() if "event=subscribe" in p]
        assert {c for c, _ in subs} == set(CHANNELS), subs
        for channel, params in subs:
            stamp = int(re.search(r"time=(\d+)", params).group(1))
            assert now - 120 < stamp <= now + 1, (channel, params)
        obu = [p for c, p in subs if c == "futures.obu"]
        assert f"ob.{BTC}.400" in obu[0] and f"ob.{ETH}.400" in obu[0], obu
        # futures.ping every second keeps the link answered.
        assert wait_for(lambda: fake.stats()["pongs"] >= 3, 20), read(fake.out)

        # A lost market-data link: reported, reconnected, every channel subscribed again and
        # both books anchored on new snapshots.
        fake.command("drop")
        assert wait_for(lambda: log().count("gt: md channel -> Live") >= 2, 40), session_text()
        assert "gt: md channel lost" in log(), session_text()
        assert wait_for(lambda: fake.stats()["snapshots"] >= first["snapshots"] + 2, 30), \
            session_text()
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        assert fake.stats()["subscribe"] > first["subscribe"]
        assert wait_for(lambda: "books=2/2" in log().rsplit("gt: md channel -> Live", 1)[1],
                        30), session_text()

        # One update of BTC_USDT whose first id skips one: the book resynced by an
        # unsubscribe and a subscribe of its stream, and synced again from the fresh
        # snapshot.
        before = fake.stats()
        fake.command(f"gap {BTC}")
        assert wait_for(lambda: fake.stats()["gaps"] == 1, 20), read(fake.out)
        assert wait_for(lambda: f"gt: {BTC} book resync (sequence gap)" in log(), 20), \
            session_text()
        gap = re.search(rf"gt: {BTC} book resync \(sequence gap\): book at update (\d+), "
                        r"next update (\d+)", log())
        assert gap, log()
        assert int(gap.group(2)) > int(gap.group(1)) + 1, gap.group(0)
        assert wait_for(lambda: f"gt: resubscribing {BTC} for a fresh snapshot" in log(), 20), \
            session_text()
        assert wait_for(lambda: f"gt: {BTC} book synced again" in log(), 30), session_text()
        assert wait_for(lambda: "books=2/2" in log().rsplit("book synced again", 1)[1], 30), \
            session_text()
        after = fake.stats()
        assert after["unsubscribe"] >= before["unsubscribe"] + 1, after
        assert after["snapshots"] >= before["snapshots"] + 1, after
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        # A few more quotes on the resynced book before the stop.
        assert wait_for(lambda: fake.stats()["updates"] >= after["updates"] + 10, 20)
    finally:
        code = session.stop()

    text = session_text()
    assert code == 0, text
    orders = re.search(r"dry run: would have sent (\d+) orders", text)
    assert orders and int(orders.group(1)) > 0, text
    # The paper venue acknowledged quotes on both books.
    quoted = {m.group(1) for m in re.finditer(
        r"\[gt\] dry run (\S+): bid .* would send new=([1-9]\d*)", log())}
    assert quoted == {BTC, ETH}, log()
    assert "ERROR" not in log(), log()
    # The closing line counts the resynced book and the lost link.
    final = re.search(r"\[gt\] final: books=\d+/2 .*resyncs=(\d+) .*reconnects=(\d+)", log())
    assert final and int(final.group(1)) >= 1 and int(final.group(2)) >= 1, log()
    # A dry run has no private or trade link: two md connections (the first and the one
    # after the drop), no account request, no request of a private channel.
    stats = fake.stats()
    links = fake.links()
    assert links["seen"] == 2 and links["decimal"] == 2, links
    assert stats["accounts"] == 0 and stats["private"] == 0, stats
    assert stats["refusals"] == 0 and stats["gaps"] == 1, stats
