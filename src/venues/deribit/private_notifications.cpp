/*
 * Turns parsed subscription frames of the private connection into 128-byte events appended to the
 * context's staging buffer, or into a portfolio record carried in the result.
 * dispatch_user_channel routes on the channel name; each order or trade entry then has its
 * instrument and label resolved before its own reader stages it. Staged bytes and events add up in
 * the context over a frame's entries and are copied into the result at the end, so the context
 * must start each frame with both at zero. The resolve and stage steps take plain values, which
 * lets the frame-text reader share them.
 */
#include "venues/deribit/private_notifications.hpp"

#include <cstring>
#include <limits>

#include "private_json.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/core/text.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "user_updates.hpp"
#include "venues/deribit/user_trades.hpp"

namespace quovix::venues::deribit {
namespace {

namespace od = simdjson::ondemand;
using pj::pj_soft;
using simdjson::SUCCESS;

constexpr std::string_view kPnRejectText = "rejected";
// The order-update layout shares the venue framework's offsets.
static_assert(kVenueTimeAt == 32 && kAckClientIdAt == 64 && kAckVenueIdAt == 72);
// The id's 40 bytes from 72 end at 112, so its length byte follows directly.
static_assert(kAckVenueIdLenAt == 112 && kCanceledLateQtyAt == 120);

// Copies exactly sizeof(T) bytes, so the argument's type sets the width written; memcpy makes any
// offset usable whatever its alignment.
template <class T>
void pn_put(uint8_t* buf, std::size_t at, T v) noexcept {
  std::memcpy(buf + at, &v, sizeof v);
}

// Entries staged before the bad one stay in the buffer and in ctx; with two good orders and a bad
// third, 256 bytes are there, but the result reports 0 bytes and 0 events.
PrivateFrameResult pn_malformed(RpcStats& stats, PrivateFrameResult r) noexcept {
  ++stats.malformed;
  r.status = MdFrameKind::Malformed;
  r.kind = MdMessageClass::Notification;
  r.event_bytes = 0;
  r.event_count = 0;
  return r;
}

// a - b, held at the int64 bounds: the USD amounts can be anything the venue writes.
int64_t pn_sub(int64_t a, int64_t b) noexcept {
  int64_t d = 0;
  // A difference can only overflow when the signs differ, so the sign of a tells which bound was
  // passed; a of 0 counts as the upper side.
  if (!__builtin_sub_overflow(a, b, &d)) return d;
  return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Bits of the members read_portfolio found readable.
enum : uint32_t {
  kPnCurrency = 1u << 0,
  kPnBalance = 1u << 1,
  kPnEquity = 1u << 2,
  kPnAvailable = 1u << 3,
  kPnInitial = 1u << 4,
  kPnMaintenance = 1u << 5,
  kPnUsdEquity = 1u << 6,
  kPnUsdInitial = 1u << 7,
  kPnUsdMaintenance = 1u << 8,
  kPnUsdMarginBalance = 1u << 9,
  kPnCross = 1u << 10,
};
// Without all six there is no record; the USD totals and the cross flag are optional.
constexpr uint32_t kPnRequired =
    kPnCurrency | kPnBalance | kPnEquity | kPnAvailable | kPnInitial | kPnMaintenance;

struct PnAmountKey {
  std::string_view name;
  uint32_t bit;
};
// The row order is also the index into amounts, which read_portfolio addresses by number (0 is
// balance, 8 is the USD margin balance). A row added or moved here must be matched there.
constexpr PnAmountKey kPnAmounts[] = {
    {"balance", kPnBalance},
    {"equity", kPnEquity},
    {"available_funds", kPnAvailable},
    {"initial_margin", kPnInitial},
    {"maintenance_margin", kPnMaintenance},
    {"total_equity_usd", kPnUsdEquity},
    {"total_initial_margin_usd", kPnUsdInitial},
    {"total_maintenance_margin_usd", kPnUsdMaintenance},
    {"total_margin_balance_usd", kPnUsdMarginBalance},
};

}  // namespace

// Walks the members once, in whatever order they come. Each occurrence of a key sets or clears its
// bit, so the last duplicate decides: a readable "equity" followed by an unreadable one counts as
// missing.
bool read_portfolio(od::object& summary, PortfolioRecord& out) noexcept {
  out = PortfolioRecord{};
  uint32_t seen = 0;
  int64_t amounts[std::size(kPnAmounts)] = {};
  for (auto member : summary) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return false;
    const od::raw_json_string key = f.key();
    od::value v = f.value();
    if (key.unsafe_is_equal("currency")) {
      const simdjson::error_code e = v.get_string().get(out.currency);
      // Errors that pj_soft does not accept end the walk at once; the others only leave the member
      // marked as missing.
      if (!pj_soft(e)) return false;
      seen = e == SUCCESS ? seen | kPnCurrency : seen & ~kPnCurrency;
      if (e != SUCCESS) out.currency = {};
      continue;
    }
    if (key.unsafe_is_equal("cross_collateral_enabled")) {
      bool on = false;
      const simdjson::error_code e = v.get_bool().get(on);
      if (!pj_soft(e)) return false;
      // A false flag and a softly unreadable one both clear the bit, so only a true one enables
      // the USD block below.
      seen = e == SUCCESS && on ? seen | kPnCross : seen & ~kPnCross;
      continue;
    }
    for (std::size_t i = 0; i < std::size(kPnAmounts); ++i) {
      if (!key.unsafe_is_equal(kPnAmounts[i].name)) continue;
      // A bad amount does not stop the walk. The check after it rejects the record if a required
      // amount is missing, while a bad USD total is tolerated.
      const bool read = get_fixed8(std::move(v), amounts[i]);
      seen = read ? seen | kPnAmounts[i].bit : seen & ~kPnAmounts[i].bit;
      break;
    }
  }
  if ((seen & kPnRequired) != kPnRequired || out.currency.empty()) {
    out = PortfolioRecord{};
    return false;
  }
  out.valid = 1;
  out.balance = amounts[0];
  out.equity = amounts[1];
  out.available_funds = amounts[2];
  out.initial_margin = amounts[3];
  out.maintenance_margin = amounts[4];
  constexpr uint32_t kUsd = kPnCross | kPnUsdInitial | kPnUsdMarginBalance;
  // The USD figures are filled in only when the flag, the initial margin and the margin balance
  // are all there; otherwise they stay zero from the reset at the top.
  if ((seen & kUsd) == kUsd) {
    out.cross_collateral = 1;
    out.usd_initial_margin = amounts[6];
    out.usd_margin_balance = amounts[8];
    const int64_t available = pn_sub(amounts[8], amounts[6]);
    // A margin balance of 50 against an initial margin of 80 gives -30, reported as 0 available.
    out.usd_available = available < 0 ? 0 : available;
    // Without a total equity the margin balance stands in for it, and a missing maintenance margin
    // below becomes 0.
    out.usd_equity = (seen & kPnUsdEquity) != 0 ? amounts[5] : amounts[8];
    out.usd_maintenance_margin = (seen & kPnUsdMaintenance) != 0 ? amounts[7] : 0;
  }
  return true;
}

PrivateFrameResult parse_portfolio_notification(RpcStats& stats, od::object& params,
                                                PrivateFrameResult initial) noexcept {
  PrivateFrameResult r = initial;
  r.kind = MdMessageClass::Notification;
  od::object data;
  if (params.find_field_unordered("data").get_object().get(data) == SUCCESS &&
      read_portfolio(data, r.portfolio)) {
    r.status = MdFrameKind::Events;
    r.event_bytes = 0;
    r.event_count = 0;
    return r;
  }
  // read_portfolio can stop early with the currency already filled in, so the record is cleared
  // again here.
  r.portfolio = PortfolioRecord{};
  return pn_malformed(stats, r);
}

// Only the state is required. A fill or timestamp with a soft error does not reject the entry,
// since neither decides the event type.
bool read_order_update(PrivateParseContext& ctx, od::object& entry,
                       const UserUpdateKey& key) noexcept {
  OrderUpdateMembers m;
  if (pj::pj_string(entry, "order_state", m.state) != SUCCESS) return false;
  if (!pj_soft(pj::pj_fixed8(entry, "filled_amount", m.filled))) return false;
  if (!pj_soft(pj::pj_int64(entry, "last_update_timestamp", m.updated_ms))) return false;
  stage_order_update(ctx, key, m);
  return true;
}

// Also called by the frame-text reader, so both paths count and stage alike. The key must already
// be resolved: its instrument, client id and multiplier go into the event unchecked.
void stage_order_update(PrivateParseContext& ctx, const UserUpdateKey& key,
                        const OrderUpdateMembers& m) noexcept {
  RpcStats& stats = *ctx.stats;
  ++stats.order_updates;

  EventType type;
  if (m.state == "open") {
    type = EventType::OrderAck;
  } else if (m.state == "rejected") {
    type = EventType::OrderReject;
  } else if (m.state == "cancelled") {
    type = EventType::OrderCanceled;
  } else {
    // Any other state, such as "filled", has already counted as an order update and also counts as
    // ignored, but stages nothing.
    ++stats.ignored;
    return;
  }
  // The sum is taken in 64 bits so that it cannot wrap. With a capacity of 32896, an event at
  // offset 32768 just fits and the next one is dropped; the caller goes on with the remaining
  // entries.
  if (ctx.staging == nullptr || ctx.staged_bytes + uint64_t{kEventBytes} > ctx.staging_capacity) {
    ++stats.staging_full;
    return;
  }

  alignas(8) uint8_t e[kEventBytes] = {};
  const EventHeader h{kEventBytes, type, kEventVersion, ctx.venue, 0, key.instrument};
  std::memcpy(e, &h, sizeof h);
  int64_t exchange_ns = 0;
  if (!md_time_ns(m.updated_ms, exchange_ns)) exchange_ns = 0;
  pn_put(e, kVenueTimeAt, exchange_ns);
  pn_put(e, offsetof(Event, wall_ns), ctx.recv_ns);
  pn_put(e, offsetof(Event, tsc), ctx.recv_tsc);
  pn_put(e, kAckClientIdAt, key.client_order_id);
  // A reject carries no venue order id: its reason byte lies at 72, where the other two types
  // start theirs, so the branches must stay exclusive.
  if (type == EventType::OrderReject) {
    e[offsetof(RejectEvent, reason)] = static_cast<uint8_t>(RejectReason::VenueReject);
    std::memcpy(e + offsetof(RejectEvent, text), kPnRejectText.data(), kPnRejectText.size());
    e[offsetof(RejectEvent, text_len)] = static_cast<uint8_t>(kPnRejectText.size());
  } else {
    Text40 id;
    copy_text40(id, key.order_id);
    std::memcpy(e + kAckVenueIdAt, id.data, sizeof id.data);
    e[kAckVenueIdLenAt] = id.len;
    if (type == EventType::OrderCanceled) {
      pn_put(e, kCanceledLateQtyAt, rescale_to_e8(m.filled, key.contract_multiplier));
    }
  }
  // The event is finished on the stack and appended whole; bytes and count then move together, as
  // the dispatcher reports both.
  std::memcpy(ctx.staging + ctx.staged_bytes, e, kEventBytes);
  ctx.staged_bytes += kEventBytes;
  ++ctx.staged_events;
}

// Kept apart from resolve_user_instrument so that the text reader can reuse a result for repeated
// names while each entry is still counted. No index gives -1, which is then treated as an unknown
// instrument.
int32_t find_user_instrument(const PrivateParseContext& ctx, std::string_view name) noexcept {
  return ctx.symbols != nullptr ? ctx.symbols->find(ctx.venue, name) : -1;
}

bool resolve_user_instrument(PrivateParseContext& ctx, int32_t found, UserUpdateKey& key) noexcept {
  // The index and the table are separate objects, so a found number is checked against the table's
  // count before it is used as a subscript.
  if (found < 0 || ctx.instruments == nullptr ||
      static_cast<uint32_t>(found) >= ctx.instruments->count) {
    ++ctx.stats->unknown_instrument;
    return false;
  }
  key.instrument = static_cast<uint32_t>(found);
  key.contract_multiplier = ctx.instruments->instruments[key.instrument].contract_multiplier;
  return true;
}

// A foreign label leaves client_order_id at its default 0, and the event is still staged.
void resolve_user_label(PrivateParseContext& ctx, const ParsedClientOrderId& id,
                        UserUpdateKey& key) noexcept {
  if (id.ok) {
    key.client_order_id = id.id.get();
  } else {
    ++ctx.stats->foreign_label;
  }
}

bool read_user_update(PrivateParseContext& ctx, od::object& entry, bool is_trade) noexcept {
  std::string_view name;
  std::string_view order_id;
  if (pj::pj_string(entry, "instrument_name", name) != SUCCESS) return false;
  if (pj::pj_string(entry, "order_id", order_id) != SUCCESS) return false;
  std::string_view label;
  const simdjson::error_code e = pj::pj_string(entry, "label", label);
  if (!pj_soft(e)) return false;
  UserUpdateKey key;
  key.order_id = order_id;
  // True here means skipped, not staged: returning false would make the dispatcher reject the
  // whole frame over one unknown instrument.
  if (!resolve_user_instrument(ctx, find_user_instrument(ctx, name), key)) return true;
  resolve_user_label(ctx, e == SUCCESS ? parse_client_order_id(label) : ParsedClientOrderId{}, key);
  return is_trade ? read_trade_update(ctx, entry, key) : read_order_update(ctx, entry, key);
}

// Entries are read and staged in document order, so an error shows up only after the earlier
// entries have been staged.
PrivateFrameResult dispatch_user_channel(od::object& root, PrivateParseContext& ctx,
                                         PrivateFrameResult initial) noexcept {
  RpcStats& stats = *ctx.stats;
  PrivateFrameResult r = initial;
  r.kind = MdMessageClass::Notification;
  od::object params;
  std::string_view channel;
  if (root.find_field_unordered("params").get_object().get(params) != SUCCESS ||
      params.find_field_unordered("channel").get_string().get(channel) != SUCCESS) {
    return pn_malformed(stats, r);
  }
  if (channel.starts_with("user.portfolio.")) {
    return parse_portfolio_notification(stats, params, initial);
  }
  const bool is_trade = channel.starts_with("user.trades.");
  // A channel of another kind is no error: it is counted as ignored and reported as handled.
  if (!is_trade && !channel.starts_with("user.orders.")) {
    ++stats.ignored;
    r.status = MdFrameKind::Handled;
    return r;
  }

  od::value data;
  od::json_type t{};
  if (params.find_field_unordered("data").get(data) != SUCCESS || pj::pj_type(data, t) != SUCCESS) {
    return pn_malformed(stats, r);
  }
  if (t == od::json_type::array) {
    od::array entries;
    if (data.get_array().get(entries) != SUCCESS) return pn_malformed(stats, r);
    for (auto item : entries) {
      od::object entry;
      if (std::move(item).get_object().get(entry) != SUCCESS ||
          !read_user_update(ctx, entry, is_trade)) {
        return pn_malformed(stats, r);
      }
    }
  } else if (t == od::json_type::object) {
    od::object entry;
    if (data.get_object().get(entry) != SUCCESS || !read_user_update(ctx, entry, is_trade)) {
      return pn_malformed(stats, r);
    }
  } else {
    return pn_malformed(stats, r);
  }

  // Reached with an empty array, or when each entry was skipped, ignored or dropped for lack of
  // room.
  if (ctx.staged_events == 0) {
    r.status = MdFrameKind::Handled;
    return r;
  }
  r.status = MdFrameKind::Events;
  r.event_bytes = ctx.staged_bytes;
  r.event_count = ctx.staged_events;
  return r;
}

}  // namespace quovix::venues::deribit
