#include "venues/okx/private_data.hpp"

#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include <emmintrin.h>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/asset_balances.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/core/text.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "quovix/venues/text/json_cursor.hpp"
#include "venues/okx/envelope.hpp"

namespace quovix::venues::okx {
namespace {

namespace od = simdjson::ondemand;
using json_text::Cursor;
using json_text::key_eq;
using simdjson::SUCCESS;

// Types 5, 7 and 10.
struct PdOrderEvent {
  EventHeader header;
  uint8_t zero0[20];
  int64_t venue_ns;
  int64_t wall_ns;
  int64_t tsc;
  uint8_t zero1[8];
  uint64_t client_order_id;
  char venue_order_id[40];
  uint8_t venue_order_id_len;
  uint8_t amended;
  uint8_t zero2[6];
  int64_t cumulative;
};
static_assert(sizeof(PdOrderEvent) == kEventBytes);
static_assert(offsetof(PdOrderEvent, venue_ns) == kVenueTimeAt);
static_assert(offsetof(PdOrderEvent, wall_ns) == 40 && offsetof(PdOrderEvent, tsc) == 48);
static_assert(offsetof(PdOrderEvent, client_order_id) == kAckClientIdAt);
static_assert(offsetof(PdOrderEvent, venue_order_id) == kAckVenueIdAt);
static_assert(offsetof(PdOrderEvent, venue_order_id_len) == kAckVenueIdLenAt);
static_assert(offsetof(PdOrderEvent, amended) == kAckAmendAt);
static_assert(offsetof(PdOrderEvent, cumulative) == kCanceledLateQtyAt);

// Type 11.
struct PdPositionEvent {
  EventHeader header;
  uint8_t zero0[20];
  int64_t venue_ns;
  int64_t wall_ns;
  int64_t tsc;
  uint8_t zero1[8];
  int64_t qty;
  int64_t avg_price;
  uint8_t zero2[48];
};
static_assert(sizeof(PdPositionEvent) == kEventBytes);
static_assert(offsetof(PdPositionEvent, venue_ns) == kVenueTimeAt);
static_assert(offsetof(PdPositionEvent, qty) == kPositionReportQtyAt);
static_assert(offsetof(PdPositionEvent, avg_price) == kPositionReportPriceAt);

constexpr std::size_t kPdTimeAt = kVenueTimeAt;
constexpr std::size_t kPdWallAt = 40;
constexpr std::size_t kPdTscAt = 48;

// A row time of ms that has no ns in 64 bits is no time (0 = none).
int64_t pd_ns(int64_t ms) noexcept {
  int64_t ns = 0;
  return __builtin_mul_overflow(ms, int64_t{1'000'000}, &ns) ? 0 : ns;
}

int64_t pd_int_or_zero(std::string_view text) noexcept {
  int64_t v = 0;
  return parse_int_text(text, v) ? v : 0;
}

// Room for n more bytes, or null with the overflow counted.
uint8_t* pd_reserve(PrivateParseContext& ctx, uint32_t n) noexcept {
  if (ctx.out == nullptr || ctx.bytes > ctx.capacity || ctx.capacity - ctx.bytes < n) {
    ++ctx.stats->overflows;
    return nullptr;
  }
  return ctx.out + ctx.bytes;
}

void pd_commit(PrivateParseContext& ctx, uint32_t n) noexcept {
  ctx.bytes += n;
  ++ctx.events;
}

template <std::size_t N>
uint8_t pd_text(char (&dst)[N], std::string_view src) noexcept {
  const std::size_t n = src.size() < N ? src.size() : N;
  if (n != 0) std::memcpy(dst, src.data(), n);
  return static_cast<uint8_t>(n);
}

// The members of an object that are ours, by unescaped key: each must be a string.
template <class Fields>
struct PdKey {
  std::string_view key;
  std::string_view Fields::*field;
};

template <class Fields, std::size_t N>
bool pd_read_strings(od::object& o, Fields& out, const PdKey<Fields> (&keys)[N]) noexcept {
  out = Fields{};
  for (auto member : o) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) != SUCCESS || f.unescaped_key().get(key) != SUCCESS) {
      return false;
    }
    for (const PdKey<Fields>& k : keys) {
      if (k.key.size() != key.size() || k.key != key) continue;
      if (f.value().get_string().get(out.*(k.field)) != SUCCESS) return false;
      break;
    }
  }
  return true;
}

constexpr PdKey<OrderRowFields> kPdOrderKeys[] = {
    {"instId", &OrderRowFields::inst_id},
    {"ordId", &OrderRowFields::ord_id},
    {"clOrdId", &OrderRowFields::cl_ord_id},
    {"sz", &OrderRowFields::sz},
    {"side", &OrderRowFields::side},
    {"state", &OrderRowFields::state},
    {"accFillSz", &OrderRowFields::acc_fill_sz},
    {"fillPx", &OrderRowFields::fill_px},
    {"fillSz", &OrderRowFields::fill_sz},
    {"tradeId", &OrderRowFields::trade_id},
    {"fillTime", &OrderRowFields::fill_time},
    {"fillFee", &OrderRowFields::fill_fee},
    {"fillFeeCcy", &OrderRowFields::fill_fee_ccy},
    {"execType", &OrderRowFields::exec_type},
    {"uTime", &OrderRowFields::u_time},
    {"reqId", &OrderRowFields::req_id},
    {"amendResult", &OrderRowFields::amend_result},
    {"cancelSource", &OrderRowFields::cancel_source},
    {"code", &OrderRowFields::code},
    {"msg", &OrderRowFields::msg},
};

// The keys above in a table of 32 slots, one multiply from a key's first eight bytes and
// its length: a row's seventy-odd members are matched without a branch or a jump table
// (both readers of a row go through it). The multiplier was searched for these keys; the
// table's build checks that none of them share a slot.
constexpr uint64_t kPdKeyMul = 0x829ac0650a21c8edull;

constexpr unsigned pd_key_slot(uint64_t w0, uint64_t len) noexcept {
  return static_cast<unsigned>(((w0 ^ len) * kPdKeyMul) >> 59);
}

struct PdKeySlot {
  uint64_t w0 = 0;
  uint64_t w1 = 0;
  uint64_t len = ~uint64_t{0};  // no key's: an empty slot never matches
  std::string_view OrderRowFields::*field = &OrderRowFields::msg;
};

struct PdKeyTable {
  PdKeySlot slot[32];
  bool distinct = true;
};

constexpr PdKeyTable pd_key_table() noexcept {
  PdKeyTable t;
  for (const PdKey<OrderRowFields>& k : kPdOrderKeys) {
    const std::size_t n = k.key.size();
    const uint64_t w0 = json_text::word_of(k.key.data(), n < 8 ? n : 8);
    const uint64_t w1 = n > 8 ? json_text::word_of(k.key.data() + 8, n - 8) : 0;
    PdKeySlot& s = t.slot[pd_key_slot(w0, n)];
    if (s.len != ~uint64_t{0} || n > 16) t.distinct = false;
    s = PdKeySlot{w0, w1, n, k.field};
  }
  return t;
}
constexpr PdKeyTable kPdKeyTable = pd_key_table();
static_assert(kPdKeyTable.distinct, "two order keys share a slot: search another multiplier");

// The member of r that key names, or none. key is a view into the frame or the parser's
// string buffer: both have 16 readable bytes behind its start.
[[gnu::always_inline]] inline std::string_view* pd_order_field(OrderRowFields& r,
                                                               std::string_view key,
                                                               std::string_view* none) noexcept {
  const uint64_t n = key.size();
  uint64_t a0;
  uint64_t a1;
  std::memcpy(&a0, key.data(), 8);
  std::memcpy(&a1, key.data() + 8, 8);
  a0 &= n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
  a1 &= n >= 16 ? ~uint64_t{0} : n <= 8 ? 0 : (uint64_t{1} << (8 * (n - 8))) - 1;
  const PdKeySlot& s = kPdKeyTable.slot[pd_key_slot(a0, n)];
  const bool match = (n == s.len) & (a0 == s.w0) & (a1 == s.w1);
  return match ? &(r.*(s.field)) : none;
}

constexpr PdKey<BalanceDetailFields> kPdDetailKeys[] = {
    {"ccy", &BalanceDetailFields::ccy},
    {"availBal", &BalanceDetailFields::avail_bal},
    {"frozenBal", &BalanceDetailFields::frozen_bal},
    {"cashBal", &BalanceDetailFields::cash_bal},
    {"eq", &BalanceDetailFields::eq},
    {"availEq", &BalanceDetailFields::avail_eq},
    {"mmr", &BalanceDetailFields::mmr},
    {"uTime", &BalanceDetailFields::u_time},
};

struct PdPositionFields {
  std::string_view inst_id, pos_side, pos, avg_px, u_time;
};
constexpr PdKey<PdPositionFields> kPdPositionKeys[] = {
    {"instId", &PdPositionFields::inst_id}, {"posSide", &PdPositionFields::pos_side},
    {"pos", &PdPositionFields::pos},        {"avgPx", &PdPositionFields::avg_px},
    {"uTime", &PdPositionFields::u_time},
};

// A balance figure: empty is 0; false for a text that is not a decimal.
bool pd_amount(std::string_view text, int64_t& out) noexcept {
  if (text.empty()) {
    out = 0;
    return true;
  }
  const DecimalResult r = parse_decimal_rounded(text);
  out = r.value();
  return r.has_value;
}

FeeAsset pd_fee_asset(const PrivateParseContext& ctx, uint32_t instrument, std::string_view ccy,
                      int64_t fee) noexcept {
  if (fee == 0 || ccy.empty()) return FeeAsset::Quote;
  const InstrumentTable* table = ctx.instruments;
  if (table != nullptr && instrument < table->count && instrument < kMaxInstruments) {
    const Instrument& ins = table->instruments[instrument];
    if (iequals(ccy, ins.quote_view())) return FeeAsset::Quote;
    if (iequals(ccy, ins.base_view())) return FeeAsset::Base;
  }
  return FeeAsset::Other;
}

// The common 128-byte head of types 5, 7, 10 and 11.
template <class Ev>
void pd_stamp(Ev& ev, const PrivateParseContext& ctx, EventType type, uint32_t instrument,
              int64_t ms) noexcept {
  ev.header = EventHeader{kEventBytes, type, kEventVersion, ctx.venue, 0, instrument};
  ev.venue_ns = pd_ns(ms);
  ev.wall_ns = ctx.recv_ns;
  ev.tsc = ctx.recv_tsc;
}

int pd_order_event(PrivateParseContext& ctx, EventType type, uint32_t instrument,
                   uint64_t client_order_id, std::string_view ord_id, uint8_t amended,
                   int64_t cumulative, int64_t ms) noexcept {
  uint8_t* at = pd_reserve(ctx, kEventBytes);
  if (at == nullptr) return kRowBufferFull;
  PdOrderEvent ev;
  std::memset(&ev, 0, sizeof ev);
  pd_stamp(ev, ctx, type, instrument, ms);
  ev.client_order_id = client_order_id;
  ev.venue_order_id_len = pd_text(ev.venue_order_id, ord_id);
  ev.amended = amended;
  ev.cumulative = cumulative;
  std::memcpy(at, &ev, sizeof ev);
  pd_commit(ctx, kEventBytes);
  return kRowDone;
}

int pd_amend_reject(PrivateParseContext& ctx, uint32_t instrument, uint64_t client_order_id,
                    const OrderRowFields& r, int64_t ms) noexcept {
  uint8_t* at = pd_reserve(ctx, kEventBytes);
  if (at == nullptr) return kRowBufferFull;
  const int32_t code = parse_code_text(r.code);
  RejectEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.header =
      EventHeader{kEventBytes, EventType::OrderReject, kEventVersion, ctx.venue, 0, instrument};
  const int64_t venue_ns = pd_ns(ms);
  std::memcpy(reinterpret_cast<uint8_t*>(&ev) + kPdTimeAt, &venue_ns, sizeof venue_ns);
  ev.wall_ns = ctx.recv_ns;
  ev.tsc = static_cast<uint64_t>(ctx.recv_tsc);
  ev.client_order_id = client_order_id;
  ev.reason = ctx.classify != nullptr
                  ? static_cast<RejectReason>(static_cast<uint8_t>(ctx.classify(code, r.msg)))
                  : RejectReason::VenueReject;
  ev.venue_code = code;
  ev.text_len = pd_text(ev.text, r.msg);
  std::memcpy(at, &ev, sizeof ev);
  pd_commit(ctx, kEventBytes);
  return kRowDone;
}

struct PdFill {
  int64_t price = 0;
  int64_t fee = 0;
};

int pd_fill_event(PrivateParseContext& ctx, uint32_t instrument, uint64_t client_order_id,
                  const OrderRowFields& r, const PdFill& fill, int64_t qty, int64_t cumulative,
                  int64_t u_ms) noexcept {
  uint8_t* at = pd_reserve(ctx, kFillEventBytes);
  if (at == nullptr) return kRowBufferFull;
  int64_t fill_ms = 0;
  const StreamStamp stamp{ctx.venue, instrument,
                          pd_ns(parse_int_text(r.fill_time, fill_ms) ? fill_ms : u_ms), ctx.recv_ns,
                          static_cast<uint64_t>(ctx.recv_tsc)};
  FillFields ev;
  ev.client_order_id = ClientOrderId{client_order_id};
  ev.venue_order_id = r.ord_id;
  ev.trade_id = r.trade_id;
  ev.price = fill.price;
  ev.qty = qty;
  ev.cumulative = cumulative;
  const int64_t sz = Qty::parse_or_zero(r.sz);
  // A negative filled figure is no venue's; it must not overflow the difference.
  ev.remaining = cumulative >= 0 && cumulative < sz ? sz - cumulative : 0;
  ev.fee = fill.fee;
  ev.side = r.side == "sell" ? 1 : 0;
  ev.liquidity = r.exec_type == "M" ? FillLiquidity::Maker : FillLiquidity::Taker;
  ev.fee_asset = pd_fee_asset(ctx, instrument, r.fill_fee_ccy, fill.fee);
  write_fill_event(at, stamp, ev);
  pd_commit(ctx, kFillEventBytes);
  return kRowDone;
}

bool pd_user_cancel(std::string_view source) noexcept {
  return source == "13" || source == "14" || source == "31";
}

// One "details" element of an "account" row; with full set no event is written (the
// buffer ran out earlier in the row) but the element is still checked.
int pd_balance_detail(PrivateParseContext& ctx, od::object& d, bool& full) noexcept {
  BalanceDetailFields b;
  if (!read_balance_detail(d, b) || b.ccy.empty()) return kRowMalformed;
  const AssetEntry* asset = find_asset(ctx.assets, ctx.asset_count, b.ccy);
  if (asset == nullptr) return kRowDone;
  int64_t avail = 0, frozen = 0, cash = 0, eq = 0, avail_eq = 0, mmr = 0;
  if (!pd_amount(b.avail_bal, avail) || !pd_amount(b.frozen_bal, frozen) ||
      !pd_amount(b.cash_bal, cash) || !pd_amount(b.eq, eq) || !pd_amount(b.avail_eq, avail_eq) ||
      !pd_amount(b.mmr, mmr)) {
    return kRowMalformed;
  }
  BalanceValues v;
  v.locked = frozen;
  if (ctx.account_mode <= 1) {
    // A spot account reports no equity: what it holds is what is free and what orders lock.
    int64_t held = 0;
    if (__builtin_add_overflow(avail, frozen, &held)) return kRowMalformed;
    v.free = avail;
    v.total = held;
    v.equity = held;
  } else {
    v.free = ctx.account_mode == 2 && !b.avail_eq.empty() ? avail_eq : avail;
    v.total = cash;
    v.equity = eq;
    v.maintenance = mmr;
  }
  if (full) return kRowDone;
  uint8_t* at = pd_reserve(ctx, kEventBytes);
  if (at == nullptr) {
    full = true;
    return kRowDone;
  }
  BalanceRecord ev;
  make_venue_event(ev, VenueId{ctx.venue}, std::string_view(asset->code, asset->len), v,
                   pd_int_or_zero(b.u_time), 0);
  ev.wall_ns = ctx.recv_ns;
  std::memcpy(at, &ev, sizeof ev);
  std::memcpy(at + kPdTscAt, &ctx.recv_tsc, sizeof ctx.recv_tsc);
  pd_commit(ctx, kEventBytes);
  return kRowDone;
}

// The account-level totals of a multi-currency or portfolio margin account, as "USD".
int pd_account_totals(PrivateParseContext& ctx, std::string_view total_eq_text,
                      std::string_view adj_eq_text, std::string_view avail_eq_text,
                      std::string_view imr_text, std::string_view mmr_text,
                      int64_t row_ms) noexcept {
  int64_t total_eq = 0, adj_eq = 0, avail_eq = 0, imr = 0, mmr = 0;
  if (!pd_amount(total_eq_text, total_eq) || !pd_amount(adj_eq_text, adj_eq) ||
      !pd_amount(avail_eq_text, avail_eq) || !pd_amount(imr_text, imr) ||
      !pd_amount(mmr_text, mmr)) {
    return kRowMalformed;
  }
  BalanceValues v;
  if (__builtin_sub_overflow(avail_eq_text.empty() ? adj_eq : avail_eq, imr, &v.free)) {
    return kRowMalformed;
  }
  v.locked = imr;
  v.total = total_eq;
  v.equity = adj_eq;
  v.maintenance = mmr;
  uint8_t* at = pd_reserve(ctx, kEventBytes);
  if (at == nullptr) return kRowBufferFull;
  BalanceRecord ev;
  make_venue_event(ev, VenueId{ctx.venue}, "USD", v, row_ms, kBalanceRowAccount);
  ev.wall_ns = ctx.recv_ns;
  std::memcpy(at, &ev, sizeof ev);
  std::memcpy(at + kPdTscAt, &ctx.recv_tsc, sizeof ctx.recv_tsc);
  pd_commit(ctx, kEventBytes);
  return kRowDone;
}

// "balance_and_position": only the first "eventType" member of a row is looked at.
int pd_funding_scan(PrivateParseContext& ctx, od::object& row, PrivateParseResult& r) noexcept {
  for (auto member : row) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) != SUCCESS || f.unescaped_key().get(key) != SUCCESS) {
      return kRowMalformed;
    }
    if (key != "eventType") continue;
    std::string_view type;
    const simdjson::error_code e = f.value().get_string().get(type);
    if (e == SUCCESS && type == "funding_fee") {
      ++ctx.stats->funding_fee_rows;
      r.refresh_balances = 1;
    } else if (e != SUCCESS && e != simdjson::INCORRECT_TYPE) {
      return kRowMalformed;
    }
    return kRowDone;
  }
  return kRowDone;
}

enum class PdChannel : uint8_t { Orders, Positions, Funding, Account, Other };

PdChannel pd_channel(std::string_view channel, bool assets) noexcept {
  if (channel == "orders") return PdChannel::Orders;
  if (channel == "positions") return PdChannel::Positions;
  if (channel == "balance_and_position") return PdChannel::Funding;
  if (channel == "account" && assets) return PdChannel::Account;
  return PdChannel::Other;
}

// One "orders" row's events, from its members as read.
int pd_order_row(PrivateParseContext& ctx, const OrderRowFields& r) noexcept {
  PrivateFeedStats& stats = *ctx.stats;
  if (r.inst_id.empty() || r.ord_id.empty() || r.state.empty()) return kRowMalformed;
  ++stats.order_rows;
  const int32_t found = ctx.symbols != nullptr ? ctx.symbols->find(ctx.venue, r.inst_id) : -1;
  if (found < 0) {
    ++stats.unknown_instrument;
    return kRowDone;
  }
  const auto instrument = static_cast<uint32_t>(found);
  uint64_t client_order_id = 0;
  const ParsedClientOrderId own = parse_client_order_id(r.cl_ord_id);
  if (own.ok) {
    client_order_id = own.id.get();
  } else {
    ++stats.foreign_orders;
  }
  const int64_t u_ms = pd_int_or_zero(r.u_time);
  const int64_t cumulative = Qty::parse_or_zero(r.acc_fill_sz);
  const int64_t fill_qty = Qty::parse_or_zero(r.fill_sz);

  const bool filled = fill_qty > 0 && !r.trade_id.empty();
  if (filled) {
    PdFill fill;
    const ParsedValue px = parse_fixed8(r.fill_px);
    if (!px.ok) return kRowMalformed;
    fill.price = px.value;
    if (!r.fill_fee.empty()) {
      // OKX reports a charge as a negative fillFee; the engine books a charge as positive.
      const DecimalResult fee = parse_decimal_rounded(r.fill_fee);
      if (!fee || fee.value() == INT64_MIN) return kRowMalformed;
      fill.fee = -fee.value();
    }
    const int rc =
        pd_fill_event(ctx, instrument, client_order_id, r, fill, fill_qty, cumulative, u_ms);
    if (rc != kRowDone) return rc;
    ++stats.fills;
  }

  if (!r.amend_result.empty() && !r.req_id.empty()) {
    ++stats.amend_results;
    const ParsedClientOrderId req = parse_client_order_id(r.req_id);
    if (!req.ok) {
      ++stats.foreign_orders;
      return kRowDone;
    }
    if (r.amend_result == "0") {
      return pd_order_event(ctx, EventType::OrderAck, instrument, req.id.get(), r.ord_id, 1, 0,
                            u_ms);
    }
    if (r.amend_result == "-1") return pd_amend_reject(ctx, instrument, req.id.get(), r, u_ms);
  }

  if (r.state == "live") {
    if (!r.amend_result.empty() || filled) {
      if (!filled) ++stats.ignored;
      return kRowDone;
    }
    return pd_order_event(ctx, EventType::OrderAck, instrument, client_order_id, r.ord_id, 0, 0,
                          u_ms);
  }
  if (r.state == "canceled" || r.state == "mmp_canceled") {
    // Cancels the venue made on its own (self-trade prevention, and the like) end the order
    // as a status, not as the answer to a cancel this system sent.
    const EventType type =
        pd_user_cancel(r.cancel_source) ? EventType::OrderStatus : EventType::OrderCanceled;
    return pd_order_event(ctx, type, instrument, client_order_id, r.ord_id, 0, cumulative, u_ms);
  }
  if (!filled) ++stats.ignored;
  return kRowDone;
}

// Up to this many rows a push is read from its text; more go to the parser.
constexpr uint32_t kPdTextRows = 8;

enum class PdRun : uint8_t { Open, Closed, Broken };

// "key":"value" members, both plain strings, read from 64-byte windows: the window's quote
// mask once, then each member whose four quotes fall in it taken off the mask, so a
// member costs a few bit operations instead of two scans one behind the other. Stops at
// the first member of another form (Open, the cursor at its key), behind the row's '}'
// (Closed), or at a member not followed by ',' or '}' (Broken: the frame is given up on).
// Bytes no plain string holds (an escape, or one outside printable ASCII) anywhere in a
// window are gathered in stops, for the caller to give the frame up on: the window's
// members may hold them, and what else the window covers is text the frame must not hold
// either.
PdRun pd_string_members(Cursor& c, OrderRowFields& r, __m128i& stops) noexcept {
  std::string_view none;  // where members not of ours are put
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  // Printable ASCII, 0x20 to 0x7E, moved to -128 to -34: anything else compares above.
  const __m128i shift = _mm_set1_epi8(0x60);
  const __m128i last = _mm_set1_epi8(-34);
  while (c.end - c.p >= 64) {
    const char* const p = c.p;
    uint64_t quotes = 0;
    for (unsigned i = 0; i < 64; i += 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      quotes |= static_cast<uint64_t>(
                    static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, quote))))
                << i;
      stops = _mm_or_si128(stops, _mm_or_si128(_mm_cmpeq_epi8(w, slash),
                                               _mm_cmpgt_epi8(_mm_add_epi8(w, shift), last)));
    }
    unsigned start = 0;  // the member's opening quote
    for (;;) {
      // The member's four quotes, 64 where there are no more.
      const auto first = [](uint64_t m) noexcept {
        return m == 0 ? 64u : static_cast<unsigned>(__builtin_ctzll(m));
      };
      uint64_t m = quotes;
      const unsigned q0 = first(m);
      m &= m - 1;
      const unsigned q1 = first(m);
      m &= m - 1;
      const unsigned q2 = first(m);
      m &= m - 1;
      const unsigned q3 = first(m);
      if (q0 != start) {
        c.p = p + start;
        return PdRun::Open;
      }
      // A member running past the window: a new window from its key, or, when it does not
      // fit in one, the long way.
      if (q3 >= 62) {
        if (start == 0) return PdRun::Open;
        break;
      }
      if (p[q1 + 1] != ':' || q2 != q1 + 2) {
        c.p = p + start;
        return PdRun::Open;
      }
      *pd_order_field(r, std::string_view(p + q0 + 1, q1 - q0 - 1), &none) =
          std::string_view(p + q2 + 1, q3 - q2 - 1);
      const char after = p[q3 + 1];
      if (after == '}') {
        c.p = p + q3 + 2;
        return PdRun::Closed;
      }
      if (after != ',') return PdRun::Broken;
      quotes = m & (m - 1);
      start = q3 + 2;
    }
    c.p = p + start;
  }
  return PdRun::Open;
}

// One row's members from behind its '{' to behind its '}': ours must be plain strings,
// the others are stepped over.
bool pd_text_row(Cursor& c, OrderRowFields& r, __m128i& stops) noexcept {
  new (&r) OrderRowFields{};
  if (c.take('}')) return true;
  for (;;) {
    const PdRun run = pd_string_members(c, r, stops);
    if (run != PdRun::Open) return run == PdRun::Closed;
    // One member the long way: a value not a string, or near the frame's end.
    std::string_view key;
    if (!c.string(key) || !c.take(':')) return false;
    std::string_view* to = pd_order_field(r, key, nullptr);
    if (to != nullptr) {
      if (!c.string(*to)) return false;
    } else if (!c.skip()) {
      return false;
    }
    if (!c.take(',')) return c.take('}');
  }
}

}  // namespace

bool read_order_fields(od::object& row, OrderRowFields& out) noexcept {
  out = OrderRowFields{};
  for (auto member : row) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) != SUCCESS || f.unescaped_key().get(key) != SUCCESS) {
      return false;
    }
    std::string_view* to = pd_order_field(out, key, nullptr);
    if (to != nullptr && f.value().get_string().get(*to) != SUCCESS) return false;
  }
  return true;
}

bool read_balance_detail(od::object& detail, BalanceDetailFields& out) noexcept {
  return pd_read_strings(detail, out, kPdDetailKeys);
}

int parse_order_row(PrivateParseContext& ctx, od::object& row) noexcept {
  OrderRowFields r;
  if (!read_order_fields(row, r)) return kRowMalformed;
  return pd_order_row(ctx, r);
}

int parse_position_row(PrivateParseContext& ctx, od::object& row) noexcept {
  PrivateFeedStats& stats = *ctx.stats;
  PdPositionFields p;
  if (!pd_read_strings(row, p, kPdPositionKeys)) return kRowMalformed;
  ++stats.position_rows;
  if (p.pos_side == "long" || p.pos_side == "short") {
    ++stats.long_short_rows;
    return kRowDone;
  }
  const int32_t found = ctx.symbols != nullptr ? ctx.symbols->find(ctx.venue, p.inst_id) : -1;
  if (found < 0) {
    ++stats.unknown_instrument;
    return kRowDone;
  }
  int64_t qty = 0;
  if (!p.pos.empty()) {
    const ParsedValue v = parse_fixed8(p.pos);
    if (!v.ok) return kRowMalformed;
    qty = v.value;
  }
  uint8_t* at = pd_reserve(ctx, kEventBytes);
  if (at == nullptr) return kRowBufferFull;
  PdPositionEvent ev;
  std::memset(&ev, 0, sizeof ev);
  pd_stamp(ev, ctx, EventType::PositionReport, static_cast<uint32_t>(found),
           pd_int_or_zero(p.u_time));
  ev.qty = qty;
  const ParsedValue avg = parse_fixed8(p.avg_px);
  ev.avg_price = avg.ok ? avg.value : 0;
  std::memcpy(at, &ev, sizeof ev);
  pd_commit(ctx, kEventBytes);
  return kRowDone;
}

int parse_account_row(PrivateParseContext& ctx, od::object& row) noexcept {
  ++ctx.stats->account_rows;
  const uint32_t first = ctx.bytes;
  std::string_view total_eq, adj_eq, avail_eq, imr, mmr, u_time;
  struct Key {
    std::string_view key;
    std::string_view* text;
  };
  const Key keys[] = {{"totalEq", &total_eq}, {"adjEq", &adj_eq}, {"availEq", &avail_eq},
                      {"imr", &imr},          {"mmr", &mmr},      {"uTime", &u_time}};
  bool full = false;
  for (auto member : row) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) != SUCCESS || f.unescaped_key().get(key) != SUCCESS) {
      return kRowMalformed;
    }
    if (key == "details") {
      od::array details;
      if (f.value().get_array().get(details) != SUCCESS) return kRowMalformed;
      for (auto element : details) {
        od::object d;
        if (element.get_object().get(d) != SUCCESS) return kRowMalformed;
        if (pd_balance_detail(ctx, d, full) != kRowDone) return kRowMalformed;
      }
      continue;
    }
    for (const Key& k : keys) {
      if (k.key != key) continue;
      if (f.value().get_string().get(*k.text) != SUCCESS) return kRowMalformed;
      break;
    }
  }
  // The row's time stands for the elements that carry none.
  const int64_t row_ns = pd_ns(pd_int_or_zero(u_time));
  for (uint32_t at = first; at < ctx.bytes; at += kEventBytes) {
    int64_t ns = 0;
    std::memcpy(&ns, ctx.out + at + kPdTimeAt, sizeof ns);
    if (ns == 0) std::memcpy(ctx.out + at + kPdTimeAt, &row_ns, sizeof row_ns);
  }
  if (full) return kRowBufferFull;
  if (ctx.account_mode == 3 || ctx.account_mode == 4) {
    return pd_account_totals(ctx, total_eq, adj_eq, avail_eq, imr, mmr, pd_int_or_zero(u_time));
  }
  return kRowDone;
}

bool read_orders_text(PrivateParseContext& ctx, std::string_view frame,
                      PrivateParseResult& out) noexcept {
  Cursor c{frame.data(), frame.data() + frame.size()};
  if (!json_text::lit<"{\"arg\":{">(c)) return false;
  std::string_view channel;
  if (!json_text::members(c, [&](std::string_view key) noexcept {
        return key_eq<"channel">(key) ? c.string(channel) : c.skip();
      })) {
    return false;
  }
  if (channel.data() == nullptr || !key_eq<"orders">(channel) ||
      !json_text::lit<",\"data\":[">(c)) {
    return false;
  }
  // Every row is read before any is booked, so a frame given up on leaves nothing behind;
  // a row is cleared as it is read, not all eight for every push.
  union Rows {
    Rows() noexcept {}
    OrderRowFields row[kPdTextRows];
  } rows;
  uint32_t n = 0;
  __m128i stops = _mm_setzero_si128();
  if (!c.take(']')) {
    do {
      if (n == kPdTextRows || !c.take('{') || !pd_text_row(c, rows.row[n], stops)) return false;
      ++n;
    } while (c.take(','));
    if (!c.take(']')) return false;
  }
  if (!c.take('}') || c.p != c.end || _mm_movemask_epi8(stops) != 0) return false;
  // As parse_private_data books an "orders" push.
  PrivateFeedStats& stats = *ctx.stats;
  PrivateParseResult r;
  for (uint32_t i = 0; i < n; ++i) {
    const int rc = pd_order_row(ctx, rows.row[i]);
    if (rc == kRowMalformed) {
      ++stats.malformed;
      r.status = kPrivateMalformed;
      out = r;
      return true;
    }
    if (rc == kRowBufferFull) break;
  }
  if (ctx.events > 0) {
    r.status = kPrivateEvents;
    r.bytes = ctx.bytes;
    r.events = ctx.events;
  }
  out = r;
  return true;
}

PrivateParseResult parse_private_data(PrivateParseContext& ctx, std::string_view channel,
                                      od::value& data, PrivateParseResult in) noexcept {
  PrivateFeedStats& stats = *ctx.stats;
  PrivateParseResult r = in;
  const PdChannel route = pd_channel(channel, ctx.assets != nullptr);
  if (route != PdChannel::Positions) r.snapshot = 0;
  if (route == PdChannel::Other) {
    ++stats.ignored;
    return r;
  }
  auto malformed = [&stats, &r]() noexcept {
    ++stats.malformed;
    r.status = kPrivateMalformed;
    r.bytes = 0;
    r.events = 0;
    return r;
  };
  od::array rows;
  if (data.get_array().get(rows) != SUCCESS) return malformed();
  for (auto element : rows) {
    od::object row;
    if (element.get_object().get(row) != SUCCESS) return malformed();
    int rc = kRowDone;
    switch (route) {
      case PdChannel::Orders:
        rc = parse_order_row(ctx, row);
        break;
      case PdChannel::Positions:
        rc = parse_position_row(ctx, row);
        break;
      case PdChannel::Account:
        rc = parse_account_row(ctx, row);
        break;
      default:
        rc = pd_funding_scan(ctx, row, r);
        break;
    }
    if (rc == kRowMalformed) return malformed();
    if (rc == kRowBufferFull) break;
  }
  if (ctx.events > 0) {
    r.status = kPrivateEvents;
    r.bytes = ctx.bytes;
    r.events = ctx.events;
  }
  return r;
}

}  // namespace quovix::venues::okx
