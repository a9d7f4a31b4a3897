#pragma once
// What the private item readers share: optional fields, the item's venue time and the
// frame's event batch.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "quovix/venues/text/json_read.hpp"
#include "venues/bybit/private_items.hpp"

namespace quovix::venues::bybit::item_detail {

// An optional text: empty unless present as a string; false only for a broken document.
inline bool item_optional_text(simdjson::ondemand::object& item, std::string_view key,
                               std::string_view& out) noexcept {
  const venues::json::Got g = venues::json::text(item, key, out);
  if (g != venues::json::Got::Yes) out = {};
  return venues::json::optional(g);
}

// ms to ns; a value no clock gives (beyond year 2262) is "not given".
inline bool item_ms_fits(int64_t ms, int64_t& ns) noexcept {
  return !__builtin_mul_overflow(ms, int64_t{1'000'000}, &ns);
}
inline int64_t item_ms_to_ns(int64_t ms) noexcept {
  int64_t ns = 0;
  return item_ms_fits(ms, ns) ? ns : 0;
}

// The item's own time (a string of decimal ms, empty when absent) when it reads, else the
// frame's creationTime.
inline int64_t item_ms_of(const PrivateFrameContext& ctx, std::string_view text) noexcept {
  int64_t ns = 0;
  const DecimalResult r = text.empty() ? DecimalResult{} : parse_int(text);
  return r && item_ms_fits(r.value(), ns) ? r.value() : ctx.creation_ms;
}

// item_ms_of the item's member key; false only for a broken document.
inline bool item_venue_ms(const PrivateFrameContext& ctx, simdjson::ondemand::object& item,
                          std::string_view key, int64_t& ms) noexcept {
  std::string_view text;
  if (!item_optional_text(item, key, text)) return false;
  ms = item_ms_of(ctx, text);
  return true;
}

// The members of an order or execution item the event is made of, read by either reader
// (the on-demand one or the text reader of execution frames); absent optional texts are
// empty.
bool item_order_ref(PrivateFrameContext& ctx, std::string_view symbol, std::string_view order_id,
                    std::string_view link_id, std::string_view side, StreamOrderRef& ref) noexcept;

struct TradeTexts {
  std::string_view fee, currency, rate;  // optional
  std::string_view exec_id, price, qty, order_qty, leaves;
  int64_t venue_ms = 0;
  bool maker = false;
};
ItemStatus item_trade_fill(PrivateFrameContext& ctx, const StreamOrderRef& ref,
                           const TradeTexts& t) noexcept;
// Without orderQty and leavesQty (both empty), the execution's own quantity and none left.
void whole_when_unsized(TradeTexts& t) noexcept;
ItemStatus item_funding(PrivateFrameContext& ctx, std::string_view symbol,
                        std::string_view exec_id, std::string_view fee_text,
                        std::string_view currency, int64_t venue_ms) noexcept;

// Up to 40 bytes of text into an event's field, and its length.
template <class C>
inline void item_text40(C (&field)[40], uint8_t& len, std::string_view text) noexcept {
  const std::size_t n = text.size() < sizeof field ? text.size() : sizeof field;
  if (n != 0) std::memcpy(field, text.data(), n);
  len = static_cast<uint8_t>(n);
}

// Room for bytes more in the batch, or null with batch_full raised.
inline uint8_t* item_reserve(PrivateFrameContext& ctx, uint32_t bytes) noexcept {
  if (ctx.batch == nullptr || ctx.used > ctx.capacity || ctx.capacity - ctx.used < bytes) {
    ++ctx.counters.batch_full;
    return nullptr;
  }
  return ctx.batch + ctx.used;
}
inline void item_commit(PrivateFrameContext& ctx, uint32_t bytes) noexcept {
  ctx.used += bytes;
  ++ctx.count;
}

}  // namespace quovix::venues::bybit::item_detail
