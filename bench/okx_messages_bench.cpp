// The OKX v5 message readers and writers, each beside its baselines in one run:
// - parse_md_frame on a books update of 1 level, a 400x400 books snapshot, a bbo-tbt push
//   and a push of 20 trades, beside simdjson On-Demand walking the same padded bytes and
//   beside simdjson's DOM parsing the same frame, both reading the same members into the
//   same figures, and beside a memcpy of the frame (the floor);
// - parse_private_data on an "orders" push carrying a fill (the frame's "arg" and "data"
//   read as the private handler does), beside a DOM parse reading the row's members;
// - write_order_args inside the WebSocket order frame, beside the same text built with
//   std::ostringstream and std::string appends;
// - write_login beside OpenSSL's one-shot HMAC() and EVP_EncodeBlock with std::string.
// Every reader is checked once to accept its frame and every baseline writer to produce
// our bytes. allocs/op counts operator new calls after the warm-up (ours must show 0).
// BM_Paired* time parse_md_frame and the On-Demand walk of the same frame in alternating
// blocks (paired_bench.hpp), built from the very steps the separate benchmarks time.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <iomanip>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "md_bench_support.hpp"
#include "paired_bench.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/okx/md_frames.hpp"
#include "venues/okx/order_requests.hpp"
#include "venues/okx/private_data.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::okx;
namespace od = simdjson::ondemand;
namespace dom = simdjson::dom;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 4;
constexpr uint32_t kSwap = 0;  // BTC-USDT-SWAP
// The same constant feeds the table write_order_args reads and the text string_order_frame prints,
// so the two order frames can be compared byte for byte.
constexpr int64_t kInstIdCode = 10459;

// Text with the receive buffer's readable bytes behind it (not zeros: the reader must not
// count on them).
struct Padded {
  std::string bytes;
  std::size_t len;
  // len comes from the text before the padding goes on, so it keeps the frame's own length while
  // bytes.size() is kMdFramePadding larger. Readers are given both: how much to parse, and how
  // much may be read.
  explicit Padded(const std::string& t) : bytes(t), len(t.size()) {
    bytes.append(kMdFramePadding, ']');
  }
};

// before is the counter's value at the start of the timed part, and the call belongs after the
// loop, when iterations() holds the final count to divide by.
void allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

// ---- frames ----

// One books side of n levels on the 0.1 tick as OKX prints them: price, size in
// contracts, the deprecated "0" and the order count.
std::string book_side(std::size_t n, int64_t start_tenths, int64_t step_tenths) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    // Prices are counted in tenths to keep them exact: asks start at 965002 with step 1, so level
    // 399 is 965401 and prints as 96540.1; bids start at 965001 with step -1 and end at 964602,
    // which prints as 96460.2.
    const int64_t t = start_tenths + step_tenths * static_cast<int64_t>(i);
    char buf[96];
    // The multiplier scatters the sizes so that their digit counts vary from level to level: i = 0
    // gives size 1 and i = 1 gives 1 + 7919 % 4000 = 3920. The order count cycles through 1 to 23.
    std::snprintf(buf, sizeof buf, R"(["%lld.%lld","%zu","0","%zu"])",
                  static_cast<long long>(t / 10), static_cast<long long>(t % 10),
                  1 + (i * 7919) % 4000, 1 + i % 23);
    s += buf;
  }
  return s + "]";
}

// asks and bids are ready-made JSON arrays. The checksum and seqId are constants that are not
// worked out from those levels, so the frame serves for parsing and not for checking a book. The
// member order matters: the On-Demand walk looks fields up front to back and would miss one that
// had moved ahead of its turn.
std::string books_frame(const char* action, const std::string& asks, const std::string& bids,
                        const char* prev_seq) {
  return std::string(R"({"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":")") + action +
         R"(","data":[{"asks":)" + asks + R"(,"bids":)" + bids +
         R"(,"ts":"1734567890123","checksum":-855196043,"prevSeqId":)" + prev_seq +
         R"(,"seqId":38241657021}]})";
}

const std::string& books_update() {
  // Built on the first call and kept, so ours, the baselines and the memcpy floor all work on
  // identical text and the building stays out of their loops.
  static const std::string s =
      books_frame("update", R"([["96500.2","14","0","3"]])", "[]", "38241657019");
  return s;
}
const std::string& books_snapshot() {
  // The two sides meet at 96500.2 and 96500.1 without crossing. 400 levels a side give the 800
  // that the snapshot benchmarks expect in level_count. A prevSeqId of -1 goes with the snapshot,
  // where the update carries a real predecessor.
  static const std::string s =
      books_frame("snapshot", book_side(400, 965002, 1), book_side(400, 965001, -1), "-1");
  return s;
}
// Unlike a books frame this has no action, checksum or prevSeqId, which is why the baselines read
// it along a path of its own.
const std::string kBbo =
    R"({"arg":{"channel":"bbo-tbt","instId":"BTC-USDT-SWAP"},"data":[{"asks":[["96500.2","14",)"
    R"("0","3"]],"bids":[["96500.1","362","0","11"]],"ts":"1734567890123","seqId":38241657021}]})";

std::string trades_frame(std::size_t n) {
  std::string s = R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    char buf[256];
    // For i = 5 this prints tradeId 1630639479, px 96500.5, sz 1 + 185 = 186, side buy, ts
    // 1734567890101 and count 3. Four neighbouring trades share a millisecond because of i / 4,
    // and one in three is a sell.
    std::snprintf(buf, sizeof buf,
                  R"({"instId":"BTC-USDT-SWAP","tradeId":"%zu","px":"96500.%zu","sz":"%zu",)"
                  R"("side":"%s","ts":"%lld","count":"%zu"})",
                  1'630'639'474 + i, i % 10, 1 + i * 37 % 500, i % 3 == 0 ? "sell" : "buy",
                  1734567890100LL + static_cast<long long>(i / 4), 1 + i % 3);
    s += buf;
  }
  return s + "]}";
}
const std::string& trades20() {
  static const std::string s = trades_frame(20);
  return s;
}

// An "orders" push of a partial fill of our order qv00000000002a, every member OKX sends.
const std::string kOrdersFill =
    R"({"arg":{"channel":"orders","instType":"ANY","uid":"77044218873417728"},"data":[{)"
    R"("instType":"SWAP","instId":"BTC-USDT-SWAP","tgtCcy":"","ccy":"","ordId":"2104382926193356800",)"
    R"("clOrdId":"qv00000000002a","algoClOrdId":"","algoId":"","tag":"","px":"96500.1",)"
    R"("sz":"12","notionalUsd":"1158.2","ordType":"limit","side":"buy","posSide":"net",)"
    R"("tdMode":"cross","accFillSz":"5","fillNotionalUsd":"482.6","avgPx":"96500.1",)"
    R"("state":"partially_filled","lever":"10","pnl":"0","feeCcy":"USDT","fee":"-0.02412502",)"
    R"("rebateCcy":"USDT","rebate":"0","category":"normal","uTime":"1734567890456",)"
    R"("cTime":"1734567880001","source":"","reduceOnly":"false","cancelSource":"",)"
    R"("quickMgnType":"","stpId":"","stpMode":"cancel_maker","attachAlgoClOrdId":"",)"
    R"("lastPx":"96500.1","isTpLimit":"false","slTriggerPx":"","slTriggerPxType":"",)"
    R"("tpOrdPx":"","tpTriggerPx":"","tpTriggerPxType":"","slOrdPx":"","fillPx":"96500.1",)"
    R"("tradeId":"741251289","fillSz":"2","fillTime":"1734567890452","fillPnl":"0",)"
    R"("fillFee":"-0.00965001","fillFeeCcy":"USDT","execType":"M","fillPxVol":"",)"
    R"("fillPxUsd":"","fillMarkVol":"","fillFwdPx":"","fillMarkPx":"96501.3",)"
    R"("fillIdxPx":"96512.4","amendSource":"","reqId":"","amendResult":"","code":"0","msg":"",)"
    R"("pxType":"","pxUsd":"","pxVol":"","linkedAlgoOrd":{"algoId":""},"attachAlgoOrds":[]}]})";

// ---- parse_md_frame ----

struct MdRig {
  // Declared ahead of state, which is built from it, so that it is constructed first and destroyed
  // last.
  InstrumentIndex index;
  std::unique_ptr<MdFeedState> state;
  // Raw storage aligned to 64 bytes and owned by the rig. It has to go back through the operator
  // delete that takes the same alignment, as the destructor does.
  uint8_t* events =
      static_cast<uint8_t*>(::operator new (kMdEventBufferBytes, std::align_val_t{64}));
  MdRig() {
    (void)index.insert(kVenue, kSwap, "BTC-USDT-SWAP");
    state = std::make_unique<MdFeedState>(index, kVenue, std::size_t{1} << 20);
  }
  ~MdRig() { ::operator delete (events, std::align_val_t{64}); }
  // A copy would share the events pointer and both destructors would release it, so copying is
  // ruled out.
  MdRig(const MdRig&) = delete;
  MdRig& operator=(const MdRig&) = delete;
  // The parser gets f.len, not bytes.size(), so the ']' padding lies beyond the frame it is told
  // about. The output starts at the front of the same buffer on each call, so events must be
  // looked at before the next parse.
  MdParseResult parse(const Padded& f) noexcept {
    return parse_md_frame(*state, f.len, f.bytes.data(), 1, 2, events, kMdEventBufferBytes);
  }
};

// The first parse reads the frame as the kind it is.
bool reads_frame(MdRig& rig, const Padded& f, uint8_t kind, uint32_t events, uint32_t levels) {
  // This parse also serves as the warm-up and adds one to stats.frames, which ours_md allows for
  // in its final count. level_count is compared too, so a frame that was accepted with levels left
  // out does not pass.
  const MdParseResult first = rig.parse(f);
  return first.status == kMdEvents && first.kind == kind && first.events == events &&
         rig.state->level_count == levels;
}

// One parse of the frame; refused counts the parses that did not give events.
struct MdStep {
  // Held by reference: the rig and the frame must outlive the step.
  MdRig& rig;
  const Padded& f;
  uint64_t refused = 0;
  bool operator()() noexcept {
    const MdParseResult r = rig.parse(f);
    // The result and the event buffer are both marked as used, otherwise the compiler could drop
    // work whose outcome nobody reads.
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(rig.events);
    // The comparison adds 0 or 1 without a branch, so counting refusals costs the timed step next
    // to nothing.
    refused += r.status != kMdEvents;
    return r.status == kMdEvents;
  }
};

void ours_md(benchmark::State& state, const std::string& text, uint8_t kind, uint32_t events,
             uint32_t levels) {
  const Padded f(text);
  auto rig = std::make_unique<MdRig>();
  if (!reads_frame(*rig, f, kind, events, levels)) {
    // Giving up before the timing keeps a parser that rejects the frame early from showing up as a
    // very fast one.
    state.SkipWithError("the frame was not read");
    return;
  }
  MdStep step{*rig, f};
  // Read after reads_frame has parsed once, so what the rig's construction and the first parse
  // allocate is left out. Anything run_alone allocates around the step does fall into the figure.
  const uint64_t before = quovix::bench::allocations();
  quovix::bench::run_alone(state, step);
  allocs(state, before);
  // The check above and run_alone's first call, then one parse an iteration.
  if (rig->state->stats.frames != uint64_t(state.iterations()) + 2 || step.refused != 0 ||
      rig->state->stats.malformed != 0) {
    // With 1000 iterations stats.frames has to be 1002. A different total means that the loop did
    // not parse once per iteration, and the time per iteration would then be wrong.
    state.SkipWithError("a frame was not read");
  }
  // f.len leaves the padding out, so bytes per second compare with the baselines, which count
  // text.size().
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.len));
}

void BM_OkxMdBooksUpdate1(benchmark::State& s) {
  ours_md(s, books_update(), kMdKindBookUpdate, 1, 1);
}
void BM_OkxMdBooksSnapshot400(benchmark::State& s) {
  // A whole snapshot is one event carrying 400 + 400 levels, whereas the trades frame below gives
  // one event per trade and no levels.
  ours_md(s, books_snapshot(), kMdKindBookSnapshot, 1, 800);
}
void BM_OkxMdBboTbt(benchmark::State& s) { ours_md(s, kBbo, kMdKindTopOfBook, 1, 0); }
void BM_OkxMdTrades20(benchmark::State& s) { ours_md(s, trades20(), kMdKindTrades, 20, 0); }
BENCHMARK(BM_OkxMdBooksUpdate1);
BENCHMARK(BM_OkxMdBooksSnapshot400);
BENCHMARK(BM_OkxMdBboTbt);
BENCHMARK(BM_OkxMdTrades20);

// ---- baseline: a DOM parse of the same frame into the same figures ----

int64_t fixed(std::string_view text) { return quovix::parse_fixed8(text).value; }
// Takes the value straight out of the parse result, so the text must hold an integer. That is why
// dom_levels tests for an empty count before calling it.
int64_t integer(std::string_view text) { return quovix::parse_int(text).value(); }

// The two views point at string storage owned by the simdjson parser. They hold only until that
// parser reads its next document, while the numbers are copies and stay good.
struct LevelFigures {
  int64_t px, sz, count;
  std::string_view px_text, sz_text;
};

// arg.channel and arg.instId (looked up), then read(data[0] or data).
template <class Read>
void dom_push(benchmark::State& state, const std::string& text, Read read) {
  InstrumentIndex index;
  (void)index.insert(kVenue, kSwap, "BTC-USDT-SWAP");
  // Copied once, outside the loop, into a buffer with the padding simdjson needs, so that the
  // timed parse does not have to make a padded copy itself.
  const simdjson::padded_string padded(text);
  dom::parser parser;
  (void)parser.parse(padded);  // the parser's buffers are made by the first frame
  bool ok = true;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    dom::element doc;
    dom::object arg;
    dom::array data;
    std::string_view channel, inst;
    // The conditions run left to right and stop at the first failure, so no member is looked up in
    // a document that did not parse.
    if (parser.parse(padded).get(doc) != SUCCESS || doc["arg"].get(arg) != SUCCESS ||
        arg["channel"].get(channel) != SUCCESS || arg["instId"].get(inst) != SUCCESS ||
        doc["data"].get(data) != SUCCESS) {
      ok = false;
      break;
    }
    // find gives a negative number for a symbol it does not know. The lookup is part of the timed
    // work so that the baseline also ends with an instrument number and not just a name.
    const int32_t instrument = index.find(kVenue, inst);
    if (instrument < 0 || !read(doc, data)) {
      ok = false;
      break;
    }
    // Folding the values into one sum handed to DoNotOptimize keeps the channel read and the index
    // lookup from being optimised away.
    benchmark::DoNotOptimize(channel.size() + uint64_t(instrument));
  }
  allocs(state, before);
  if (!ok) state.SkipWithError("parse");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

bool dom_levels(const dom::object& d, const char* key, std::vector<LevelFigures>& out,
                std::size_t& k) {
  dom::array side;
  if (d[key].get(side) != SUCCESS) return false;
  for (dom::element lv : side) {
    dom::array a;
    // Price and size are the least a level can have. The order count is taken only from rows of
    // exactly four members; for other lengths count stays empty and the figure becomes 0.
    if (lv.get(a) != SUCCESS || a.size() < 2) return false;
    std::string_view px, sz, count;
    if (a.at(0).get(px) != SUCCESS || a.at(1).get(sz) != SUCCESS) return false;
    if (a.size() == 4 && a.at(3).get(count) != SUCCESS) return false;
    // k runs on across calls, so the asks are packed right behind the bids. Nothing here checks it
    // against out.size(): the caller must provide room for both sides together.
    LevelFigures& f = out[k++];
    f.px = fixed(px);
    f.sz = fixed(sz);
    f.count = count.empty() ? 0 : integer(count);
    f.px_text = px;
    f.sz_text = sz;
  }
  return true;
}

void dom_books(benchmark::State& state, const std::string& text) {
  // Sized once for two full sides before the timing, so filling it does not allocate inside the
  // loop.
  std::vector<LevelFigures> levels(2 * kBookSideCap);
  dom_push(state, text, [&](const dom::element& doc, const dom::array& data) {
    std::string_view action, ts;
    dom::object d;
    int64_t checksum = 0, prev = 0, seq = 0;
    if (doc["action"].get(action) != SUCCESS || data.at(0).get(d) != SUCCESS ||
        d["ts"].get(ts) != SUCCESS || d["checksum"].get(checksum) != SUCCESS ||
        d["prevSeqId"].get(prev) != SUCCESS || d["seqId"].get(seq) != SUCCESS) {
      return false;
    }
    std::size_t k = 0;
    // The DOM looks members up by key in a finished tree, so bids can be read first although the
    // frame prints asks first. For books_update the bids array is empty, k stays 0 and the single
    // ask lands in slot 0.
    if (!dom_levels(d, "bids", levels, k) || !dom_levels(d, "asks", levels, k)) return false;
    benchmark::DoNotOptimize(levels.data());
    benchmark::DoNotOptimize(k + uint64_t(integer(ts) + checksum + prev + seq) +
                             (action == "snapshot"));
    return true;
  });
}

void BM_OkxDomBooksUpdate1(benchmark::State& s) { dom_books(s, books_update()); }
void BM_OkxDomBooksSnapshot400(benchmark::State& s) { dom_books(s, books_snapshot()); }
BENCHMARK(BM_OkxDomBooksUpdate1);
BENCHMARK(BM_OkxDomBooksSnapshot400);

void BM_OkxDomBboTbt(benchmark::State& state) {
  // One bid and one ask are all that kBbo carries, so two slots are enough; a frame with more
  // levels would need a larger vector.
  std::vector<LevelFigures> levels(2);
  dom_push(state, kBbo, [&](const dom::element&, const dom::array& data) {
    dom::object d;
    std::string_view ts;
    int64_t seq = 0;
    if (data.at(0).get(d) != SUCCESS || d["ts"].get(ts) != SUCCESS ||
        d["seqId"].get(seq) != SUCCESS) {
      return false;
    }
    std::size_t k = 0;
    if (!dom_levels(d, "bids", levels, k) || !dom_levels(d, "asks", levels, k)) return false;
    benchmark::DoNotOptimize(levels.data());
    benchmark::DoNotOptimize(k + uint64_t(integer(ts) + seq));
    return true;
  });
}
BENCHMARK(BM_OkxDomBboTbt);

void BM_OkxDomTrades20(benchmark::State& state) {
  // Five figures a trade with room for 64 trades. The 20 trades here fill 100 of the 320 slots.
  std::vector<int64_t> out(5 * 64);
  dom_push(state, trades20(), [&](const dom::element&, const dom::array& data) {
    std::size_t k = 0;
    for (dom::element e : data) {
      dom::object t;
      std::string_view inst, id, px, sz, side, ts, count;
      if (e.get(t) != SUCCESS || t["instId"].get(inst) != SUCCESS ||
          t["tradeId"].get(id) != SUCCESS || t["px"].get(px) != SUCCESS ||
          t["sz"].get(sz) != SUCCESS || t["side"].get(side) != SUCCESS ||
          t["ts"].get(ts) != SUCCESS || t["count"].get(count) != SUCCESS) {
        return false;
      }
      out[k++] = integer(id);
      out[k++] = fixed(px);
      out[k++] = fixed(sz);
      // Milliseconds to nanoseconds.
      out[k++] = integer(ts) * 1'000'000;
      // Three members share the fifth slot so that none of the reads is wasted: for trade 1, a buy
      // with count 2, it holds 2 + 1 + 13, where 13 is the length of BTC-USDT-SWAP.
      out[k++] = integer(count) + (side == "buy") + int64_t(inst.size());
    }
    benchmark::DoNotOptimize(out.data());
    return true;
  });
}
BENCHMARK(BM_OkxDomTrades20);

// ---- baseline: simdjson On-Demand over the same padded bytes into the same figures ----

// What the On-Demand walks read into: the symbol index and the figures' room.
struct OdTables {
  InstrumentIndex index;
  // The lower half takes the bids and the upper half, from kBookSideCap on, the asks; od_book_data
  // relies on this split.
  std::vector<LevelFigures> levels = std::vector<LevelFigures>(2 * kBookSideCap);
  std::vector<int64_t> trades = std::vector<int64_t>(5 * 64);
  OdTables() { (void)index.insert(kVenue, kSwap, "BTC-USDT-SWAP"); }
};

// arg.channel and arg.instId (looked up), then read(document) for the rest, every member
// in the order OKX prints it; 0 when the frame cannot be read.
template <class Read>
auto od_push_walk(const OdTables& t, Read read) {
  // The tables are captured by reference and read by value, so the returned walk may be copied
  // freely but the OdTables must outlive every copy. The benchmarks therefore declare their tables
  // before they make the walk.
  return [&t, read](od::document& doc) mutable -> uint64_t {
    od::object arg;
    std::string_view channel, inst;
    // find_field searches forward from where the last read ended and does not wrap around. arg
    // must be finished before read(doc) goes on to the members that follow it.
    if (doc.find_field("arg").get_object().get(arg) != SUCCESS ||
        arg.find_field("channel").get_string().get(channel) != SUCCESS ||
        arg.find_field("instId").get_string().get(inst) != SUCCESS) {
      return 0;
    }
    const int32_t instrument = t.index.find(kVenue, inst);
    if (instrument < 0) return 0;
    const uint64_t r = read(doc);
    // Zero is kept for failure, so a read that failed must not have the channel length added to
    // it. For 20 trades read gives 100 and the walk 100 + 6 + 0 = 106.
    return r == 0 ? 0 : r + channel.size() + uint64_t(instrument);
  };
}

// The walk is checked once to read the frame before the timing.
template <class Walk>
bool od_reads(const quovix::bench::PaddedFrame& f, Walk walk) {
  od::parser parser;
  od::document doc;
  // iterate takes the frame's length and then the size of the whole buffer; the difference tells
  // simdjson that enough readable bytes follow and that it can parse in place without a copy.
  return parser.iterate(f.text.data(), f.size(), f.text.size()).get(doc) == SUCCESS &&
         walk(doc) != 0;
}

template <class Walk>
void od_push(benchmark::State& state, const std::string& text, Walk walk) {
  // Padded with the same kMdFramePadding as our own frame, so both readers work under the same
  // conditions.
  const quovix::bench::PaddedFrame f(text, kMdFramePadding);
  if (!od_reads(f, walk)) {
    state.SkipWithError("parse");
    return;
  }
  quovix::bench::ondemand_baseline(state, f, walk);
}

// One side's levels: price and size (the deprecated "0" and the order count are passed
// over, as our reader does).
bool od_levels(od::value v, LevelFigures* out, std::size_t& k) {
  od::array side;
  if (v.get_array().get(side) != SUCCESS) return false;
  for (auto lv : side) {
    od::array a;
    if (lv.get_array().get(a) != SUCCESS) return false;
    std::string_view px, sz;
    // i counts the members of one level. The first goes to px and the second to sz; later ones are
    // only stepped over, never decoded. After the loop i also shows whether the row was too short.
    std::size_t i = 0;
    for (auto e : a) {
      if (i < 2 && e.get_string().get(i == 0 ? px : sz) != SUCCESS) return false;
      ++i;
    }
    if (i < 2) return false;
    // k starts where the caller says and is not checked against the room in out, so a side must
    // not hold more than kBookSideCap levels.
    LevelFigures& f = out[k++];
    f.px = fixed(px);
    f.sz = fixed(sz);
    f.count = 0;
    f.px_text = px;
    f.sz_text = sz;
  }
  return true;
}

// data[0]: asks and bids (asks land after the bids' room), then the members after them.
uint64_t od_book_data(od::document& doc, std::vector<LevelFigures>& levels, bool books) {
  od::array data;
  od::object d;
  if (doc.find_field("data").get_array().get(data) != SUCCESS ||
      (*data.begin()).get_object().get(d) != SUCCESS) {
    return 0;
  }
  // The frame prints asks first, when the number of bids is not yet known, so the asks get a fixed
  // start in the upper half instead of being packed behind the bids.
  std::size_t asks = kBookSideCap;
  std::size_t bids = 0;
  std::string_view ts;
  int64_t checksum = 0, prev = 0, seq = 0;
  // The order of these conditions is the order of the members in the frame; swapping two of them
  // would make a forward-only lookup fail. books is false for a bbo-tbt push, which skips the two
  // members it does not have.
  if (!od_levels(d.find_field("asks"), levels.data(), asks) ||
      !od_levels(d.find_field("bids"), levels.data(), bids) ||
      d.find_field("ts").get_string().get(ts) != SUCCESS ||
      (books && (d.find_field("checksum").get_int64().get(checksum) != SUCCESS ||
                 d.find_field("prevSeqId").get_int64().get(prev) != SUCCESS)) ||
      d.find_field("seqId").get_int64().get(seq) != SUCCESS) {
    return 0;
  }
  benchmark::DoNotOptimize(levels.data());
  // asks began at kBookSideCap, so taking that off leaves the level count: 400 + 400 = 800 for the
  // snapshot. The timestamp in the sum keeps a good read of these frames away from 0, the value
  // that means failure.
  return bids + asks - kBookSideCap + uint64_t(integer(ts) + checksum + prev + seq);
}

auto od_books_walk(OdTables& t) {
  return od_push_walk(t, [&t](od::document& doc) -> uint64_t {
    std::string_view action;
    // action stands between arg and data, so it has to be read here, before od_book_data moves on
    // to data.
    if (doc.find_field("action").get_string().get(action) != SUCCESS) return 0;
    const uint64_t r = od_book_data(doc, t.levels, true);
    return r == 0 ? 0 : r + (action == "snapshot");
  });
}

auto od_bbo_walk(OdTables& t) {
  return od_push_walk(t, [&t](od::document& doc) { return od_book_data(doc, t.levels, false); });
}

auto od_trades_walk(OdTables& t) {
  return od_push_walk(t, [&t](od::document& doc) -> uint64_t {
    od::array data;
    if (doc.find_field("data").get_array().get(data) != SUCCESS) return 0;
    // k is both the write position and the result, 5 for each trade. An empty data array would
    // therefore return 0 and count as a frame that was not read.
    std::size_t k = 0;
    int64_t* out = t.trades.data();
    for (auto e : data) {
      od::object tr;
      // The members our reader takes ("instId" and "count" are not read).
      std::string_view id, px, sz, side, ts;
      if (e.get_object().get(tr) != SUCCESS ||
          tr.find_field("tradeId").get_string().get(id) != SUCCESS ||
          tr.find_field("px").get_string().get(px) != SUCCESS ||
          tr.find_field("sz").get_string().get(sz) != SUCCESS ||
          tr.find_field("side").get_string().get(side) != SUCCESS ||
          tr.find_field("ts").get_string().get(ts) != SUCCESS) {
        return 0;
      }
      // Same five slots a trade as in the DOM baseline, except that the last holds only the side,
      // since count and instId are passed over here.
      out[k++] = integer(id);
      out[k++] = fixed(px);
      out[k++] = fixed(sz);
      out[k++] = integer(ts) * 1'000'000;
      out[k++] = side == "sell";
    }
    benchmark::DoNotOptimize(out);
    return k;
  });
}

void BM_OkxOnDemandBooksUpdate1(benchmark::State& s) {
  OdTables t;
  od_push(s, books_update(), od_books_walk(t));
}
void BM_OkxOnDemandBooksSnapshot400(benchmark::State& s) {
  OdTables t;
  od_push(s, books_snapshot(), od_books_walk(t));
}
BENCHMARK(BM_OkxOnDemandBooksUpdate1);
BENCHMARK(BM_OkxOnDemandBooksSnapshot400);

void BM_OkxOnDemandBboTbt(benchmark::State& s) {
  OdTables t;
  od_push(s, kBbo, od_bbo_walk(t));
}
BENCHMARK(BM_OkxOnDemandBboTbt);

void BM_OkxOnDemandTrades20(benchmark::State& s) {
  OdTables t;
  od_push(s, trades20(), od_trades_walk(t));
}
BENCHMARK(BM_OkxOnDemandTrades20);

// ---- ours and On-Demand paired (paired_bench.hpp) ----

template <class Walk>
void paired_md(benchmark::State& state, const std::string& text, uint8_t kind, uint32_t events,
               uint32_t levels, Walk walk) {
  // Each side gets a padded copy of its own, this one for parse_md_frame and the PaddedFrame below
  // for simdjson. Both readers are checked before any timing, and those checks also serve as their
  // warm-up.
  const Padded f(text);
  auto rig = std::make_unique<MdRig>();
  if (!reads_frame(*rig, f, kind, events, levels)) {
    state.SkipWithError("the frame was not read");
    return;
  }
  const quovix::bench::PaddedFrame padded(text, kMdFramePadding);
  if (!od_reads(padded, walk)) {
    state.SkipWithError("the On-Demand walk did not read the frame");
    return;
  }
  MdStep ours{*rig, f};
  quovix::bench::OnDemandStep base(padded, walk);
  quovix::bench::run_paired_counted(state, ours, base);
  // Looked at once more after the run, because the check up front covers only the first parse and
  // a refusal in a later one would make our side look faster than it is.
  if (ours.refused != 0 || rig->state->stats.malformed != 0) {
    state.SkipWithError("a frame was not read");
  }
}

void BM_PairedOkxBooksUpdate1(benchmark::State& s) {
  OdTables t;
  paired_md(s, books_update(), kMdKindBookUpdate, 1, 1, od_books_walk(t));
}
void BM_PairedOkxBooksSnapshot400(benchmark::State& s) {
  OdTables t;
  paired_md(s, books_snapshot(), kMdKindBookSnapshot, 1, 800, od_books_walk(t));
}
void BM_PairedOkxBboTbt(benchmark::State& s) {
  OdTables t;
  paired_md(s, kBbo, kMdKindTopOfBook, 1, 0, od_bbo_walk(t));
}
void BM_PairedOkxTrades20(benchmark::State& s) {
  OdTables t;
  paired_md(s, trades20(), kMdKindTrades, 20, 0, od_trades_walk(t));
}
BENCHMARK(BM_PairedOkxBooksUpdate1);
BENCHMARK(BM_PairedOkxBooksSnapshot400);
BENCHMARK(BM_PairedOkxBboTbt);
BENCHMARK(BM_PairedOkxTrades20);

// ---- floor: copying the frame once ----

void copy_floor(benchmark::State& state, const std::string& text) {
  std::vector<char> to(text.size());
  for (auto _ : state) {
    std::memcpy(to.data(), text.data(), text.size());
    // Together with ClobberMemory this makes the copied bytes count as read; without them the
    // compiler could remove the memcpy and the floor would measure an empty loop.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_OkxMemcpyBooksUpdate1(benchmark::State& s) { copy_floor(s, books_update()); }
void BM_OkxMemcpyBooksSnapshot400(benchmark::State& s) { copy_floor(s, books_snapshot()); }
void BM_OkxMemcpyBboTbt(benchmark::State& s) { copy_floor(s, kBbo); }
void BM_OkxMemcpyTrades20(benchmark::State& s) { copy_floor(s, trades20()); }
BENCHMARK(BM_OkxMemcpyBooksUpdate1);
BENCHMARK(BM_OkxMemcpyBooksSnapshot400);
BENCHMARK(BM_OkxMemcpyBboTbt);
BENCHMARK(BM_OkxMemcpyTrades20);

// ---- parse_private_data ----

void set_text(char* dst, uint8_t& len, std::string_view s) {
  // No terminating zero is written, the length alone marks the end. The text must fit dst and a
  // length of at most 255.
  std::memcpy(dst, s.data(), s.size());
  len = static_cast<uint8_t>(s.size());
}

struct PrivateRig {
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table = std::make_unique<InstrumentTable>();
  PrivateFeedStats stats;
  // Allocated as 64-bit words so that the byte buffer cut from it is aligned to 8; hence the
  // division here and the cast where ctx.out is set.
  std::vector<uint64_t> buffer = std::vector<uint64_t>(kPrivateBufferBytes / 8);
  od::parser parser;
  PrivateParseContext ctx;

  PrivateRig() {
    (void)symbols.insert(kVenue, kSwap, "BTC-USDT-SWAP");
    table->count = 1;
    Instrument& swap = table->instruments[kSwap];
    set_text(swap.base, swap.base_len, "BTC");
    set_text(swap.quote, swap.quote_len, "USDT");
    // ctx points at the rig's own members, so the rig must stay where it was built: in a copy
    // these pointers would still lead to the first rig.
    ctx.stats = &stats;
    ctx.symbols = &symbols;
    ctx.instruments = table.get();
    ctx.venue = kVenue;
    ctx.out = reinterpret_cast<uint8_t*>(buffer.data());
    ctx.capacity = kPrivateBufferBytes;
  }

  // As the private handler reads a data push: "arg"."channel", then "data", front to back.
  PrivateParseResult on_text(const Padded& f) noexcept {
    // The output position and event count start afresh for each push. stats is left alone and adds
    // up over the run, which is what the benchmark's final check on fills counts on.
    ctx.recv_ns = 1;
    ctx.recv_tsc = 2;
    ctx.bytes = 0;
    ctx.events = 0;
    PrivateParseResult bad;
    bad.status = kPrivateMalformed;
    od::document doc;
    od::object root;
    if (parser.iterate(simdjson::padded_string_view(f.bytes.data(), f.len, f.bytes.size()))
                .get(doc) != SUCCESS ||
        doc.get_object().get(root) != SUCCESS) {
      return bad;
    }
    // Stays empty until arg has been read. The view points into the parser's string storage and
    // remains good while the same document is being walked.
    std::string_view channel;
    // On-Demand hands the members out once, in frame order, so data has to be dealt with the
    // moment it turns up. The channel is known by then because arg comes first in the push.
    for (auto field : root) {
      std::string_view key;
      if (field.unescaped_key().get(key) != SUCCESS) return bad;
      if (key == "arg") {
        od::object arg;
        if (field.value().get_object().get(arg) != SUCCESS) return bad;
        for (auto a : arg) {
          std::string_view k;
          if (a.unescaped_key().get(k) != SUCCESS) return bad;
          if (k == "channel") {
            if (a.value().get_string().get(channel) != SUCCESS) return bad;
          }
        }
      } else if (key == "data") {
        od::value data;
        if (field.value().get(data) != SUCCESS) return bad;
        // Returning from inside the loop means that members after data are not looked at.
        return parse_private_data(ctx, channel, data, PrivateParseResult{});
      }
    }
    // A frame without data is not treated as malformed: it gets the default result, not bad.
    return PrivateParseResult{};
  }
};

void BM_OkxPrivateOrdersFill(benchmark::State& state) {
  const Padded f(kOrdersFill);
  auto rig = std::make_unique<PrivateRig>();
  const PrivateParseResult first = rig->on_text(f);
  const uint8_t* e = rig->ctx.out;
  // The first read doubles as warm-up and proves that the row was taken as exactly one fill, so
  // that the loop does not time a row being skipped.
  if (first.status != kPrivateEvents || first.events != 1 || e[4] != 9 || rig->stats.fills != 1 ||
      rig->stats.malformed != 0) {
    state.SkipWithError("the fill was not read");
    return;
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    const PrivateParseResult r = rig->on_text(f);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(rig->ctx.out);
  }
  allocs(state, before);
  // The read before the loop accounts for the extra one: 1000 iterations must leave 1001 fills.
  if (rig->stats.fills != uint64_t(state.iterations()) + 1 || rig->stats.malformed != 0) {
    state.SkipWithError("a fill was not read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.len));
}
BENCHMARK(BM_OkxPrivateOrdersFill);

// The baseline: a DOM parse of the frame and the row members the reader takes, with the
// figures a fill needs.
void BM_OkxDomPrivateOrdersFill(benchmark::State& state) {
  InstrumentIndex symbols;
  (void)symbols.insert(kVenue, kSwap, "BTC-USDT-SWAP");
  const simdjson::padded_string padded(kOrdersFill);
  dom::parser parser;
  // The order is fixed by the figures below, which pick values by position: 0 is instId, 3 sz, 7
  // fillPx, 8 fillSz, 10 fillTime and 11 fillFee. A key added or moved means changing those
  // indexes, the size of v and the loop bound too.
  const char* const keys[] = {"instId",   "ordId",       "clOrdId",      "sz",       "side",
                              "state",    "accFillSz",   "fillPx",       "fillSz",   "tradeId",
                              "fillTime", "fillFee",     "fillFeeCcy",   "execType", "uTime",
                              "reqId",    "amendResult", "cancelSource", "code",     "msg"};
  std::string_view v[20];
  (void)parser.parse(padded);
  bool ok = true;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    dom::element doc;
    dom::array data;
    std::string_view channel;
    if (parser.parse(padded).get(doc) != SUCCESS || doc["arg"]["channel"].get(channel) != SUCCESS ||
        doc["data"].get(data) != SUCCESS) {
      ok = false;
      break;
    }
    for (dom::element row : data) {
      for (std::size_t i = 0; i < 20; ++i) {
        if (row[keys[i]].get(v[i]) != SUCCESS) ok = false;
      }
      // Converts only what a fill needs as numbers; the other members stay text. fillTime goes
      // from milliseconds to nanoseconds, and fillFee is signed, -0.00965001 in this frame.
      const int64_t fig[6] = {symbols.find(kVenue, v[0]),
                              fixed(v[3]),
                              fixed(v[7]),
                              fixed(v[8]),
                              integer(v[10]) * 1'000'000,
                              quovix::parse_decimal(v[11]).value()};
      benchmark::DoNotOptimize(fig);
    }
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(channel.size());
  }
  allocs(state, before);
  if (!ok) state.SkipWithError("parse");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kOrdersFill.size()));
}
BENCHMARK(BM_OkxDomPrivateOrdersFill);

// ---- the WebSocket order frame ----

constexpr int64_t kPrice = 6'500'001'000'000;  // 65,000.01
constexpr int64_t kQty = 300'000'000;          // 3 contracts

struct ArgTables {
  InstrumentIndex symbols;
  OrderArgTables tables;
  ArgTables() {
    (void)symbols.insert(kVenue, kSwap, "BTC-USDT-SWAP");
    // Points at the member above, so an ArgTables must not be copied and then used without its
    // source.
    tables.symbols = &symbols;
    tables.inst_id_code[kSwap] = kInstIdCode;
  }
};

// The zero codes have to come out as a buy limit order, since the frame is compared with the fixed
// side and ordType text in string_order_frame. Only the id varies between calls.
venues::OrderCommandView new_order(uint64_t id) {
  venues::OrderCommandView c;
  c.kind = 0;
  c.instrument = kSwap;
  c.client_order_id = id;
  c.side = 0;
  c.order_type = 0;
  c.time_in_force = 0;
  c.price = kPrice;
  c.qty = kQty;
  return c;
}

// {"id":"<request id>","op":"order","args":[<args>]} into out; 0 when it does not fit.
std::size_t write_order_frame(const OrderArgTables& t, const venues::OrderCommandView& c,
                              uint64_t request_id, char* out, std::size_t capacity) {
  static constexpr std::string_view kHead = R"({"id":")";
  static constexpr std::string_view kMid = R"(","op":"order","args":[)";
  // Checks room for the head, the longest integer, the middle part and the two closing characters
  // at once. This also guarantees that capacity - n - 2 below cannot wrap around.
  if (capacity < kHead.size() + kIntMaxChars + kMid.size() + 2) return 0;
  std::size_t n = kHead.size();
  std::memcpy(out, kHead.data(), n);
  n += format_int(static_cast<int64_t>(request_id), out + n);
  std::memcpy(out + n, kMid.data(), kMid.size());
  n += kMid.size();
  // Two bytes are held back so that the closing bracket and brace fit however much the arguments
  // use. The text is not zero-terminated; the returned length marks its end.
  const std::size_t args = write_order_args(t, c, nullptr, true, out + n, capacity - n - 2);
  if (args == 0) return 0;
  n += args;
  out[n++] = ']';
  out[n++] = '}';
  return n;
}

// 1e-8 fixed point as the shortest decimal text, the usual way.
std::string stream_decimal(int64_t v) {
  std::ostringstream o;
  o << v / 100'000'000;
  // For kPrice the whole part is 65000 and frac is 1000000. Dropping six zeros leaves 1 with
  // digits = 2, and the padding to that width restores the leading zero: 65000.01. For kQty frac
  // is 0 and the text is just 3.
  int64_t frac = v % 100'000'000;
  if (frac != 0) {
    int digits = 8;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    o << '.' << std::setw(digits) << std::setfill('0') << frac;
  }
  return o.str();
}

std::string string_order_frame(uint64_t request_id, uint64_t client_id) {
  std::ostringstream id;
  id << request_id;
  std::ostringstream cl;
  // Twelve hex digits hold 48 bits. setw pads short ids but does not cut long ones, so the mask is
  // what keeps the width: 42 becomes qv00000000002a.
  cl << "qv" << std::hex << std::setw(12) << std::setfill('0') << (client_id & 0xffffffffffffull);
  std::ostringstream code;
  code << kInstIdCode;
  std::string frame = R"({"id":")";
  frame += id.str();
  frame += R"(","op":"order","args":[{"instIdCode":)";
  frame += code.str();
  frame += R"(,"tdMode":"cross","clOrdId":")";
  frame += cl.str();
  frame += R"(","side":"buy","ordType":"limit","px":")";
  frame += stream_decimal(kPrice);
  frame += R"(","sz":")";
  frame += stream_decimal(kQty);
  frame += R"("}]})";
  return frame;
}

void BM_OkxOrderFrame_WriteOrderArgs(benchmark::State& state) {
  ArgTables t;
  char out[kOrderArgsBytes + 64];
  {
    const std::size_t n = write_order_frame(t.tables, new_order(42), 7, out, sizeof out);
    // Compared byte for byte, so both benchmarks are known to produce the same text and differ
    // only in how they build it.
    if (n == 0 || string_order_frame(7, 42) != std::string_view(out, n)) {
      state.SkipWithError("the baseline's frame differs from ours");
      return;
    }
  }
  uint64_t id = 42;
  bool ok = true;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    // A new id per iteration keeps the frame from being a constant the compiler could reuse. The
    // baseline counts up from 42 in the same way.
    ++id;
    const std::size_t n = write_order_frame(t.tables, new_order(id), id, out, sizeof out);
    if (n == 0) ok = false;
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  allocs(state, before);
  if (!ok) state.SkipWithError("the frame was not written");
}
BENCHMARK(BM_OkxOrderFrame_WriteOrderArgs);

void BM_OkxOrderFrame_Ostringstream(benchmark::State& state) {
  uint64_t id = 42;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    ++id;
    benchmark::DoNotOptimize(string_order_frame(id, id));
  }
  allocs(state, before);
}
BENCHMARK(BM_OkxOrderFrame_Ostringstream);

// ---- the login frame ----

constexpr const char* kKey = "985d5b66-57ce-40fb-b714-afc0b9787083";
constexpr const char* kSecret = "9B4448357D9DAD4D2BEE3EFF791654AD";
constexpr const char* kPassphrase = "qv-bench-Passphrase1";
constexpr int64_t kLoginTs = 1734567890;

// The usual way: the one-shot HMAC() (the key scheduled on every call), EVP_EncodeBlock
// and std::string appends.
std::string string_login(int64_t ts_s) {
  static const std::string secret = kSecret;
  const std::string ts = std::to_string(ts_s);
  // The signature covers this text, and the same ts string goes into the frame's timestamp member.
  // The two must agree or the signature does not match the frame.
  const std::string payload = ts + "GET/users/self/verify";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &mac_len);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating zero, hence the + 1. The 32 bytes of SHA-256 give 44 characters; the returned
  // length leaves the zero out.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int b64_len = EVP_EncodeBlock(b64, mac, static_cast<int>(mac_len));
  std::string frame = R"({"op":"login","args":[{"apiKey":")";
  frame += kKey;
  frame += R"(","passphrase":")";
  frame += kPassphrase;
  frame += R"(","timestamp":")";
  frame += ts;
  frame += R"(","sign":")";
  frame.append(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(b64_len));
  frame += R"("}]})";
  return frame;
}

void BM_OkxLogin_WriteLogin(benchmark::State& state) {
  // Built once outside the loop, so the cost of setting up the credentials is not part of the time
  // for a login frame, while the baseline starts from the secret on each call.
  const OkxCredentials creds(kKey, kSecret, kPassphrase);
  char out[kLoginFrameBytes];
  {
    const std::size_t n = write_login(creds, kLoginTs, out, sizeof out);
    if (n == 0 || string_login(kLoginTs) != std::string_view(out, n)) {
      state.SkipWithError("the baseline's frame differs from ours");
      return;
    }
  }
  int64_t ts = kLoginTs;
  bool ok = true;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    // The timestamp moves on with each call, so a fresh signature is needed each time and no
    // earlier one can be reused.
    if (write_login(creds, ++ts, out, sizeof out) == 0) ok = false;
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  allocs(state, before);
  if (!ok) state.SkipWithError("the frame was not written");
}
BENCHMARK(BM_OkxLogin_WriteLogin);

void BM_OkxLogin_HmacStdString(benchmark::State& state) {
  int64_t ts = kLoginTs;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(string_login(++ts));
  allocs(state, before);
}
BENCHMARK(BM_OkxLogin_HmacStdString);

}  // namespace
