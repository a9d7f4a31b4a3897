#pragma once
// The rounds that keep the engine's view of a venue's orders and balances true. An
// open-order round waits for the venue's execution replay (when the adapter runs one; a
// few seconds at most, then it goes on without it and the replay catches up behind),
// asks the adapter for its open orders and positions, publishes them as one contiguous
// block of type-15 records (begin, rows, end) and drops the order shadows the venue no
// longer holds. A balance round follows every completed open-order round and publishes
// the venue's own assets as one snapshot of type-28 rows.
//
// A block goes into the ring in one reservation or not at all: a round whose block the
// ring cannot take is retried like a failed one, so the engine never sees half a
// snapshot and no shadow is dropped on a snapshot it did not get.
//
// Venue thread only. Rows are built in vectors reserved at construction, so ordinary
// rounds do not allocate. Times are monotonic ns from the clock function.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/settlement.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"

namespace quovix {
struct RingWriter;
}  // namespace quovix

namespace quovix::venues {

class ReconcileHooks;

// Monotonic ns; the driver and the replay scheduler take theirs as a function so that
// tests run on one synthetic time.
using MonoClock = std::function<int64_t()>;
int64_t monotonic_ns() noexcept;

// One of the venue's asset codes: up to 8 characters, zero padded, then its length.
using ::quovix::AssetCode;

// Reasons of an open-order round; the higher one wins.
inline constexpr uint8_t kReconcileStartupSweep = 1;
inline constexpr uint8_t kReconcileOrdinary = 2;

// Adapters refuse new orders and replaces from this many orders working or in flight.
inline constexpr uint64_t kOrderTableFull = 7168;

struct OrderTableLatch {
  uint64_t refused = 0;           // ever
  uint64_t refused_at_latch = 0;  // refused when the latch closed
  bool latched = false;
};

// Each refusal of an order because the table is full; logs once per episode.
void warn_order_table_full(OrderTableLatch& latch, std::string_view venue_name,
                           uint64_t orders) noexcept;
// From every tick: reopens the latch once the table has room.
void note_order_table_room(OrderTableLatch& latch, std::string_view venue_name,
                           uint64_t orders) noexcept;

class ReconcileDriver {
 public:
  ReconcileDriver(ReconcileHooks& hooks, OrderMarks& marks, MonoClock clock = monotonic_ns);
  ReconcileDriver(const ReconcileDriver&) = delete;
  ReconcileDriver& operator=(const ReconcileDriver&) = delete;

  // With a table, rebuilds the venue's asset codes from it.
  void attach(std::string name, uint8_t venue, RingWriter* ring, const InstrumentTable* table);
  void collect_assets(const InstrumentTable& table, uint8_t venue);

  // Set once the adapter has its ring and can send signed account queries; while clear,
  // request, balance_tick and retries do nothing.
  void set_enabled(bool on) noexcept { enabled_ = on; }
  bool enabled() const noexcept { return enabled_; }

  void request(uint8_t reason);
  // The done hook of the adapter's execution replay.
  void on_replay_done(bool complete);

  // Open-order reply: a kind-1 row for the parser to fill (offsets 65 to 144).
  ReconcileRecord& add_order_row(uint32_t instrument);
  void add_position_row(uint32_t instrument, int64_t qty, int64_t entry_price);
  void on_snapshot_reply(uint64_t round, bool ok);

  void balance_tick();
  // flags 0: kept only for one of the venue's assets (ASCII case ignored); other flags
  // (an account-level row) keep the row whatever the code.
  void add_balance(std::string_view asset, const BalanceValues& values, uint8_t flags = 0);
  void on_balances_reply(uint64_t round, bool ok, int64_t venue_ms);

  void tick(int64_t now);
  void reset();
  // The open-order round (or the replay it waits for) lost what carried its replies: it
  // fails now, with why in the log, and is asked again as after any failed round.
  void abandon(std::string_view why);

  // State the adapters and tests read.
  uint64_t round() const noexcept { return round_; }
  uint64_t balance_round() const noexcept { return balance_round_; }
  bool in_flight() const noexcept { return in_flight_; }
  bool replaying() const noexcept { return replaying_; }
  bool balance_in_flight() const noexcept { return balance_in_flight_; }
  int64_t retry_at() const noexcept { return retry_at_; }
  int64_t balance_retry_at() const noexcept { return balance_retry_at_; }
  uint8_t retry_reason() const noexcept { return retry_reason_; }
  MarkWindow window() const noexcept { return window_; }
  uint64_t rounds_completed() const noexcept { return rounds_completed_; }
  uint64_t rounds_failed() const noexcept { return rounds_failed_; }
  uint64_t shadows_dropped() const noexcept { return shadows_dropped_; }
  // Rounds that stopped waiting for a replay which did not finish in time.
  uint64_t replay_waits_cut() const noexcept { return replay_waits_cut_; }
  uint64_t balance_rounds_published() const noexcept { return balance_rounds_published_; }
  uint64_t balance_rounds_failed() const noexcept { return balance_rounds_failed_; }
  const std::vector<AssetCode>& assets() const noexcept { return assets_; }

 private:
  void begin_round();
  bool begin_round_when_paced(int64_t now, bool at_once = false);
  void start();
  void finish();
  bool publish();
  void retry_later(std::string_view text);
  void start_balance_round();
  bool publish_balances(int64_t venue_ms);
  void retry_balances(std::string_view text);
  bool block_fits(uint64_t bytes, uint64_t records, std::string_view what);

  ReconcileHooks& hooks_;
  OrderMarks& marks_;
  MonoClock clock_;
  std::string name_;
  uint8_t venue_ = 255;
  RingWriter* ring_ = nullptr;

  bool enabled_ = false;
  bool replaying_ = false;
  bool replay_wait_logged_ = false;
  int64_t replay_started_ = 0;
  bool credit_started_ = false;
  int64_t round_credit_ns_ = 0;  // the pace's bucket: a round takes kRoundPaceNs of it
  int64_t credit_at_ = 0;
  uint64_t replay_waits_cut_ = 0;
  bool in_flight_ = false;
  bool executions_reconciled_ = false;
  uint8_t pending_reason_ = 0;
  uint8_t round_reason_ = 0;
  uint8_t retry_reason_ = 0;
  uint64_t round_ = 0;
  int64_t round_started_ = 0;
  int64_t retry_at_ = 0;
  MarkWindow window_{0, 0};
  uint64_t rounds_completed_ = 0;
  uint64_t rounds_failed_ = 0;
  uint64_t shadows_dropped_ = 0;
  std::vector<ReconcileRecord> order_rows_;
  std::vector<ReconcileRecord> position_rows_;
  std::vector<uint64_t> open_ids_;
  std::vector<ShadowRef> shadows_;
  std::vector<AssetCode> assets_;

  bool balance_in_flight_ = false;
  bool balance_wanted_ = false;
  uint64_t balance_round_ = 0;
  int64_t balance_started_ = 0;
  int64_t balance_retry_at_ = 0;
  uint64_t balance_rounds_published_ = 0;
  uint64_t balance_rounds_failed_ = 0;
  std::vector<BalanceRecord> balance_rows_;
};

}  // namespace quovix::venues
