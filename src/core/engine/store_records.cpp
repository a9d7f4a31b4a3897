#include "quovix/core/store_records.hpp"

#include <cstring>

namespace quovix {
namespace {

void fill_order_header(const OrderView& view, int64_t now_ns, OrderRecord& out) noexcept {
  std::memset(&out, 0, sizeof out);
  out.length = kOrderRecordBytes;
  out.kind = kOrderRecordKind;
  out.version = kStoreRecordVersion;
  out.venue = view.slot.venue;
  out.instrument = view.slot.instrument;
  out.state_before = view.state_before;
  out.engine_ns = now_ns;
  out.engine_ns_copy = now_ns;
  out.slot = view.slot;
  // The slot's padding is whatever the view carried; the record promises zeros there.
  std::memset(out.slot.reserved0, 0, sizeof out.slot.reserved0);
}

uint8_t text_len(uint8_t len) noexcept {
  return len > kFillTextBytes ? static_cast<uint8_t>(kFillTextBytes) : len;
}

}  // namespace

void build_order_record(const OrderView& view, int64_t now_ns, OrderRecord& out) noexcept {
  fill_order_header(view, now_ns, out);
  out.outcome = view.outcome;
  if (view.outcome == static_cast<uint8_t>(OrderOutcome::RetiredFill)) {
    out.flags = kOrderRecordRetiredFill;
  } else if (view.closed) {
    out.flags = kOrderRecordClosed;
  }
}

void build_replaced_record(const OrderView& view, int64_t now_ns, OrderRecord& out) noexcept {
  fill_order_header(view, now_ns, out);
  out.flags = kOrderRecordClosed;
  out.replaced = 1;
  out.slot.client_id = view.replaced_id;
}

void build_fill_record(const FillBooking& fill, const OrderView& view, const FillEvent* event,
                       const Position& position, uint8_t instrument_venue, int64_t now_ns,
                       FillRecord& out) noexcept {
  std::memset(&out, 0, sizeof out);
  out.length = kFillRecordBytes;
  out.kind = kFillRecordKind;
  out.version = kStoreRecordVersion;
  out.instrument = fill.instrument;
  out.engine_ns = now_ns;
  out.engine_ns_copy = now_ns;
  out.price = fill.price;
  out.qty = fill.qty;
  out.qty_booked = fill.qty_booked;
  out.position = position.position;
  out.avg_price = position.avg_price;
  out.realized = position.realized;
  out.fees = position.fees;
  out.side = fill.side != 0 ? 1 : 0;

  uint8_t flags = 0;
  if (view.outcome == static_cast<uint8_t>(OrderOutcome::RetiredFill)) flags |= kFillRecordRetired;
  if (view.outcome == static_cast<uint8_t>(OrderOutcome::UnknownFill)) flags |= kFillRecordUnknown;
  if (view.closed) flags |= kFillRecordClosed;

  const bool event_order_id = event != nullptr && event->venue_order_id_len != 0;
  const char* order_id = event_order_id ? event->venue_order_id : view.slot.venue_order_id;
  const uint8_t order_id_len =
      text_len(event_order_id ? event->venue_order_id_len : view.slot.venue_order_id_len);
  std::memcpy(out.venue_order_id, order_id, order_id_len);
  out.venue_order_id_len = order_id_len;

  if (event != nullptr) {
    out.venue = event->header.venue;
    out.venue_ns = event->venue_ns;
    out.client_order_id =
        event->client_order_id != 0 ? event->client_order_id : view.slot.client_id;
    out.cumulative = event->cumulative;
    out.remaining = event->remaining;
    out.fee_booked = fill.fee_booked;
    out.fee_reported = event->fee;
    out.liquidity = event->liquidity;
    out.fee_kind = fill.fee_kind;
    const uint8_t exec_len = text_len(event->execution_id_len);
    std::memcpy(out.execution_id, event->execution_id, exec_len);
    out.execution_id_len = exec_len;
    out.estimate_settled = fill.estimate_settled > 0 ? fill.estimate_settled : 0;
  } else {
    flags |= kFillRecordFromStatus;
    out.venue = view.slot.venue != kNoVenueIndex ? view.slot.venue : instrument_venue;
    out.client_order_id = view.slot.client_id;
    out.cumulative = view.slot.filled;
    out.remaining = view.slot.qty - view.slot.filled;
  }
  out.flags = flags;
}

uint32_t publish_order(const OrderView& view, int64_t now_ns, StoreSink& sink) noexcept {
  if (!sink.present() || !view.known) return 0;
  uint32_t published = 0;
  OrderRecord record;
  if (view.replaced_id != 0) {
    build_replaced_record(view, now_ns, record);
    published += sink.write(&record, sizeof record) ? 1 : 0;
  }
  build_order_record(view, now_ns, record);
  published += sink.write(&record, sizeof record) ? 1 : 0;
  return published;
}

bool publish_fill(uint32_t instrument, uint8_t side, int64_t price, int64_t qty,
                  int64_t qty_booked, int64_t fee_booked, uint8_t fee_kind,
                  const OrderView& view, const FillEvent* event, const Position& position,
                  uint8_t instrument_venue, int64_t now_ns, StoreSink& sink,
                  int64_t estimate_settled) noexcept {
  if (!sink.present()) return false;
  const FillBooking fill{instrument, side,       price,    qty,
                         qty_booked, fee_booked, fee_kind, estimate_settled};
  FillRecord record;
  build_fill_record(fill, view, event, position, instrument_venue, now_ns, record);
  return sink.write(&record, sizeof record);
}

}  // namespace quovix
