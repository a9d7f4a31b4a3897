"""scripts/run.sh before it starts anything: its usage text and its refusals; and the summary
it ends with (scripts/run_summary.py) over a store and simulator output written here."""

import os
import sqlite3
import subprocess

import pytest

RUN_SH = os.environ.get("QUOVIX_RUN_SH", "")
SUMMARY = os.environ.get("QUOVIX_RUN_SUMMARY", "")
pytestmark = pytest.mark.skipif(not RUN_SH or not SUMMARY, reason="run through ctest")


def run_sh(tmp_path, *args):
    env = dict(os.environ, TMPDIR=str(tmp_path), QUOVIX_RUN_SKIP_DEPS="1")
    return subprocess.run(["bash", RUN_SH, *args], env=env, capture_output=True, text=True,
                          timeout=30)


def opening_comment():
    """The script's opening comment block, as a reader sees it in the file."""
    with open(RUN_SH, encoding="utf-8") as f:
        lines = f.read().splitlines()[1:]
    block = []
    for line in lines:
        if not line.startswith("#"):
            break
        block.append(line[2:] if line.startswith("# ") else line[1:])
    return block


def test_help_prints_the_usage_and_starts_nothing(tmp_path):
    usage = opening_comment()
    assert any("scripts/run.sh [--seconds N] [--no-tls]" in line for line in usage), usage
    for flag in ("--help", "-h"):
        p = run_sh(tmp_path, flag)
        assert p.returncode == 0, p.stderr
        assert p.stderr == ""
        assert p.stdout.splitlines() == usage
        assert "set -euo pipefail" not in p.stdout
    # No temporary directory, so no step ran.
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("args, says", [
    (["--bogus"], "run.sh: unknown option '--bogus'"),
    (["--seconds"], "run.sh: --seconds needs a value"),
    (["--seconds", "0"], "run.sh: --seconds must be a whole number above 0, not '0'"),
    (["--seconds=1.5"], "run.sh: --seconds must be a whole number above 0, not '1.5'"),
])
def test_bad_arguments_exit_two_before_any_step(tmp_path, args, says):
    p = run_sh(tmp_path, *args)
    assert p.returncode == 2, p.stdout + p.stderr
    assert p.stderr.splitlines()[0] == says, p.stderr
    assert p.stdout == ""
    assert os.listdir(tmp_path) == []


def write_store(path):
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE sessions (session_id, clean_shutdown, exit_code, orders_sent, cancels_sent,
          fills, risk_rejects, venue_rejects, realized_raw, unrealized_raw, fees_raw,
          started_ns, stopped_ns);
        CREATE TABLE orders (session_id, state, venue_order_id);
        CREATE TABLE positions (session_id, instrument_id, seq, symbol, qty_raw, avg_px_raw,
          realized_raw, unrealized_raw, fees_raw, fills);
        CREATE TABLE fills (session_id, symbol, synthetic);
        INSERT INTO sessions VALUES (1, 1, 0, 3, 1, 2, 0, 0, 0, 0, 0, 0, 10000000000);
        INSERT INTO orders VALUES (1, 'Filled', '7'), (1, 'Filled', '8'), (1, 'Canceled', '9');
        INSERT INTO positions VALUES (1, 0, 1, 'BTCUSDT', 100000, 6000000000000, 0, 0, 240000, 2);
        INSERT INTO fills VALUES (1, 'BTCUSDT', 0), (1, 'BTCUSDT', 2), (1, 'BTCUSDT', 0);
    """)
    db.commit()
    db.close()


STATS = "[sim] stats uptime=5s http=1 orders=1 fills=1 position=0.001 fees=0.0012 pnl=0"
FINAL = "[sim] final uptime=12s http=0 orders=3 fills=2 position=0.001 fees=0.0024 pnl=-0.01"


@pytest.mark.parametrize("sim_out, quoted", [
    # The periodic line may predate the session's last orders; the final one counts them all.
    ([STATS, "quovix-sim-exchange: shutting down (signal)", FINAL], FINAL),
    ([STATS, STATS.replace("uptime=5s", "uptime=10s")], "none printed (did it stop cleanly?)"),
])
def test_summary_quotes_the_simulators_final_line(tmp_path, sim_out, quoted):
    write_store(tmp_path / "run.db")
    (tmp_path / "sim.out").write_text("\n".join(sim_out) + "\n", encoding="utf-8")
    p = subprocess.run(["/usr/bin/python3", SUMMARY, "--store", str(tmp_path / "run.db"),
                        "--sim-out", str(tmp_path / "sim.out")],
                       capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    sim = [line for line in p.stdout.splitlines() if line.startswith("  simulator")]
    assert sim == ["  simulator (its final line): " + quoted], p.stdout
    assert "session 1: 10.0 s, exit code 0, clean shutdown 1" in p.stdout
    # The superseded status estimate is no fill of its own.
    row = [line.split() for line in p.stdout.splitlines() if line.startswith("  BTCUSDT ")]
    assert [r[1] for r in row] == ["2"], p.stdout


ENGINE_END = ("2026-01-01T00:00:10Z INFO quovix-live: realized_pnl=0 unrealized_pnl=0 fees=0 "
              "tick_to_trade p50=12800 ns p99=59000 ns")
VENUE_WIRE = ("2026-01-01T00:00:10Z INFO [sim] final order latency: wire_t2t p50=107000ns "
              "p99=230000ns n=40 encode p50=7200ns send p50=47000ns n=40 batches=16; last 1m: wire_t2t "
              "p50=1ns p99=1ns n=1 send p99=1ns; last 1h: wire_t2t p50=1ns p99=1ns n=1 send p99=1ns")
VENUE_SEND = ("2026-01-01T00:00:10Z INFO [sim] final order latency: encode p50=6900ns send "
              "p50=51000ns n=3 batches=3; last 1m: send p50=1ns p99=1ns n=1; last 1h: send p50=1ns p99=1ns n=1")
# A log written before the batch count: the stage line goes without it.
VENUE_OLD = ("2026-01-01T00:00:10Z INFO [sim] final order latency: encode p50=6900ns send "
             "p50=51000ns n=3; last 1m: send p50=1ns p99=1ns n=1; last 1h: send p50=1ns p99=1ns n=1")


@pytest.mark.parametrize("log, stages", [
    ([ENGINE_END, VENUE_WIRE],
     "  stages: tick_to_trade p50 12.8 us p99 59.0 us; sim: wire tick-to-order p50 107.0 us "
     "p99 230.0 us, encode p50 7.2 us per order, send p50 47.0 us (batches of 2.5 orders on "
     "average)"),
    # No order answered a tick: the venue's line has no wire figures.
    ([ENGINE_END, VENUE_SEND],
     "  stages: tick_to_trade p50 12.8 us p99 59.0 us; sim: encode p50 6.9 us per order, send p50 "
     "51.0 us (batches of 1.0 orders on average)"),
    ([ENGINE_END, VENUE_OLD],
     "  stages: tick_to_trade p50 12.8 us p99 59.0 us; sim: encode p50 6.9 us per order, send p50 "
     "51.0 us"),
    (["nothing of the kind"], None),
])
def test_summary_prints_the_threads_and_the_sessions_stage_figures(tmp_path, log, stages):
    write_store(tmp_path / "run.db")
    (tmp_path / "session.log").write_text("\n".join(log) + "\n", encoding="utf-8")
    threads = "pinned and spinning: engine on CPU 7, venue thread on CPU 6 (spin_mode busy)"
    p = subprocess.run(["/usr/bin/python3", SUMMARY, "--store", str(tmp_path / "run.db"),
                        "--log", str(tmp_path / "session.log"), "--threads", threads],
                       capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    assert "  threads: " + threads in p.stdout.splitlines(), p.stdout
    got = [line for line in p.stdout.splitlines() if line.startswith("  stages:")]
    assert got == ([stages] if stages else []), p.stdout
