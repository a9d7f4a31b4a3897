// The user.orders. and user.trades. notifications in the venue's compact form, read
// straight from the frame text with the market-data side's scanner (md_text.hpp):
//   {"jsonrpc":"2.0","method":"subscription","params":{"channel":"user.trades...",
//    "data":[{...},...]}}
// One pass over each entry takes the values of the members the readers use; the same
// resolution and staging as the parser's readers (user_updates.hpp) then follow. Whatever
// the parser would decide differently from its position, or might refuse, goes back to it.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "md_text.hpp"
#include "quovix/core/ids.hpp"
#include "user_updates.hpp"
#include "venues/deribit/numbers.hpp"
#include "venues/deribit/private_notifications.hpp"

namespace quovix::venues::deribit {
namespace {

using md_text::Cursor;
using md_text::key_is;

enum class PtKind : uint8_t { Absent, String, Scalar, Container };

// A member's value as written: a string's contents, a scalar's token, or a container.
struct PtValue {
  std::string_view text;
  PtKind kind;
};

enum : uint8_t {
  kPtInstrument,
  kPtOrderId,
  kPtLabel,
  kPtTradeId,
  kPtDirection,
  kPtPrice,
  kPtAmount,
  kPtFee,
  kPtLiquidity,
  kPtFeeCurrency,
  kPtTimestamp,
  kPtOrderState,
  kPtFilled,
  kPtUpdated,
  kPtMembers,
  kPtOther = kPtMembers,
};

constexpr std::string_view kPtLastUpdate = "last_update_timestamp";

// The member a key names, by length and first letter: most keys of an entry are none of
// them, and are told apart in one or two comparisons.
[[gnu::always_inline]] inline uint8_t pt_member(std::string_view k) noexcept {
  switch (k.size()) {
    case 3:
      return key_is(k, "fee") ? kPtFee : kPtOther;
    case 5:
      if (k[0] == 'p') return key_is(k, "price") ? kPtPrice : kPtOther;
      return key_is(k, "label") ? kPtLabel : kPtOther;
    case 6:
      return key_is(k, "amount") ? kPtAmount : kPtOther;
    case 8:
      if (k[0] == 't') return key_is(k, "trade_id") ? kPtTradeId : kPtOther;
      return key_is(k, "order_id") ? kPtOrderId : kPtOther;
    case 9:
      if (k[0] == 't') return key_is(k, "timestamp") ? kPtTimestamp : kPtOther;
      if (k[0] == 'd') return key_is(k, "direction") ? kPtDirection : kPtOther;
      return key_is(k, "liquidity") ? kPtLiquidity : kPtOther;
    case 11:
      return key_is(k, "order_state") ? kPtOrderState : kPtOther;
    case 12:
      return key_is(k, "fee_currency") ? kPtFeeCurrency : kPtOther;
    case 13:
      return key_is(k, "filled_amount") ? kPtFilled : kPtOther;
    case 15:
      return key_is(k, "instrument_name") ? kPtInstrument : kPtOther;
    case kPtLastUpdate.size():
      return std::memcmp(k.data(), kPtLastUpdate.data(), kPtLastUpdate.size()) == 0 ? kPtUpdated
                                                                                    : kPtOther;
    default:
      return kPtOther;
  }
}

// The members of one entry the readers use; a member not seen is absent, and its slot is
// left unwritten (clearing them all costs more than the walk's look-ups).
struct PtEntry {
  uint32_t seen = 0;
  PtValue v[kPtMembers];

  [[gnu::always_inline]] PtKind kind(uint8_t m) const noexcept {
    return (seen & (1u << m)) != 0 ? v[m].kind : PtKind::Absent;
  }
  [[gnu::always_inline]] bool string(uint8_t m) const noexcept { return kind(m) == PtKind::String; }
  [[gnu::always_inline]] std::string_view text(uint8_t m) const noexcept { return v[m].text; }
};

// One entry object's members. False when the text leaves the form, or when a member the
// readers use comes twice: which one the parser's unordered look-up finds depends on
// where it stands.
[[gnu::always_inline]] inline bool pt_members(Cursor& c, PtEntry& e) noexcept {
  if (!c.take('{')) return false;
  if (c.take('}')) return true;
  do {
    std::string_view key;
    if (!c.string(key) || !c.take(':')) return false;
    PtValue got;
    if (c.at('"')) {
      if (!c.string(got.text)) return false;
      got.kind = PtKind::String;
    } else if (c.at('{') || c.at('[')) {
      if (!c.skip()) return false;
      got.kind = PtKind::Container;
    } else {
      if (!c.token(got.text)) return false;
      got.kind = PtKind::Scalar;
    }
    const uint8_t m = pt_member(key);
    if (m != kPtOther) {
      const uint32_t bit = 1u << m;
      if ((e.seen & bit) != 0) return false;
      e.seen |= bit;
      e.v[m] = got;
    }
  } while (c.take(','));
  return c.take('}');
}

// As pj_fixed8 succeeds: the value's raw token, which for a string or a container starts
// with its quote or bracket and is no number.
[[gnu::always_inline]] inline bool pt_fixed8(const PtEntry& e, uint8_t m, int64_t& out) noexcept {
  if (e.kind(m) != PtKind::Scalar) return false;
  const std::string_view t = e.text(m);
  const char* p = t.data();
  const char* end = p + t.size();
  int64_t x = 0;
  if (!parse_fixed8_plain(p, end, x) || p != end) {
    const Fixed8 f = parse_fixed8(t);
    if (!f.ok) return false;
    x = f.value;
  }
  out = x;
  return true;
}

// As pj_int64 succeeds (read_json_int64 on the raw token); the token ends at a delimiter.
[[gnu::always_inline]] inline bool pt_int64(const PtEntry& e, uint8_t m, const char* frame_end,
                                            int64_t& out) noexcept {
  if (e.kind(m) != PtKind::Scalar) return false;
  const std::string_view t = e.text(m);
  Cursor c{t.data(), frame_end};
  int64_t x = 0;
  if (!c.int64(x) || c.p != t.data() + t.size()) return false;
  out = x;
  return true;
}

// The last entry's instrument and label: a frame's entries mostly share them, and a
// comparison costs less than the index's hash and the label's decoding.
struct PtLast {
  std::string_view name;
  int32_t found = -1;
  std::string_view label;
  ParsedClientOrderId id;
};

// One entry as read_user_update takes it; false where that finds it malformed.
bool pt_entry(PrivateParseContext& ctx, Cursor& from, bool is_trade, PtLast& last) noexcept {
  Cursor c = from;  // a local the compiler keeps in registers
  PtEntry e;
  if (!pt_members(c, e)) return false;
  from = c;
  if (!e.string(kPtInstrument) || !e.string(kPtOrderId)) return false;
  const std::string_view name = e.text(kPtInstrument);
  if (last.name.data() == nullptr || name != last.name) {
    last.name = name;
    last.found = find_user_instrument(ctx, name);
  }
  UserUpdateKey key;
  key.order_id = e.text(kPtOrderId);
  if (!resolve_user_instrument(ctx, last.found, key)) return true;
  if (!e.string(kPtLabel)) {
    ++ctx.stats->foreign_label;
  } else {
    const std::string_view label = e.text(kPtLabel);
    if (last.label.data() == nullptr || label != last.label) {
      last.label = label;
      last.id = parse_client_order_id(label);
    }
    resolve_user_label(ctx, last.id, key);
  }
  if (!is_trade) {
    OrderUpdateMembers m;
    if (!e.string(kPtOrderState)) return false;
    m.state = e.text(kPtOrderState);
    (void)pt_fixed8(e, kPtFilled, m.filled);
    (void)pt_int64(e, kPtUpdated, c.end, m.updated_ms);
    stage_order_update(ctx, key, m);
    return true;
  }
  int64_t price = 0;
  int64_t amount = 0;
  if (!e.string(kPtTradeId) || !e.string(kPtDirection) || !pt_fixed8(e, kPtPrice, price) ||
      !pt_fixed8(e, kPtAmount, amount)) {
    return false;
  }
  int64_t fee = 0;
  if (!pt_fixed8(e, kPtFee, fee)) fee = 0;
  int64_t timestamp = 0;
  const bool has_timestamp = pt_int64(e, kPtTimestamp, c.end, timestamp);
  if (!has_timestamp) timestamp = 0;
  // Built whole: member by member after a clearing, it costs a string store.
  const UserTradeMembers t{e.text(kPtTradeId),
                           e.text(kPtDirection),
                           e.string(kPtLiquidity) ? e.text(kPtLiquidity) : std::string_view{},
                           e.string(kPtFeeCurrency) ? e.text(kPtFeeCurrency) : std::string_view{},
                           price,
                           amount,
                           fee,
                           timestamp,
                           has_timestamp};
  stage_trade(ctx, key, t);
  return true;
}

// "data": one entry, or an array of them.
bool pt_data(PrivateParseContext& ctx, Cursor& c, bool is_trade) noexcept {
  PtLast last;
  if (!c.take('[')) return pt_entry(ctx, c, is_trade, last);
  if (c.take(']')) return true;
  do {
    if (!c.at('{') || !pt_entry(ctx, c, is_trade, last)) return false;
  } while (c.take(','));
  return c.take(']');
}

}  // namespace

bool read_user_channel_text(std::string_view frame, PrivateParseContext& ctx,
                            PrivateFrameResult& r) noexcept {
  Cursor c{frame.data(), frame.data() + frame.size()};
  std::string_view channel;
  if (frame.data() == nullptr || !md_text::notification_head(c, channel)) return false;
  const bool is_trade = channel.starts_with("user.trades.");
  if (!is_trade && !channel.starts_with("user.orders.")) return false;
  // Counted as read; all undone if the frame turns out to be the parser's.
  const RpcStats before = *ctx.stats;
  const uint32_t bytes = ctx.staged_bytes;
  const uint32_t events = ctx.staged_events;
  if (!pt_data(ctx, c, is_trade) || !md_text::notification_tail(c)) {
    *ctx.stats = before;
    ctx.staged_bytes = bytes;
    ctx.staged_events = events;
    return false;
  }
  r.kind = MdMessageClass::Notification;
  if (ctx.staged_events == 0) {
    r.status = MdFrameKind::Handled;
    return true;
  }
  r.status = MdFrameKind::Events;
  r.event_bytes = ctx.staged_bytes;
  r.event_count = ctx.staged_events;
  return true;
}

}  // namespace quovix::venues::deribit
