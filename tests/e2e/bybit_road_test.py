"""The Bybit venue's dry-run road on a loopback Bybit v5 exchange, plain and TLS.

The example quoter's session (`run_quoter.py --dry-run`) on a linear venue: start-up reads
the clock and instruments-info, the md link subscribes both books, which sync from their
stream snapshots, and the quoter quotes on the paper venue. A dropped market-data link
comes back and subscribes again, a restarted book (u = 1) is resubscribed for a fresh
snapshot and synced again, and the session stops cleanly without signing anything."""

import os
import re

import pytest

from road_support import FakeProcess, QuoterRun, read, wait_for

INSTRUMENTS = """
[[instruments]]
venue = "by"
symbol = "BTCUSDT"
base = "BTC"
quote = "USDT"
asset_class = "perpetual"
tick = "0.10"
lot = "0.001"
min_notional = "5"

[[instruments]]
venue = "by"
symbol = "ETHUSDT"
base = "ETH"
quote = "USDT"
asset_class = "perpetual"
tick = "0.01"
lot = "0.01"
min_notional = "5"
"""


class Fake(FakeProcess):
    """The loopback Bybit exchange program; faults go to its standard input."""

    def __init__(self, tmp_path, tls):
        self.tls = tls
        self.ca = tmp_path / "ca.pem"
        cmd = [os.environ["QUOVIX_BYBIT_FAKE"], "--pump-ms", "100", "--seconds", "300"]
        if tls:
            cmd += ["--tls", "--ca-out", str(self.ca)]
        super().__init__(tmp_path, cmd)

    def stats(self):
        """The counters of "stats" as a dict (snapshots, deltas, signed, subscribe, ...)."""
        line = self.answer("stats", r"^(stats snapshots=.*)$")
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}

    def links(self):
        return {k: int(v) for k, v in re.findall(
            r"(\w+)=(\d+)", self.answer("links", r"^(links md=.*)$"))}


@pytest.fixture(params=[False, True], ids=["plain", "tls"])
def fake(request, tmp_path):
    f = Fake(tmp_path, request.param)
    yield f
    f.stop()


def write_config(state, fake):
    path = state / "session.toml"
    ca_line = f'ca_file = "{fake.ca}"' if fake.tls else ""
    path.write_text(f"""[engine]
name = "byroad"
journal_dir = "{state}"
epoch_file = "{state}/session_epoch"

[logging]
file = "{state}/session.log"

[venues.by]
kind = "bybit"
category = "linear"
ws_url = "{fake.ws}/v5/public/linear"
rest_url = "{fake.rest}"
{ca_line}
""" + INSTRUMENTS)
    return path


def test_a_dry_run_quotes_on_bybit_data_and_resubscribes_after_a_lost_link(tmp_path, fake):
    state = tmp_path / "state"
    state.mkdir()
    config = write_config(state, fake)
    session = QuoterRun(tmp_path, config, state / "session.log", "BTCUSDT,ETHUSDT",
                        "--dry-run", "--seconds", "120", "--status", str(state / "byroad.status"))
    log = session.log
    session_text = session.text

    try:
        # Start-up: the clock and both instruments read; md subscribes both books (8 topics)
        # and each gets its snapshot.
        assert wait_for(lambda: "by: md channel -> Live" in log() or
                        session.proc.poll() is not None, 60), session_text()
        assert session.proc.poll() is None, session_text()
        assert "by: reference data loaded for 2 symbols (linear)" in log(), session_text()
        assert wait_for(lambda: fake.stats()["snapshots"] >= 2, 30), session_text()
        assert wait_for(lambda: "books=2/2" in log(), 30), session_text()
        assert wait_for(lambda: fake.links() == {"md": 1, "topics": 8}, 30), read(fake.out)
        first = fake.stats()
        assert first["subscribe"] >= 1, first

        # A lost market-data link: reported, reconnected, every topic subscribed again and
        # both books anchored on new snapshots.
        fake.command("drop")
        assert wait_for(lambda: log().count("by: md channel -> Live") >= 2, 40), session_text()
        assert "by: md channel lost" in log(), session_text()
        assert wait_for(lambda: fake.stats()["snapshots"] >= first["snapshots"] + 2, 30), \
            session_text()
        assert wait_for(lambda: fake.links() == {"md": 1, "topics": 8}, 30), read(fake.out)
        assert fake.stats()["subscribe"] > first["subscribe"]

        # A restarted book (u = 1): a venue reset, one unsubscribe/subscribe of its depth
        # topic, and the book synced again from the fresh snapshot.
        before = fake.stats()
        fake.command("restart BTCUSDT")
        assert wait_for(lambda: "venue reset" in log(), 20), session_text()
        assert wait_for(lambda: "by: resubscribing BTCUSDT for a fresh snapshot" in log(), 20), \
            session_text()
        assert wait_for(lambda: "BTCUSDT book synced again" in log(), 30), session_text()
        assert wait_for(lambda: "books=2/2" in log().rsplit("book synced again", 1)[1], 30), \
            session_text()
        after = fake.stats()
        assert after["unsubscribe"] >= before["unsubscribe"] + 1, after
        assert after["snapshots"] >= before["snapshots"] + 1, after
        assert wait_for(lambda: fake.links() == {"md": 1, "topics": 8}, 30), read(fake.out)
        # A few more quotes on the resynced book before the stop.
        assert wait_for(lambda: fake.stats()["deltas"] >= after["deltas"] + 10, 20)
    finally:
        code = session.stop()

    text = session_text()
    assert code == 0, text
    orders = re.search(r"dry run: would have sent (\d+) orders", text)
    assert orders and int(orders.group(1)) > 0, text
    assert "ERROR" not in log(), log()
    # The closing line counts the lost link and the restarted book (after the stop's
    # disconnect no book counts as synced).
    final = re.search(r"\[by\] final: books=\d+/2 .*resyncs=(\d+) .*reconnects=(\d+)", log())
    assert final and int(final.group(1)) >= 1 and int(final.group(2)) >= 1, log()
    # A dry run without keys signs nothing: no position or account request reached the fake.
    assert fake.stats()["signed"] == 0, read(fake.out)
