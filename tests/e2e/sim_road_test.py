"""The main job's road in short: scripts/run.sh for 10 seconds against the simulator with
the test build's programs, over TLS. Asserts the exit code, a clean shutdown in the store,
at least one fill, and the independent client's verdict: every exchange trade in the store
once with the same price, quantity and fee and seen once on the exchange's stream during
the run, no other fill, balances moved by exactly the trades, no open order left, the
journal verifies; positions and the session's closing PnL agree with the fills."""

from road_support import assert_road_ends_clean, run_road


def test_run_sh_short_session_over_tls(tmp_path):
    road = run_road(tmp_path, 10)
    assert_road_ends_clean(road, tmp_path)
