#pragma once
// Order entry's own state and steps (lt_orders.cpp, lt_replies.cpp, lt_trade.cpp,
// lt_kill.cpp): the open batch with what it wrote on the trade connection, the tx_info and
// frame buffers every transaction is built in, the trade replies' reader, the nonce query
// latch, the reply round trips and the counters of the status block. Nested, so the steps
// reach the venue's members. Venue thread only (the kill switch touches none of it);
// private to the venue's files.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "quovix/core/reasons.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "venues/lighter/lighter_venue.hpp"
#include "venues/lighter/tx_writers.hpp"
#include "venues/lighter/ws_messages.hpp"

namespace quovix::net {
struct HttpResponse;
}

namespace quovix::venues::lighter {

// Commands per batch (one corked write), and the most reply round trips kept.
inline constexpr uint32_t kLtOrderBatch = 64;
inline constexpr std::size_t kLtRoundTrips = 100'000;
// Client order indexes the venue takes.
inline constexpr uint64_t kLtMaxClientOrderIndex = (uint64_t{1} << 48) - 1;

struct LighterVenue::OrderSide {
  // One engine command as order entry reads it (kind as Entry's).
  struct Command {
    uint8_t kind = kEntryNew;
    uint32_t instrument = 0;
    uint64_t client_order_id = 0;
    uint64_t replaced_client_order_id = 0;  // replace only
    std::string_view venue_order_id;        // cancel: the engine's text of it
    uint8_t side = 0;                       // 0 buy, 1 sell
    uint8_t order_type = 0;                 // 0 limit, 1 market, 2 post-only
    uint8_t time_in_force = 0;              // 0 GTC, 1 IOC, 2 FOK
    uint8_t reduce_only = 0;
    int64_t price = 0;
    int64_t quantity = 0;
    uint64_t engine_stamp = 0;  // the command's TSC stamp, 0 none
  };

  // A transaction the open batch wrote on the trade connection.
  struct BatchRecord {
    Entry entry;
    uint64_t request_id = 0;
  };

  struct Counters {
    uint64_t commands = 0;  // other than cancels
    uint64_t skipped = 0;   // ring records that were not commands
    uint64_t creates_sent = 0;
    uint64_t cancels_sent = 0;
    uint64_t modifies_sent = 0;
    uint64_t frames_unwritten = 0;  // trade frames that went over REST or were lost
    RateRefusalCounts rate_refused;
    uint64_t rate_refusals = 0;  // local refusals and venue throttles
    uint64_t quota_refused = 0;
    uint64_t failed_batches = 0;
  };

  BatchRecord batch[kLtOrderBatch];
  uint32_t batch_count = 0;
  bool in_batch = false;
  // A frame refused behind frames already corked: the session broke under the batch.
  bool send_broke = false;
  bool nonce_in_flight = false;
  OrderTableLatch table_latch;
  Counters counters;
  // Reply round trips in ms, the tick's latency log takes and clears them.
  std::vector<int64_t> round_trips_ms;
  std::unique_ptr<MessageReader> reader;  // trade frames and sendTx bodies
  alignas(64) char tx_info[kTxInfoCapacity];
  alignas(64) char frame[kTradeFrameCapacity];

  // Runs at the end of the venue's constructor.
  static void on_construct(LighterVenue& v);
  // Order entry's figures into the staged status block (publish_status).
  static void stage_status(LighterVenue& v) noexcept;

  // ---- lt_orders.cpp ----
  static void begin_batch(LighterVenue& v) noexcept;
  static void take_message(LighterVenue& v, const uint8_t* message) noexcept;
  static void end_batch(LighterVenue& v) noexcept;
  // Admission, amounts, signing and sending of one command; a refusal is one event.
  static void enter_order(LighterVenue& v, const Command& cmd) noexcept;
  static void new_order(LighterVenue& v, const Command& cmd, int64_t now) noexcept;
  static void replace(LighterVenue& v, const Command& cmd, int64_t now) noexcept;
  static void cancel(LighterVenue& v, const Command& cmd, int64_t now) noexcept;
  static void refuse_command(LighterVenue& v, const Command& cmd, RejectReason reason,
                             std::string_view text) noexcept;
  // The instrument's market, null when it has none (ids past the table included).
  static const MarketSlot* market_of(const LighterVenue& v, uint32_t instrument) noexcept;
  // Events: a reject (6) or, for a cancel, a cancel reject (8); an acknowledgement (5); an
  // end (7 canceled, 10 status) with the venue's filled amount.
  // flags: kRejectOutcomeOpen when the venue leaves open whether the order filled.
  static void post_refusal(LighterVenue& v, bool is_cancel, uint32_t instrument,
                           uint64_t client_order_id, RejectReason reason, int64_t code,
                           std::string_view text, uint8_t flags = 0) noexcept;
  static void post_ack(LighterVenue& v, uint32_t instrument, uint64_t client_order_id,
                       int64_t venue_order_index, bool amend, int64_t venue_ns) noexcept;
  static void post_end(LighterVenue& v, uint8_t type, uint32_t instrument, uint64_t client_order_id,
                       int64_t venue_order_index, int64_t filled, int64_t venue_ns) noexcept;

  // ---- lt_replies.cpp ----
  // On the trade connection when it is up and takes the frame, else POST sendTx; false when
  // neither road took it.
  static bool send_tx(LighterVenue& v, uint8_t tx_type, std::string_view tx_info,
                      const Entry& entry) noexcept;
  static Pending& claim_pending(LighterVenue& v, uint64_t request_id) noexcept;
  static void on_tx_reply(LighterVenue& v, const Pending& p, const SendTxReply& reply) noexcept;
  static void on_rest_reply(LighterVenue& v, const Pending& p,
                            const net::HttpResponse& response) noexcept;
  // A transaction whose fate the venue did not tell: the shadow stays for a reconcile.
  static void outcome_unknown(LighterVenue& v, const Entry& entry, std::string_view why) noexcept;
  // The signed CancelAll's tx_info into out; empty when it cannot be built.
  static std::string_view build_cancel_all(LighterVenue& v, uint8_t time_in_force, int64_t time_ms,
                                           bool fresh, char* out, std::size_t capacity) noexcept;
};

}  // namespace quovix::venues::lighter
