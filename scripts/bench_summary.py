#!/usr/bin/python3
"""The hot-path summary of scripts/bench.sh: reads the Google Benchmark JSON files of one run
(<dir>/<binary>.json) and prints one table, each hot path beside the strongest baseline
measured in the same process (a weaker one may stand beside it), their ratio, its spread
over the repetitions and its target; or, for a row without a baseline, its figure against
an absolute target. A row whose median is over its target is marked MISS; one whose median
is within it but whose spread crosses it is marked SPREAD, which is not a pass. Always exits
0: a miss is a finding to read, not a failed run. Most rows read one benchmark that times
both sides in alternating blocks (bench/paired_bench.hpp): this guest's speed moves 2x
between stretches, more than most pairs differ, and a repetition's ratio then compares
the two over the same stretch.

  bench_summary.py DIR          the table
  bench_summary.py --binaries   the binaries the table reads (one a line), for bench.sh
  bench_summary.py --filter B   a --benchmark_filter of the benchmarks of binary B it reads
"""

import argparse
import json
import math
import os
import re
import sys
from collections import namedtuple

# One row per hot path. binary: the benchmark program (its JSON is <dir>/<binary>.json);
# ours, baseline: regular expressions matched in full against a benchmark's run name, each
# must select one benchmark; baseline None makes target an absolute bound on ours' stat (in
# ns for times and *_ns counters); stat: "real_time", "cpu_time" or the name of a user
# counter (for instance "p50_ns"), taken as the median of the repetitions, or a pair
# (ours' stat, the baseline's) where one benchmark measures both sides; target: the
# highest acceptable ours / baseline; weaker: (regex, name[, stat]) of a weaker baseline
# shown beside the ratio; show: counters printed for each side (for instance "stalled",
# or ("stalled", ours' counter, the baseline's) where one benchmark holds both); kind:
# "ratio" (ours / baseline <= target), "over" (ours - baseline <= target ns: what a path
# adds to its primitive; target may instead name a counter of ours' benchmark, whose median
# is then the bound: see CALL_WHY) or "floor" (see FLOOR_WHY); per: the items a benchmark's
# stat is of (a drain of a batch), divided out on both sides so that the row shows one item.
Row = namedtuple("Row", "label binary ours baseline stat target weaker show kind per",
                 defaults=(None, (), "ratio", 1))

# A floor row's strongest baseline is itself the floor of what it measures: ours can match
# it, not beat it, so a median ratio within FLOOR_TARGET meets it, marked "floor" whatever
# the spread (the repetitions of a floor scatter around 1.0 both ways).
FLOOR_TARGET = 1.05
FLOOR_WHY = ("the baseline is the hardware's or the kernel's floor (the slot-flag ring's one "
             "cache-line hand-off, a blocked loop's wake-up), which ours can only match")

# A row over a system call: ours must make, each pass, a call its baseline never makes, and
# work that lands during the call waits for its end; beating the baseline then depends on the
# baseline's own cost, so the row is met when ours adds no more than one such call, timed in
# the same run.
CALL_WHY = ("an awake epoll loop learns of its sockets only inside epoll_wait(0), so a post "
            "that lands in that call waits for its end, which a queue spinning on one atomic "
            "never pays; io_uring's completions are read without a call")


def md(label, binary, ours, ondemand, dom, target=1.0):
    """A market-data reader against simdjson On-Demand over the same padded bytes, its
    DOM parse beside."""
    return Row(label, binary, ours, ondemand, "real_time", target, (dom, "DOM"))


PAIRED = ("ours_mean_ns", "base_mean_ns")


def paired(label, binary, name, target=1.0, weaker=None, show=()):
    """Ours and its baseline timed in alternating blocks inside the one benchmark name
    (bench/paired_bench.hpp), so that each repetition's ratio pairs the same stretch of the
    machine; weaker is a separate benchmark shown beside."""
    return Row(label, binary, name, name, PAIRED, target, weaker, show)


def floor_row(row):
    """row as a floor row: met at a median ratio of FLOOR_TARGET."""
    return row._replace(target=FLOOR_TARGET, kind="floor")


def md_paired(label, binary, name, dom, target=1.0):
    """A market-data reader paired with simdjson On-Demand over the same padded bytes, its
    DOM parse beside."""
    return paired(label, binary, name, target, (dom, "DOM"))


ROWS = [
    # The books against a flat sorted vector per side (std::map beside), on a stream the
    # branch predictor cannot learn; "deep" moves levels far from the touch.
    paired("L2Book apply, depth 10, top", "quovix_l2_book_bench",
           r"BM_PairedL2Book/depth:10/deep:0/churn:0", 1.0,
           weaker=(r"BM_MapBook/depth:10/deep:0/churn:0", "std::map")),
    paired("L2Book apply, depth 100, top", "quovix_l2_book_bench",
           r"BM_PairedL2Book/depth:100/deep:0/churn:0", 1.0,
           weaker=(r"BM_MapBook/depth:100/deep:0/churn:0", "std::map")),
    paired("L2Book apply, depth 100, deep", "quovix_l2_book_bench",
           r"BM_PairedL2Book/depth:100/deep:1/churn:0", 1.0,
           weaker=(r"BM_MapBook/depth:100/deep:1/churn:0", "std::map")),
    paired("L2Book apply, depth 256, top", "quovix_l2_book_bench",
           r"BM_PairedL2Book/depth:256/deep:0/churn:0", 1.0,
           weaker=(r"BM_MapBook/depth:256/deep:0/churn:0", "std::map")),
    paired("L2Book apply, depth 256, deep", "quovix_l2_book_bench",
           r"BM_PairedL2Book/depth:256/deep:1/churn:0", 1.0,
           weaker=(r"BM_MapBook/depth:256/deep:1/churn:0", "std::map")),
    paired("L2Book apply, depth 100, deep, delete/re-insert", "quovix_l2_book_bench",
           r"BM_PairedL2Book/depth:100/deep:1/churn:1", 1.0,
           weaker=(r"BM_MapBook/depth:100/deep:1/churn:1", "std::map")),
    paired("L2Book apply, depth 256, deep, delete/re-insert", "quovix_l2_book_bench",
           r"BM_PairedL2Book/depth:256/deep:1/churn:1", 1.0,
           weaker=(r"BM_MapBook/depth:256/deep:1/churn:1", "std::map")),
    # Set-up only (the [accounting.fx] sources): no message looks an instrument up here, the
    # market-data path goes through InstrumentIndex. Within 2x a map is all set-up needs.
    paired("InstrumentTable::find, 256 symbols", "quovix_config_bench", r"BM_PairedInstrumentFind",
           2.0),
    # Decimal text against from_chars/to_chars of the integer and fraction parts as int64
    # (of a double beside).
    paired("decimal parse vs from_chars of int64 parts", "quovix_decimal_bench",
           r"BM_PairedParseDecimal", 1.0, weaker=(r"BM_baseline_from_chars_double", "double")),
    paired("decimal format vs to_chars of int64 parts", "quovix_decimal_bench",
           r"BM_PairedFormatDecimal8", 1.0, weaker=(r"BM_baseline_to_chars_double", "double")),
    # HMAC-SHA256 of a request, hex: against an HMAC context keyed once and reused
    # (the one-shot HMAC() beside, which re-keys and allocates every call).
    paired("HMAC-SHA256 hex, 150 bytes, vs HMAC_CTX keyed once", "quovix_signing_bench",
           r"BM_PairedHmacSha256Hex/150", 1.0, weaker=(r"BM_OpenSslHmacOneShotHex/150", "HMAC()")),
    paired("HMAC-SHA256 hex, 300 bytes, vs HMAC_CTX keyed once", "quovix_signing_bench",
           r"BM_PairedHmacSha256Hex/300", 1.0, weaker=(r"BM_OpenSslHmacOneShotHex/300", "HMAC()")),
    paired("HMAC-SHA256 hex, 600 bytes, vs HMAC_CTX keyed once", "quovix_signing_bench",
           r"BM_PairedHmacSha256Hex/600", 1.0, weaker=(r"BM_OpenSslHmacOneShotHex/600", "HMAC()")),
    # Both rings in one run by the same pinned loops, switching ring every 64 events; events
    # behind a scheduler stall are left out of both sides' percentiles and counted.
    floor_row(Row("MsgRing one-way latency p50, pinned", "quovix_msg_ring_bench",
        r"OneWayLatencyPaired/MsgRing/SlotFlag/real_time",
        r"OneWayLatencyPaired/MsgRing/SlotFlag/real_time", ("ours_p50_ns", "base_p50_ns"), 1.0,
        (r"OneWayLatency/BoostSpsc/real_time", "boost spsc", "p50_ns"),
        (("stalled", "ours_stalled", "base_stalled"),))),
    floor_row(Row("MsgRing one-way latency p99, pinned", "quovix_msg_ring_bench",
        r"OneWayLatencyPaired/MsgRing/SlotFlag/real_time",
        r"OneWayLatencyPaired/MsgRing/SlotFlag/real_time", ("ours_p99_ns", "base_p99_ns"), 1.0,
        (r"OneWayLatency/BoostSpsc/real_time", "boost spsc", "p99_ns"),
        (("stalled", "ours_stalled", "base_stalled"),))),
    paired("status seqlock publish vs memcpy", "quovix_status_bench", r"BM_PairedSeqlockPublish",
           2.0),
    # A round trip through the reactor makes six system calls (two sendto, two epoll_wait,
    # two recvfrom: strace -c), the blocking floor four; the two epoll_waits are the
    # difference, so where a system call's entry dominates (a guest: about 1.3 us each)
    # the bound is 6 / 4.
    Row("reactor 64-byte ping-pong, epoll", "quovix_reactor_bench",
        r"BM_PingPongReactor/epoll", r"BM_PingPongBlocking", "real_time", 1.5),
    # A post to another thread's loop against a condition-variable queue, the two measured
    # side by side in one benchmark (both consumers on one CPU, the posts alternating): the
    # consumer asleep when every post arrives, and the consumer awake (on epoll a row over
    # a system call: the benchmark times the loop's epoll_wait(0) between turns).
    floor_row(Row("cross-thread post, consumer blocked, epoll", "quovix_reactor_bench",
        r"BM_PostPaired/epoll/blocked/manual_time",
        r"BM_PostPaired/epoll/blocked/manual_time",
        ("ours_mean_ns", "base_mean_ns"), 1.0)),
    Row("cross-thread post, consumer awake, epoll", "quovix_reactor_bench",
        r"BM_PostPaired/epoll/awake/manual_time",
        r"BM_PostPaired/epoll/awake/manual_time",
        ("ours_mean_ns", "base_mean_ns"), "wait_ns", kind="over"),
    floor_row(Row("cross-thread post, consumer blocked, io_uring", "quovix_reactor_bench",
        r"BM_PostPaired/io_uring/blocked/manual_time",
        r"BM_PostPaired/io_uring/blocked/manual_time",
        ("ours_mean_ns", "base_mean_ns"), 1.0)),
    Row("cross-thread post, consumer awake, io_uring", "quovix_reactor_bench",
        r"BM_PostPaired/io_uring/awake/manual_time",
        r"BM_PostPaired/io_uring/awake/manual_time",
        ("ours_mean_ns", "base_mean_ns"), 1.0),
    # WebSocket frames parsed in the receive buffer against a minimal header decode with
    # simdjson's UTF-8 check of text frames (Boost.Beast beside).
    paired("WebSocket frame parse vs minimal decode", "quovix_ws_codec_bench",
           r"BM_PairedParseFrames", 1.0, weaker=(r"BM_ParseFrames_Beast", "Beast")),
    # The engine alone, book event committed to order commands committed, 2 x 2 quotes and
    # every risk check (the floor: an event that quotes nothing).
    Row("engine tick-to-order p50", "quovix_tick_to_order_bench",
        r"BM_TickToOrder_Quote2x2(/iterations:1)?", None, "p50_ns", 1000.0,
        (r"BM_TickToOrder_FloorNoQuote(/iterations:1)?", "floor")),
    Row("engine tick-to-order p99", "quovix_tick_to_order_bench",
        r"BM_TickToOrder_Quote2x2(/iterations:1)?", None, "p99_ns", 2000.0,
        (r"BM_TickToOrder_FloorNoQuote(/iterations:1)?", "floor")),
    # Every venue's market-data reader against simdjson On-Demand over the same bytes.
    md_paired("Binance depth 10+10 vs On-Demand", "quovix_binance_streams_bench",
              r"BM_PairedDepth/10/10", r"BM_DomDepthBaseline/10/10"),
    md_paired("Binance depth 100+100 vs On-Demand", "quovix_binance_streams_bench",
              r"BM_PairedDepth/100/100", r"BM_DomDepthBaseline/100/100"),
    md_paired("Binance depth 1000+1000 vs On-Demand", "quovix_binance_streams_bench",
              r"BM_PairedDepth/1000/1000", r"BM_DomDepthBaseline/1000/1000"),
    md_paired("Binance depth 5000+10 vs On-Demand", "quovix_binance_streams_bench",
              r"BM_PairedDepth/5000/10", r"BM_DomDepthBaseline/5000/10"),
    paired("Binance bookTicker vs On-Demand", "quovix_binance_streams_bench",
           r"BM_PairedBookTicker", 1.0),
    paired("Binance trade vs On-Demand", "quovix_binance_streams_bench", r"BM_PairedTrade", 1.0),
    # Past the 1,024-level cap a side costs per level what it costs below it.
    Row("Binance SBE depth, ns a level at 5,000 vs 1,000 a side", "quovix_binance_sbe_bench",
        r"BM_SbeDepthDiff/5000", r"BM_SbeDepthDiff/1000", "ns_per_level", 1.2),
    md_paired("USD-M depthUpdate, 20 levels, vs On-Demand", "quovix_binance_usdm_md_bench",
              r"BM_UsdmPairedDepth/20", r"BM_UsdmDomDepth/20"),
    md_paired("USD-M depthUpdate, 100 levels, vs On-Demand", "quovix_binance_usdm_md_bench",
              r"BM_UsdmPairedDepth/100", r"BM_UsdmDomDepth/100"),
    md_paired("USD-M depthUpdate, 1,025 levels, vs On-Demand", "quovix_binance_usdm_md_bench",
              r"BM_UsdmPairedDepth/1025", r"BM_UsdmDomDepth/1025"),
    md_paired("USD-M bookTicker vs On-Demand", "quovix_binance_usdm_md_bench",
              r"BM_UsdmPairedBookTicker", r"BM_UsdmDomBookTicker"),
    md_paired("USD-M aggTrade vs On-Demand", "quovix_binance_usdm_md_bench",
              r"BM_UsdmPairedAggTrade", r"BM_UsdmDomAggTrade"),
    md_paired("USD-M markPriceUpdate vs On-Demand", "quovix_binance_usdm_md_bench",
              r"BM_UsdmPairedMarkPrice", r"BM_UsdmDomMarkPrice"),
    paired("USD-M DepthSync steady state vs ring push", "quovix_binance_usdm_md_bench",
           r"BM_UsdmPairedDepthSync", 1.3),
    # The Bybit md readers as the handler drives them, and the same frames through the md
    # handler (book sync, caches, ring push).
    md_paired("Bybit orderbook.50 delta vs On-Demand", "quovix_bybit_md_bench",
              r"BM_PairedBybitOrderbookDelta50", r"BM_BybitDomOrderbookDelta50"),
    md_paired("Bybit orderbook.50 snapshot vs On-Demand", "quovix_bybit_md_bench",
              r"BM_PairedBybitOrderbookSnapshot50", r"BM_BybitDomOrderbookSnapshot50"),
    md_paired("Bybit orderbook 1,000-level snapshot vs On-Demand", "quovix_bybit_md_bench",
              r"BM_PairedBybitOrderbookSnapshot1000", r"BM_BybitDomOrderbookSnapshot1000"),
    md_paired("Bybit publicTrade, 1 trade, vs On-Demand", "quovix_bybit_md_bench",
              r"BM_PairedBybitPublicTrade/1", r"BM_BybitDomPublicTrade/1"),
    md_paired("Bybit publicTrade, 100 trades, vs On-Demand", "quovix_bybit_md_bench",
              r"BM_PairedBybitPublicTrade/100", r"BM_BybitDomPublicTrade/100"),
    md_paired("Bybit tickers vs On-Demand", "quovix_bybit_md_bench", r"BM_PairedBybitTicker",
              r"BM_BybitDomTicker"),
    md_paired("Bybit orderbook.50 delta through the md handler vs On-Demand",
              "quovix_bybit_md_bench", r"BM_PairedBybitHandlerOrderbookDelta50",
              r"BM_BybitDomOrderbookDelta50"),
    md_paired("Bybit publicTrade, 1 trade, through the md handler vs On-Demand",
              "quovix_bybit_md_bench", r"BM_PairedBybitHandlerPublicTrade/1",
              r"BM_BybitDomPublicTrade/1"),
    md_paired("Bybit publicTrade, 100 trades, through the md handler vs On-Demand",
              "quovix_bybit_md_bench", r"BM_PairedBybitHandlerPublicTrade/100",
              r"BM_BybitDomPublicTrade/100"),
    md_paired("Bybit tickers through the md handler vs On-Demand", "quovix_bybit_md_bench",
              r"BM_PairedBybitHandlerTicker", r"BM_BybitDomTicker"),
    paired("Bybit BookSync delta vs ring push", "quovix_bybit_md_bench",
           r"BM_PairedBybitBookSyncDelta", 1.3),
    md_paired("OKX books update, 1 level, vs On-Demand", "quovix_okx_messages_bench",
              r"BM_PairedOkxBooksUpdate1", r"BM_OkxDomBooksUpdate1"),
    md_paired("OKX books snapshot, 400 levels, vs On-Demand", "quovix_okx_messages_bench",
              r"BM_PairedOkxBooksSnapshot400", r"BM_OkxDomBooksSnapshot400"),
    md_paired("OKX bbo-tbt vs On-Demand", "quovix_okx_messages_bench", r"BM_PairedOkxBboTbt",
              r"BM_OkxDomBboTbt"),
    md_paired("OKX trades, 20, vs On-Demand", "quovix_okx_messages_bench", r"BM_PairedOkxTrades20",
              r"BM_OkxDomTrades20"),
    # The OKX md feed's frame step (parse, seqId chain, ring push, text-level upkeep and the
    # CRC-32 of 25 + 25 levels, about 2 us of a one-level update) beside the parse alone.
    paired("OKX books update, 1 level, through the md feed vs parse alone",
           "quovix_okx_md_feed_bench", r"BM_PairedOkxFeedUpdate1", 4.0),
    # The parse alone of the 50-level update moves between 4.5 and 6.7 us across runs here.
    paired("OKX books update, 50 levels, through the md feed vs parse alone",
           "quovix_okx_md_feed_bench", r"BM_PairedOkxFeedUpdate50", 3.0),
    md_paired("Gate order book update, 5 levels, vs On-Demand", "quovix_gate_md_bench",
              r"BM_PairedGateObuUpdate5", r"BM_GateDomObuUpdate5"),
    md_paired("Gate order book snapshot, 400 levels, vs On-Demand", "quovix_gate_md_bench",
              r"BM_PairedGateObuSnapshot400", r"BM_GateDomObuSnapshot400"),
    md_paired("Gate trades, 20, vs On-Demand", "quovix_gate_md_bench", r"BM_PairedGateTrades20",
              r"BM_GateDomTrades20"),
    md_paired("Deribit book change, 10 levels, vs On-Demand", "quovix_deribit_md_bench",
              r"BM_PairedDeribitChange10", r"BM_DeribitDomChange10"),
    md_paired("Deribit book snapshot, 1,500 levels, vs On-Demand", "quovix_deribit_md_bench",
              r"BM_PairedDeribitSnapshot1500", r"BM_DeribitDomSnapshot1500"),
    md_paired("Deribit option ticker vs On-Demand", "quovix_deribit_md_bench",
              r"BM_PairedDeribitOptionTicker", r"BM_DeribitDomOptionTicker"),
    md_paired("Coinbase Exchange l2update, 5 levels, vs On-Demand",
              "quovix_coinbase_exchange_md_bench", r"paired/update5",
              r"simdjson_dom/update5_dom_baseline"),
    md_paired("Coinbase Exchange l2update, 2,000 levels, vs On-Demand",
              "quovix_coinbase_exchange_md_bench", r"paired/update2000",
              r"simdjson_dom/update2000_dom_baseline"),
    md_paired("Coinbase Exchange snapshot 1,024 x 1,024 vs On-Demand",
              "quovix_coinbase_exchange_md_bench", r"paired/snapshot1024x1024",
              r"simdjson_dom/snapshot1024x1024_dom_baseline"),
    md_paired("Coinbase Exchange match vs On-Demand", "quovix_coinbase_exchange_md_bench",
              r"paired/match", r"simdjson_dom/match_dom_baseline"),
    md_paired("Coinbase Advanced l2_data update, 5 levels, vs On-Demand",
              "quovix_coinbase_adv_md_bench", r"paired/update5",
              r"simdjson_dom/update5_dom_baseline"),
    md_paired("Coinbase Advanced l2_data update, 2,000 levels, vs On-Demand",
              "quovix_coinbase_adv_md_bench", r"paired/update2000",
              r"simdjson_dom/update2000_dom_baseline"),
    md_paired("Coinbase Advanced snapshot 1,024 x 1,024 vs On-Demand",
              "quovix_coinbase_adv_md_bench", r"paired/snapshot1024x1024",
              r"simdjson_dom/snapshot1024x1024_dom_baseline"),
    md_paired("Coinbase Advanced market_trades, 100, vs On-Demand", "quovix_coinbase_adv_md_bench",
              r"paired/trades100", r"simdjson_dom/trades100_dom_baseline"),
    md_paired("Gemini l2 update, 20 levels, vs On-Demand", "quovix_gemini_md_bench",
              r"paired/depth20", r"simdjson_dom/depth20_dom_baseline"),
    md_paired("Gemini l2 update, 512 levels, vs On-Demand", "quovix_gemini_md_bench",
              r"paired/depth512", r"simdjson_dom/depth512_dom_baseline"),
    md_paired("Gemini l2 update, 600 levels, vs On-Demand", "quovix_gemini_md_bench",
              r"paired/depth600", r"simdjson_dom/depth600_dom_baseline"),
    md_paired("Gemini book ticker vs On-Demand", "quovix_gemini_md_bench", r"paired/book_ticker",
              r"simdjson_dom/book_ticker_dom_baseline"),
    md_paired("Gemini trade vs On-Demand", "quovix_gemini_md_bench", r"paired/trade",
              r"simdjson_dom/trade_dom_baseline"),
    md_paired("Hyperliquid l2Book, 20 levels, vs On-Demand", "quovix_hyperliquid_md_bench",
              r"BM_PairedHlL2Book20", r"BM_HlDomL2Book20"),
    md_paired("Hyperliquid trades, 30, vs On-Demand", "quovix_hyperliquid_md_bench",
              r"BM_PairedHlTrades30", r"BM_HlDomTrades30"),
    # The Lighter reader alone (the feed's clocks, synchroniser and ring are not the walk's).
    md_paired("Lighter order book update, 1 level, vs On-Demand", "quovix_lighter_md_bench",
              r"BM_PairedLtUpdate1", r"BM_LtUpdate1Dom"),
    md_paired("Lighter order book update, 50 levels, vs On-Demand", "quovix_lighter_md_bench",
              r"BM_PairedLtUpdate50", r"BM_LtUpdate50Dom"),
    md_paired("Lighter snapshot, 1,024 levels a side, vs On-Demand", "quovix_lighter_md_bench",
              r"BM_PairedLtSnapshot1024", r"BM_LtSnapshot1024Dom"),
    md_paired("Lighter trades, 20, vs On-Demand", "quovix_lighter_md_bench", r"BM_PairedLtTrades20",
              r"BM_LtTrades20Dom"),
    # Nasdaq's feed is binary (ITCH over MoldUDP64): its bridge against the same messages
    # decoded into a std::map book with an unordered_map of orders.
    paired("Nasdaq ITCH datagrams into the books vs std::map decode", "quovix_itch_bridge_bench",
           r"BM_PairedItchBridge", 0.5, (r"BM_Memcpy", "memcpy")),
    # The USD-M order path: one signed order.place beside the usual string-stream build
    # signed with an HMAC context keyed once (the one-shot HMAC() beside), a corked batch of
    # 64 per order beside building alone, and a fill of the user stream (read, matched to
    # its order, published) beside a DOM parse that only reads the fields.
    paired("USD-M order.place build+sign vs ostringstream + keyed HMAC_CTX",
           "quovix_binance_usdm_orders_bench", r"BM_PairedUsdmOrderPlace", 1.0,
           (r"BM_UsdmOrderPlace_Ostringstream", "HMAC()")),
    paired("USD-M drain, 64 HMAC orders a batch, per order vs build alone",
           "quovix_binance_usdm_orders_bench", r"BM_PairedUsdmDrain64VsBuilds", 2.0),
    paired("USD-M ORDER_TRADE_UPDATE fill through on_user_text vs DOM",
           "quovix_binance_usdm_orders_bench", r"BM_PairedUsdmUserFill", 1.0),
    # The Bybit order path: one order.create frame beside the same frame built with a string
    # stream and appends, a corked batch of 64 per order beside both, the signed REST form
    # beside std::string appends with an HMAC context keyed once, and an execution of the
    # private stream (read, matched to its order, published) beside a DOM parse that only
    # reads it.
    paired("Bybit order.create build vs ostringstream/std::string", "quovix_bybit_orders_bench",
           r"BM_PairedBybitOrderCreate", 1.0),
    paired("Bybit drain, 64 order.create a batch, per order vs ostringstream",
           "quovix_bybit_orders_bench", r"BM_PairedBybitDrain64VsString", 1.0),
    # Unlike USD-M's order.place the frame is not signed (the connection is), so building it
    # is cheap and the drain's own work per order (ring, shadow, mark, limiter, masking)
    # weighs more: about 380 ns here against USD-M's 640.
    paired("Bybit drain, 64 order.create a batch, per order vs build alone",
           "quovix_bybit_orders_bench", r"BM_PairedBybitDrain64VsBuilds", 3.0),
    paired("Bybit REST create signed by sign_headers vs std::string + keyed HMAC_CTX",
           "quovix_bybit_orders_bench", r"BM_PairedBybitRestCreate", 1.0,
           (r"BM_BybitRestCreate_StdStringHmac", "HMAC()")),
    paired("Bybit execution through on_private_text vs DOM", "quovix_bybit_orders_bench",
           r"BM_PairedBybitExecution", 1.0),
    paired("OKX signed GET headers vs std::string + keyed HMAC_CTX", "quovix_okx_signing_bench",
           r"BM_PairedOkxSignGet", 1.0, weaker=(r"BM_OkxSignGet_HmacStdString", "HMAC()")),
    # OKX's corked batch of 64 "order" ops vs the venue's same frames written one send each.
    paired("OKX drain, 64 orders a batch, per order vs 64 uncorked sends",
           "quovix_okx_orders_bench", r"BM_PairedOkxDrain64", 0.5),
    # The REST order's body and headers vs std::string appends, an HMAC context keyed once
    # and EVP_EncodeBlock.
    paired("OKX REST order signed by sign_headers vs std::string + keyed HMAC_CTX",
           "quovix_okx_orders_bench", r"BM_PairedOkxRestOrder", 1.0,
           weaker=(r"BM_OkxRestOrder_StdStringHmac", "HMAC()")),
    # An "orders" fill read, matched and posted vs a DOM parse into the same figures.
    paired("OKX orders-channel fill through on_private_text vs DOM", "quovix_okx_orders_bench",
           r"BM_PairedOkxOrdersFill", 0.5),
    # The Spot order path: a corked batch of 64 HMAC-signed orders, per order, over the
    # signature alone of the same query text.
    Row("Binance Spot drain, 64 HMAC orders a batch, per order over the signature alone",
        "quovix_binance_orders_bench", r"BM_PairedSpotDrain64VsSignature",
        r"BM_PairedSpotDrain64VsSignature", ("ours_per_order_ns", "base_per_order_ns"), 1000.0,
        kind="over"),
    # Every other venue's order path the same way: a batch's drain per order beside the
    # signing primitive alone on the same text. An HMAC venue's drain adds at most 1 us an
    # order to its signature; where the frame carries no signature (the connection was
    # signed at login), that is the drain per order itself; the slow signers (Lighter's
    # Schnorr over Poseidon2, Hyperliquid's secp256k1 over keccak, Coinbase Advanced's
    # ES256 token) keep their drain within 1.2x the signature.
    Row("USD-M drain, 64 HMAC orders a batch, per order over the signature alone",
        "quovix_binance_usdm_orders_bench", r"BM_PairedUsdmDrain64VsSignature",
        r"BM_PairedUsdmDrain64VsSignature", ("ours_per_order_ns", "base_per_order_ns"), 1000.0,
        kind="over"),
    Row("Coinbase Exchange drain, 64 REST orders a batch, per order over the signature alone",
        "quovix_coinbase_exchange_orders_bench", r"BM_PairedCbxDrain64VsSignature",
        r"BM_PairedCbxDrain64VsSignature", ("ours_per_order_ns", "base_per_order_ns"), 1000.0,
        kind="over"),
    Row("Gate REST drain, one signed order, over its body digest and HMAC-SHA512 alone",
        "quovix_gate_orders_bench", r"BM_PairedGateRestDrainVsSignature",
        r"BM_PairedGateRestDrainVsSignature", PAIRED, 1000.0, kind="over"),
    Row("Bybit drain, 64 order.create a batch, per order (frames unsigned)",
        "quovix_bybit_orders_bench", r"BM_BybitDrain_OrderCreate/64/manual_time", None,
        "real_time", 1000.0, per=64),
    Row("OKX drain, 64 orders a batch, per order (frames unsigned)", "quovix_okx_orders_bench",
        r"BM_OkxDrain_Order/64/manual_time", None, "real_time", 1000.0, per=64),
    Row("Gate drain, 64 futures.order_place a batch, per order (frames unsigned)",
        "quovix_gate_orders_bench", r"BM_GateDrain_Order/64/manual_time", None, "real_time",
        1000.0, per=64),
    Row("Gemini drain, 64 order.place a batch, per order (frames unsigned)",
        "quovix_gemini_orders_bench", r"BM_GeminiDrain_Order/64/manual_time", None, "real_time",
        1000.0, per=64),
    Row("Deribit drain, 64 orders a batch, per order (frames unsigned)",
        "quovix_deribit_orders_bench", r"BM_DeribitDrain_Corked/64/manual_time", None,
        "real_time", 1000.0, per=64),
    Row("Nasdaq drain, 64 OUCH Enter Orders a batch, per order (unsigned)",
        "quovix_nasdaq_orders_bench", r"BM_NasdaqDrain/64/manual_time", None, "real_time",
        1000.0, per=64),
    paired("Hyperliquid drain, one order a post, vs its keccak and secp256k1 signature alone",
           "quovix_hyperliquid_orders_bench", r"BM_PairedHlDrainVsSignature/1", 1.2),
    paired("Hyperliquid drain, 40 orders a post, vs its keccak and secp256k1 signature alone",
           "quovix_hyperliquid_orders_bench", r"BM_PairedHlDrainVsSignature/40", 1.2),
    paired("Lighter drain, 64 orders a batch, vs their transactions' digests and Schnorr "
           "signatures alone", "quovix_lighter_orders_bench",
           r"BM_PairedLighterDrain64VsSignature", 1.2),
    paired("Coinbase Advanced drain, 64 orders a batch, vs their ES256 token signatures alone",
           "quovix_coinbase_adv_orders_bench", r"BM_PairedAdvDrain64VsSignature", 1.2),
    # Frame received to order bytes written through a whole session in one process, split
    # at the write: what is ours before it (parse, engine, wake, the batch's encode) beside
    # the engine alone, the TLS send beside a bare SSL_write of the same bytes that the
    # venue thread makes after each tick (the same stretch; the bare writes in a loop of
    # their own beside), and the encode per order beside the HMAC of one order's query text.
    Row("session parse+engine+wake+encode p50 vs engine alone", "quovix_session_path_bench",
        r"BM_SessionTickToOrder(/iterations:1)?", r"BM_TickToOrder_Quote2x2(/iterations:1)?",
        ("before_write_p50_ns", "p50_ns"), 3.0),
    Row("session order send p50 vs bare SSL_write", "quovix_session_path_bench",
        r"BM_SessionTickToOrder(/iterations:1)?", r"BM_SessionTickToOrder(/iterations:1)?",
        ("send_p50_ns", "bare_send_p50_ns"), 1.2,
        (r"BM_BareSslWrite(/iterations:1)?", "SSL_write loop", "send_p50_ns")),
    Row("session encode p50 per order", "quovix_session_path_bench",
        r"BM_SessionTickToOrder(/iterations:1)?", None, "encode_per_order_p50_ns", 1000.0),
    Row("session encode p50 per order over the HMAC alone", "quovix_session_path_bench",
        r"BM_SessionTickToOrder(/iterations:1)?", r"BM_SignatureAlone(/iterations:1)?",
        ("encode_per_order_p50_ns", "sign_p50_ns"), 700.0, kind="over"),
]


_TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def median(values):
    v = sorted(values)
    if not v:
        return None
    mid = len(v) // 2
    return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2


def time_text(value):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if value >= scale:
            return f"{value / scale:.4g} {unit}"
    return f"{value:.4g} ns"


def stat_pair(stat):
    """(ours' stat, the baseline's) of a row."""
    return tuple(stat) if isinstance(stat, (tuple, list)) else (stat, stat)


def weaker_stat(row):
    """The weaker baseline's stat: its own third member, else the baseline's, or real_time
    beside a pair (a separate benchmark beside a paired one)."""
    if len(row.weaker) > 2:
        return row.weaker[2]
    return "real_time" if isinstance(row.stat, (tuple, list)) else row.stat


def show_keys(show):
    """(name, (ours' counter, the baseline's)) of a shown counter: a name read on both
    sides, or (name, ours' counter, the baseline's) where one benchmark holds both."""
    if isinstance(show, (tuple, list)):
        return show[0], (show[1], show[2])
    return show, (show, show)


def is_time_stat(stat):
    return stat in ("real_time", "cpu_time") or stat.endswith("_ns")


class Figure:
    """One side of a row: the median over the repetitions and each repetition's value (by
    repetition index), or why there is none."""

    def __init__(self, value=None, is_time=False, problem=None, reps=None, counters=None):
        self.value = value
        self.is_time = is_time
        self.problem = problem
        self.reps = reps or {}
        self.counters = counters or {}

    def one(self, v):
        return time_text(v) if self.is_time else f"{v:.4g}"

    def text(self):
        return "-" if self.value is None else self.one(self.value)

    def range_text(self):
        if len(self.reps) < 2:
            return "-"
        v = self.reps.values()
        return f"{self.one(min(v))}..{self.one(max(v))}"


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


def figure(benchmarks, pattern, stat, show=()):
    """stat of the one benchmark whose run name matches: the median of its repetitions
    (or of its median aggregate when the repetitions are not in the file)."""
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
    is_time = is_time_stat(stat)
    iterations = [e for e in entries if e.get("run_type", "iteration") == "iteration"]
    reps = {}
    for i, e in enumerate(iterations):
        v = stat_value(e, stat)
        if v is not None and not math.isnan(v):
            reps[e.get("repetition_index", i)] = v
    medians = [e for e in entries
               if e.get("run_type") == "aggregate" and e.get("aggregate_name") == "median"]
    if reps:
        v = median(list(reps.values()))
    elif medians:
        v = stat_value(medians[0], stat)
    else:
        v = None
    if v is None or math.isnan(v):
        return Figure(problem=f"no {stat} in {pattern}")
    counters = {}
    for c in {k for s in show for k in show_keys(s)[1]}:
        values = [stat_value(e, c) for e in iterations] or [stat_value(m, c) for m in medians]
        values = [x for x in values if x is not None]
        if values:
            counters[c] = median(values)
    return Figure(v, is_time, reps=reps, counters=counters)


def per_item(fig, per):
    """fig of a batch of per items as the figure of one."""
    if per == 1 or fig.value is None:
        return fig
    fig.value /= per
    fig.reps = {i: v / per for i, v in fig.reps.items()}
    return fig


def ratio_spread(ours, base):
    """Each repetition's ratio, ours over the baseline's run of the same repetition: of one
    paired benchmark, both sides timed over the same stretch; of two benchmarks, runs that
    random interleaving may have placed seconds apart."""
    both = sorted(set(ours.reps) & set(base.reps))
    return [ours.reps[i] / base.reps[i] for i in both if base.reps[i] > 0]


def judge(value, spread, target, kind="ratio"):
    if value > target:
        return "MISS"
    if kind == "floor":
        return "floor"
    if spread and max(spread) > target:
        return "SPREAD"
    return "ok"


def over_text(ns):
    return ("+" if ns >= 0 else "-") + time_text(abs(ns))


def summarize(directory, rows, out):
    cache = {}
    lines = []
    for row in rows:
        path = os.path.join(directory, row.binary + ".json")
        data = load(path, cache)
        absolute = row.baseline is None
        weaker = Figure()
        if isinstance(data, Exception):
            why = "missing" if isinstance(data, FileNotFoundError) else type(data).__name__
            ours = base = Figure(problem=f"{row.binary}.json: {why}")
        else:
            ours_stat, base_stat = stat_pair(row.stat)
            ours = per_item(figure(data, row.ours, ours_stat, row.show), row.per)
            base = (Figure() if absolute else
                    per_item(figure(data, row.baseline, base_stat, row.show), row.per))
            if row.weaker:
                weaker = figure(data, row.weaker[0], weaker_stat(row))
        problem = ours.problem or base.problem
        ratio = spread_text = mark = ""
        bound = None if isinstance(row.target, str) else row.target
        if problem is None and isinstance(row.target, str):
            call = figure(data, row.ours, row.target)
            problem = call.problem
            bound = call.value
        if problem is None:
            if absolute:
                spread = list(ours.reps.values()) if len(ours.reps) > 1 else []
                mark = judge(ours.value, spread, row.target)
            elif row.kind == "over":
                d = ours.value - base.value
                both = sorted(set(ours.reps) & set(base.reps))
                spread = [ours.reps[i] - base.reps[i] for i in both]
                ratio = over_text(d)
                if len(spread) > 1:
                    spread_text = f"{over_text(min(spread))}..{over_text(max(spread))}"
                mark = judge(d, spread if len(spread) > 1 else [], bound)
            elif base.value > 0:
                r = ours.value / base.value
                spread = ratio_spread(ours, base)
                ratio = f"{r:.2f}x"
                if len(spread) > 1:
                    spread_text = f"{min(spread):.2f}..{max(spread):.2f}"
                mark = judge(r, spread if len(spread) > 1 else [], row.target, row.kind)
            else:
                problem = "baseline is zero"
        if absolute:
            timed = is_time_stat(stat_pair(row.stat)[0])
            target = f"<= {time_text(row.target) if timed else row.target}"
        elif row.kind == "over" and isinstance(row.target, str):
            target = f"<= +{row.target}" + (f" {time_text(bound)}" if bound is not None else "")
        elif row.kind == "over":
            target = f"<= +{time_text(row.target)}"
        else:
            target = f"<= {row.target:g}x"
        if problem is not None:
            mark = "MISS (" + problem + ")"
        notes = []
        if row.weaker and weaker.value and ours.value is not None and not weaker.problem:
            if absolute or row.kind == "over":
                notes.append(f"{row.weaker[1]} {weaker.text()}")
            else:
                notes.append(f"{ours.value / weaker.value:.2f}x vs {row.weaker[1]}")
        for c in row.show:
            name, keys = show_keys(c)
            sides = [f.counters.get(k) for f, k in zip((ours, base), keys)
                     if f.value is not None]
            if sides and all(v is not None for v in sides):
                notes.append(f"{name} " + " / ".join(f"{v:.4g}" for v in sides))
        lines.append((row.label, ours.text(), ours.range_text(), base.text(), base.range_text(),
                      ratio, spread_text, target, mark, "; ".join(notes)))

    head = ("hot path", "ours", "ours min..max", "baseline", "baseline min..max", "ratio",
            "ratio min..max", "target", "", "beside")
    left = (0, 8, 9)
    widths = [max(len(r[i]) for r in lines + [head]) for i in range(len(head))]
    fmt = lambda r: "  ".join(c.ljust(w) if i in left else c.rjust(w)
                              for i, (c, w) in enumerate(zip(r, widths))).rstrip()
    print("== hot-path summary (medians of repetitions, ours / baseline in one process; the "
          "ratio's spread pairs each repetition's runs)", file=out)
    floors = [row.label for row in rows if row.kind == "floor"]
    if floors:
        print(f"floor rows, met at a median ratio <= {FLOOR_TARGET:g} and marked floor, not "
              f"SPREAD ({FLOOR_WHY}): " + "; ".join(floors), file=out)
    calls = [row.label for row in rows if row.kind == "over" and isinstance(row.target, str)]
    if calls:
        print("rows over a system call, met when ours adds at most the one call timed in the "
              f"same run to its baseline ({CALL_WHY}): " + "; ".join(calls),
              file=out)
    print(fmt(head), file=out)
    print("  ".join("-" * w for w in widths), file=out)
    for r in lines:
        print(fmt(r), file=out)
    misses = sum(1 for r in lines if r[8].startswith("MISS"))
    spreads = sum(1 for r in lines if r[8] == "SPREAD")
    print(f"{len(lines) - misses - spreads} of {len(lines)} rows within target" +
          (f", {spreads} SPREAD" if spreads else "") + (f", {misses} MISS" if misses else ""),
          file=out)
    return misses + spreads


def benchmark_filter(binary, rows):
    """One extended regular expression matching every benchmark the rows of binary read
    (a run name's suffixes such as /real_time follow the benchmark's name)."""
    patterns = []
    for r in rows:
        if r.binary != binary:
            continue
        for p in (r.ours, r.baseline, r.weaker[0] if r.weaker else None):
            if p is not None and p not in patterns:
                patterns.append(p)
    return "^(" + "|".join(patterns) + ")" if patterns else "^$"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dir", nargs="?", help="directory holding <binary>.json files")
    ap.add_argument("--binaries", action="store_true",
                    help="print the benchmark binaries the table reads and exit")
    ap.add_argument("--filter", metavar="BINARY",
                    help="print a --benchmark_filter selecting what the table reads of BINARY")
    args = ap.parse_args(argv)
    if args.binaries:
        for b in dict.fromkeys(r.binary for r in ROWS):
            print(b)
        return 0
    if args.filter:
        print(benchmark_filter(args.filter, ROWS))
        return 0
    if not args.dir:
        ap.error("a directory of benchmark JSON files is required")
    summarize(args.dir, ROWS, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
