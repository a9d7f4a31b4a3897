"""The Gemini venue's dry-run road on a loopback Gemini exchange over TLS.

The example quoter's session (`run_quoter.py --dry-run`) on a spot pair and a linear
perpetual: start-up reads both symbols' details, whose tick and lot replace the configured
placeholders; the md link subscribes depth, book ticker and trades of both and mark price and
funding amount of the perpetual; both books sync from the venue's first full depth message
and the quoter quotes on the paper venue. A dropped market-data link comes back, subscribes
again and syncs both books again; an update whose first id skips one makes the venue
unsubscribe and subscribe that book's depth for a fresh full book; and the session stops
cleanly with no signed request and no order connection."""

import os
import re
from decimal import Decimal

from road_support import (FakeProcess, VenueSession, assert_dry_run_ended, count_calls,
                          fake_fixture, final_counts, instruments_toml, quoted_books, read,
                          resync_after, wait_for)

SPOT = "BTCUSD"
PERP = "BTCGUSDPERP"
LIVE = "gm: md channel -> Live"
DEPTH_STREAMS = ("depth@100ms", "bookTicker", "trade")
PERP_STREAMS = ("markPrice", "fundingAmount")
STREAMS = {f"{s.lower()}@{k}" for s in (SPOT, PERP) for k in DEPTH_STREAMS} | {
    f"{PERP.lower()}@{k}" for k in PERP_STREAMS}

# The configured tick and lot are placeholders the symbol details replace.
INSTRUMENTS = instruments_toml(
    "gm",
    dict(symbol=SPOT, base="BTC", quote="USD", asset_class="spot", tick="0.5", lot="1"),
    dict(symbol=PERP, base="BTC", quote="GUSD", asset_class="perpetual", tick="0.1", lot="1"))

# What the symbol details say: quote_increment (the tick) and tick_size (the lot).
RULES = {SPOT: (Decimal("0.01"), Decimal("0.00000001")),
         PERP: (Decimal("0.5"), Decimal("0.0001"))}

# The account's signed paths; a dry run asks none of them.
SIGNED = ("/v1/orders", "/v1/positions", "/v1/balances", "/v1/margin", "/v1/order/cancel",
          "/v1/order/cancel/session", "/v1/mytrades", "/v1/perpetuals/fundingPayment",
          "/v1/heartbeat")


class Fake(FakeProcess):
    """The loopback Gemini exchange program over TLS. Its stats count the frames sent by
    kind, the stream requests and the REST requests by path; its links the open connections
    ("ws"), the streams they hold and the connections ever made; its sessions the open
    connections by role (md, or order: upgraded with the key's headers)."""

    def __init__(self, tmp_path):
        super().__init__(tmp_path, os.environ["QUOVIX_GEMINI_FAKE"], tls=True)


fake = fake_fixture(Fake)


def subscribed_streams(calls):
    """Every stream named by an accepted subscribe request of the call log, per request."""
    return [params.get("params", "").split(",") for m, p, st, params in calls
            if m == "WS" and p == "subscribe" and st == 200]


def test_a_dry_run_quotes_on_gemini_data_and_resyncs_after_a_lost_link_and_a_gap(tmp_path, fake):
    settings = {"kind": "gemini", **fake.endpoints(), "ping_interval_ms": 1000}
    # Two thousand lots clear the spot pair's minimum of 0.00001 BTC.
    session = VenueSession(tmp_path, "gmroad", "gm", settings, INSTRUMENTS, (SPOT, PERP),
                           "--dry-run", "--seconds", "120", "--size-lots", "2000")
    log = session.log
    channels = len(STREAMS)

    try:
        # Start-up: both symbols' details read and applied.
        session.wait_started(LIVE)
        session.wait_log("gm: reference data loaded for 2 instruments", 30)
        for symbol, rules in RULES.items():
            applied = re.search(
                rf"WARN.*gm: {symbol.lower()} tick/lot from symbols/details override config "
                r"\((\S+) / (\S+) -> (\S+) / (\S+)\)", log())
            assert applied, log()
            assert tuple(Decimal(g) for g in applied.groups()[2:]) == rules, applied.group(0)
        calls = fake.calls()
        for symbol in (SPOT, PERP):
            path = f"/v1/symbols/details/{symbol.lower()}"
            assert count_calls(calls, "GET", path, 200) == 1, calls
        assert fake.stats()["details"] == 2

        # The md link subscribes every stream of both books and both sync from the venue's
        # first depth message of each.
        session.wait_log("books=2/2", 30)
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        streams = subscribed_streams(fake.calls())
        assert set(sum(streams, [])) == STREAMS, streams
        perp_only = [s for s in streams if any(n.endswith(PERP_STREAMS) for n in s)]
        assert perp_only and all(n.startswith(PERP.lower() + "@") for n in perp_only[0]), streams
        first = fake.stats()
        assert first["snapshots"] >= 2, first
        assert fake.sessions()["md"] == 1 and fake.sessions()["order"] == 0
        # The venue's ping every second is answered.
        assert wait_for(lambda: count_calls(fake.calls(), "WS", "ping", 200) >= 3, 20)

        # A lost market-data link: reported, reconnected, every stream subscribed again and
        # both books synced again from the venue's fresh full books.
        fake.command("md-drop")
        session.wait_until(lambda: log().count(LIVE) >= 2, 40)
        assert "gm: md channel lost" in log(), session.text()
        session.wait_until(lambda: fake.stats()["snapshots"] >= first["snapshots"] + 2, 30)
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        again = fake.stats()
        assert again["subscribe"] >= first["subscribe"] + 2, again
        session.wait_until(lambda: session.books_synced_after(LIVE), 30)

        # One depth update of the spot book whose first id skips one: the book resynced by
        # an unsubscribe and a subscribe of its depth stream, and synced again from the
        # full book that follows.
        before, after = resync_after(session, fake, "gm", "gap", "gaps", SPOT, "sequence gap")
        gap = re.search(rf"gm: {SPOT} book resync \(sequence gap\): book at update (\d+), "
                        r"next update (\d+)", log())
        assert gap, log()
        assert after["snapshots"] >= before["snapshots"] + 1, after
        calls = fake.calls()
        spot_depth = f"{SPOT.lower()}@depth@100ms"
        assert count_calls(calls, "WS", "unsubscribe", 200, params=spot_depth) == 1, calls
        assert count_calls(calls, "WS", "subscribe", 200, params=spot_depth) == 1, calls
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        # A few more quotes on the resynced book before the stop.
        assert wait_for(lambda: fake.stats()["updates"] >= after["updates"] + 10, 20)
    finally:
        code = session.stop()

    assert_dry_run_ended(session, code)
    # The paper venue acknowledged quotes on both books.
    assert quoted_books(log(), "gm") == {SPOT, PERP}, log()
    # The closing line counts the resynced books and the lost link.
    final = final_counts(log(), "gm")
    assert final and final[0] >= 1 and final[1] >= 1, log()
    # A dry run has no order connection and signs nothing: two md connections (the first
    # and the one after the drop), every upgrade without the key, no signed request.
    stats = fake.stats()
    links = fake.links()
    assert links["seen"] == 2, links
    assert all(stats[path] == 0 for path in SIGNED), stats
    assert stats["place"] == 0 and stats["cancel"] == 0, stats
    calls = fake.calls()
    upgrades = [params for m, p, st, params in calls if m == "GET" and p == "/"]
    assert len(upgrades) == 2 and all(u.get("auth") == "0" for u in upgrades), upgrades
    assert not [c for c in calls if c[0] == "POST"], calls
