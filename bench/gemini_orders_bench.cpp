// The Gemini order path, each beside its baselines in one run:
// - the order.place request of a new order (encode_order_request) and its masked client
//   WebSocket text frame (write_ws_frame into a send buffer), for 1 order and for 64 orders
//   written back to back into one buffer as a corked batch is; beside the same text built
//   by std::string appends and by a std::ostringstream, framed the same way;
// - read_order_frame of a partial-fill "orderUpdate" into the 256-byte fill event, beside
//   a simdjson DOM parse that reads the same members into the same figures.
// - drain_commands of 1 and 64 new orders written on one corked WebSocket session over a
//   socket (the frames are unsigned: the connection was signed at its upgrade), timed alone
//   (manual time: the ring filled, the shadows dropped and the socket drained between
//   iterations, untimed); ns/order is the time per order, allocs/order must show 0.
// Every baseline is checked once against ours (the same text; the same fill figures).
// allocs/iter counts operator new calls after a warm-up: ours must show 0.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "alloc_counter.hpp"
#include "order_session_support.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/ws_codec.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/order_frames.hpp"
#include "venues/gemini/order_requests.hpp"

namespace {

namespace qv = quovix::venues;
namespace qg = quovix::venues::gemini;
namespace dom = simdjson::dom;
using quovix::InstrumentIndex;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 1;
constexpr int64_t kE8 = 100'000'000;
constexpr int kBatch = 64;
// One fixed key for our frames and the baselines' alike, so that masking costs both sides the same
// and the bytes do not change from run to run.
const quovix::net::WsMaskKey kMask = quovix::net::ws_mask_key(0x12345678u);

// To be called once the timed loop has ended, when state.iterations() is the full count. Whatever
// is allocated between the caller's snapshot and this call is charged to the loop.
void allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/iter"] =
      double(quovix::bench::allocations() - before) / double(state.iterations());
}

struct Orders {
  Orders() {
    (void)symbols.insert(kVenue, 0, "BTCUSD");
    tx.init(1 << 20);
  }
  // A pure function of i, so that our encoder and both baselines can each ask for order i and get
  // the same one. Prices carry eight decimals: i = 1 gives id 0x1001, side 1 (a sell), price
  // 6'500'013'000'000 (65,000.13) and quantity 0.12345.
  qv::OrderCommandView order(int i) const {
    qv::OrderCommandView c;
    c.kind = 0;
    c.instrument = 0;
    c.client_order_id = 0x1000 + uint64_t(i);
    c.side = uint8_t(i & 1);
    c.price = 6'500'012'000'000 + int64_t(i) * 1'000'000;  // 65,000.12 + i x 0.01
    c.qty = 12'345'000;
    return c;
  }
  InstrumentIndex symbols;
  quovix::net::ByteBuffer tx;
};

// Built on the first call, shared by all the order.place benchmarks and never deleted. The send
// buffer therefore keeps its state from one benchmark to the next, which is why run() rewinds it
// before use.
Orders& orders() {
  static Orders* o = new Orders;
  return *o;
}

// ---- ours ----

bool ours_one(Orders& o, int i) {
  char buf[qg::kRequestBytes];
  // A length of 0 means that no request was encoded; the && then stops before the frame is
  // written, so a failed order leaves nothing in tx.
  const std::size_t n = qg::encode_order_request(o.symbols, o.order(i), {}, buf);
  return n != 0 && quovix::net::write_ws_frame(o.tx, quovix::net::kWsText, buf, n, kMask);
}

// ---- the baselines: the same text by appends ----

std::string decimal_text(int64_t v) {
  char b[quovix::kDecimal8MaxChars];
  // format_decimal8 writes into b and returns the length. It runs as an argument, so b is filled
  // before the string's constructor copies from it.
  return std::string(b, quovix::format_decimal8(v, b));
}

// The client id goes in twice, after an "n" as the request's id and bare as clientOrderId. The
// text must stay byte for byte what encode_order_request writes, or same_text fails and no
// order.place benchmark runs.
std::string by_string(const Orders& o, int i) {
  const qv::OrderCommandView c = o.order(i);
  const std::string cid(quovix::format_client_order_id(quovix::ClientOrderId{c.client_order_id}).view());
  std::string s;
  s += "{\"id\":\"n";
  s += cid;
  s += "\",\"method\":\"order.place\",\"params\":{\"symbol\":\"";
  s += o.symbols.lower(c.instrument);
  s += "\",\"side\":\"";
  s += c.side == 0 ? "BUY" : "SELL";
  s += "\",\"type\":\"LIMIT\",\"timeInForce\":\"GTC\",\"price\":\"";
  s += decimal_text(c.price);
  s += "\",\"quantity\":\"";
  s += decimal_text(c.qty);
  s += "\",\"clientOrderId\":\"";
  s += cid;
  s += "\"}}";
  return s;
}

std::string by_stream(const Orders& o, int i) {
  const qv::OrderCommandView c = o.order(i);
  const std::string_view cid = quovix::format_client_order_id(quovix::ClientOrderId{c.client_order_id}).view();
  std::ostringstream s;
  s << "{\"id\":\"n" << cid << "\",\"method\":\"order.place\",\"params\":{\"symbol\":\""
    << o.symbols.lower(c.instrument) << "\",\"side\":\"" << (c.side == 0 ? "BUY" : "SELL")
    << "\",\"type\":\"LIMIT\",\"timeInForce\":\"GTC\",\"price\":\"" << decimal_text(c.price)
    << "\",\"quantity\":\"" << decimal_text(c.qty) << "\",\"clientOrderId\":\"" << cid << "\"}}";
  return s.str();
}

// Frames with the same opcode, mask and buffer as ours_one, so that the two differ only in how the
// text is built. The build makes a new string on each call, and that cost is part of what is
// measured.
template <class Build>
bool baseline_one(Orders& o, int i, Build build) {
  const std::string s = build(o, i);
  return quovix::net::write_ws_frame(o.tx, quovix::net::kWsText, s.data(), s.size(), kMask);
}

// Goes through all 64 orders even for the one-order benchmarks, which covers both sides and 64
// different prices and ids. A failed encode gives n = 0 and an empty view, which cannot equal the
// baseline's text, so it is caught here too.
bool same_text(Orders& o) {
  for (int i = 0; i < kBatch; ++i) {
    char buf[qg::kRequestBytes];
    const std::size_t n = qg::encode_order_request(o.symbols, o.order(i), {}, buf);
    const std::string_view ours(buf, n);
    if (ours != by_string(o, i) || ours != by_stream(o, i)) return false;
  }
  return true;
}

// Shared loop of the order.place benchmarks; send(o, i) must append one frame to o.tx and return
// false when it could not. The order matters: the text check and the warm-up both allocate, so
// they come before the allocation snapshot.
template <class Send>
void run(benchmark::State& state, int count, Send send) {
  Orders& o = orders();
  if (!same_text(o)) {
    state.SkipWithError("the baselines do not write our text");
    return;
  }
  // Warm-up: every buffer that will grow has grown.
  o.tx.read = o.tx.write = 0;
  // The results are ignored here because the timed loop sends the same orders and checks each one.
  for (int i = 0; i < count; ++i) send(o, i);
  const uint64_t before = quovix::bench::allocations();
  uint64_t bytes = 0;
  for (auto _ : state) {
    // Rewinding keeps the storage and drops the last iteration's frames. Without it the frames
    // would pile up over the iterations until one no longer fitted.
    o.tx.read = o.tx.write = 0;
    for (int i = 0; i < count; ++i) {
      if (!send(o, i)) {
        state.SkipWithError("a frame did not fit");
        return;
      }
    }
    // Writing began at 0 in this iteration, so the write position is the size of the whole batch,
    // frame headers included.
    bytes = o.tx.write;
    benchmark::DoNotOptimize(o.tx.data);
  }
  allocs(state, before);
  state.counters["bytes/iter"] = double(bytes);
  // A rate divides the count by the elapsed seconds and kInvert turns that over, giving seconds
  // per order. With 1,000 iterations of 64 orders in 3.2 ms, that is 3.2 ms / 64,000 = 50 ns.
  state.counters["ns/order"] = benchmark::Counter(double(state.iterations()) * count,
                                                  benchmark::Counter::kIsRate |
                                                      benchmark::Counter::kInvert);
}

void BM_GeminiPlace1_Ours(benchmark::State& s) { run(s, 1, ours_one); }
void BM_GeminiPlace1_String(benchmark::State& s) {
  run(s, 1, [](Orders& o, int i) { return baseline_one(o, i, by_string); });
}
void BM_GeminiPlace1_Ostringstream(benchmark::State& s) {
  run(s, 1, [](Orders& o, int i) { return baseline_one(o, i, by_stream); });
}
void BM_GeminiPlace64_Ours(benchmark::State& s) { run(s, kBatch, ours_one); }
void BM_GeminiPlace64_String(benchmark::State& s) {
  run(s, kBatch, [](Orders& o, int i) { return baseline_one(o, i, by_string); });
}
void BM_GeminiPlace64_Ostringstream(benchmark::State& s) {
  run(s, kBatch, [](Orders& o, int i) { return baseline_one(o, i, by_stream); });
}
BENCHMARK(BM_GeminiPlace1_Ours);
BENCHMARK(BM_GeminiPlace1_String);
BENCHMARK(BM_GeminiPlace1_Ostringstream);
BENCHMARK(BM_GeminiPlace64_Ours);
BENCHMARK(BM_GeminiPlace64_String);
BENCHMARK(BM_GeminiPlace64_Ostringstream);

// ---- the venue's drain ----

// A trading account with BTCUSD (instrument 0) on fixed clocks, its order connection Live
// on the session's wire.
struct VenueRig {
  // The venue is handed the addresses of the table, the symbols, the writers and the rings, so it
  // is declared after them: members are destroyed in reverse order, and the venue goes while they
  // still exist.
  std::unique_ptr<quovix::InstrumentTable> table = std::make_unique<quovix::InstrumentTable>();
  quovix::InstrumentIndex symbols;
  std::unique_ptr<quovix::MsgRing> events = quovix::make_msg_ring(std::size_t{1} << 20);
  std::unique_ptr<quovix::MsgRing> md = quovix::make_msg_ring(std::size_t{1} << 16);
  std::unique_ptr<quovix::MsgRing> orders = quovix::make_msg_ring(std::size_t{1} << 20);
  quovix::RingWriter ev_w;
  quovix::RingWriter md_w;
  std::unique_ptr<qg::GeminiVenue> venue;
  uint64_t next_id = 1;

  explicit VenueRig(quovix::venues::OrderWire* wire) {
    // The writers get their rings before attach() hands the writers to the venue.
    ev_w.ring = events.get();
    md_w.ring = md.get();
    quovix::Instrument& in =
        quovix::bench::bench_perpetual(*table, symbols, "BTCUSD", kE8 / 100, 1);
    // The helper sets up a perpetual; the class, base and quote are overwritten here to make it
    // spot BTC/USD. The names are copied without a terminator, so each length must be set with its
    // text.
    in.asset_class = quovix::AssetClass::Spot;
    std::memcpy(in.base, "BTC", 3);
    in.base_len = 3;
    std::memcpy(in.quote, "USD", 3);
    in.quote_len = 3;
    qg::GeminiVenueConfig c;
    c.name = "gm";
    c.dry_run = false;
    c.api_key = "account-benchkey";
    c.api_secret = "benchsecret";
    c.orders_per_second = 0;  // no client-side window: the drains send every order
    venue = std::make_unique<qg::GeminiVenue>(quovix::VenueId{0}, std::move(c));
    // Both clocks return constants, so no time passes for the venue between drains and nothing it
    // derives from them varies between iterations.
    venue->set_clocks_for_test([] { return int64_t{1'700'000'000'000}; },
                               [] { return int64_t{1'000'000'000'000}; });
    venue->attach(&symbols, table.get(), &md_w, &ev_w, orders.get());
    const uint32_t id = 0;
    venue->subscribe(&id, 1);
    venue->set_order_wire_for_test(wire);
    venue->on_order_state(7);  // Live
    // Empties the ring of whatever the set-up published. The benchmark takes any event left in it
    // as a refused order, so it has to start empty.
    drain_events();
  }
  ~VenueRig() {
    // The wire belongs to the caller, so the venue lets go of it before being destroyed itself.
    if (venue) venue->set_order_wire_for_test(nullptr);
  }
  // The venue holds addresses of members of this object, so a copy or a move would leave it
  // pointing at the old one. Deleting the copies also stops the implicit moves.
  VenueRig(const VenueRig&) = delete;
  VenueRig& operator=(const VenueRig&) = delete;

  void drain_events() {
    while (events->front() != nullptr) events->pop();
  }
  // Buys at 65,000.12 for 0.12345.
  void push_orders(int n) {
    quovix::bench::push_new_orders(*orders, next_id, n, 6'500'012'000'000, 12'345'000);
  }
  // As the venue's acknowledgements and cancels would: the shadows go again.
  void forget_orders(int n) {
    // Counts back from next_id, so it relies on next_id standing just past the last order pushed,
    // and n must be the size of that push. With next_id at 65 and n = 64, it drops ids 64 down to
    // 1.
    for (int i = 1; i <= n; ++i) venue->drop_shadow(next_id - static_cast<uint64_t>(i));
  }
};

// Each run sends one untimed batch and checks it, then times the drains, then checks from the
// venue's own counter that every timed order went out. A run that refused or held back orders is
// reported as an error and not as a fast result.
void BM_GeminiDrain_Order(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  quovix::bench::OrderSession s;
  if (!s.events.open) {
    state.SkipWithError("session did not open");
    return;
  }
  // Declared before the rig so that it outlives it: the rig's destructor still has to detach this
  // wire from the venue.
  quovix::bench::SessionWire wire(*s.client);
  VenueRig rig(&wire);
  // Warm-up: whatever the first round makes (the shadow slots, the session's frames).
  rig.push_orders(n);
  rig.venue->drain_commands();
  // Exactly n orders must have gone out and no event may have come back. This shows that the drain
  // takes the sending path before anything is timed.
  if (rig.venue->order_counters().orders_sent != static_cast<uint64_t>(n) ||
      rig.events->front() != nullptr) {
    state.SkipWithError("the venue did not send the warm-up orders on the order connection");
    return;
  }
  // The warm-up's shadows and socket bytes are cleared, so that the first timed drain starts from
  // the same state as the later ones.
  rig.forget_orders(n);
  s.settle();
  // Taken after the warm-up, so that the difference below covers the timed iterations alone: 1,000
  // iterations of 64 orders must add exactly 64,000.
  const uint64_t sent0 = rig.venue->order_counters().orders_sent;
  const quovix::bench::TimedCounts timed = quovix::bench::time_session_drains(state, s, rig, n);
  if (rig.events->front() != nullptr) state.SkipWithError("an order was refused");
  if (rig.venue->order_counters().orders_sent - sent0 !=
      static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(n)) {
    state.SkipWithError("an order did not go out on the order connection");
  }
  quovix::bench::report_per_item(state, n, timed.allocs, timed.writes, "order");
}
// With manual time, Google Benchmark uses the durations reported for each iteration and not its
// own clock, which leaves the refilling and clearing out of the result.
BENCHMARK(BM_GeminiDrain_Order)->Arg(1)->Arg(64)->UseManualTime();

// ---- a fill frame ----

const std::string kFill =
    R"({"e":"orderUpdate","E":1700000000000000001,"T":1700000000000000002,"s":"btcusd",)"
    R"("c":"qv000000001000","i":"73797746498585286","X":"PARTIALLY_FILLED","S":"SELL",)"
    R"("m":true,"q":"2.5","z":"1.5","Z":"0.75","L":"65000.12","t":987654321,"n":"0.0123",)"
    R"("O":1700000000000000000,"p":"65000.12","P":"65000.12","f":"GTC"})";

// The figures of a fill, as both readers give them.
struct FillFigures {
  int64_t price = 0, qty = 0, cumulative = 0, remaining = 0, fee = 0, time = 0;
  uint64_t client = 0;
  int32_t instrument = -1;
  uint8_t sell = 0, liquidity = 0;
  // Views, not copies: ours point into the work area, the DOM's into the parser's document and
  // trade_text. They hold only until the next read into the same place.
  std::string_view trade_id, order_id;
  // The views compare by content, so two readings are equal even though their texts lie in
  // different buffers.
  bool operator==(const FillFigures&) const = default;
};

// A memcpy reads a value at any offset without alignment or aliasing trouble. The bytes are taken
// in the host's order.
template <class T>
T load(const uint8_t* p, std::size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

// These offsets repeat the fill event's layout and must change with it. Each id is a text field
// followed by its length byte: the order id starts at 72 with its length at 112, the trade id at
// 113 with its length at 153. Trade 987654321 thus has 9 at 153 and is read from bytes 113 to 121.
FillFigures figures_of(const uint8_t* ev) {
  FillFigures f;
  f.instrument = load<int32_t>(ev, 8);
  f.time = load<int64_t>(ev, 32);
  f.client = load<uint64_t>(ev, 64);
  f.order_id = std::string_view(reinterpret_cast<const char*>(ev + 72), ev[112]);
  f.trade_id = std::string_view(reinterpret_cast<const char*>(ev + 113), ev[153]);
  f.price = load<int64_t>(ev, 160);
  f.qty = load<int64_t>(ev, 168);
  f.cumulative = load<int64_t>(ev, 176);
  f.remaining = load<int64_t>(ev, 184);
  f.fee = load<int64_t>(ev, 192);
  f.sell = ev[200];
  f.liquidity = ev[201];
  return f;
}

struct FillRig {
  FillRig() {
    (void)symbols.insert(kVenue, 0, "BTCUSD");
    // The decoder is given the address of the symbols beside it. The rig lives on the heap and is
    // neither moved nor deleted, so that address stays good.
    decoder = new qg::OrderDecoder(&symbols, kVenue);
    text = kFill;
    // Readable bytes past the end of the frame for the parser. They are not part of the message:
    // callers pass kFill.size() as the length, not text.size().
    text.append(qg::kOrderFramePadding, '\0');
  }
  InstrumentIndex symbols;
  qg::OrderDecoder* decoder;
  std::string text;
  alignas(64) uint8_t work[qg::kOrderWorkBytes];
};

FillRig& fill_rig() {
  static FillRig* r = new FillRig;
  return *r;
}

// Fails unless the frame gave an event and that event is a fill. The texts in out point into
// r.work, so the next read on this rig overwrites them.
bool read_ours(FillRig& r, FillFigures& out) {
  qg::OrderFrameResult res;
  qg::read_order_frame(res, *r.decoder, kFill.size(), r.text.data(), 1, 2, r.work);
  if (res.event_present != 1 || res.event_kind != qg::kOrderEventFill) return false;
  out = figures_of(r.work);
  return true;
}

// A missing key, a value that is not a string and an unreadable number all give 0. The caller
// rejects a zero fill quantity at its end, so a bad "Z" still fails the reading.
int64_t dom_qty(const dom::object& o, const char* key) {
  std::string_view s;
  if (o[key].get_string().get(s) != SUCCESS) return 0;
  const quovix::ParsedValue p = quovix::parse_fixed8(s);
  return p.ok ? p.value : 0;
}

// Holds the trade id's digits after read_dom returns, since FillFigures keeps only a view. There
// is one for the whole program, so each call replaces the text seen by earlier figures.
std::string trade_text;

// Mirrors our decoder field by field. Symbol, client id, order id, trade id and price are
// required, while time and fee fall back to 0. The parser must outlive the figures, because
// order_id points into its document.
bool read_dom(dom::parser& parser, const simdjson::padded_string& padded, const InstrumentIndex& symbols,
              FillFigures& f) {
  dom::element doc;
  dom::object o;
  if (parser.parse(padded).get(doc) != SUCCESS || doc.get_object().get(o) != SUCCESS) return false;
  std::string_view s;
  if (o["X"].get_string().get(s) != SUCCESS || s != "PARTIALLY_FILLED") return false;
  if (o["s"].get_string().get(s) != SUCCESS) return false;
  f.instrument = symbols.find(kVenue, s);
  int64_t t = 0;
  // "T" is preferred; "E" serves only when "T" is missing or zero. The sample frame has both, so
  // its time ends in 2, from "T", and not in 1.
  if (o["T"].get_int64().get(t) != SUCCESS || t == 0) {
    if (o["E"].get_int64().get(t) != SUCCESS) t = 0;
  }
  f.time = t;
  if (o["c"].get_string().get(s) != SUCCESS) return false;
  const quovix::ParsedClientOrderId id = quovix::parse_client_order_id(s);
  f.client = id.ok ? id.id.get() : 0;
  if (o["i"].get_string().get(f.order_id) != SUCCESS) return false;
  // The frame carries the trade id as a number but the event stores it as text, so it is formatted
  // here to be comparable. A 64-bit integer needs at most 20 characters, which the 24 hold.
  uint64_t trade = 0;
  if (o["t"].get_uint64().get(trade) != SUCCESS) return false;
  char digits[24];
  f.trade_id = std::string_view(digits, quovix::format_int(int64_t(trade), digits));
  trade_text.assign(f.trade_id);  // kept for the comparison; the string holds its capacity
  // Moves the view off digits, which is gone once this function returns.
  f.trade_id = trade_text;
  if (o["L"].get_string().get(s) != SUCCESS) return false;
  const quovix::DecimalResult price = quovix::parse_decimal(s);
  if (!price) return false;
  f.price = price.value();
  f.qty = dom_qty(o, "Z");
  const int64_t q = dom_qty(o, "q");
  f.remaining = dom_qty(o, "z");
  // The cumulative quantity is worked out from the order's size and what is left: "q" 2.5 less "z"
  // 1.5 gives 1.0, or 100'000'000 in eight decimals, while this fill alone is "Z", 0.75. Without a
  // positive "q" it stays 0 and cannot go negative.
  f.cumulative = q > 0 ? q - f.remaining : 0;
  // Unlike the price, a missing or unreadable fee does not fail the reading; it counts as 0.
  if (o["n"].get_string().get(s) == SUCCESS) {
    const quovix::DecimalResult fee = quovix::parse_decimal(s);
    f.fee = fee ? fee.value() : 0;
  }
  f.sell = o["S"].get_string().get(s) == SUCCESS && s == "SELL" ? 1 : 0;
  bool maker = false;
  // 1 for a maker, 2 for everything else, a missing "m" included, so this reading never gives 0.
  f.liquidity = o["m"].get_bool().get(maker) == SUCCESS && maker ? 1 : 2;
  return f.qty > 0;
}

void BM_GeminiFillFrame_Ours(benchmark::State& state) {
  FillRig& r = fill_rig();
  FillFigures f;
  // Besides checking the frame, this read is the warm-up: anything the decoder allocates on first
  // use comes before the snapshot.
  if (!read_ours(r, f)) {
    state.SkipWithError("the fill was not read");
    return;
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    qg::OrderFrameResult res;
    qg::read_order_frame(res, *r.decoder, kFill.size(), r.text.data(), 1, 2, r.work);
    benchmark::DoNotOptimize(res);
    benchmark::DoNotOptimize(r.work);
  }
  allocs(state, before);
  // Counts the message alone, without its padding, as the DOM benchmark does, so the two
  // throughputs compare.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFill.size()));
}

void BM_GeminiFillFrame_Dom(benchmark::State& state) {
  FillRig& r = fill_rig();
  // Kept outside the loop so that its buffers are reused. They grow during the check below, before
  // the allocation snapshot, so the loop shows the cost of a warmed parser.
  dom::parser parser;
  const simdjson::padded_string padded(kFill);
  FillFigures ours;
  FillFigures theirs;
  // Our reading comes first and the comparison last, so the figures are compared only when both
  // readers succeeded.
  if (!read_ours(r, ours) || !read_dom(parser, padded, r.symbols, theirs) || !(ours == theirs)) {
    state.SkipWithError("the DOM reading does not give our figures");
    return;
  }
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    FillFigures f;
    if (!read_dom(parser, padded, r.symbols, f)) {
      state.SkipWithError("the DOM reading failed");
      return;
    }
    benchmark::DoNotOptimize(f);
  }
  allocs(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFill.size()));
}
BENCHMARK(BM_GeminiFillFrame_Ours);
BENCHMARK(BM_GeminiFillFrame_Dom);

}  // namespace
