/*
 * Flattens one raw order command into a single view whose fields mean the same for new, cancel and
 * replace commands. The type in the head picks the wire layout, and each field is then copied out
 * at its offset in that layout's struct.
 */
#include "quovix/venues/orders/order_command_view.hpp"

#include <cstddef>
#include <cstring>

namespace quovix::venues {

namespace {

// Fields at their wire offsets: the ring bytes are read, never aliased as another type.
template <class T>
T load(const OrderCommand& cmd, std::size_t offset) noexcept {
  T v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&cmd) + offset, sizeof v);
  return v;
}

// The result points into cmd and owns nothing, so cmd must outlive it unchanged. A stated length
// above kVenueOrderIdBytes is cut to that size.
std::string_view venue_id_text(const OrderCommand& cmd, std::size_t text_at,
                               std::size_t len_at) noexcept {
  const auto len = load<uint8_t>(cmd, len_at);
  return {reinterpret_cast<const char*>(&cmd) + text_at,
          len <= kVenueOrderIdBytes ? len : std::size_t{kVenueOrderIdBytes}};
}

}  // namespace

// Returns false for a type outside the three order commands; out then holds defaults plus the
// instrument.
bool view_order_command(const OrderCommand& cmd, OrderCommandView& out) noexcept {
  // Clears what an earlier call left, since a cancel, for example, sets no price or quantity.
  out = OrderCommandView{};
  out.instrument = cmd.head.instrument;
  switch (cmd.head.type) {
    case kTypeNewOrder:
      out.kind = 0;
      out.client_order_id = load<uint64_t>(cmd, offsetof(NewOrderCommand, client_id));
      out.price = load<int64_t>(cmd, offsetof(NewOrderCommand, price));
      out.qty = load<int64_t>(cmd, offsetof(NewOrderCommand, qty));
      out.side = load<uint8_t>(cmd, offsetof(NewOrderCommand, side));
      out.order_type = load<uint8_t>(cmd, offsetof(NewOrderCommand, order_type));
      out.time_in_force = load<uint8_t>(cmd, offsetof(NewOrderCommand, tif));
      out.reduce_only = load<uint8_t>(cmd, offsetof(NewOrderCommand, reduce_only));
      return true;
    case kTypeCancelOrder:
      out.kind = 1;
      out.client_order_id = load<uint64_t>(cmd, offsetof(CancelCommand, client_id));
      out.venue_order_id = venue_id_text(cmd, offsetof(CancelCommand, venue_order_id),
                                         offsetof(CancelCommand, venue_order_id_len));
      return true;
    case kTypeReplaceOrder:
      out.kind = 2;
      // A replace carries two ids: the new order's goes to client_order_id, the replaced order's
      // to orig_client_order_id.
      out.client_order_id = load<uint64_t>(cmd, offsetof(ReplaceCommand, new_client_id));
      out.orig_client_order_id = load<uint64_t>(cmd, offsetof(ReplaceCommand, client_id));
      out.venue_order_id = venue_id_text(cmd, offsetof(ReplaceCommand, venue_order_id),
                                         offsetof(ReplaceCommand, venue_order_id_len));
      out.price = load<int64_t>(cmd, offsetof(ReplaceCommand, new_price));
      out.qty = load<int64_t>(cmd, offsetof(ReplaceCommand, new_qty));
      return true;
    default:
      return false;
  }
}

}  // namespace quovix::venues
