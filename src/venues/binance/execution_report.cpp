#include <cstddef>
#include <cstring>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/user_event_layout.hpp"
#include "quovix/venues/text/json_read.hpp"
#include "venues/binance/user_events.hpp"

namespace quovix::venues::binance {
namespace {

using json::Got;
namespace od = simdjson::ondemand;

constexpr int64_t kMsToNs = 1'000'000;

bool required(Got g) noexcept { return g == Got::Yes; }

// An optional text: empty unless present as a string (null included).
bool optional_text(od::object& o, std::string_view key, std::string_view& out) noexcept {
  const Got g = json::text(o, key, out);
  if (g != Got::Yes) out = {};
  return json::optional(g);
}

}  // namespace

bool parse_execution_report(od::object& e, ExecutionReport& r) noexcept {
  return required(json::int64(e, "E", r.event_ms)) && required(json::text(e, "s", r.symbol)) &&
         required(json::text(e, "c", r.client_order_id)) && required(json::text(e, "S", r.side)) &&
         required(json::text(e, "q", r.order_qty)) && required(json::text(e, "p", r.order_price)) &&
         optional_text(e, "C", r.orig_client_order_id) &&
         required(json::text(e, "x", r.execution_type)) &&
         required(json::text(e, "X", r.order_status)) && optional_text(e, "r", r.reject_reason) &&
         required(json::int64(e, "i", r.order_id)) && required(json::text(e, "l", r.last_qty)) &&
         required(json::text(e, "z", r.cumulative_qty)) &&
         required(json::text(e, "L", r.last_price)) && optional_text(e, "n", r.commission) &&
         optional_text(e, "N", r.commission_asset) &&
         required(json::int64(e, "T", r.transaction_ms)) &&
         [&] {
           const Got t = json::int64(e, "t", r.trade_id);
           if (t != Got::Yes) r.trade_id = -1;
           return json::optional(t);
         }() &&
         [&] {
           const Got m = json::boolean(e, "m", r.maker);
           if (m != Got::Yes) r.maker = false;
           return json::optional(m);
         }();
}

UserEventResult UserEventParser::map_execution_report(od::object& event, int64_t receive_ns,
                                                      uint64_t receive_tsc,
                                                      uint8_t* buffer) noexcept {
  ExecutionReport r;
  r.trade_id = -1;
  if (!parse_execution_report(event, r)) return count_malformed({});
  // Only the exact words: a side read wrongly would book the fill the wrong way round.
  uint8_t side = 0;
  if (r.side == "SELL") {
    side = 1;
  } else if (r.side != "BUY") {
    return count_malformed({});
  }
  int64_t venue_ns = 0;
  if (__builtin_mul_overflow(r.transaction_ms, kMsToNs, &venue_ns)) return count_malformed({});

  const int32_t found = symbols_->find(lookup_venue_, r.symbol);
  if (found < 0) {
    ++stats_.unknown_symbols;
    return UserEventResult{UserEventStatus::UnknownSymbol, 0};
  }
  const auto instrument = static_cast<uint32_t>(found);

  const bool canceled = r.execution_type == "CANCELED";
  const std::string_view id_text =
      canceled && !r.orig_client_order_id.empty() ? r.orig_client_order_id : r.client_order_id;
  const ParsedClientOrderId parsed = parse_client_order_id(id_text);
  uint64_t client_order_id = 0;
  if (parsed.ok) {
    client_order_id = parsed.id.get();
  } else {
    ++stats_.foreign_orders;
  }

  const ParsedValue cumulative = parse_fixed8(r.cumulative_qty);
  if (!cumulative.ok) return count_malformed({});
  ++stats_.execution_reports;

  const std::string_view x = r.execution_type;
  const bool ack = x == "NEW" || x == "REPLACED";
  const bool status = x == "EXPIRED" || x == "TRADE_PREVENTION";
  const StreamStamp stamp{venue_, instrument, venue_ns, receive_ns, receive_tsc};
  if (ack || canceled || status) {
    const EventType type = ack        ? EventType::OrderAck
                           : canceled ? EventType::OrderCanceled
                                      : EventType::OrderStatus;
    write_order_event(buffer, type, stamp, client_order_id, r.order_id, ack ? 0 : cumulative.value,
                      ack && x == "REPLACED" ? 1 : 0);
    return UserEventResult{UserEventStatus::Events, 1};
  }

  if (x == "REJECTED") {
    RejectEvent ev{};
    ev.header =
        EventHeader{kEventBytes, EventType::OrderReject, kEventVersion, venue_, 0, instrument};
    std::memcpy(ev.fields + (kVenueTimeAt - 12), &venue_ns, sizeof venue_ns);
    ev.wall_ns = receive_ns;
    ev.tsc = receive_tsc;
    ev.client_order_id = client_order_id;
    ev.reason = r.reject_reason == "INSUFFICIENT_BALANCES" ? RejectReason::InsufficientBalance
                                                           : RejectReason::VenueReject;
    Text40 text;
    copy_text40(text, r.reject_reason);
    std::memcpy(ev.text, text.data, sizeof ev.text);
    ev.text_len = text.len;
    std::memcpy(buffer, &ev, sizeof ev);
    return UserEventResult{UserEventStatus::Events, 1};
  }

  if (x != "TRADE") return count_ignored({});

  const ParsedValue last_qty = parse_fixed8(r.last_qty);
  const ParsedValue last_price = parse_fixed8(r.last_price);
  const ParsedValue order_qty = parse_fixed8(r.order_qty);
  int64_t leaves = 0;
  if (!last_qty.ok || !last_price.ok || !order_qty.ok ||
      __builtin_sub_overflow(order_qty.value, cumulative.value, &leaves)) {
    return count_malformed({});
  }

  int64_t fee = 0;
  if (!r.commission.empty()) {
    const ParsedValue c = parse_fixed8(r.commission);
    if (c.ok) {
      fee = c.value;
    } else if (++stats_.bad_commission == 1) {
      char trade_text[kExecutionIdChars];
      const std::size_t n = execution_id_text(trade_text, r.trade_id, r.order_id, cumulative.value);
      QUOVIX_LOG_WARN("{}: commission '{}' of execution {} is unreadable: its fee is booked as 0",
                      venue_name_, r.commission, std::string_view(trade_text, n));
    }
  }
  const StreamFill fill{client_order_id,
                        r.order_id,
                        r.trade_id,
                        last_price.value,
                        last_qty.value,
                        cumulative.value,
                        leaves,
                        fee,
                        side,
                        r.maker,
                        fee_asset_of(*table_, instrument, r.commission_asset, fee)};
  write_fill_event(buffer, stamp, fill);
  return UserEventResult{UserEventStatus::Events, 1};
}

}  // namespace quovix::venues::binance
