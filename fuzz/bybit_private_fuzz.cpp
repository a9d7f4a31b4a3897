// The Bybit private connection's readers. The first input byte picks the reader and its
// setting, the rest is the text:
//   bits 0-1: 0 order-topic items, 1 execution-topic items, 2 an operation reply,
//             3 an order request body (the rest drawn as a command)
//   bit 2:    linear venue (else spot)
//   bits 3-4: how full the event batch already is (0, 256 or 128 bytes left, none)
// Items ("data" arrays) go through read_private_item as the frame handler calls it, one
// element at a time until a non-zero status; every item's outcome (status, counters and
// the exact event bytes) is compared with a plain reading over the DOM parser written from
// the documented layouts. Execution items are also sent as one execution frame: when
// read_execution_frame takes it, read_execution_item gives every item's outcome as
// read_private_item did. Operation replies are compared the same way. Request bodies must
// be valid JSON whose members give the command back, and 0 only where nothing is usable.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "binance_instruments.hpp"
#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/venues/text/json_shape.hpp"
#include "venues/bybit/order_requests.hpp"
#include "venues/bybit/private_items.hpp"

using namespace quovix;
using namespace quovix::venues::bybit;
using quovix::venues::OrderCommandView;

namespace {

namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;

constexpr uint8_t kVenue = fuzz::kBinanceVenue;
// Fixed times make every event byte predictable. This one and kCreationMs differ below the second,
// so an event that took one for the other would not compare equal.
constexpr int64_t kRecvNs = 1'700'000'000'000'000'123;
constexpr uint64_t kRecvTsc = 99;
constexpr int64_t kCreationMs = 1'700'000'000'555;

// BTCUSDT 0, ETHUSDT 1, ETHBTC 2, the inverse BTCUSD 3, and SOLUSDT 4 of another venue.
struct State {
  // Must stay the first member: table and index are borrowed from it, and members are initialised
  // in the order they are declared.
  fuzz::BinanceInstruments inst;
  InstrumentTable* table = inst.table.get();
  InstrumentIndex* index = inst.index.get();
  // Two parsers with buffers of their own: the reference objects stay valid while the on-demand
  // parser walks the same text.
  od::parser parser;
  dom::parser reference;
  // Kept for the whole process, like the State that holds it. Each reading fills it with 0xEE
  // again before use.
  uint8_t* batch =
      static_cast<uint8_t*>(::operator new (kPrivateBatchBytes, std::align_val_t{64}));

  State() {
    inst.add("BTCUSD", "BTC", "USD");
    // Relies on the instrument just added having number 3. The flag makes its fundings fall back
    // to the base currency, BTC, where the others fall back to the quote.
    table->instruments[3].flags |= kInstrumentInverse;
    (void)index->insert(kVenue + 1, 4, "SOLUSDT");
  }
};

// ---- the plain reading ----

struct Outcome {
  // The default stands for an item read without trouble that writes nothing. Each early return in
  // the plain reading changes only what differs from that.
  ItemStatus status = ItemStatus::Consumed;
  PrivateStreamCounters counters;
  std::vector<uint8_t> event;  // empty: none written
};

using fuzz::unique_keys;

using fuzz::Has;
using fuzz::text;
using fuzz::text_or_empty;

template <class T>
void put(std::vector<uint8_t>& e, std::size_t at, T v) {
  // Copies the value in the host's byte order without asking for alignment. The caller keeps at +
  // sizeof v within the event.
  std::memcpy(e.data() + at, &v, sizeof v);
}
void put_text(std::vector<uint8_t>& e, std::size_t at, std::size_t len_at, std::string_view s,
              std::size_t max) {
  // Longer text is cut, not refused: a 45-byte id with max 40 leaves 40 bytes and the length 40.
  // Bytes after a shorter text stay zero from head().
  const std::size_t n = s.size() < max ? s.size() : max;
  if (n != 0) std::memcpy(e.data() + at, s.data(), n);
  e[len_at] = static_cast<uint8_t>(n);
}

int64_t venue_ns_of(const dom::object& o, const char* key) {
  // The item's own time is taken only if it also fits in nanoseconds; otherwise the frame's
  // creation time stands in. "1700000000001" gives 1700000000001000000, while "9999999999999999"
  // would overflow and falls back. The product at the end therefore cannot overflow.
  int64_t ms = kCreationMs;
  std::string_view s;
  if (text(o, key, s) == Has::Text) {
    const DecimalResult r = parse_int(s);
    int64_t ns = 0;
    if (r && !__builtin_mul_overflow(r.value(), int64_t{1000000}, &ns)) ms = r.value();
  }
  return ms * 1000000;
}

std::vector<uint8_t> head(uint32_t length, uint8_t type, uint32_t instrument, int64_t venue_ns) {
  // Zero-filled, so bytes that no field covers are expected to be zero in the reader's event too:
  // the comparison takes in the gaps.
  std::vector<uint8_t> e(length, 0);
  put<uint32_t>(e, 0, length);
  e[4] = type;
  e[5] = 1;
  e[6] = kVenue;
  put<uint32_t>(e, 8, instrument);
  put<int64_t>(e, 32, venue_ns);
  put<int64_t>(e, 40, kRecvNs);
  put<uint64_t>(e, 48, kRecvTsc);
  return e;
}

uint8_t reject_code(std::string_view r) {
  struct Row {
    const char* text;
    uint8_t code;
  };
  static const Row rows[] = {
      {"EC_PostOnlyWillTakeLiquidity", 65}, {"EC_InvalidSymbolStatus", 3},
      {"EC_DuplicatedClOrdID", 35},         {"EC_OrigClOrdIDDoesNotExist", 68},
      {"EC_OrderNotExist", 68},             {"EC_BySelfMatch", 14},
      {"EC_StopBySelfMatch", 14},           {"EC_QtyCannotBeZero", 5},
      {"EC_EcInvalidQty", 5},               {"EC_LimitOrderInvalidPrice", 4},
      {"EC_InvalidPriceScale", 4},          {"EC_ReachRiskPriceLimit", 8},
      {"EC_ReachMarketPriceLimit", 8},
  };
  // The whole text must match. Several texts share a code, and any other text, the empty one
  // included, gives 64.
  for (const Row& row : rows) {
    if (r == row.text) return row.code;
  }
  return 64;
}

bool room(Outcome& out, uint32_t left, uint32_t need) {
  // Has side effects when it fails, so it is called once, after every check that can refuse the
  // item and before the event is counted. With 128 bytes left a 128-byte event fits, but a fill of
  // 256 does not.
  if (left >= need) return true;
  ++out.counters.batch_full;
  out.status = ItemStatus::BatchFull;
  return false;
}

Outcome funding(const State& s, const dom::object& o, bool linear, uint32_t left) {
  (void)linear;
  Outcome out;
  std::string_view symbol, id, fee;
  // All three texts are checked before the symbol is looked up, so an item without execFee is
  // Malformed even if its symbol is unknown.
  if (text(o, "symbol", symbol) != Has::Text || text(o, "execId", id) != Has::Text ||
      text(o, "execFee", fee) != Has::Text) {
    out.status = ItemStatus::Malformed;
    return out;
  }
  const int32_t found = s.index->find(kVenue, symbol);
  if (found < 0) {
    ++out.counters.unknown_symbol;
    return out;
  }
  // Comes after the lookup: an unreadable fee on an unknown symbol is only counted as unknown and
  // does not stop the frame.
  const DecimalResult amount = parse_decimal(fee);
  if (!amount) {
    out.status = ItemStatus::Malformed;
    return out;
  }
  if (!room(out, left, 128)) return out;
  const Instrument& ins = s.table->instruments[found];
  // With no currency given, BTCUSDT is settled in its quote, USDT, and the inverse BTCUSD in its
  // base, BTC.
  std::string_view currency = text_or_empty(o, "feeCurrency");
  if (currency.empty()) currency = ins.inverse() ? ins.base_view() : ins.quote_view();
  out.event = head(128, 27, static_cast<uint32_t>(found), venue_ns_of(o, "execTime"));
  // The sign turns around: execFee is what the account pays, the event holds what it receives, so
  // a fee of "0.5" is written as -0.5.
  put<int64_t>(out.event, 64, -amount.value());
  put_text(out.event, 72, 112, id, 40);
  put_text(out.event, 113, 121, currency, 8);
  ++out.counters.fundings;
  return out;
}

Outcome plain_item(const State& s, const dom::object& o, bool execution, bool linear,
                   uint32_t left) {
  Outcome out;
  bool venue_made = false;
  std::string_view category;
  // Tested before anything else: an item of the other category is ignored even if the rest of it
  // is unusable.
  if (text(o, "category", category) != Has::Text) {
    out.status = ItemStatus::Malformed;
    return out;
  }
  if (category != (linear ? "linear" : "spot")) {
    ++out.counters.ignored;
    return out;
  }
  if (execution) {
    std::string_view type;
    if (text(o, "execType", type) != Has::Text) {
      out.status = ItemStatus::Malformed;
      return out;
    }
    // A funding carries no order, so it leaves before the order fields are demanded. Under spot
    // the same type falls through to the test below and is ignored.
    if (type == "Funding" && linear) return funding(s, o, linear, left);
    // What moves the position and the cash: the account's own trades and those the venue
    // makes for it. https://bybit-exchange.github.io/docs/v5/enum#exectype
    if (type != "Trade" && type != "AdlTrade" && type != "BustTrade" && type != "Delivery" &&
        type != "BlockTrade" && type != "MovePosition") {
      ++out.counters.ignored;
      return out;
    }
    venue_made = type != "Trade";
  }
  std::string_view symbol, order_id, link, side;
  // orderLinkId has to be there as a string but may be empty, as it can be for an order placed
  // elsewhere.
  if (text(o, "symbol", symbol) != Has::Text || text(o, "orderId", order_id) != Has::Text ||
      text(o, "orderLinkId", link) != Has::Text || text(o, "side", side) != Has::Text) {
    out.status = ItemStatus::Malformed;
    return out;
  }
  const int32_t found = s.index->find(kVenue, symbol);
  if (found < 0) {
    ++out.counters.unknown_symbol;
    return out;
  }
  const ParsedClientOrderId id = parse_client_order_id(link);
  // An order whose link id is not in our format is counted and gets client 0. Its order updates
  // are then dropped, but its executions still become fills, because they move the position all
  // the same.
  if (!id.ok) ++out.counters.foreign_orders;
  const uint64_t client = id.ok ? id.id.get() : 0;
  const bool sell = side == "Sell";
  const auto instrument = static_cast<uint32_t>(found);

  if (!execution) {
    std::string_view status;
    if (text(o, "orderStatus", status) != Has::Text) {
      out.status = ItemStatus::Malformed;
      return out;
    }
    // Counted before the client test: a "New" for a foreign order adds one each to foreign_orders,
    // order_updates and ignored, and writes no event.
    ++out.counters.order_updates;
    uint8_t type = 0;
    if (client == 0) {
      ++out.counters.ignored;
      return out;
    }
    if (status == "New") type = 5;
    if (status == "Rejected") type = 6;
    if (status == "Cancelled" || status == "PartiallyFilledCanceled") type = 7;
    if (status == "Deactivated") type = 10;
    // Other statuses, "PartiallyFilled" and "Filled" among them, write nothing: fills are made
    // from execution items.
    if (type == 0) {
      ++out.counters.ignored;
      return out;
    }
    // The order update stays counted when the batch is full; only the event is missing.
    if (!room(out, left, 128)) return out;
    out.event = head(128, type, instrument, venue_ns_of(o, "updatedTime"));
    put<uint64_t>(out.event, 64, client);
    // A rejection uses the bytes from 72 for its code and reason, where the other types hold the
    // venue's order id, so the two layouts must not be mixed.
    if (type == 6) {
      const std::string_view reason = text_or_empty(o, "rejectReason");
      out.event[72] = reject_code(reason);
      put_text(out.event, 80, 120, reason, 40);
    } else {
      put_text(out.event, 72, 112, order_id, 40);
      // "New" leaves these eight bytes zero. For the others an unreadable quantity becomes zero
      // and does not refuse the item.
      if (type != 5) put<int64_t>(out.event, 120, Qty::parse_or_zero(text_or_empty(o, "cumExecQty")));
    }
    return out;
  }

  std::string_view exec_id, price_text, qty_text, order_qty_text, leaves_text;
  if (text(o, "execId", exec_id) != Has::Text || text(o, "execPrice", price_text) != Has::Text ||
      text(o, "execQty", qty_text) != Has::Text) {
    out.status = ItemStatus::Malformed;
    return out;
  }
  if (venue_made) {
    // The venue's own executions may leave out the order's size: then the execution is all
    // of it.
    order_qty_text = text_or_empty(o, "orderQty");
    leaves_text = text_or_empty(o, "leavesQty");
    // Applies only when both are empty. An execQty of "3" then gives order size 3, leaves 0 and so
    // cumulative 3. With just one of them present the pair is parsed as it came.
    if (order_qty_text.empty() && leaves_text.empty()) {
      order_qty_text = qty_text;
      leaves_text = "0";
    }
  } else if (text(o, "orderQty", order_qty_text) != Has::Text ||
             text(o, "leavesQty", leaves_text) != Has::Text) {
    out.status = ItemStatus::Malformed;
    return out;
  }
  const DecimalResult price = parse_decimal(price_text);
  const DecimalResult qty = parse_decimal(qty_text);
  const DecimalResult order_qty = parse_decimal(order_qty_text);
  const DecimalResult leaves = parse_decimal(leaves_text);
  // The total filled so far is derived, not read: an orderQty of 10 with leavesQty 4 gives 6. A
  // difference that does not fit in 64 bits makes the item Malformed.
  int64_t cumulative = 0;
  if (!price || !qty || !order_qty || !leaves ||
      __builtin_sub_overflow(order_qty.value(), leaves.value(), &cumulative)) {
    out.status = ItemStatus::Malformed;
    return out;
  }
  // Asked only after every number was read, so an unreadable fill is Malformed even when the batch
  // is full.
  if (!room(out, left, 256)) return out;
  bool maker = false;
  dom::element m;
  // A missing or non-boolean isMaker means taker, written as 2 in byte 201.
  if (o["isMaker"].get(m) == simdjson::SUCCESS && m.get_bool().get(maker) != simdjson::SUCCESS) {
    maker = false;
  }
  const std::string_view fee_text = text_or_empty(o, "execFee");
  // The fee never refuses a fill: a missing or unreadable one counts as zero, and digits beyond
  // the decimal's scale are rounded.
  const DecimalResult fee_read = fee_text.empty() ? DecimalResult::of(0) : parse_decimal_rounded(fee_text);
  const int64_t fee = fee_read ? fee_read.value() : 0;
  uint8_t asset = 0;
  // The fee asset is 0 for the quote, 1 for the base and 2 for anything else. With no fee it stays
  // 0, whatever currency the item names.
  if (fee != 0) {
    const Instrument& ins = s.table->instruments[instrument];
    const std::string_view currency = text_or_empty(o, "feeCurrency");
    const std::string_view rate = text_or_empty(o, "feeRate");
    if (!currency.empty()) {
      // A named currency decides alone. On BTCUSDT, "USDT" gives 0, "BTC" gives 1 and "ETH" gives
      // 2.
      asset = iequals(currency, ins.quote_view()) ? 0 : iequals(currency, ins.base_view()) ? 1 : 2;
    } else if (!linear) {
      // On spot a fee is taken from what the trade brings in: base for a buy, quote for a sell. A
      // maker rebate, seen by the minus in feeRate, is the other way round: a sell gives 1 and a
      // buy gives 0. Linear without a currency stays at the quote.
      const bool rebate = maker && !rate.empty() && rate[0] == '-';
      asset = (rebate ? sell : !sell) ? 1 : 0;
    }
  }
  // The only event of 256 bytes, and the only one of type 9; fuzz_items checks that the two go
  // together.
  out.event = head(256, 9, instrument, venue_ns_of(o, "execTime"));
  put<uint64_t>(out.event, 64, client);
  put_text(out.event, 72, 112, order_id, 40);
  put_text(out.event, 113, 153, exec_id, 40);
  put<int64_t>(out.event, 160, price.value());
  put<int64_t>(out.event, 168, qty.value());
  put<int64_t>(out.event, 176, cumulative);
  put<int64_t>(out.event, 184, leaves.value());
  put<int64_t>(out.event, 192, fee);
  out.event[200] = sell ? 1 : 0;
  out.event[201] = maker ? 1 : 2;
  out.event[202] = asset;
  ++out.counters.fills;
  return out;
}

bool same_counters(const PrivateStreamCounters& a, const PrivateStreamCounters& b) {
  // Compares whole objects, so a counter added later is covered without a change here, as long as
  // the struct has no padding.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

PrivateStreamCounters minus(const PrivateStreamCounters& after,
                            const PrivateStreamCounters& before) {
  PrivateStreamCounters d;
  // Treats the counters as a plain row of uint64_t. A member of another type would break this, and
  // every per-item comparison with it.
  const auto* x = reinterpret_cast<const uint64_t*>(&after);
  const auto* y = reinterpret_cast<const uint64_t*>(&before);
  auto* z = reinterpret_cast<uint64_t*>(&d);
  for (std::size_t i = 0; i < sizeof d / sizeof(uint64_t); ++i) z[i] = x[i] - y[i];
  return d;
}

// One item's outcome as the frame handler sees it.
struct ItemRun {
  // The counters here are what this one item added, not the running totals, and the event is a
  // copy, so two readings can share the batch one after the other.
  ItemStatus status;
  PrivateStreamCounters counters;
  std::vector<uint8_t> event;
};

// The items as an execution frame read straight from its text, whose padding holds
// bytes a reader that looks past the end would take for more JSON; false when the text
// reader leaves the frame to the general pass.
bool text_runs(State& s, std::string_view body, bool linear, uint32_t start,
               std::vector<ItemRun>& runs) {
  std::string text = R"({"id":"f","topic":"execution","creationTime":)" +
                     std::to_string(kCreationMs) + R"(,"data":)";
  text.append(body);
  text += '}';
  // Taken before the padding is added, so the reader is told where the frame really ends.
  const std::size_t len = text.size();
  while (text.size() < len + fuzz::kPadding) text += R"("1":"1",)";
  // Keeps the items of earlier inputs, so nothing at or beyond read.count may be looked at.
  static ExecutionFrame read;
  const BybitCategory category = linear ? BybitCategory::Linear : BybitCategory::Spot;
  if (!read_execution_frame(text.data(), len, category, read)) return false;
  QUOVIX_FUZZ_CHECK(read.creation_ms == kCreationMs && read.count <= kExecutionFrameItems);
  std::memset(s.batch, 0xEE, kPrivateBatchBytes);
  PrivateStreamCounters counters;
  PrivateFrameContext ctx{counters, *s.index, *s.table, kVenue, category,
                          kRecvNs, kRecvTsc, kCreationMs, s.batch, kPrivateBatchBytes, start, 0};
  for (uint32_t i = 0; i < read.count; ++i) {
    // The context counts over the whole frame. This copy and the used offset are needed to cut out
    // what one item did.
    const PrivateStreamCounters before = counters;
    const uint32_t used = ctx.used;
    const ItemStatus st = read_execution_item(ctx, read.items[i]);
    runs.push_back({st, minus(counters, before),
                    std::vector<uint8_t>(s.batch + used, s.batch + ctx.used)});
    // Stops where the general pass stops, so that the two lists of runs can be compared in length.
    if (st != ItemStatus::Consumed) break;
  }
  return true;
}

// ---- the harness's three modes ----

void fuzz_items(State& s, uint8_t control, std::string_view body) {
  // An example: control 13 is binary 01101, so bits 0-1 give executions, bit 2 linear, and bits
  // 3-4 the second entry of kUsed, a batch with 256 bytes left.
  const bool execution = (control & 3) == 1;
  const bool linear = (control & 4) != 0;
  // The steps lie on the event sizes: 256 left takes one fill or two short events, 128 left takes
  // a short event but no fill, and a full batch takes neither.
  static constexpr uint32_t kUsed[] = {0, kPrivateBatchBytes - 256, kPrivateBatchBytes - 128,
                                       kPrivateBatchBytes};
  const uint32_t start = kUsed[(control >> 3) & 3];
  // What the text reader takes, the general pass must read the same way.
  std::vector<ItemRun> fast;
  // Has to come first: it writes to the same batch, which is filled with 0xEE again below. Its
  // results survive as copies in fast.
  const bool taken = execution && text_runs(s, body, linear, start, fast);
  const fuzz::Padded frame(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (!quovix::venues::well_formed_json(frame.data(), frame.size(), true)) {
    // The text reader must not accept a frame whose items the well-formedness check refuses.
    QUOVIX_FUZZ_CHECK(!taken);
    return;
  }
  std::memset(s.batch, 0xEE, kPrivateBatchBytes);
  PrivateStreamCounters counters;
  PrivateFrameContext ctx{counters, *s.index, *s.table, kVenue, linear ? BybitCategory::Linear : BybitCategory::Spot,
                          kRecvNs, kRecvTsc, kCreationMs, s.batch, kPrivateBatchBytes, start, 0};

  // The plain reading, item by item; without it (a text the DOM refuses, repeated keys,
  // escapes, which the on-demand reader does not undo in keys) only the invariants are
  // checked.
  dom::element doc;
  dom::array items;
  std::vector<dom::object> plain;
  bool compare = body.find('\\') == std::string_view::npos &&
                 s.reference.parse(frame.data(), frame.size(), false).get(doc) ==
                     simdjson::SUCCESS &&
                 doc.get_array().get(items) == simdjson::SUCCESS;
  if (compare) {
    for (const dom::element el : items) {
      dom::object o;
      // An element that is no object ends the list without turning the comparison off: the
      // on-demand loop stops at the same place, and the items before it are still compared.
      if (el.get_object().get(o) != simdjson::SUCCESS) break;
      // One repeated key turns the comparison off for the whole text, since the two parsers may
      // settle on different values for it.
      if (!unique_keys(o)) {
        compare = false;
        break;
      }
      plain.push_back(o);
    }
  }

  od::document odoc;
  // The on-demand parser checks as it goes: success here says little about later elements, whose
  // errors only appear inside the loop.
  od::array array;
  if (s.parser.iterate(simdjson::padded_string_view(frame.data(), frame.size(),
                                                    frame.size() + fuzz::kPadding))
              .get(odoc) != simdjson::SUCCESS ||
      odoc.get_array().get(array) != simdjson::SUCCESS) {
    // A text the DOM read as an array, or the text reader took, must at least open as an array
    // here.
    QUOVIX_FUZZ_CHECK(!compare && !taken);
    return;
  }
  std::vector<ItemRun> general;
  std::size_t n = 0;
  // On-demand values can be read forward only, so each item is finished before the loop moves on.
  for (auto element : array) {
    od::object item;
    if (element.get_object().get(item) != simdjson::SUCCESS) break;
    const PrivateStreamCounters before = counters;
    const uint32_t used = ctx.used;
    const uint32_t count = ctx.count;
    const ItemStatus st = read_private_item(ctx, item, execution);
    QUOVIX_FUZZ_CHECK(st == ItemStatus::Consumed || st == ItemStatus::BatchFull ||
                      st == ItemStatus::Malformed);
    // Space in the batch is only ever taken, never given back, and never beyond its end.
    QUOVIX_FUZZ_CHECK(ctx.used <= kPrivateBatchBytes && ctx.used >= used);
    const uint32_t wrote = ctx.used - used;
    QUOVIX_FUZZ_CHECK(wrote == 0 || wrote == 128 || wrote == 256);
    QUOVIX_FUZZ_CHECK(ctx.count == count + (wrote != 0 ? 1 : 0));
    // An item that is refused or finds no room must leave the batch as it was, with no
    // half-written event.
    QUOVIX_FUZZ_CHECK(wrote == 0 || st == ItemStatus::Consumed);
    // The fill bytes behind the event must be untouched. After a 128-byte event the next 128 are
    // looked at, after none the first 256, and near the end only what the batch still has.
    for (uint32_t i = wrote; i < kPrivateBatchBytes - used && i < 256; ++i) {
      QUOVIX_FUZZ_CHECK(s.batch[used + i] == 0xEE);
    }
    if (wrote != 0) {
      const uint8_t* e = s.batch + used;
      uint32_t len = 0;
      std::memcpy(&len, e, sizeof len);
      // The event states its own length, and it must equal the space taken, since that is how a
      // consumer finds the next event.
      QUOVIX_FUZZ_CHECK(len == wrote && (e[4] == 9) == (wrote == 256));
    }
    if (compare && n < plain.size()) {
      // The room is counted from the offset before the item, because the reader has already moved
      // ctx.used on.
      const Outcome want = plain_item(s, plain[n], execution, linear, kPrivateBatchBytes - used);
      QUOVIX_FUZZ_CHECK(want.status == st);
      QUOVIX_FUZZ_CHECK(same_counters(want.counters, minus(counters, before)));
      QUOVIX_FUZZ_CHECK(want.event.size() == wrote);
      QUOVIX_FUZZ_CHECK(wrote == 0 || std::memcmp(want.event.data(), s.batch + used, wrote) == 0);
    }
    general.push_back({st, minus(counters, before),
                       std::vector<uint8_t>(s.batch + used, s.batch + used + wrote)});
    ++n;
    if (st != ItemStatus::Consumed) break;
  }
  if (!taken) return;
  // Equal lengths mean both passes stopped at the same item, so the pairs below belong together.
  QUOVIX_FUZZ_CHECK(fast.size() == general.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    QUOVIX_FUZZ_CHECK(fast[i].status == general[i].status);
    QUOVIX_FUZZ_CHECK(same_counters(fast[i].counters, general[i].counters));
    QUOVIX_FUZZ_CHECK(fast[i].event == general[i].event);
  }
}

void fuzz_op_reply(State& s, std::string_view body) {
  const fuzz::Padded frame(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (!quovix::venues::well_formed_json(frame.data(), frame.size(), false)) return;
  od::document doc;
  od::object root;
  if (s.parser.iterate(simdjson::padded_string_view(frame.data(), frame.size(),
                                                    frame.size() + fuzz::kPadding))
              .get(doc) != simdjson::SUCCESS ||
      doc.get_object().get(root) != simdjson::SUCCESS) {
    return;
  }
  PrivateStreamCounters counters;
  PrivateParseResult tmpl;
  // Marks with no meaning of their own: the reader has to hand back these fields of the template
  // unchanged.
  tmpl.payload_kind = 3;
  tmpl.bytes = 17;
  const PrivateParseResult r = parse_private_op_reply(counters, root, tmpl);
  QUOVIX_FUZZ_CHECK(r.payload_kind == 3 && r.bytes == 17 && r.count == 0);
  QUOVIX_FUZZ_CHECK(r.op_kind <= 5 && r.success <= 1);
  if (r.status == kPrivateMalformed) {
    // A refused reply gives away nothing it read before the fault, neither in the result nor in
    // the counters.
    QUOVIX_FUZZ_CHECK(r.op_kind == 0 && r.success == 0 && r.ret_msg.empty() && r.req_id.empty());
    QUOVIX_FUZZ_CHECK(counters.op_replies == 0 && counters.ignored == 0);
    // Only a text a validating parser refuses too.
    dom::element refused;
    QUOVIX_FUZZ_CHECK(s.reference.parse(frame.data(), frame.size(), false).get(refused) !=
                      simdjson::SUCCESS);
    return;
  }
  QUOVIX_FUZZ_CHECK(r.status == kPrivateNothing || r.status == kPrivateRefused);
  // Every readable reply is counted exactly once, either as a reply or as ignored, and op_kind 0
  // is the sign of an ignored one.
  QUOVIX_FUZZ_CHECK(counters.op_replies + counters.ignored == 1);
  QUOVIX_FUZZ_CHECK((r.op_kind == 0) == (counters.ignored == 1));
  // Copies: the views point into the on-demand parser's buffer.
  const std::string ret_msg(r.ret_msg), req_id(r.req_id);

  dom::element e;
  dom::object o;
  if (body.find('\\') != std::string_view::npos ||
      s.reference.parse(frame.data(), frame.size(), false).get(e) != simdjson::SUCCESS ||
      e.get_object().get(o) != simdjson::SUCCESS || !unique_keys(o)) {
    return;
  }
  std::string_view op;
  if (text(o, "op", op) != Has::Text) {
    // Without a string op the text is no reply: it is passed over as nothing, even if it says
    // "success":false.
    QUOVIX_FUZZ_CHECK(r.status == kPrivateNothing && r.op_kind == 0 && r.success == 0);
    return;
  }
  bool ok = false;
  dom::element v;
  int64_t code = 0;
  // A boolean success outranks retCode: {"success":false,"retCode":0} is refused. retCode decides
  // only when success is missing or not a boolean, and with neither the reply counts as failed.
  if (o["success"].get(v) == simdjson::SUCCESS && v.is_bool()) {
    ok = v.get_bool().value_unsafe();
  } else if (o["retCode"].get(v) == simdjson::SUCCESS && v.get_int64().get(code) == simdjson::SUCCESS) {
    ok = code == 0;
  }
  const uint8_t kind = op == "subscribe" ? 1 : op == "unsubscribe" ? 2 : op == "ping" || op == "pong" ? 3 : op == "auth" ? 4 : 5;
  // A ping or pong counts as success whatever its other members say, so a heartbeat never looks
  // like a refusal.
  ok = ok || kind == 3;
  std::string_view msg;
  // ret_msg wins if it is a string, even an empty one; otherwise retMsg is tried. The reset covers
  // the case where neither is a string.
  if (text(o, "ret_msg", msg) != Has::Text && text(o, "retMsg", msg) != Has::Text) msg = {};
  QUOVIX_FUZZ_CHECK(r.op_kind == kind);
  QUOVIX_FUZZ_CHECK(r.success == (ok ? 1 : 0));
  QUOVIX_FUZZ_CHECK(r.status == (ok ? kPrivateNothing : kPrivateRefused));
  QUOVIX_FUZZ_CHECK(ret_msg == msg);
  QUOVIX_FUZZ_CHECK(req_id == text_or_empty(o, "req_id"));
}

void fuzz_order_args(State& s, uint8_t control, std::string_view body) {
  // The order of the draws below is the input's layout. Moving one changes what every stored input
  // means.
  fuzz::Draw d(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  OrderCommandView cmd;
  cmd.kind = d.byte() % 4;
  cmd.instrument = d.byte() % 7;  // 5 and 6 have no symbol
  // The draws above stay under 7, so this is the one way to reach a number past the 256
  // instruments.
  if (d.byte() == 0xFF) cmd.instrument = 256;
  cmd.client_order_id = d.take<uint64_t>();
  cmd.orig_client_order_id = d.take<uint64_t>();
  cmd.side = d.byte() % 3;
  cmd.order_type = d.byte() % 4;
  cmd.time_in_force = d.byte() % 4;
  cmd.reduce_only = d.byte() % 2;
  // Within what the decimal reader takes back.
  cmd.price = d.take<int64_t>() >> 2;
  cmd.qty = d.take<int64_t>() >> 2;
  // Bit 0 decides whether the shadow is passed at all, bit 1 whether it has a link id. With bit 1
  // alone the id is drawn but not used.
  const uint8_t shape = d.byte();
  OrderShadow shadow;
  shadow.link_id = (shape & 2) != 0 ? d.take<uint64_t>() : 0;
  // Printable ASCII, as the venue's ids are; quotes and backslashes included.
  std::string venue_id(d.bytes(d.byte() % 41));
  // Maps any byte to 0x20 through 0x7E: 0 gives a space, 2 a quote, 60 a backslash, 94 a tilde,
  // and 95 a space again.
  for (char& c : venue_id) c = static_cast<char>(0x20 + static_cast<uint8_t>(c) % 95);
  cmd.venue_order_id = venue_id;
  const OrderShadow* sp = (shape & 1) != 0 ? &shadow : nullptr;
  const bool linear = (control & 4) != 0;
  const RequestContext context{nullptr, s.index, 5000,
                               linear ? BybitCategory::Linear : BybitCategory::Spot};
  char out[kOrderArgsBytes + 1];
  // The encoder is told of this last byte too, since sizeof out includes it, yet its output must
  // stay within kOrderArgsBytes and leave the mark alone.
  out[kOrderArgsBytes] = '#';
  const std::size_t n = encode_order_args(context, cmd, sp, out, sizeof out);
  QUOVIX_FUZZ_CHECK(n <= kOrderArgsBytes && out[kOrderArgsBytes] == '#');
  // Number 256 is replaced by 0 just for this lookup; the first test of usable rules that command
  // out anyway.
  const std::string_view symbol = s.index->upper(cmd.instrument < 256 ? cmd.instrument : 0);
  // Kind 2 cannot be encoded without a shadow; the other kinds can do without.
  const bool usable = cmd.instrument < 256 && !symbol.empty() && (cmd.kind != 2 || sp != nullptr);
  // 40 bytes of venue id, every one escaped, still fit: 0 means unusable only.
  QUOVIX_FUZZ_CHECK((n != 0) == usable);
  if (n == 0) return;

  const std::string text(out, n);
  dom::element e;
  dom::object o;
  QUOVIX_FUZZ_CHECK(s.reference.parse(text).get(e) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(e.get_object().get(o) == simdjson::SUCCESS && unique_keys(o));
  QUOVIX_FUZZ_CHECK(text_or_empty(o, "category") == (linear ? "linear" : "spot"));
  QUOVIX_FUZZ_CHECK(text_or_empty(o, "symbol") == symbol);
  auto decimal = [&](const char* key, int64_t want) {
    const DecimalResult v = parse_decimal(text_or_empty(o, key));
    QUOVIX_FUZZ_CHECK(v && v.value() == want);
  };
  auto link = [&](uint64_t id) {
    QUOVIX_FUZZ_CHECK(text_or_empty(o, "orderLinkId") == format_client_order_id(ClientOrderId{id}).view());
  };
  // Starts with category and symbol. Each branch adds the members it has checked, so the count at
  // the end catches any member that should not be there.
  std::size_t members = 2;
  if (cmd.kind == 1 || cmd.kind == 2) {
    // Exactly one id names the order: the venue's if known, else the shadow's link id if not zero,
    // else the command's own. With no venue id and a shadow link id of 7, both kinds send 7; with
    // 0, kind 2 uses the original id.
    if (!venue_id.empty()) {
      QUOVIX_FUZZ_CHECK(text_or_empty(o, "orderId") == venue_id);
    } else {
      link(sp != nullptr && sp->link_id != 0 ? sp->link_id
                                             : cmd.kind == 1 ? cmd.client_order_id
                                                             : cmd.orig_client_order_id);
    }
    ++members;
    if (cmd.kind == 2) {
      // Both values are sent every time, even if only one of them changes.
      decimal("qty", cmd.qty);
      decimal("price", cmd.price);
      members += 2;
    }
  } else if (cmd.kind == 0) {
    const bool market = cmd.order_type == 1;
    // Any side but 0 sells, so the drawn value 2 must come out as "Sell" too.
    QUOVIX_FUZZ_CHECK(text_or_empty(o, "side") == (cmd.side != 0 ? "Sell" : "Buy"));
    QUOVIX_FUZZ_CHECK(text_or_empty(o, "orderType") == (market ? "Market" : "Limit"));
    decimal("qty", cmd.qty);
    link(cmd.client_order_id);
    members += 4;
    if (!market) {
      decimal("price", cmd.price);
      // The post-only order type outranks the time in force. Order types 0 and 3 are plain limits,
      // and a time in force of 0 or 3 gives "GTC".
      const char* tif = cmd.order_type == 2      ? "PostOnly"
                        : cmd.time_in_force == 1 ? "IOC"
                        : cmd.time_in_force == 2 ? "FOK"
                                                 : "GTC";
      QUOVIX_FUZZ_CHECK(text_or_empty(o, "timeInForce") == tif);
      members += 2;
    }
    // Only a spot market order names the unit of its quantity, so that qty is read as base coin.
    // It then has 7 members in all.
    if (market && !linear) {
      QUOVIX_FUZZ_CHECK(text_or_empty(o, "marketUnit") == "baseCoin");
      ++members;
    }
    if (linear) {
      int64_t idx = -1;
      // Must be a JSON number, not a string as the quantities are.
      QUOVIX_FUZZ_CHECK(o["positionIdx"].get_int64().get(idx) == simdjson::SUCCESS && idx == 0);
      ++members;
      // The flag is sent only when set, and only for linear. On spot a set reduce_only leaves no
      // member, which the final count checks.
      if (cmd.reduce_only != 0) {
        bool r = false;
        QUOVIX_FUZZ_CHECK(o["reduceOnly"].get_bool().get(r) == simdjson::SUCCESS && r);
        ++members;
      }
    }
  }
  // A linear reduce-only limit order, for example, has 2 + 4 + 2 + 1 + 1 = 10 members. For kind 3
  // only category and symbol may be present.
  QUOVIX_FUZZ_CHECK(o.size() == members);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Built at the first input and kept for all later ones, so the modes must not rely on the batch
  // or the parsers being fresh.
  static State* state = new State;
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  // Items of both topics share one function, which reads the topic from the same two bits again.
  switch (control & 3) {
    case 0:
    case 1:
      fuzz_items(*state, control, body);
      break;
    case 2:
      fuzz_op_reply(*state, body);
      break;
    default:
      fuzz_order_args(*state, control, body);
      break;
  }
  return 0;
}
