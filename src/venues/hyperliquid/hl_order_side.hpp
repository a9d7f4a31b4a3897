#pragma once
// Order entry's own state and steps (hl_orders.cpp, hl_dispatch.cpp): the open batch's four
// lists with their entries, what the batch wrote on the trade connection, the request
// buffer every action is built in, the action being sent, the post-id counter and the
// counters of the status block. Nested, so the steps reach the venue's members. Venue
// thread only; private to the venue's files.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quovix/core/reasons.hpp"
#include "quovix/venues/orders/order_command_view.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "venues/hyperliquid/actions.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"

namespace quovix::venues::hyperliquid {

// Commands per batch, and the request buffer an action is built in.
inline constexpr uint32_t kOrderBatch = 64;
inline constexpr std::size_t kRequestBytes = 16384;

// Entry kinds (the command kinds).
inline constexpr uint8_t kEntryOrder = 0;
inline constexpr uint8_t kEntryCancel = 1;
inline constexpr uint8_t kEntryModify = 2;

struct HyperliquidVenue::OrderSide {
  // One of the batch's lists: its elements and their entries, in the same order.
  template <class T>
  struct List {
    T items[kOrderBatch];
    Entry entries[kOrderBatch];
    uint32_t count = 0;
  };

  struct Counters {
    uint64_t commands = 0;  // non-cancel commands received
    uint64_t skipped = 0;   // ring records that were not commands
    RateRefusalCounts rate_refused;  // local rate-limit refusals, commands and actions
    uint64_t budget_refused = 0;     // "local rate limit: address budget"
    uint64_t failed_sends = 0;       // a post that went over REST instead, or not at all
    uint64_t orders_sent = 0;
    uint64_t cancels_sent = 0;
    uint64_t modifies_sent = 0;
    uint64_t failed_batches = 0;  // a flush that did not get its posts out
  };

  List<CancelById> cancels;
  List<CancelByCloid> cancels_by_cloid;
  List<ModifyWire> modifies;
  List<OrderFigures> orders;  // written by write_order_action
  // What the open batch posted on the trade connection.
  Entry written[kOrderBatch];
  uint32_t written_count = 0;
  uint64_t post_ids[kOrderBatch];
  uint32_t post_count = 0;
  bool in_batch = false;
  OrderBatchTimes times;  // read once a batch
  // A post refused behind frames already corked: the session broke under the batch.
  bool send_broke = false;
  uint64_t last_post_id = 0;
  OrderTableLatch table_latch;
  Counters counters;
  alignas(64) char request[kRequestBytes];
  ActionBuffer action;

  // Runs at the end of the venue's constructor.
  static void on_construct(HyperliquidVenue& v);

  // ---- hl_orders.cpp ----
  static void begin_batch(HyperliquidVenue& v) noexcept;
  // One order-ring record of the batch.
  static void take_message(HyperliquidVenue& v, const uint8_t* message) noexcept;
  static void end_batch(HyperliquidVenue& v) noexcept;
  // Checks one command: into the batch's lists, or refused.
  static void check_command(HyperliquidVenue& v, const OrderCommandView& cmd) noexcept;
  static void new_order(HyperliquidVenue& v, const OrderCommandView& cmd, int64_t now) noexcept;
  static void modify(HyperliquidVenue& v, const OrderCommandView& cmd, int64_t now) noexcept;
  static void cancel(HyperliquidVenue& v, const OrderCommandView& cmd) noexcept;
  // The shadow of an order or modify going into the batch with the quantity it sends,
  // stamped and stored, and the action counted by the rate; false when the command was
  // refused (table full).
  static bool book_shadow(HyperliquidVenue& v, const OrderCommandView& cmd, int64_t quantity,
                          OrderShadow& s, int64_t now) noexcept;
  // Encodes and sends the lists, then uncorks; false when the batch's posts were lost.
  static bool flush_actions(HyperliquidVenue& v) noexcept;
  // A cancel as a cancel reject (type 8), anything else as a reject (type 6).
  static void reject_command(HyperliquidVenue& v, const OrderCommandView& cmd,
                             RejectReason reason, std::string_view text) noexcept;
  // The instrument's asset entry, null without one (ids past the table included).
  static const AssetEntry* asset_of(const HyperliquidVenue& v, uint32_t instrument) noexcept;

  // ---- hl_dispatch.cpp ----
  // The action in `action` for entries (at most 40): admitted, nonced, signed and posted on
  // the trade connection, else over REST; refused entries become events.
  static void send_action(HyperliquidVenue& v, ActionKind kind,
                          std::span<const Entry> entries) noexcept;
  // The next post id; both transports take from it.
  static uint64_t take_post_id(HyperliquidVenue& v) noexcept { return ++v.order_side().last_post_id; }
  // The sent counters of entries, up (delta 1) or down (-1).
  static void count_sent(HyperliquidVenue& v, std::span<const Entry> entries, int delta) noexcept;
};

}  // namespace quovix::venues::hyperliquid
