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

from road_support import (FakeProcess, VenueSession, assert_dry_run_ended, fake_fixture,
                          final_counts, instruments_toml, quoted_books, read, resync_after,
                          wait_for)

BTC = "BTC_USDT"
ETH = "ETH_USDT"
CHANNELS = ("futures.obu", "futures.book_ticker", "futures.trades", "futures.tickers")
LIVE = "gt: md channel -> Live"

# The configured tick, lot and multiplier are placeholders the contract table replaces.
INSTRUMENTS = instruments_toml(
    "gt",
    dict(symbol=BTC, base="BTC", quote="USDT", asset_class="perpetual", tick="0.5", lot="1",
         contract_multiplier="1"),
    dict(symbol=ETH, base="ETH", quote="USDT", asset_class="perpetual", tick="0.5", lot="1",
         contract_multiplier="1"))

# What the contract table says: tick, lot (one contract) and multiplier.
RULES = {BTC: (Decimal("0.1"), Decimal("1"), Decimal("0.0001")),
         ETH: (Decimal("0.01"), Decimal("1"), Decimal("0.01"))}


class Fake(FakeProcess):
    """The loopback Gate exchange program over TLS. Its stats count snapshots, updates, gaps,
    pongs, ...; its links the open connections ("ws"), the channels they hold, the
    connections ever made and those that asked for decimal sizes."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path, os.environ["QUOVIX_GATE_FAKE"], tls=True)

    def stream_calls(self):
        """The stream requests of the call log: (channel, params) pairs."""
        out = []
        for line in self.dump_lines():
            parts = line.split(" ", 4)
            if len(parts) >= 4 and parts[1] == "WS":
                out.append((parts[2], parts[4] if len(parts) == 5 else ""))
        return out


fake = fake_fixture(Fake)


def test_a_dry_run_quotes_on_gate_data_and_resyncs_after_a_lost_link_and_a_gap(tmp_path, fake):
    settings = {"kind": "gate_usdt", **fake.endpoints(), "book_level": 400,
                "ping_interval_ms": 1000}
    session = VenueSession(tmp_path, "gtroad", "gt", settings, INSTRUMENTS, (BTC, ETH),
                           "--dry-run", "--seconds", "120")
    log = session.log
    channels = len(CHANNELS) * 2

    try:
        # Start-up: the clock from the order book, both contracts read and applied; md asks
        # for decimal sizes, subscribes every channel and both books sync from snapshots.
        session.wait_started(LIVE)
        session.wait_log("gt: reference data loaded for 2 contracts (usdt settled)", 30)
        for symbol, rules in RULES.items():
            applied = re.search(
                rf"gt: {symbol} tick/lot/multiplier from the contract table override config "
                r"\((\S+) / (\S+) / (\S+) -> (\S+) / (\S+) / (\S+)\)", log())
            assert applied, log()
            assert tuple(Decimal(g) for g in applied.groups()[3:]) == rules, applied.group(0)
        started = fake.stats()
        assert started["contracts"] >= 2 and started["order_book"] >= 1, started
        session.wait_until(lambda: fake.stats()["snapshots"] >= 2, 30)
        session.wait_log("books=2/2", 30)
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
        session.wait_until(lambda: log().count(LIVE) >= 2, 40)
        assert "gt: md channel lost" in log(), session.text()
        session.wait_until(lambda: fake.stats()["snapshots"] >= first["snapshots"] + 2, 30)
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        assert fake.stats()["subscribe"] > first["subscribe"]
        session.wait_until(lambda: session.books_synced_after(LIVE), 30)

        # One update of BTC_USDT whose first id skips one: the book resynced by an
        # unsubscribe and a subscribe of its stream, and synced again from the fresh
        # snapshot.
        before, after = resync_after(session, fake, "gt", "gap", "gaps", BTC, "sequence gap")
        gap = re.search(rf"gt: {BTC} book resync \(sequence gap\): book at update (\d+), "
                        r"next update (\d+)", log())
        assert gap, log()
        assert int(gap.group(2)) > int(gap.group(1)) + 1, gap.group(0)
        assert after["snapshots"] >= before["snapshots"] + 1, after
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        # A few more quotes on the resynced book before the stop.
        assert wait_for(lambda: fake.stats()["updates"] >= after["updates"] + 10, 20)
    finally:
        code = session.stop()

    assert_dry_run_ended(session, code)
    # The paper venue acknowledged quotes on both books.
    assert quoted_books(log(), "gt") == {BTC, ETH}, log()
    # The closing line counts the resynced book and the lost link.
    final = final_counts(log(), "gt")
    assert final and final[0] >= 1 and final[1] >= 1, log()
    # A dry run has no private or trade link: two md connections (the first and the one
    # after the drop), no account request, no request of a private channel.
    stats = fake.stats()
    links = fake.links()
    assert links["seen"] == 2 and links["decimal"] == 2, links
    assert stats["accounts"] == 0 and stats["private"] == 0, stats
    assert stats["refusals"] == 0 and stats["gaps"] == 1, stats
