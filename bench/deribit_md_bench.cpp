// The Deribit md frame reader, each frame beside its baselines in one run: parse_md_frame
// on a book change of 10 levels, a book snapshot of 1,500 levels (750 a side) and an
// option ticker, as the feed runs it (the venue's compact form read from the text) and with
// every frame through the parser, beside simdjson On-Demand walking the same padded bytes
// and beside simdjson's DOM parsing the same frame, both reading the same members into the
// same figures (numbers as doubles scaled to 1e-8), and beside a memcpy of the frame (the floor). Every reader is checked once to accept its frame;
// allocs/op counts operator new calls after the warm-up (ours must show 0). The
// BM_Paired* rows time ours (the text path) and the On-Demand walk in alternating blocks of
// one benchmark, from the same steps as the separate rows.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "md_bench_support.hpp"
#include "paired_bench.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/deribit/md_frames.hpp"

namespace {

using namespace quovix;
using namespace quovix::venues::deribit;
namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// The inserts, the lookups and the parse state must all use this same venue number for the channel
// names to resolve.
constexpr uint8_t kVenue = 5;
// Serves both as the id stored in the index and as the position in the table's instruments, so the
// two must stay in step.
constexpr uint32_t kPerp = 0;    // BTC-PERPETUAL
constexpr uint32_t kOption = 1;  // BTC-27DEC24-50000-C

// Text with the receive buffer's readable bytes behind it (not white space: the reader
// must not count on them).
struct Padded {
  // Holds the frame followed by the padding; len covers the frame alone and is what the reader is
  // given as the length.
  std::string bytes;
  std::size_t len;
  explicit Padded(const std::string& t) : bytes(t), len(t.size()) {
    bytes.append(kMdFramePadding, '}');
  }
};

// Call it after the timing loop, when state.iterations() is the full count, with a reading of the
// counter taken just before the loop.
void allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

// ---- frames, as Deribit sends them ----

// n levels on the 0.5 tick from start, away from the touch; amounts in USD (multiples of 10).
std::string book_side(std::size_t n, double start, double step, const char* action) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    char buf[64];
    // Amounts run from 10 to 40,000 in a scattered order: level 1 has 7919 % 4000 = 3919 and so
    // 39,200. As 7919 and 4000 share no factor, no amount repeats within the 750 levels of a side,
    // and the digit counts vary.
    std::snprintf(buf, sizeof buf, R"(["%s",%.1f,%zu])", action, start + step * double(i),
                  10 * (1 + (i * 7919) % 4000));
    s += buf;
  }
  return s + "]";
}

// The order of the members matters: the On-Demand walk searches forward only and expects type,
// timestamp, prev_change_id, change_id, bids and asks in this sequence. Moving one here means
// moving it in od_book_read as well.
std::string book_frame(const char* type, const std::string& bids, const std::string& asks) {
  return std::string(R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":)"
                     R"("book.BTC-PERPETUAL.100ms","data":{"type":")") +
         type +
         R"(","timestamp":1734567890123,"prev_change_id":68912530123,)"
         R"("instrument_name":"BTC-PERPETUAL","change_id":68912530124,"bids":)" +
         bids + R"(,"asks":)" + asks + "}}}";
}

const std::string& change10() {
  // Five levels a side, with the best bid at 96500.0 one tick below the best ask at 96500.5. The
  // bids carry the action "change" and the asks "new", so both words occur in the frame.
  static const std::string s = book_frame("change", book_side(5, 96500.0, -0.5, "change"),
                                          book_side(5, 96500.5, 0.5, "new"));
  return s;
}
const std::string& snapshot1500() {
  static const std::string s = book_frame("snapshot", book_side(750, 96500.0, -0.5, "new"),
                                          book_side(750, 96500.5, 0.5, "new"));
  return s;
}
// The On-Demand ticker walk follows this order of members, with the greeks between index_price and
// bid_iv. Members that the walks do not ask for, such as stats, still have to be passed over.
const std::string kOptionTicker =
    R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":)"
    R"("ticker.BTC-27DEC24-50000-C.100ms","data":{"underlying_price":96612.35,)"
    R"("underlying_index":"BTC-27DEC24","timestamp":1734567890123,"stats":{"volume":104.3,)"
    R"("price_change":-2.4691,"low":0.79,"high":0.8305,"volume_usd":8113240.5},"state":"open",)"
    R"("settlement_price":0.80781842,"open_interest":1311.6,"min_price":0.7575,)"
    R"("max_price":0.857,"mark_price":0.8063,"mark_iv":55.5,"last_price":0.8045,)"
    R"("interest_rate":0.0,"instrument_name":"BTC-27DEC24-50000-C","index_price":96400.12,)"
    R"("greeks":{"vega":11.2834,"theta":-49.3313,"rho":8.5281,"gamma":0.000002,)"
    R"("delta":0.98612},"estimated_delivery_price":96400.12,"bid_iv":50.11,)"
    R"("best_bid_price":0.805,"best_bid_amount":12.5,"best_ask_price":0.8075,)"
    R"("best_ask_amount":8.1,"ask_iv":60.02}}})";

// ---- parse_md_frame ----

struct MdRig {
  // The parse state is given the addresses of this index and of the table, so both are declared
  // before it and outlive it.
  InstrumentIndex index;
  std::unique_ptr<InstrumentTable> table = std::make_unique<InstrumentTable>();
  std::unique_ptr<MdParseState> state;
  // Allocated once with 64-byte alignment and written again by each parse; the rig owns it and
  // frees it in the destructor.
  uint8_t* events =
      static_cast<uint8_t*>(::operator new (kMdEventBufferBytes, std::align_val_t{64}));
  MdRig() {
    (void)index.insert(kVenue, kPerp, "BTC-PERPETUAL");
    (void)index.insert(kVenue, kOption, "BTC-27DEC24-50000-C");
    table->count = 2;
    table->instruments[kPerp].asset_class = AssetClass::Perpetual;
    // One perpetual contract stands for 10 USD. The baselines mirror this by dividing the amounts
    // by 10, so a change here needs the same change in dom_levels and od_levels.
    table->instruments[kPerp].contract_multiplier = 10 * kFixedScale;
    table->instruments[kOption].asset_class = AssetClass::Option;
    // Created last, once the index and the table are filled.
    state = std::make_unique<MdParseState>(&index, table.get(), kVenue);
  }
  // Memory from the aligned operator new must go back through the aligned delete with the same
  // alignment.
  ~MdRig() { ::operator delete (events, std::align_val_t{64}); }
  // A copy would free the same event buffer twice and carry a parse state set up for the other
  // rig's index.
  MdRig(const MdRig&) = delete;
  MdRig& operator=(const MdRig&) = delete;
  MdFrameResult parse(const Padded& f) noexcept {
    return parse_md_frame(*state, f.len, f.bytes.data(), 1, 2, events, kMdEventBufferBytes);
  }
};

// One parse of the frame into the rig's event buffer: ours' step, alone or paired. text:
// the venue's compact form read from the text (the feed's setting), else through the
// parser as any other frame.
struct OursStep {
  // The rig is built by its member initialiser before this body runs, so the switch is set before
  // any frame is parsed.
  OursStep(const std::string& text, bool text_path) : f(text) { rig->state->text_path = text_path; }
  // Parses the frame once for real, so it also raises the frame counter; callers of all_read have
  // to count that frame.
  bool accepts(uint8_t event_type, uint32_t events) {
    const MdFrameResult r = rig->parse(f);
    return r.kind == MdFrameKind::Events && r.event_type == event_type && r.events == events;
  }
  bool operator()() {
    const MdFrameResult r = rig->parse(f);
    benchmark::DoNotOptimize(rig->events);
    // Only the kind is tested in the timed step; the event type and count were checked by accepts
    // beforehand.
    return r.kind == MdFrameKind::Events;
  }
  // Every frame read, none malformed, and each by the text when that path is on.
  bool all_read(uint64_t frames) const {
    const MdParseState& st = *rig->state;
    // Comparing text_frames with frames shows a frame that fell back from the text path to the
    // parser, which would otherwise be timed under the wrong name. With the path off the count
    // must stay 0.
    return st.counters.frames == frames && st.counters.malformed == 0 &&
           st.text_frames == (st.text_path ? frames : 0);
  }
  const Padded f;
  std::unique_ptr<MdRig> rig = std::make_unique<MdRig>();
};

void ours(benchmark::State& state, const std::string& text, uint8_t event_type, uint32_t events,
          bool text_path) {
  OursStep step(text, text_path);
  // Also serves as the warm-up: whatever the first frame allocates happens before the allocation
  // counter is read below.
  if (!step.accepts(event_type, events)) {
    state.SkipWithError("the frame was not read");
    return;
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  allocs(state, before);
  // The extra frame is the one that accepts parsed before the loop.
  if (!step.all_read(uint64_t(state.iterations()) + 1)) state.SkipWithError("a frame was not read");
  // Uses the frame length without its padding, so the byte rates compare with those of the DOM and
  // memcpy rows.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(step.f.len));
}

// The two numbers are the event type and the event count that the frame must produce: 1 and 1 for
// the change, 2 and 1 for the snapshot, 3 and 2 for the ticker.
void BM_DeribitMdChange10(benchmark::State& s) { ours(s, change10(), 1, 1, true); }
void BM_DeribitMdSnapshot1500(benchmark::State& s) { ours(s, snapshot1500(), 2, 1, true); }
void BM_DeribitMdOptionTicker(benchmark::State& s) { ours(s, kOptionTicker, 3, 2, true); }
// The same frames and expected events with the text path off, so the difference from the rows
// above is the cost of going through the parser.
void BM_DeribitMdParserChange10(benchmark::State& s) { ours(s, change10(), 1, 1, false); }
void BM_DeribitMdParserSnapshot1500(benchmark::State& s) { ours(s, snapshot1500(), 2, 1, false); }
void BM_DeribitMdParserOptionTicker(benchmark::State& s) { ours(s, kOptionTicker, 3, 2, false); }
BENCHMARK(BM_DeribitMdChange10);
BENCHMARK(BM_DeribitMdSnapshot1500);
BENCHMARK(BM_DeribitMdOptionTicker);
BENCHMARK(BM_DeribitMdParserChange10);
BENCHMARK(BM_DeribitMdParserSnapshot1500);
BENCHMARK(BM_DeribitMdParserOptionTicker);

// ---- baseline: a DOM parse of the same frame into the same figures ----

int64_t e8(double v) { return std::llround(v * 1e8); }

// method, params.channel and the instrument (looked up), then read(params.data).
template <class Read>
void dom_frame(benchmark::State& state, const std::string& text, Read read) {
  InstrumentIndex index;
  (void)index.insert(kVenue, kPerp, "BTC-PERPETUAL");
  (void)index.insert(kVenue, kOption, "BTC-27DEC24-50000-C");
  // Makes a copy with the padding simdjson needs behind the text; this happens once, outside the
  // loop.
  const simdjson::padded_string padded(text);
  dom::parser parser;
  (void)parser.parse(padded);  // the parser's buffers are made by the first frame
  bool ok = true;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    dom::element doc;
    dom::object params;
    dom::object data;
    std::string_view method;
    std::string_view channel;
    // The chain stops at the first error. Lookups in the DOM do not depend on the order of
    // members, unlike those of the On-Demand walk.
    if (parser.parse(padded).get(doc) != SUCCESS || doc["method"].get(method) != SUCCESS ||
        doc["params"].get(params) != SUCCESS || params["channel"].get(channel) != SUCCESS ||
        params["data"].get(data) != SUCCESS) {
      ok = false;
      break;
    }
    // Cuts the instrument out of the channel: in "book.BTC-PERPETUAL.100ms" first is 5 and dot is
    // 18, so 13 characters are looked up.
    const std::size_t first = channel.find('.') + 1;
    const std::size_t dot = channel.find('.', first);
    const int32_t instrument = index.find(kVenue, channel.substr(first, dot - first));
    // A negative instrument means that the name was not found in the index, which ends the run as
    // a failed reading.
    if (method != "subscription" || instrument < 0 || !read(data)) {
      ok = false;
      break;
    }
    benchmark::DoNotOptimize(uint64_t(instrument));
  }
  allocs(state, before);
  if (!ok) state.SkipWithError("parse");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// Appends from position k and leaves k behind the last level, so calling it for the bids and then
// the asks puts both in one run. The position is not compared with the size of out, which must
// therefore have room for both sides.
bool dom_levels(const dom::object& d, const char* key, std::vector<BookLevel>& out,
                std::size_t& k) {
  dom::array side;
  if (d[key].get(side) != SUCCESS) return false;
  for (dom::element lv : side) {
    dom::array a;
    std::string_view action;
    double px = 0;
    double amount = 0;
    if (lv.get(a) != SUCCESS || a.size() < 3 || a.at(0).get(action) != SUCCESS ||
        a.at(1).get(px) != SUCCESS || a.at(2).get(amount) != SUCCESS) {
      return false;
    }
    // A USD amount becomes contracts and then 1e-8 units: 39,200 gives 3,920 and then
    // 392,000,000,000. A deleted level is stored with size 0 whatever amount it carries.
    out[k++] = BookLevel{e8(px), action == "delete" ? 0 : e8(amount / 10)};
  }
  return true;
}

void dom_book(benchmark::State& state, const std::string& text) {
  // Sized before the loop and reused for each frame, so it adds nothing to allocs/op.
  std::vector<BookLevel> levels(2 * kMdSideCap);
  dom_frame(state, text, [&](const dom::object& d) {
    std::string_view type;
    int64_t ts = 0;
    uint64_t change = 0;
    uint64_t prev = 0;
    if (d["type"].get(type) != SUCCESS || d["timestamp"].get(ts) != SUCCESS ||
        d["change_id"].get(change) != SUCCESS || d["prev_change_id"].get(prev) != SUCCESS) {
      return false;
    }
    std::size_t k = 0;
    if (!dom_levels(d, "bids", levels, k) || !dom_levels(d, "asks", levels, k)) return false;
    benchmark::DoNotOptimize(levels.data());
    // Folds the scalar figures into one used value so that the compiler keeps the reading of each.
    // The timestamp goes from milliseconds to nanoseconds, about 1.73e18 for these frames, which
    // fits in an int64.
    benchmark::DoNotOptimize(k + uint64_t(ts * 1'000'000) + change + prev + (type == "change"));
    return true;
  });
}

void BM_DeribitDomChange10(benchmark::State& s) { dom_book(s, change10()); }
void BM_DeribitDomSnapshot1500(benchmark::State& s) { dom_book(s, snapshot1500()); }
BENCHMARK(BM_DeribitDomChange10);
BENCHMARK(BM_DeribitDomSnapshot1500);

void BM_DeribitDomOptionTicker(benchmark::State& state) {
  // Eleven numbers take slots 0 to 10 and the five greeks take 11 to 15.
  double out[16];
  dom_frame(state, kOptionTicker, [&](const dom::object& d) {
    // The position in this list is the slot in out. The indices in figures below and the slot
    // numbers in od_ticker_read depend on it, so an entry cannot be moved on its own.
    static constexpr const char* kNumbers[] = {
        "index_price",      "mark_price",      "interest_rate",  "best_ask_price",
        "best_bid_price",   "mark_iv",         "bid_iv",         "ask_iv",
        "underlying_price", "best_ask_amount", "best_bid_amount"};
    static constexpr const char* kGreeks[] = {"delta", "gamma", "vega", "theta", "rho"};
    int64_t ts = 0;
    dom::object greeks;
    if (d["timestamp"].get(ts) != SUCCESS || d["greeks"].get(greeks) != SUCCESS) return false;
    std::size_t k = 0;
    for (const char* key : kNumbers) {
      if (d[key].get(out[k++]) != SUCCESS) return false;
    }
    for (const char* key : kGreeks) {
      if (greeks[key].get(out[k++]) != SUCCESS) return false;
    }
    // Scales the index, mark, best ask, best bid and underlying prices. The last entry adds both
    // best amounts and the time, just to make them used: 8.1 and 12.5 contribute 810,000,000 and
    // 1,250,000,000.
    int64_t figures[6] = {e8(out[0]), e8(out[1]), e8(out[3]),
                          e8(out[4]), e8(out[8]), e8(out[9]) + e8(out[10]) + ts * 1'000'000};
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(figures);
    return true;
  });
}
BENCHMARK(BM_DeribitDomOptionTicker);

// ---- baseline: simdjson On-Demand over the same padded bytes into the same figures ----

void fill_index(InstrumentIndex& index) {
  (void)index.insert(kVenue, kPerp, "BTC-PERPETUAL");
  (void)index.insert(kVenue, kOption, "BTC-27DEC24-50000-C");
}

// method, params.channel and the instrument (looked up), then read(params.data), every
// member in the order Deribit prints it; 0 when the frame cannot be read, checked once
// before the timing.
template <class Read>
auto od_walk(const InstrumentIndex& index, Read read) {
  // The index is captured by reference and must outlive the returned walk; read is copied into it.
  return [&index, read](od::document& doc) -> uint64_t {
    od::object params;
    od::object data;
    std::string_view method;
    std::string_view channel;
    // find_field only moves forward through the document, which is why method comes before params
    // and channel before data.
    if (doc.find_field("method").get_string().get(method) != SUCCESS ||
        doc.find_field("params").get_object().get(params) != SUCCESS ||
        params.find_field("channel").get_string().get(channel) != SUCCESS ||
        params.find_field("data").get_object().get(data) != SUCCESS) {
      return 0;
    }
    const std::size_t first = channel.find('.') + 1;
    const std::size_t dot = channel.find('.', first);
    const int32_t instrument = index.find(kVenue, channel.substr(first, dot - first));
    if (method != "subscription" || instrument < 0) return 0;
    const uint64_t r = read(data);
    // Adding the instrument makes the lookup part of the result. Since 0 means failure, read must
    // return a nonzero value for a frame it has read.
    return r == 0 ? 0 : r + uint64_t(instrument);
  };
}

template <class Walk>
bool od_reads(const quovix::bench::PaddedFrame& f, Walk& walk) {
  od::parser parser;
  od::document doc;
  // simdjson may load bytes past the end of the frame, so the padding is checked first; iterate is
  // then given the frame length and the larger size of the whole buffer.
  return f.padding >= simdjson::SIMDJSON_PADDING &&
         parser.iterate(f.text.data(), f.size(), f.text.size()).get(doc) == SUCCESS &&
         walk(doc) != 0;
}

template <class Read>
void od_frame(benchmark::State& state, const std::string& text, Read read) {
  // Declared before the walk, which keeps a reference to it until the timing ends.
  InstrumentIndex index;
  fill_index(index);
  const quovix::bench::PaddedFrame f(text, kMdFramePadding);
  auto walk = od_walk(index, read);
  // Proves on a separate parser that the frame can be read, so a walk that gives up early is not
  // reported as a fast one.
  if (!od_reads(f, walk)) {
    state.SkipWithError("parse");
    return;
  }
  quovix::bench::ondemand_baseline(state, f, walk);
}

// As in dom_levels, k carries on from one side to the next and out must have room for both.
bool od_levels(od::value v, std::vector<BookLevel>& out, std::size_t& k) {
  od::array side;
  if (v.get_array().get(side) != SUCCESS) return false;
  for (auto lv : side) {
    od::array a;
    std::string_view action;
    double px = 0;
    double amount = 0;
    if (lv.get_array().get(a) != SUCCESS) return false;
    // An On-Demand array can be walked only once and has no cheap index access, so the action,
    // price and amount are taken in order from one iterator, each read before the next step.
    auto it = a.begin();
    if ((*it).get_string().get(action) != SUCCESS) return false;
    ++it;
    if ((*it).get_double().get(px) != SUCCESS) return false;
    ++it;
    if ((*it).get_double().get(amount) != SUCCESS) return false;
    out[k++] = BookLevel{e8(px), action == "delete" ? 0 : e8(amount / 10)};
  }
  return true;
}

// levels: 2 * kMdSideCap.
auto od_book_read(std::vector<BookLevel>& levels) {
  // The caller keeps the vector alive as long as the walk is used, because only a reference is
  // captured.
  return [&levels](od::object& d) -> uint64_t {
    std::string_view type;
    int64_t ts = 0;
    uint64_t change = 0;
    uint64_t prev = 0;
    std::size_t k = 0;
    // Asks for prev_change_id before change_id, as book_frame prints them; the other way round the
    // forward search would not find the earlier one. instrument_name lies between them and is
    // passed over.
    if (d.find_field("type").get_string().get(type) != SUCCESS ||
        d.find_field("timestamp").get_int64().get(ts) != SUCCESS ||
        d.find_field("prev_change_id").get_uint64().get(prev) != SUCCESS ||
        d.find_field("change_id").get_uint64().get(change) != SUCCESS ||
        !od_levels(d.find_field("bids"), levels, k) ||
        !od_levels(d.find_field("asks"), levels, k)) {
      return 0;
    }
    benchmark::DoNotOptimize(levels.data());
    // Combines the same figures as dom_book. The time and the change ids keep the sum well away
    // from 0, the value that stands for failure.
    return k + uint64_t(ts * 1'000'000) + change + prev + (type == "change");
  };
}

void od_book(benchmark::State& state, const std::string& text) {
  std::vector<BookLevel> levels(2 * kMdSideCap);
  od_frame(state, text, od_book_read(levels));
}

void BM_DeribitOnDemandChange10(benchmark::State& s) { od_book(s, change10()); }
void BM_DeribitOnDemandSnapshot1500(benchmark::State& s) { od_book(s, snapshot1500()); }
BENCHMARK(BM_DeribitOnDemandChange10);
BENCHMARK(BM_DeribitOnDemandSnapshot1500);

// out: 16 slots.
auto od_ticker_read(double* out) {
  return [out](od::object& d) -> uint64_t {
    // The DOM walk's slots (kNumbers, then the greeks), in the frame's order.
    static constexpr struct {
      // Pairs a member with its slot in out. Slot -1 marks the timestamp, which is read as an
      // integer into ts because it has no place among the doubles.
      const char* key;
      int slot;
    } kBefore[] = {{"underlying_price", 8}, {"timestamp", -1},    {"mark_price", 1},
                   {"mark_iv", 5},          {"interest_rate", 2}, {"index_price", 0}},
      kGreeks[] = {{"vega", 13}, {"theta", 14}, {"rho", 15}, {"gamma", 12}, {"delta", 11}},
      kAfter[] = {{"bid_iv", 6},          {"best_bid_price", 4}, {"best_bid_amount", 10},
                  {"best_ask_price", 3},  {"best_ask_amount", 9}, {"ask_iv", 7}};
    int64_t ts = 0;
    for (const auto& m : kBefore) {
      const simdjson::error_code e = m.slot < 0
                                         ? d.find_field(m.key).get_int64().get(ts)
                                         : d.find_field(m.key).get_double().get(out[m.slot]);
      if (e != SUCCESS) return 0;
    }
    // The greeks are read between the two lists because that is where the frame has them; reading
    // kAfter first would move past them.
    od::object greeks;
    if (d.find_field("greeks").get_object().get(greeks) != SUCCESS) return 0;
    // The frame prints vega first and delta last, yet the slots put delta at 11 and rho at 15, so
    // out ends up the same as in the DOM walk.
    for (const auto& m : kGreeks) {
      if (greeks.find_field(m.key).get_double().get(out[m.slot]) != SUCCESS) return 0;
    }
    for (const auto& m : kAfter) {
      if (d.find_field(m.key).get_double().get(out[m.slot]) != SUCCESS) return 0;
    }
    int64_t figures[6] = {e8(out[0]), e8(out[1]), e8(out[3]),
                          e8(out[4]), e8(out[8]), e8(out[9]) + e8(out[10]) + ts * 1'000'000};
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(figures);
    // The timestamp is nonzero in this frame and so tells the walk that the reading succeeded.
    return uint64_t(ts);
  };
}

void BM_DeribitOnDemandOptionTicker(benchmark::State& state) {
  double out[16];
  od_frame(state, kOptionTicker, od_ticker_read(out));
}
BENCHMARK(BM_DeribitOnDemandOptionTicker);

// ---- ours and the On-Demand baseline timed in alternating blocks (paired_bench.hpp) ----

template <class Read>
void paired(benchmark::State& state, const std::string& text, uint8_t event_type, uint32_t events,
            Read read) {
  OursStep step(text, true);
  InstrumentIndex index;
  fill_index(index);
  const quovix::bench::PaddedFrame f(text, kMdFramePadding);
  auto walk = od_walk(index, read);
  // accepts has parsed exactly one frame at this point, and all_read(1) confirms that it went by
  // the text path before any time is measured.
  if (!step.accepts(event_type, events) || !step.all_read(1)) {
    state.SkipWithError("the frame was not read");
    return;
  }
  if (!od_reads(f, walk)) {
    state.SkipWithError("the On-Demand reading failed");
    return;
  }
  quovix::bench::OnDemandStep<decltype(walk)> base(f, walk);
  // Holds the frame from the check above, so a later count that has not grown means that
  // run_paired never ran our step.
  const uint64_t before = step.rig->state->counters.frames;
  quovix::bench::run_paired(state, step, base);
  const uint64_t frames = step.rig->state->counters.frames;
  // The number of steps is up to run_paired, so the parser's own counter is the reference: none of
  // those frames may be malformed and each must have gone by the text.
  if (frames == before || !step.all_read(frames)) state.SkipWithError("a frame was not read");
}

void BM_PairedDeribitChange10(benchmark::State& s) {
  // Lives here because od_book_read keeps only a reference, which is used until paired returns.
  std::vector<BookLevel> levels(2 * kMdSideCap);
  paired(s, change10(), 1, 1, od_book_read(levels));
}
void BM_PairedDeribitSnapshot1500(benchmark::State& s) {
  std::vector<BookLevel> levels(2 * kMdSideCap);
  paired(s, snapshot1500(), 2, 1, od_book_read(levels));
}
void BM_PairedDeribitOptionTicker(benchmark::State& s) {
  // The walk writes through a pointer to this array, so it has to stay in scope during the whole
  // run.
  double out[16];
  paired(s, kOptionTicker, 3, 2, od_ticker_read(out));
}
BENCHMARK(BM_PairedDeribitChange10);
BENCHMARK(BM_PairedDeribitSnapshot1500);
BENCHMARK(BM_PairedDeribitOptionTicker);

// ---- floor: copying the frame once ----

void copy_floor(benchmark::State& state, const std::string& text) {
  // Allocated before the loop, so that only the copy is timed.
  std::vector<char> to(text.size());
  for (auto _ : state) {
    std::memcpy(to.data(), text.data(), text.size());
    benchmark::DoNotOptimize(to.data());
    // Together with the line above this forces each copy to reach memory; without them the
    // compiler could drop copies that nobody reads.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// These use the same three texts as the readers, so each row is the lower bound for the rows of
// the same frame.
void BM_DeribitMemcpyChange10(benchmark::State& s) { copy_floor(s, change10()); }
void BM_DeribitMemcpySnapshot1500(benchmark::State& s) { copy_floor(s, snapshot1500()); }
void BM_DeribitMemcpyOptionTicker(benchmark::State& s) { copy_floor(s, kOptionTicker); }
BENCHMARK(BM_DeribitMemcpyChange10);
BENCHMARK(BM_DeribitMemcpySnapshot1500);
BENCHMARK(BM_DeribitMemcpyOptionTicker);

}  // namespace
