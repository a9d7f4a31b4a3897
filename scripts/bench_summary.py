#!/usr/bin/python3
"""The hot-path summary of scripts/bench.sh: reads the Google Benchmark JSON files of one run
(<dir>/<binary>.json) and prints one table, each hot path beside the baseline measured in the
same process, their ratio and its target. Rows over their target are marked MISS. Always
exits 0: a miss is a finding to read, not a failed run.

  bench_summary.py DIR          the table
  bench_summary.py --binaries   the binaries the table reads (one a line), for bench.sh
"""

import argparse
import json
import math
import os
import re
import sys
from collections import namedtuple

# One row per hot path. binary: the benchmark program (its JSON is <dir>/<binary>.json);
# ours, baseline: regular expressions matched in full against a benchmark's run name (the
# name without the _median/_mean suffix of an aggregate), each must select one benchmark;
# stat: "real_time", "cpu_time" or the name of a user counter (for instance "p50"), taken as
# the median of the repetitions; target: the highest acceptable ours / baseline.
Row = namedtuple("Row", "label binary ours baseline stat target")

ROWS = [
    Row("L2Book apply, depth 10, top", "quovix_l2_book_bench",
        r"BM_L2Book/depth:10/deep:0/churn:0", r"BM_MapBook/depth:10/deep:0/churn:0",
        "real_time", 1.0),
    Row("L2Book apply, depth 100, top", "quovix_l2_book_bench",
        r"BM_L2Book/depth:100/deep:0/churn:0", r"BM_MapBook/depth:100/deep:0/churn:0",
        "real_time", 0.5),
    Row("L2Book apply, depth 100, deep", "quovix_l2_book_bench",
        r"BM_L2Book/depth:100/deep:1/churn:0", r"BM_MapBook/depth:100/deep:1/churn:0",
        "real_time", 0.5),
    Row("L2Book apply, depth 256, top", "quovix_l2_book_bench",
        r"BM_L2Book/depth:256/deep:0/churn:0", r"BM_MapBook/depth:256/deep:0/churn:0",
        "real_time", 0.5),
    Row("L2Book apply, depth 256, deep", "quovix_l2_book_bench",
        r"BM_L2Book/depth:256/deep:1/churn:0", r"BM_MapBook/depth:256/deep:1/churn:0",
        "real_time", 0.5),
    # Set-up only (the [accounting.fx] sources): no message looks an instrument up here, the
    # market-data path goes through InstrumentIndex. Within 2x a map is all set-up needs.
    Row("InstrumentTable::find, 256 symbols", "quovix_config_bench",
        r"BM_InstrumentFind_SortedIndex", r"BM_InstrumentFind_StdMap", "real_time", 2.0),
    Row("MsgRing one-way latency p50, pinned", "quovix_msg_ring_bench",
        r"OneWayLatency/MsgRing/real_time", r"OneWayLatency/BoostSpsc/real_time", "p50_ns", 1.0),
    Row("MsgRing one-way latency p99, pinned", "quovix_msg_ring_bench",
        r"OneWayLatency/MsgRing/real_time", r"OneWayLatency/BoostSpsc/real_time", "p99_ns", 1.0),
    Row("status seqlock publish vs memcpy", "quovix_status_bench",
        r"BM_SeqlockPublishOnly", r"BM_Floor_Memcpy", "real_time", 2.0),
    # A round trip through the reactor makes six system calls (two sendto, two epoll_wait,
    # two recvfrom: strace -c), the blocking floor four; the two epoll_waits are the
    # difference, so where a system call's entry dominates (a guest: about 1.3 us each)
    # the bound is 6 / 4.
    Row("reactor 64-byte ping-pong, epoll", "quovix_reactor_bench",
        r"BM_PingPongReactor/epoll", r"BM_PingPongBlocking", "real_time", 1.5),
    Row("cross-thread post to callback, epoll", "quovix_reactor_bench",
        r"BM_PostLatencyReactor/epoll/real_time", r"BM_PostLatencyCondvarQueue/real_time",
        "real_time", 1.0),
    Row("USD-M depthUpdate, 20 levels, vs DOM", "quovix_binance_usdm_md_bench",
        r"BM_UsdmDispatchDepth/20", r"BM_UsdmDomDepth/20", "real_time", 0.5),
    Row("USD-M depthUpdate, 100 levels, vs DOM", "quovix_binance_usdm_md_bench",
        r"BM_UsdmDispatchDepth/100", r"BM_UsdmDomDepth/100", "real_time", 0.5),
    Row("USD-M depthUpdate, 1,025 levels, vs DOM", "quovix_binance_usdm_md_bench",
        r"BM_UsdmDispatchDepth/1025", r"BM_UsdmDomDepth/1025", "real_time", 0.5),
    Row("USD-M bookTicker vs DOM", "quovix_binance_usdm_md_bench",
        r"BM_UsdmDispatchBookTicker", r"BM_UsdmDomBookTicker", "real_time", 0.5),
    Row("USD-M aggTrade vs DOM", "quovix_binance_usdm_md_bench",
        r"BM_UsdmDispatchAggTrade", r"BM_UsdmDomAggTrade", "real_time", 0.5),
    Row("USD-M markPriceUpdate vs DOM", "quovix_binance_usdm_md_bench",
        r"BM_UsdmDispatchMarkPrice", r"BM_UsdmDomMarkPrice", "real_time", 0.5),
    Row("USD-M DepthSync steady state vs ring push", "quovix_binance_usdm_md_bench",
        r"BM_UsdmDepthSyncSteadyState", r"BM_UsdmRingPushBaseline", "real_time", 1.3),
    # The Bybit md readers as the handler drives them (one On-Demand parse, topic, ts and
    # type looked up, then the reader) beside a DOM parse into the same figures.
    Row("Bybit orderbook.50 delta vs DOM", "quovix_bybit_md_bench",
        r"BM_BybitOrderbookDelta50", r"BM_BybitDomOrderbookDelta50", "real_time", 0.5),
    Row("Bybit orderbook.50 snapshot vs DOM", "quovix_bybit_md_bench",
        r"BM_BybitOrderbookSnapshot50", r"BM_BybitDomOrderbookSnapshot50", "real_time", 0.5),
    Row("Bybit orderbook 1,000-level snapshot vs DOM", "quovix_bybit_md_bench",
        r"BM_BybitOrderbookSnapshot1000", r"BM_BybitDomOrderbookSnapshot1000", "real_time", 0.5),
    Row("Bybit publicTrade, 1 trade, vs DOM", "quovix_bybit_md_bench",
        r"BM_BybitPublicTrade/1", r"BM_BybitDomPublicTrade/1", "real_time", 0.5),
    Row("Bybit publicTrade, 100 trades, vs DOM", "quovix_bybit_md_bench",
        r"BM_BybitPublicTrade/100", r"BM_BybitDomPublicTrade/100", "real_time", 0.5),
    Row("Bybit tickers vs DOM", "quovix_bybit_md_bench",
        r"BM_BybitTicker", r"BM_BybitDomTicker", "real_time", 0.5),
    # The same frames through the venue's own md handler (book sync, caches, ring push).
    Row("Bybit orderbook.50 delta through the md handler vs DOM", "quovix_bybit_md_bench",
        r"BM_BybitHandlerOrderbookDelta50", r"BM_BybitDomOrderbookDelta50", "real_time", 0.5),
    Row("Bybit publicTrade, 1 trade, through the md handler vs DOM", "quovix_bybit_md_bench",
        r"BM_BybitHandlerPublicTrade/1", r"BM_BybitDomPublicTrade/1", "real_time", 0.5),
    Row("Bybit publicTrade, 100 trades, through the md handler vs DOM", "quovix_bybit_md_bench",
        r"BM_BybitHandlerPublicTrade/100", r"BM_BybitDomPublicTrade/100", "real_time", 0.5),
    Row("Bybit tickers through the md handler vs DOM", "quovix_bybit_md_bench",
        r"BM_BybitHandlerTicker", r"BM_BybitDomTicker", "real_time", 0.5),
    Row("Bybit BookSync delta vs ring push", "quovix_bybit_md_bench",
        r"BM_BybitBookSyncDelta", r"BM_BybitRingPushBaseline", "real_time", 1.3),
    # The USD-M order path: one signed order.place beside the usual string-stream build with
    # the one-shot HMAC, a corked batch of 64 per order beside building alone, and a fill of
    # the user stream (read, matched to its order, published) beside a DOM parse that only
    # reads the fields.
    Row("USD-M order.place build+sign vs ostringstream + HMAC()", "quovix_binance_usdm_orders_bench",
        r"BM_UsdmBuildWsApiRequest_Hmac", r"BM_UsdmOrderPlace_Ostringstream", "real_time", 1.0),
    Row("USD-M drain, 64 HMAC orders a batch, per order vs build alone",
        "quovix_binance_usdm_orders_bench", r"BM_UsdmDrain_Hmac/64/manual_time",
        r"BM_UsdmBuildWsApiRequest_Hmac", "ns/order", 2.0),
    Row("USD-M ORDER_TRADE_UPDATE fill through on_user_text vs DOM",
        "quovix_binance_usdm_orders_bench", r"BM_UsdmUserFill_OnUserText",
        r"BM_UsdmUserFill_SimdjsonDom", "real_time", 1.0),
    # The Bybit order path: one order.create frame beside the same frame built with a string
    # stream and appends, a corked batch of 64 per order beside both, the signed REST form
    # beside std::string appends with the one-shot HMAC(), and an execution of the private
    # stream (read, matched to its order, published) beside a DOM parse that only reads it.
    Row("Bybit order.create build vs ostringstream/std::string", "quovix_bybit_orders_bench",
        r"BM_BybitOrderCreate_EncodeAndFrame", r"BM_BybitOrderCreate_Ostringstream",
        "real_time", 1.0),
    Row("Bybit drain, 64 order.create a batch, per order vs ostringstream",
        "quovix_bybit_orders_bench", r"BM_BybitDrain_OrderCreate/64/manual_time",
        r"BM_BybitOrderCreate_Ostringstream", "ns/order", 1.0),
    # Unlike USD-M's order.place the frame is not signed (the connection is), so building it
    # is cheap and the drain's own work per order (ring, shadow, mark, limiter, masking)
    # weighs more: about 380 ns here against USD-M's 640.
    Row("Bybit drain, 64 order.create a batch, per order vs build alone",
        "quovix_bybit_orders_bench", r"BM_BybitDrain_OrderCreate/64/manual_time",
        r"BM_BybitOrderCreate_EncodeAndFrame", "ns/order", 3.0),
    Row("Bybit REST create signed by sign_headers vs std::string + HMAC()",
        "quovix_bybit_orders_bench", r"BM_BybitRestCreate_SignHeaders",
        r"BM_BybitRestCreate_StdStringHmac", "real_time", 1.0),
    Row("Bybit execution through on_private_text vs DOM", "quovix_bybit_orders_bench",
        r"BM_BybitExecution_OnPrivateText", r"BM_BybitExecution_SimdjsonDom", "real_time", 1.0),
    # The OKX md feed's frame step (parse, seqId chain, ring push, text-level upkeep and the
    # CRC-32 of 25 + 25 levels, about 2 us of a one-level update) beside the parse alone;
    # and the REST signature beside std::string appends with the one-shot HMAC().
    Row("OKX books update, 1 level, through the md feed vs parse alone",
        "quovix_okx_md_feed_bench", r"BM_OkxFeedUpdate1", r"BM_OkxParseOnlyUpdate1",
        "real_time", 4.0),
    # The parse alone of the 50-level update moves between 4.5 and 6.7 us across runs here.
    Row("OKX books update, 50 levels, through the md feed vs parse alone",
        "quovix_okx_md_feed_bench", r"BM_OkxFeedUpdate50", r"BM_OkxParseOnlyUpdate50",
        "real_time", 3.0),
    Row("OKX signed GET headers vs std::string + HMAC()", "quovix_okx_signing_bench",
        r"BM_OkxSignGet_SignHeaders", r"BM_OkxSignGet_HmacStdString", "real_time", 1.0),
    # OKX's corked batch of 64 "order" ops vs the venue's same frames written one send each.
    Row("OKX drain, 64 orders a batch, per order vs 64 uncorked sends", "quovix_okx_orders_bench",
        r"BM_OkxDrain_Order/64/manual_time", r"BM_OkxFrames64_Uncorked/manual_time", "ns/order",
        0.5),
    # The REST order's body and headers vs std::string appends, HMAC() and EVP_EncodeBlock.
    Row("OKX REST order signed by sign_headers vs std::string + HMAC()", "quovix_okx_orders_bench",
        r"BM_OkxRestOrder_SignHeaders", r"BM_OkxRestOrder_StdStringHmac", "real_time", 1.0),
    # An "orders" fill read, matched and posted vs a DOM parse into the same figures.
    Row("OKX orders-channel fill through on_private_text vs DOM", "quovix_okx_orders_bench",
        r"BM_OkxOrdersFill_OnPrivateText", r"BM_OkxOrdersFill_SimdjsonDom", "real_time", 0.5),
    # Frame received to order bytes written through a whole session in one process, beside
    # the engine alone; and that path's TLS send beside a bare SSL_write of the same bytes.
    Row("session tick-to-order p50 vs engine alone", "quovix_session_path_bench",
        r"BM_SessionTickToOrder(/iterations:1)?", r"BM_TickToOrder_Quote2x2(/iterations:1)?",
        "p50_ns", 3.0),
    Row("session order send p50 vs bare SSL_write", "quovix_session_path_bench",
        r"BM_SessionTickToOrder(/iterations:1)?", r"BM_BareSslWrite(/iterations:1)?",
        "send_p50_ns", 2.0),
]

_TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def median(values):
    v = sorted(values)
    if not v:
        return None
    mid = len(v) // 2
    return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2


class Figure:
    """One side of a row: a value, or why there is none."""

    def __init__(self, value=None, is_time=False, problem=None):
        self.value = value
        self.is_time = is_time
        self.problem = problem

    def text(self):
        if self.value is None:
            return "-"
        if not self.is_time:
            return f"{self.value:.4g}"
        for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
            if self.value >= scale:
                return f"{self.value / scale:.4g} {unit}"
        return f"{self.value:.4g} ns"


def load(path, cache):
    if path not in cache:
        try:
            with open(path, encoding="utf-8") as f:
                cache[path] = json.load(f).get("benchmarks", [])
        except (OSError, ValueError) as e:
            cache[path] = e
    return cache[path]


def run_name(entry):
    name = entry.get("run_name") or entry.get("name", "")
    if entry.get("run_type") == "aggregate" and "run_name" not in entry:
        name = re.sub(r"_(mean|median|stddev|cv)$", "", name)
    return name


def stat_value(entry, stat):
    if stat in ("real_time", "cpu_time"):
        if stat not in entry:
            return None
        return float(entry[stat]) * _TO_NS.get(entry.get("time_unit", "ns"), 1.0)
    v = entry.get(stat)
    return float(v) if isinstance(v, (int, float)) else None


def figure(benchmarks, pattern, stat):
    """The median of stat over the repetitions of the one benchmark whose run name matches."""
    rx = re.compile(pattern)
    matched = {}
    for e in benchmarks:
        name = run_name(e)
        if rx.fullmatch(name):
            matched.setdefault(name, []).append(e)
    if not matched:
        return Figure(problem=f"no benchmark matches {pattern}")
    if len(matched) > 1:
        return Figure(problem=f"{pattern} matches {len(matched)} benchmarks")
    entries = next(iter(matched.values()))
    for e in entries:
        if e.get("error_occurred"):
            return Figure(problem=f"skipped: {e.get('error_message', 'error')}")
    is_time = stat in ("real_time", "cpu_time")
    medians = [e for e in entries
               if e.get("run_type") == "aggregate" and e.get("aggregate_name") == "median"]
    if medians:
        v = stat_value(medians[0], stat)
    else:
        samples = [stat_value(e, stat) for e in entries if e.get("run_type", "iteration") ==
                   "iteration"]
        v = median([s for s in samples if s is not None])
    if v is None or math.isnan(v):
        return Figure(problem=f"no {stat} in {pattern}")
    return Figure(v, is_time)


def summarize(directory, rows, out):
    cache = {}
    lines = []
    for row in rows:
        path = os.path.join(directory, row.binary + ".json")
        data = load(path, cache)
        if isinstance(data, Exception):
            why = "missing" if isinstance(data, FileNotFoundError) else type(data).__name__
            ours = base = Figure(problem=f"{row.binary}.json: {why}")
        else:
            ours = figure(data, row.ours, row.stat)
            base = figure(data, row.baseline, row.stat)
        problem = ours.problem or base.problem
        ratio = mark = ""
        if problem is None:
            if base.value > 0:
                r = ours.value / base.value
                ratio = f"{r:.2f}x"
                mark = "MISS" if r > row.target else "ok"
            else:
                problem = "baseline is zero"
        if problem is not None:
            mark = "MISS (" + problem + ")"
        lines.append((row.label, ours.text(), base.text(), ratio, f"<= {row.target:g}x", mark))

    head = ("hot path", "ours", "baseline", "ratio", "target", "")
    widths = [max(len(r[i]) for r in lines + [head]) for i in range(len(head))]
    fmt = lambda r: "  ".join(c.ljust(w) if i in (0, 5) else c.rjust(w)
                              for i, (c, w) in enumerate(zip(r, widths))).rstrip()
    print("== hot-path summary (medians of repetitions, ours / baseline in one process)",
          file=out)
    print(fmt(head), file=out)
    print("  ".join("-" * w for w in widths), file=out)
    for r in lines:
        print(fmt(r), file=out)
    misses = sum(1 for r in lines if r[5].startswith("MISS"))
    print(f"{len(lines) - misses} of {len(lines)} rows within target" +
          (f", {misses} MISS" if misses else ""), file=out)
    return misses


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dir", nargs="?", help="directory holding <binary>.json files")
    ap.add_argument("--binaries", action="store_true",
                    help="print the benchmark binaries the table reads and exit")
    args = ap.parse_args(argv)
    if args.binaries:
        for b in dict.fromkeys(r.binary for r in ROWS):
            print(b)
        return 0
    if not args.dir:
        ap.error("a directory of benchmark JSON files is required")
    summarize(args.dir, ROWS, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
