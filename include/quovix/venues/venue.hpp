#pragma once
// The connector through which the live session drives one trading venue. Built on the
// session thread by the registry, asked for reference data and fees there, bound to the
// session's rings by attach, then run on its own network thread: connect, a loop of
// reactor polls, poll and drain_commands, and disconnect at the end. Slots called from
// other threads are posted to that thread's reactor; read_status and the rate status are
// the only state read directly from any thread, each through its sequence lock.
//
// Every exchange adapter also derives from ReconcileHooks, through which the reconcile
// driver and the replay code ask it for data.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/audit_fill.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/treasury_transfer.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "quovix/venues/status/venue_status.hpp"

namespace quovix {
class InstrumentIndex;
class MsgRing;
struct InstrumentTable;
struct Instrument;
struct RingWriter;
struct TscCalibration;
namespace net {
class Reactor;
}
}  // namespace quovix

namespace quovix::venues {

struct OrderCommand;
class ReplaySchedulerBase;
class ReconcileDriver;

using ::quovix::VenueId;

// What readiness() answers: five bytes, byte 0 lowest of one 64-bit word.
struct VenueReadiness {
  uint8_t amends = 0;          // can amend a working order in place
  uint8_t ready = 1;           // always 1
  uint8_t ws_orders = 0;       // order entry over a WebSocket API
  uint8_t private_stream = 0;  // a private (user) stream is configured
  uint8_t transfers = 0;       // can send internal transfers
  uint8_t reserved[3] = {};

  uint64_t packed() const noexcept {
    return uint64_t{amends} | uint64_t{ready} << 8 | uint64_t{ws_orders} << 16 |
           uint64_t{private_stream} << 24 | uint64_t{transfers} << 32;
  }
};
static_assert(sizeof(VenueReadiness) == 8);

// One fee rate of an instrument, in millionths.
struct FeeRow {
  uint32_t instrument = 0;
  int32_t maker = 0;
  int32_t taker = 0;
};

// The next trade id to ask the venue for, per instrument.
struct ResumeMark {
  uint32_t instrument = 0;
  int64_t next_trade_id = 0;
};

// Trade ids of an instrument already booked, which the replay skips.
struct BookedTrades {
  uint32_t instrument = 0;
  std::vector<int64_t> trade_ids;
};

// A value, or the text of why there is none (slots 5 and 6).
template <class T>
struct VenueOutcome {
  T value{};
  std::string error;
  bool ok = true;

  static VenueOutcome failure(std::string text) {
    VenueOutcome r;
    r.error = std::move(text);
    r.ok = false;
    return r;
  }
  explicit operator bool() const noexcept { return ok; }
};
struct Nothing {};

using AuditCompletion = std::function<void(bool ok, std::vector<AuditFill> fills)>;

inline constexpr std::string_view kNoTransfers = "this connector has no internal transfers";

class Venue {
 public:
  Venue() noexcept;
  virtual ~Venue();
  Venue(const Venue&) = delete;
  Venue& operator=(const Venue&) = delete;

  virtual VenueId id() const noexcept = 0;
  // A view of the venue's own copy of its [venues.<name>] table name.
  virtual std::string_view name() const noexcept = 0;
  virtual VenueReadiness readiness() const noexcept = 0;

  // Session thread, blocking start-up work.
  virtual VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) = 0;
  // One row per instrument whose rates the venue reported; none: keep the configured fees.
  virtual VenueOutcome<std::vector<FeeRow>> fetch_fees(InstrumentTable& instruments);
  // After a failed load_reference_data: true when the venue refused the account or its
  // settings (start-up ends with 3), false for a transport or data failure (4).
  virtual bool start_refused() const noexcept;

  virtual void attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                      RingWriter* market_data, RingWriter* order_events, MsgRing* orders) = 0;
  // Venue thread, first call; throws std::logic_error "<Class>::connect before attach".
  virtual void connect(net::Reactor& reactor) = 0;
  virtual void disconnect() = 0;
  virtual bool request_private_channels();
  virtual void open_private_channels();
  virtual void subscribe(const uint32_t* instruments, std::size_t count) = 0;
  virtual void tick(int64_t now) = 0;
  virtual void drain_commands() = 0;
  // With [engine] threading = "single": the engine's batch, on the engine thread.
  virtual void send_commands(const OrderCommand* const* commands, uint32_t count) = 0;
  virtual void poll();
  virtual void resync_books() = 0;
  virtual void request_reconcile() = 0;
  // since: venue time in Unix ms, <= 0 none.
  virtual bool replay_fills(int64_t since);
  virtual void seed_replay(int64_t start, std::vector<std::string> execution_ids);
  virtual void set_resume_marks(std::vector<ResumeMark> marks);
  virtual void set_booked_trades(std::vector<BookedTrades> trades);
  virtual bool request_fill_audit(int64_t from, int64_t to, AuditCompletion completion);
  virtual bool supports_fill_audit() const noexcept;
  virtual TransferResult submit_transfer(const TransferRequest& request);
  virtual TransferResult query_transfer(const TransferRequest& request);
  virtual std::string transfer_account() const;
  virtual void refresh_balances();
  virtual bool cancel_all() = 0;
  virtual VenueStatus read_status() const noexcept = 0;
  // Venue thread, at shutdown. The venue time (Unix ms) from which executions may still
  // be missing because the replay owed since a private link was lost has not completed;
  // 0 when none is owed. The base answers for the replays the adapter watches.
  virtual int64_t owed_replay_from() const noexcept;
  // Venue thread, at shutdown: an owed replay waiting for a later time runs now.
  virtual void press_owed_replay();
  // Venue thread, at shutdown, after the cancel-all and the replay: asks one open-order
  // round (its replay first), so that the engine closes the orders the venue no longer
  // lists. The count of ended rounds (completed or failed) at which that round has ended;
  // 0 when the venue runs no rounds. The base asks the driver the adapter watches.
  virtual uint64_t ask_settle_round();
  virtual uint64_t settle_rounds_ended() const noexcept;

  // Set by the session right after attach.
  void set_clock(const TscCalibration* clock) noexcept { clock_ = clock; }
  const TscCalibration* clock() const noexcept { return clock_; }

  // Any thread: a stable copy of the last published rate status.
  RateStatus rate_status() const noexcept;
  uint64_t orders_sent() const noexcept { return orders_sent_; }

 protected:
  // Venue thread.
  void publish_rate_status(const RateStatus& status) noexcept {
    seqlock_write(rate_seq_, rate_status_, status);
  }
  // An order-placing request (new or replace) that admission let through.
  void count_order_sent() noexcept { ++orders_sent_; }
  std::atomic<uint32_t>& rate_sequence() noexcept { return rate_seq_; }
  // A replay whose owed runs the shutdown finishes or records (it must outlive the venue's
  // use of it).
  void watch_owed_replay(ReplaySchedulerBase& replay) { owed_replays_.push_back(&replay); }
  // The driver whose open-order round the shutdown asks (it must outlive the venue's use).
  void watch_settle_round(ReconcileDriver& driver) noexcept { settle_driver_ = &driver; }

 private:
  std::vector<ReplaySchedulerBase*> owed_replays_;
  ReconcileDriver* settle_driver_ = nullptr;
  alignas(64) std::atomic<uint32_t> rate_seq_{0};
  RateStatus rate_status_;
  uint64_t orders_sent_ = 0;
  const TscCalibration* clock_ = nullptr;
};

// The instruments of the table that belong to venue, in table order (start-up only).
std::vector<Instrument*> venue_instruments(InstrumentTable& table, VenueId venue);

// The second interface of every exchange adapter, after the 32 Venue slots.
class ReconcileHooks {
 public:
  virtual ~ReconcileHooks() = default;
  // Sends the open-order (and position) requests of round; false when nothing was sent.
  virtual bool fetch_snapshot(uint64_t round) = 0;
  virtual bool fetch_balances(uint64_t round) = 0;
  // Kicks the fills replay: false when not armed, true while a run is in progress,
  // otherwise runs a step and answers whether the replay is ready.
  virtual bool audit_fills() = 0;
  virtual void list_shadows(std::vector<ShadowRef>& out) = 0;
  virtual void drop_shadow(uint64_t client_order_id) = 0;
};

}  // namespace quovix::venues
