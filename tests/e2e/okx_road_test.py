"""The OKX venue's dry-run road on a loopback OKX v5 exchange, plain and TLS.

The example quoter's session (`run_quoter.py --dry-run`) on a perpetual and a spot pair:
start-up reads the clock and both instruments, the md link subscribes both books, which sync
from their snapshots, and the quoter quotes on the paper venue. A dropped market-data link
comes back and subscribes again, a book update with a wrong checksum (and one whose
prevSeqId skips a seqId) makes the venue resubscribe that book for a fresh snapshot and sync
it again, and the session stops cleanly without a private link, a login or a signed
request."""

import os
import re

import pytest

from road_support import FakeProcess, QuoterRun, read, wait_for

INSTRUMENTS = """
[[instruments]]
venue = "okx1"
symbol = "BTC-USDT-SWAP"
base = "BTC"
quote = "USDT"
asset_class = "perpetual"
tick = "0.1"
lot = "0.01"

[[instruments]]
venue = "okx1"
symbol = "ETH-USDT"
base = "ETH"
quote = "USDT"
asset_class = "spot"
tick = "0.01"
lot = "0.000001"
"""


class Fake(FakeProcess):
    """The loopback OKX exchange program; faults go to its standard input."""

    def __init__(self, tmp_path, tls):
        self.tls = tls
        self.ca = tmp_path / "ca.pem"
        cmd = [os.environ["QUOVIX_OKX_FAKE"], "--pump-ms", "100", "--seconds", "300"]
        if tls:
            cmd += ["--tls", "--ca-out", str(self.ca)]
        super().__init__(tmp_path, cmd)

    def stats(self):
        """The counters of "stats" as a dict (snapshots, updates, bad_checksums, signed, ...)."""
        line = self.answer("stats", r"^(stats snapshots=.*)$")
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}

    def links(self):
        return {k: int(v) for k, v in re.findall(
            r"(\w+)=(\d+)", self.answer("links", r"^(links md=.*)$"))}

    def sessions(self):
        return {k: int(v) for k, v in re.findall(
            r"(\w+)=(\d+)", self.answer("sessions", r"^(sessions private=.*)$"))}

    def instruments(self):
        """The instruments requests by "<instType>:<instId>" ("*" for every instrument)."""
        line = self.answer("instruments", r"^(instruments.*)$")
        return {k: int(v) for k, v in re.findall(r"(\S+)=(\d+)", line)}


@pytest.fixture(params=[False, True], ids=["plain", "tls"])
def fake(request, tmp_path):
    f = Fake(tmp_path, request.param)
    yield f
    f.stop()


def write_config(state, fake):
    path = state / "session.toml"
    ca_line = f'ca_file = "{fake.ca}"' if fake.tls else ""
    path.write_text(f"""[engine]
name = "okxroad"
journal_dir = "{state}"
epoch_file = "{state}/session_epoch"

[logging]
file = "{state}/session.log"

[venues.okx1]
kind = "okx"
ws_url = "{fake.ws}/ws/v5/public"
rest_url = "{fake.rest}"
{ca_line}
""" + INSTRUMENTS)
    return path


def asked_for(asked, inst_type, inst_id):
    return asked.get(f"{inst_type}:{inst_id}", 0) + asked.get(f"{inst_type}:*", 0)


def test_a_dry_run_quotes_on_okx_data_and_resyncs_after_a_lost_link_and_bad_updates(
        tmp_path, fake):
    state = tmp_path / "state"
    state.mkdir()
    config = write_config(state, fake)
    session = QuoterRun(tmp_path, config, state / "session.log", "BTC-USDT-SWAP,ETH-USDT",
                        "--dry-run", "--seconds", "120", "--status", str(state / "okxroad.status"))
    log = session.log
    session_text = session.text

    try:
        # Start-up: both instruments read; md subscribes both books, each synced from its
        # snapshot.
        assert wait_for(lambda: "okx1: md channel -> Live" in log() or
                        session.proc.poll() is not None, 60), session_text()
        assert session.proc.poll() is None, session_text()
        assert wait_for(lambda: "okx1: reference data loaded for 2 instrument(s)" in log(), 30), \
            session_text()
        asked = fake.instruments()
        assert asked_for(asked, "SWAP", "BTC-USDT-SWAP") >= 1, asked
        assert asked_for(asked, "SPOT", "ETH-USDT") >= 1, asked
        assert wait_for(lambda: fake.stats()["snapshots"] >= 2, 30), session_text()
        assert wait_for(lambda: "books=2/2" in log(), 30), session_text()
        assert wait_for(lambda: fake.links()["md"] == 1, 30), read(fake.out)
        links = fake.links()
        assert links["channels"] >= 2, links
        first = fake.stats()
        assert first["subscribe"] >= 1, first

        # A lost market-data link: reported, reconnected, every channel subscribed again and
        # both books anchored on new snapshots.
        fake.command("drop")
        assert wait_for(lambda: log().count("okx1: md channel -> Live") >= 2, 40), session_text()
        assert "okx1: md channel lost" in log(), session_text()
        assert wait_for(lambda: fake.stats()["snapshots"] >= first["snapshots"] + 2, 30), \
            session_text()
        assert wait_for(lambda: fake.links() == links, 30), read(fake.out)
        assert fake.stats()["subscribe"] > first["subscribe"]
        assert wait_for(lambda: "books=2/2" in log().rsplit("okx1: md channel -> Live", 1)[1],
                        30), session_text()

        # One update with a wrong checksum: the book resynced by an unsubscribe and a
        # subscribe of its channel, and synced again from the fresh snapshot.
        before = fake.stats()
        fake.command("checksum BTC-USDT-SWAP")
        assert wait_for(lambda: fake.stats()["bad_checksums"] == 1, 20), read(fake.out)
        assert wait_for(
            lambda: "okx1: BTC-USDT-SWAP book resync (checksum mismatch)" in log(), 20), \
            session_text()
        assert wait_for(
            lambda: "okx1: resubscribing BTC-USDT-SWAP for a fresh snapshot" in log(), 20), \
            session_text()
        assert wait_for(lambda: "BTC-USDT-SWAP book synced again" in log(), 30), session_text()
        assert wait_for(lambda: "books=2/2" in log().rsplit("book synced again", 1)[1], 30), \
            session_text()
        after = fake.stats()
        assert after["unsubscribe"] >= before["unsubscribe"] + 1, after
        assert after["snapshots"] >= before["snapshots"] + 1, after
        assert wait_for(lambda: fake.links() == links, 30), read(fake.out)

        # One update of the spot book whose prevSeqId skips a seqId: the same resync.
        before = fake.stats()
        fake.command("gap ETH-USDT")
        assert wait_for(lambda: fake.stats()["gaps"] == 1, 20), read(fake.out)
        assert wait_for(lambda: "okx1: ETH-USDT book resync (sequence gap)" in log(), 20), \
            session_text()
        assert wait_for(lambda: "okx1: resubscribing ETH-USDT for a fresh snapshot" in log(), 20), \
            session_text()
        assert wait_for(lambda: "ETH-USDT book synced again" in log(), 30), session_text()
        assert wait_for(lambda: "books=2/2" in log().rsplit("book synced again", 1)[1], 30), \
            session_text()
        after = fake.stats()
        assert after["unsubscribe"] >= before["unsubscribe"] + 1, after
        assert wait_for(lambda: fake.links() == links, 30), read(fake.out)
        # A few more quotes on the resynced books before the stop.
        assert wait_for(lambda: fake.stats()["updates"] >= after["updates"] + 10, 20)
    finally:
        code = session.stop()

    text = session_text()
    assert code == 0, text
    orders = re.search(r"dry run: would have sent (\d+) orders", text)
    assert orders and int(orders.group(1)) > 0, text
    assert "ERROR" not in log(), log()
    # The closing line counts the two resynced books and the lost link.
    final = re.search(r"\[okx1\] final: books=\d+/2 .*resyncs=(\d+) .*reconnects=(\d+)", log())
    assert final and int(final.group(1)) >= 2 and int(final.group(2)) >= 1, log()
    # A dry run without keys has no private link and signs nothing.
    stats = fake.stats()
    assert stats["signed"] == 0 and stats["login"] == 0, read(fake.out)
    assert all(v == 0 for v in fake.sessions().values()), read(fake.out)
    assert stats["bad_checksums"] == 1 and stats["gaps"] == 1, stats
