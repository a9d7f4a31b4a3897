// The Deribit private connection's trade notifications: a user.trades frame of 1, 10 and
// 100 executions read as the connection reads it (the text reader, read_user_channel_text,
// with the parser behind it) and by dispatch_user_channel alone (on-demand parse,
// instrument lookup, label, numbers, fill events staged back to back), beside a simdjson
// DOM parse of the same frame that reads the same members into the same fill figures. All
// are checked once to produce the same fills. ns/trade is the time per execution;
// allocs/trade counts operator new calls after a warm-up (ours must show 0).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/deribit/private_notifications.hpp"

namespace {

namespace qd = quovix::venues::deribit;

constexpr int64_t kE8 = 100'000'000;
// Session's index entry and instrument row and Reader's parse context share this id. dom_trades
// looks names up under it too, and a mismatch would make that lookup miss and drop the execution.
constexpr uint8_t kVenue = 3;
constexpr int64_t kMultiplier = 10 * kE8;  // BTC-PERPETUAL: 10 USD a contract

// n executions of our order 0x12ab on BTC-PERPETUAL, as the venue writes them.
std::string trades_frame(int n) {
  // Price, amount and ids change with i, so a reader that swaps or repeats executions fails the
  // comparison. For i = 2 the price is 50002.5 and the amount 30, which is 3 contracts at 10 USD.
  std::string data;
  for (int i = 0; i < n; ++i) {
    if (i != 0) data += ',';
    data += R"({"trade_seq":)" + std::to_string(1966031 + i) + R"(,"trade_id":"ETH-)" +
            std::to_string(2696097 + i) +
            R"(","timestamp":1700000000777,"tick_direction":0,"state":"filled",)"
            R"("self_trade":false,"reduce_only":false,"price":)" +
            std::to_string(50000 + i) +
            R"(.5,"post_only":false,"order_type":"limit",)"
            R"("order_id":"ETH-584864807","matching_id":null,"mark_price":50001.2,)"
            R"("liquidity":"M","label":"qv0000000012ab","instrument_name":"BTC-PERPETUAL",)"
            R"("index_price":50002.13,"fee_currency":"BTC","fee":-0.00001,"direction":"sell",)"
            R"("amount":)" +
            std::to_string(10 * (i + 1)) + "}";
  }
  return R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":)"
         R"("user.trades.future.BTC.raw","data":[)" +
         data + "]}}";
}

// The lookup state both readers share: the name resolves through index to 0, which is the row in
// table holding the multiplier. The two must stay in step, since dom_trades uses the found number
// directly as an array position.
struct Session {
  quovix::InstrumentIndex index;
  std::unique_ptr<quovix::InstrumentTable> table = std::make_unique<quovix::InstrumentTable>();
  Session() {
    quovix::Instrument& in = table->instruments[0];
    in.venue = kVenue;
    in.flags = static_cast<uint8_t>(quovix::kInstrumentEnabled | quovix::kInstrumentInverse);
    in.contract_multiplier = kMultiplier;
    std::memcpy(in.base, "BTC", 3);
    in.base_len = 3;
    std::memcpy(in.quote, "USD", 3);
    in.quote_len = 3;
    table->count = 1;
    (void)index.insert(kVenue, 0, "BTC-PERPETUAL");
  }
};

// The figures both readers produce for one execution.
struct Fill {
  // The text members are views into the DOM parser's own storage, so a Fill is valid only until
  // that parser parses again or is destroyed.
  uint32_t instrument;
  uint64_t client_order_id;
  std::string_view order_id;
  std::string_view trade_id;
  int64_t price;
  int64_t qty;
  int64_t fee;
  int64_t venue_ns;
  uint8_t side;
  uint8_t liquidity;
};

// Numbers are compared exactly, with no tolerance, because both sides are already integers. Ids
// are compared over their stored length, not up to a terminator.
bool same(const Fill& a, const quovix::FillEvent& b) {
  return a.instrument == b.header.instrument && a.client_order_id == b.client_order_id &&
         a.order_id == std::string_view(b.venue_order_id, b.venue_order_id_len) &&
         a.trade_id == std::string_view(b.execution_id, b.execution_id_len) && a.price == b.price &&
         a.qty == b.qty && a.fee == b.fee && a.venue_ns == b.venue_ns && a.side == b.side &&
         a.liquidity == b.liquidity;
}

// Rounds instead of truncating, because a product such as 0.29 * 1e8 can land just below the whole
// number. A fee of -0.00001 becomes -1000.
int64_t e8(double v) { return std::llround(v * 1e8); }

// The baseline: the whole frame as a DOM, the channel checked, each execution's members read
// into its figures (the instrument looked up, the label read, numbers scaled to 1e-8).
bool dom_trades(simdjson::dom::parser& parser, const simdjson::padded_string& text,
                const Session& s, std::vector<Fill>& out) {
  // Keeps the vector's capacity, so a caller that reuses it does not allocate again for a frame of
  // the same size.
  out.clear();
  simdjson::dom::element doc;
  std::string_view channel;
  simdjson::dom::array data;
  // A failed lookup carries its error through the chain to get, so a missing params object fails
  // here like a wrong type does, without exceptions.
  if (parser.parse(text).get(doc) != simdjson::SUCCESS ||
      doc["params"]["channel"].get(channel) != simdjson::SUCCESS ||
      !channel.starts_with("user.trades.") ||
      doc["params"]["data"].get(data) != simdjson::SUCCESS) {
    return false;
  }
  for (simdjson::dom::element t : data) {
    std::string_view name, order_id, label, trade_id, direction, liquidity, fee_currency;
    double price = 0, amount = 0, fee = 0;
    int64_t ms = 0;
    // One missing or mistyped member rejects the whole frame, and out may then hold the executions
    // read before it. The amount is written as an integer, which simdjson converts when a double
    // is asked for.
    if (t["instrument_name"].get(name) != simdjson::SUCCESS ||
        t["order_id"].get(order_id) != simdjson::SUCCESS ||
        t["label"].get(label) != simdjson::SUCCESS ||
        t["trade_id"].get(trade_id) != simdjson::SUCCESS ||
        t["direction"].get(direction) != simdjson::SUCCESS ||
        t["liquidity"].get(liquidity) != simdjson::SUCCESS ||
        t["fee_currency"].get(fee_currency) != simdjson::SUCCESS ||
        t["price"].get(price) != simdjson::SUCCESS ||
        t["amount"].get(amount) != simdjson::SUCCESS || t["fee"].get(fee) != simdjson::SUCCESS ||
        t["timestamp"].get(ms) != simdjson::SUCCESS) {
      return false;
    }
    const int32_t instrument = s.index.find(kVenue, name);
    // An instrument that is not in the index is skipped without failing the frame; if that leaves
    // no fills at all, the function returns false.
    if (instrument < 0) continue;
    const quovix::ParsedClientOrderId own = quovix::parse_client_order_id(label);
    // Turns the USD amount into contracts. With a multiplier of 10, an amount of 20 is
    // 2,000,000,000 in 1e-8 units, and divided by 10 gives 200,000,000, or 2 contracts. The test
    // for whole > 1 also keeps a multiplier below one, where whole is 0, from dividing by zero.
    const int64_t whole = s.table->instruments[instrument].contract_multiplier / kE8;
    const int64_t amount_e8 = e8(amount);
    // A label that does not parse as one of our ids gives client order id 0. Milliseconds become
    // nanoseconds, so 1700000000777 turns into 1700000000777000000.
    out.push_back(Fill{static_cast<uint32_t>(instrument), own.ok ? own.id.get() : 0, order_id,
                       trade_id, e8(price), whole > 1 ? amount_e8 / whole : amount_e8, e8(fee),
                       ms * 1'000'000, static_cast<uint8_t>(direction == "sell" ? 1 : 0),
                       static_cast<uint8_t>(liquidity == "M" ? quovix::FillLiquidity::Maker
                                                             : quovix::FillLiquidity::Taker)});
  }
  return !out.empty();
}

// Ours, as the private connection hands a frame over: 64 readable bytes behind it.
struct Reader {
  Session s;
  // Parser and document are kept as members so that the buffers made by the first read are reused,
  // and so that the document outlives the root object taken from it.
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  qd::RpcStats stats;
  std::string buffer;
  std::size_t len = 0;
  // All reads write to this one area, so events must be copied out or checked before the next
  // read.
  alignas(64) uint8_t staging[qd::kPrivateStagingBytes];

  bool text_path;
  uint64_t text_frames = 0;

  // len is taken from the frame before the padding goes on, so the filler is readable memory but
  // not part of the JSON text.
  Reader(const std::string& frame, bool text) : buffer(frame), len(frame.size()), text_path(text) {
    buffer.append(simdjson::SIMDJSON_PADDING, '}');
  }
  // The connection's order: the text reader first, the parser for what it leaves.
  qd::PrivateFrameResult read() {
    qd::PrivateParseContext ctx{
        &stats, &s.index, s.table.get(), kVenue, 1, 1, staging, sizeof staging, 0, 0, text_path};
    qd::PrivateFrameResult r = qd::private_frame();
    // With text_path off the text reader is never called. When it declines a frame, the parser
    // path below starts from a fresh result, so nothing left in r carries over.
    if (text_path && qd::read_user_channel_text(std::string_view(buffer.data(), len), ctx, r)) {
      ++text_frames;
      return r;
    }
    simdjson::ondemand::object root;
    // The third argument is the capacity including the padding, which simdjson needs because it
    // may read past the end of the text.
    const simdjson::padded_string_view view(buffer.data(), len, buffer.size());
    if (parser.iterate(view).get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(root) != simdjson::SUCCESS) {
      return qd::private_frame();
    }
    return qd::dispatch_user_channel(root, ctx, qd::private_frame());
  }
};

void run_reader(benchmark::State& state, bool text_path) {
  const int n = static_cast<int>(state.range(0));
  const std::string frame = trades_frame(n);
  auto r = std::make_unique<Reader>(frame, text_path);
  const qd::PrivateFrameResult first = r->read();  // the parser's buffers are made here
  {
    simdjson::dom::parser parser;
    const simdjson::padded_string text(frame);
    std::vector<Fill> theirs;
    // The counts are checked before the walk below, so theirs[i] stays in range for each staged
    // event.
    bool ok = first.status == qd::MdFrameKind::Events &&
              first.event_count == static_cast<uint32_t>(n) &&
              dom_trades(parser, text, r->s, theirs) && theirs.size() == static_cast<size_t>(n);
    for (uint32_t i = 0, at = 0; ok && i < first.event_count; ++i) {
      quovix::FillEvent ev;
      // Events are copied out of the byte buffer, and the next one is found by adding the length
      // in the header, not sizeof.
      std::memcpy(&ev, r->staging + at, sizeof ev);
      ok = same(theirs[i], ev);
      at += ev.header.length;
    }
    if (!ok) {
      state.SkipWithError("the DOM baseline's fills differ from the reader's");
      return;
    }
  }
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    const qd::PrivateFrameResult res = r->read();
    // Only the count is checked inside the timed loop; the contents were compared once above. The
    // break is needed because SkipWithError does not leave the loop by itself.
    if (res.event_count != static_cast<uint32_t>(n)) {
      state.SkipWithError("a trade was not read");
      break;
    }
    // Makes the compiler treat the staged bytes as observed, so the writes cannot be removed.
    benchmark::DoNotOptimize(r->staging);
    benchmark::ClobberMemory();
  }
  const uint64_t allocs = quovix::bench::allocations() - a0;
  // The extra one is the warm-up read: 1,000 iterations need 1,001 text frames. Without this check
  // a declined frame would still give the right count through the parser, and the timing would mix
  // both paths.
  if (text_path && r->text_frames != static_cast<uint64_t>(state.iterations()) + 1) {
    state.SkipWithError("the text reader left a frame to the parser");
  }
  const double items = static_cast<double>(state.iterations()) * n;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  // An inverted rate is seconds per item, shown with a unit prefix: 1,000 iterations of 100
  // executions in 1 ms give 10 ns.
  state.counters["ns/trade"] =
      benchmark::Counter(items, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Averaged over executions, so a single allocation per frame of 100 shows as 0.01, not 1.
  state.counters["allocs/trade"] = benchmark::Counter(static_cast<double>(allocs) / items);
}

void BM_DeribitUserTrades_TextPath(benchmark::State& state) { run_reader(state, true); }
BENCHMARK(BM_DeribitUserTrades_TextPath)->Arg(1)->Arg(10)->Arg(100);

void BM_DeribitUserTrades_DispatchUserChannel(benchmark::State& state) { run_reader(state, false); }
BENCHMARK(BM_DeribitUserTrades_DispatchUserChannel)->Arg(1)->Arg(10)->Arg(100);

void BM_DeribitUserTrades_SimdjsonDom(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string frame = trades_frame(n);
  const Session s;
  simdjson::dom::parser parser;
  const simdjson::padded_string text(frame);
  std::vector<Fill> fills;
  // Room for more than the largest run of 100, so the vector does not grow while allocations are
  // counted.
  fills.reserve(128);
  if (!dom_trades(parser, text, s, fills)) {  // the parser's buffers are made here
    state.SkipWithError("parse failed");
    return;
  }
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    if (!dom_trades(parser, text, s, fills)) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(fills.data());
    benchmark::ClobberMemory();
  }
  const uint64_t allocs = quovix::bench::allocations() - a0;
  const double items = static_cast<double>(state.iterations()) * n;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.counters["ns/trade"] =
      benchmark::Counter(items, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/trade"] = benchmark::Counter(static_cast<double>(allocs) / items);
}
// The same frame sizes as the two readers above, so the rows can be compared one to one.
BENCHMARK(BM_DeribitUserTrades_SimdjsonDom)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
