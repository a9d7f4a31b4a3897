"""The Deribit venue's dry-run road on a loopback Deribit exchange over TLS.

The example quoter's session (`run_quoter.py --dry-run`) on a perpetual and an option: start-up
reads the clock and the BTC instrument lists and applies them to both instruments, the md
link sets its heartbeat, answers the exchange's test_requests and subscribes the book, ticker
and trades channels of both, whose books sync from their snapshots, and the quoter quotes on
the paper venue. A dropped market-data link comes back and subscribes again, a change whose
prev_change_id skips a change_id makes the venue resubscribe that book for a fresh snapshot
and sync it again, and the session stops cleanly without a private link or an
authentication."""

import os
import re

import pytest

from road_support import FakeProcess, QuoterRun, read, wait_for

PERP = "BTC-PERPETUAL"
CALL = "BTC-27DEC30-100000-C"

# The configured values are placeholders the reference data replaces (the lot of the
# perpetual is its 10 USD minimum over its contract size of 10).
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
    """The loopback Deribit exchange program over TLS, a test_request every second; faults
    go to its standard input."""

    def __init__(self, tmp_path):
        self.ca = tmp_path / "ca.pem"
        cmd = [os.environ["QUOVIX_DERIBIT_FAKE"], "--pump-ms", "100", "--seconds", "300",
               "--heartbeat-ms", "1000", "--tls", "--ca-out", str(self.ca)]
        super().__init__(tmp_path, cmd)

    def stats(self):
        """The counters of "stats" as a dict (snapshots, changes, gaps, tests, ...)."""
        line = self.answer("stats", r"^(stats snapshots=.*)$")
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}

    def links(self):
        """Open connections ("ws"), the channels they hold and the connections ever made."""
        return {k: int(v) for k, v in re.findall(
            r"(\w+)=(\d+)", self.answer("links", r"^(links ws=.*)$"))}

    def instruments(self):
        """The get_instruments requests by "<currency>:<kind>"."""
        line = self.answer("instruments", r"^(instruments.*)$")
        return {k: int(v) for k, v in re.findall(r"(\S+)=(\d+)", line)}


@pytest.fixture
def fake(tmp_path):
    f = Fake(tmp_path)
    yield f
    f.stop()


def write_config(state, fake):
    path = state / "session.toml"
    path.write_text(f"""[engine]
name = "drbroad"
journal_dir = "{state}"
epoch_file = "{state}/session_epoch"

[logging]
file = "{state}/session.log"

[venues.drb]
kind = "deribit"
ws_url = "{fake.ws}"
rest_url = "{fake.rest}"
ca_file = "{fake.ca}"
currencies = "BTC"
""" + INSTRUMENTS)
    return path


def test_a_dry_run_quotes_on_deribit_data_and_resyncs_after_a_lost_link_and_a_gap(
        tmp_path, fake):
    state = tmp_path / "state"
    state.mkdir()
    config = write_config(state, fake)
    session = QuoterRun(tmp_path, config, state / "session.log", f"{PERP},{CALL}",
                        "--dry-run", "--seconds", "120", "--status", str(state / "drbroad.status"))
    log = session.log
    session_text = session.text
    channels = 6  # book, ticker and trades of both

    try:
        # Start-up: the clock and the BTC option and future lists read and applied to both
        # instruments; md sets its heartbeat and subscribes; both books sync from their
        # snapshots.
        assert wait_for(lambda: "drb: md channel -> Live" in log() or
                        session.proc.poll() is not None, 60), session_text()
        assert session.proc.poll() is None, session_text()
        assert wait_for(lambda: "drb: reference data loaded for 2 instruments" in log(), 30), \
            session_text()
        asked = fake.instruments()
        assert asked.get("BTC:option", 0) >= 1 and asked.get("BTC:future", 0) >= 1, asked
        assert not any(k.startswith("ETH:") for k in asked), asked
        assert fake.stats()["get_time"] >= 1
        assert wait_for(lambda: fake.stats()["snapshots"] >= 2, 30), session_text()
        assert wait_for(lambda: "books=2/2" in log(), 30), session_text()
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        first = fake.stats()
        assert first["set_heartbeat"] >= 1 and first["subscribe"] >= 1, first
        # The exchange's test_requests are answered with public/test: the link stays.
        assert wait_for(lambda: fake.stats()["tests"] >= 3, 30), read(fake.out)
        assert fake.stats()["unanswered"] == 0

        # A lost market-data link: reported, reconnected, heartbeat and channels set again and
        # both books anchored on new snapshots.
        fake.command("drop")
        assert wait_for(lambda: log().count("drb: md channel -> Live") >= 2, 40), session_text()
        assert "drb: md channel lost" in log(), session_text()
        assert wait_for(lambda: fake.stats()["snapshots"] >= first["snapshots"] + 2, 30), \
            session_text()
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        again = fake.stats()
        assert again["subscribe"] > first["subscribe"], again
        assert again["set_heartbeat"] > first["set_heartbeat"], again
        assert wait_for(lambda: "books=2/2" in log().rsplit("drb: md channel -> Live", 1)[1],
                        30), session_text()

        # One change of the perpetual whose prev_change_id skips a change_id: the book
        # resynced by an unsubscribe and a subscribe of its channel, and synced again from
        # the fresh snapshot.
        before = fake.stats()
        fake.command(f"gap {PERP}")
        assert wait_for(lambda: fake.stats()["gaps"] == 1, 20), read(fake.out)
        assert wait_for(lambda: f"drb: {PERP} book resync (sequence gap)" in log(), 20), \
            session_text()
        gap = re.search(rf"drb: {PERP} book resync \(sequence gap\): book at update (\d+), "
                        r"next update (\d+) \(previous (\d+)\)", log())
        assert gap, log()
        held, nxt, prev = (int(g) for g in gap.groups())
        assert prev == held + 1 and nxt > prev, gap.group(0)
        assert wait_for(
            lambda: f"drb: resubscribing {PERP} for a fresh snapshot" in log(), 20), \
            session_text()
        assert wait_for(lambda: f"drb: {PERP} book synced again" in log(), 30), session_text()
        assert wait_for(lambda: "books=2/2" in log().rsplit("book synced again", 1)[1], 30), \
            session_text()
        after = fake.stats()
        assert after["unsubscribe"] >= before["unsubscribe"] + 1, after
        assert after["snapshots"] >= before["snapshots"] + 1, after
        assert wait_for(lambda: fake.links()["channels"] == channels, 30), read(fake.out)
        # A few more quotes on the resynced book before the stop.
        assert wait_for(lambda: fake.stats()["changes"] >= after["changes"] + 10, 20)
    finally:
        code = session.stop()

    text = session_text()
    assert code == 0, text
    orders = re.search(r"dry run: would have sent (\d+) orders", text)
    assert orders and int(orders.group(1)) > 0, text
    # The paper venue acknowledged quotes on both books.
    quoted = {m.group(1) for m in re.finditer(
        r"\[drb\] dry run (\S+): bid .* would send new=([1-9]\d*)", log())}
    assert quoted == {PERP, CALL}, log()
    assert "ERROR" not in log(), log()
    # The closing line counts the resynced book and the lost link.
    final = re.search(r"\[drb\] final: books=\d+/2 .*resyncs=(\d+) .*reconnects=(\d+)", log())
    assert final and int(final.group(1)) >= 1 and int(final.group(2)) >= 1, log()
    # A dry run has no private link: two md connections (the first and the one after the
    # drop), no authentication, no private method.
    stats = fake.stats()
    links = fake.links()
    assert links["seen"] == 2, links
    assert stats["auth"] == 0 and stats["private"] == 0, stats
    assert stats["unanswered"] == 0 and stats["gaps"] == 1, stats
