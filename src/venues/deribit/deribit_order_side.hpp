#pragma once
// Order entry's own state: the requests written in the open batch, whether a send broke
// behind buffered frames, the counters; and the helpers of deribit_orders.cpp, nested so
// they reach the venue's tables. Venue thread only.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/core/json_writer.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "venues/deribit/deribit_venue.hpp"

namespace quovix::venues::deribit {

inline constexpr uint32_t kOrderBatch = 64;

struct DeribitVenue::OrderSide {
  explicit OrderSide(DeribitVenue& v) : venue(&v) {}

  // A request written in the open batch: what its refusal needs when the batch is not.
  struct Written {
    uint8_t kind;
    uint32_t instrument;
    uint64_t client_order_id;
    uint64_t replaced_id;
  };

  DeribitVenue* venue;
  Written written[kOrderBatch] = {};
  uint32_t written_count = 0;
  bool send_broke = false;
  OrderCounters counters;

  static OrderWire* wire(DeribitVenue& v) noexcept;
  static void begin_batch(DeribitVenue& v) noexcept;
  static void end_batch(DeribitVenue& v) noexcept;
  static void take_message(DeribitVenue& v, const uint8_t* message) noexcept;

  static void refuse(DeribitVenue& v, uint8_t kind, uint32_t instrument, uint64_t client_order_id,
                     RejectReason reason, std::string_view text) noexcept;
  static void refuse_table_full(DeribitVenue& v, const OrderCommandView& cmd) noexcept;
  // A new order or edit whose request did not go: its entry goes, the edited order is no
  // longer waiting for the edit.
  static void roll_back(DeribitVenue& v, uint8_t kind, uint64_t client_order_id,
                        uint64_t replaced_id) noexcept;
  static void count_sent(DeribitVenue& v, uint8_t kind, int delta) noexcept;
  static void fail_unwritten_batch(DeribitVenue& v, bool cut_in_flush) noexcept;
  // A request the venue may have carried out (kind 0 new, 1 cancel, 2 edit): counted and
  // WARNed with why (after the venue's error code, when not 0). No event: every entry stays
  // for the round the caller asks; marks are the caller's.
  static void outcome_unknown(DeribitVenue& v, uint8_t kind, uint64_t client_order_id,
                              std::string_view why, int32_t code = 0) noexcept;
  static void ask_reconcile(DeribitVenue& v) noexcept;

  // The request of one command into w; false when it cannot be written.
  static bool write_new(DeribitVenue& v, const OrderCommandView& cmd, JsonWriter& w) noexcept;
  static bool write_edit(DeribitVenue& v, const OrderCommandView& cmd, JsonWriter& w) noexcept;
  static bool write_cancel(DeribitVenue& v, const OrderCommandView& cmd, JsonWriter& w) noexcept;
};

}  // namespace quovix::venues::deribit
