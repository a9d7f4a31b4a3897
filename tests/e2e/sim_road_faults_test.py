"""The main job's road with the simulator's fault injection on: the first orders are
rejected, every order reply comes late, the order-entry WebSocket connection and then the
market-data connections are dropped while the session trades. The session reconnects,
reconciles and trades on, and still ends with the same verdict as the clean road: the
exchange's trades, its stream and the store agree one to one (none lost, none doubled),
positions are the fills' sums, no order is left open, a clean shutdown, the journal
verifies."""

import re

from road_support import assert_road_ends_clean, run_road

REJECTED = 4
API_DROP = "sim-exchange fault: dropping order-entry WS API connections"
MD_DROP = "sim-exchange fault: dropping market-data connections"
# The venue's first reconcile; under the faults its first snapshot may fail and the first
# one to land come after the first orders.
READY = ": reconciled "


def road_with_faults(tmp_path, drop_api_s):
    # The drops fire at fixed times of the simulator's clock; the session trades on for 7 s
    # after the second one (market data reconnects and resyncs first, slowly under ASan).
    # The request-weight limit is ten times the venue's: book snapshots are background
    # requests, which early in a minute window may use only a fifth of half the budget, and
    # the orders and the fills replay after the order-entry drop would otherwise hold the
    # resync's snapshots back until later in the minute.
    faults = f"""
limits.weight_per_minute = 60000
faults.reject_next_orders = {REJECTED}
faults.delay_ack_ms = 40
faults.drop_ws_api_after_s = {drop_api_s}
faults.drop_md_after_s = {drop_api_s + 3}
"""
    return run_road(tmp_path, 3, sim_faults=faults, until_sim_s=drop_api_s + 10)


def test_run_sh_with_dropped_connections_and_delayed_and_rejected_orders(tmp_path):
    road = road_with_faults(tmp_path, 12)
    assert road.code == 0, road.out
    sim_start = road.stamp_of("sim.err", "sim-exchange")
    ready = road.stamp_of("session.log", READY)
    assert sim_start is not None and ready is not None, road.out
    if ready >= road.stamp_of("sim.err", API_DROP):
        # A loaded machine started the session after the drops: once more, with the drops
        # after the start-up it took.
        road = road_with_faults(tmp_path, int(ready - sim_start) + 4)
        ready = road.stamp_of("session.log", READY)
    db, sid = assert_road_ends_clean(road, tmp_path)

    # The faults did hit the running session.
    api_drop = road.stamp_of("sim.err", API_DROP)
    md_drop = road.stamp_of("sim.err", MD_DROP)
    assert api_drop is not None and md_drop is not None, road.text("sim.err")[-3000:]
    assert ready < api_drop < md_drop, road.out
    rejects = db.execute("SELECT venue_rejects FROM sessions WHERE session_id = ?",
                         (sid,)).fetchone()[0]
    assert rejects >= REJECTED, road.out
    log = road.text("session.log")
    final = re.search(r"\[sim\] final: .* reconnects=(\d+)", log)
    assert final and int(final.group(1)) >= 1, log[-4000:]
    # Each dropped channel came back, the venue's open orders were reconciled after order
    # entry dropped, and the session traded after both drops.
    for channel, dropped in (("order", api_drop), ("md", md_drop)):
        lost = road.stamp_after("session.log", f"sim: {channel} channel -> Disconnected", dropped)
        assert lost is not None, log[-6000:]
        assert road.stamp_after("session.log", f"sim: {channel} channel -> Live", lost), log[-6000:]
    assert road.stamp_after("session.log", "open orders", api_drop) is not None, log[-6000:]
    late = db.execute("SELECT COUNT(*) FROM fills WHERE session_id = ? AND ts_ns > ?",
                      (sid, int(md_drop * 1e9))).fetchone()[0]
    assert late >= 1, road.out
