#include "quovix/venues/events/user_event_layout.hpp"

#include <cstddef>
#include <cstring>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/text.hpp"

namespace quovix::venues {

void format_order_id(uint8_t* field, int64_t value) noexcept {
  char digits[kIntMaxChars];
  const std::size_t n = format_int(value, digits);
  std::memcpy(field, digits, n);
  std::memset(field + n, 0, 40 - n);
  field[40] = static_cast<uint8_t>(n);
}

std::size_t execution_id_text(char* out, int64_t trade_id, int64_t order_id,
                              int64_t cumulative) noexcept {
  if (trade_id >= 0) return format_int(trade_id, out);
  std::size_t n = format_int(order_id, out);
  out[n++] = '-';
  return n + format_int(cumulative, out + n);
}

void write_order_event(uint8_t* out, EventType type, const StreamStamp& at,
                       uint64_t client_order_id, int64_t order_id, int64_t cumulative,
                       uint8_t replaced) noexcept {
  OrderEvent ev{};
  ev.header = EventHeader{kEventBytes, type, kEventVersion, at.venue, 0, at.instrument};
  ev.venue_ns = at.venue_ns;
  ev.wall_ns = at.receive_ns;
  ev.tsc = at.receive_tsc;
  ev.client_order_id = client_order_id;
  format_order_id(reinterpret_cast<uint8_t*>(&ev) + offsetof(OrderEvent, venue_order_id), order_id);
  ev.replaced = replaced;
  ev.cumulative = cumulative;
  std::memcpy(out, &ev, sizeof ev);
}

void write_position_event(uint8_t* out, const StreamStamp& at, int64_t qty,
                          int64_t avg_price) noexcept {
  PositionEvent pos{};
  pos.header = EventHeader{kEventBytes,  EventType::PositionReport, kEventVersion, at.venue, 0,
                           at.instrument};
  pos.venue_ns = at.venue_ns;
  pos.wall_ns = at.receive_ns;
  pos.tsc = at.receive_tsc;
  pos.qty = qty;
  pos.avg_price = avg_price;
  std::memcpy(out, &pos, sizeof pos);
}

void write_fill_event(uint8_t* out, const StreamStamp& at, const StreamFill& f) noexcept {
  char order_text[kIntMaxChars];
  char trade_text[kExecutionIdChars];
  FillFields fill;
  fill.client_order_id = ClientOrderId{f.client_order_id};
  fill.venue_order_id = std::string_view(order_text, format_int(f.order_id, order_text));
  fill.trade_id = std::string_view(
      trade_text, execution_id_text(trade_text, f.trade_id, f.order_id, f.cumulative));
  fill.side = f.side;
  fill.price = f.price;
  fill.qty = f.qty;
  fill.fee = f.fee;
  fill.fee_asset = f.fee_asset;
  fill.liquidity = f.maker ? FillLiquidity::Maker : FillLiquidity::Taker;
  fill.cumulative = f.cumulative;
  fill.remaining = f.remaining;
  write_fill_event(out, at, fill);
}

FeeAsset fee_asset_of(const InstrumentTable& table, uint32_t instrument, std::string_view asset,
                      int64_t fee) noexcept {
  if (fee == 0 || asset.empty()) return FeeAsset::Quote;
  const uint32_t count = table.count < kMaxInstruments ? table.count : kMaxInstruments;
  const Instrument* ins = instrument < count ? &table.instruments[instrument] : nullptr;
  if (ins != nullptr && iequals(asset, ins->quote_view())) return FeeAsset::Quote;
  if (ins != nullptr && iequals(asset, ins->base_view())) return FeeAsset::Base;
  return FeeAsset::Other;
}

}  // namespace quovix::venues
