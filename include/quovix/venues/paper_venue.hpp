#pragma once
// The venue of a dry run: market data, reference data, status and the connection life
// cycle go to the real venue it wraps, while every order command is answered here, at
// once: new orders are acknowledged ("dry-<n>") and held open until canceled or replaced,
// nothing ever fills, and a reconcile reports the orders held. The wrapped venue gets a
// private order ring that nothing writes, so it never sends an order.
//
// The dry-run report reads a copy of the held orders and of the per-instrument command
// counts that the venue's tick refreshes on the venue thread (about once a second), so
// the order path never waits for the session's thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "quovix/live/session_summary.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live {

using venues::OrderCommand;
using venues::Venue;
using venues::VenueId;
using venues::VenueStatus;

// "dry-" and the decimal sequence number, cut to 40 characters.
std::string dry_order_id(uint64_t n);

class PaperVenue final : public Venue, public PaperBookSource {
 public:
  static constexpr std::size_t kPrivateRingBytes = 4096;

  PaperVenue(std::unique_ptr<Venue> wrapped, uint8_t paper_amends);
  ~PaperVenue() override;

  VenueId id() const noexcept override { return wrapped_->id(); }
  std::string_view name() const noexcept override { return wrapped_->name(); }
  venues::VenueReadiness readiness() const noexcept override;
  venues::VenueOutcome<venues::Nothing> load_reference_data(InstrumentTable& instruments) override {
    return wrapped_->load_reference_data(instruments);
  }
  venues::VenueOutcome<std::vector<venues::FeeRow>> fetch_fees(InstrumentTable& instruments) override {
    return wrapped_->fetch_fees(instruments);
  }
  bool start_refused() const noexcept override { return wrapped_->start_refused(); }
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
              RingWriter* market_data, RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override { wrapped_->connect(reactor); }
  void disconnect() override { wrapped_->disconnect(); }
  void subscribe(const uint32_t* instruments, std::size_t count) override {
    wrapped_->subscribe(instruments, count);
  }
  // Also sends a reconcile block that did not fit the ring before.
  void tick(int64_t now) override;
  void drain_commands() override;
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;
  void poll() override { wrapped_->poll(); }
  void resync_books() override { wrapped_->resync_books(); }
  void request_reconcile() override;
  bool cancel_all() override { return true; }
  VenueStatus read_status() const noexcept override { return wrapped_->read_status(); }

  Venue& wrapped() noexcept { return *wrapped_; }
  std::size_t open_orders() const;
  // The copy as of the last tick; the copy's own lock is taken (std::system_error when it
  // fails), never the order path's.
  void collect(std::vector<PaperOrderView>& orders,
               std::vector<PaperCommandCounts>& counts) const override;
  // A reconcile block waits for room in the order-event ring.
  bool reconcile_pending() const;

 private:
  struct OpenOrder {
    uint32_t instrument = 0;
    uint8_t side = 0;
    int64_t price = 0;
    int64_t qty = 0;
  };

  struct CommandCounts {
    uint64_t news = 0;
    uint64_t cancels = 0;
    uint64_t replaces = 0;
  };

  // Under mutex_.
  void handle_command(const uint8_t* message);
  void refresh_snapshot();
  void publish_orders();
  void write_event(uint8_t type, uint8_t venue, uint32_t instrument, uint64_t client_id,
                   std::string_view venue_order_id, uint8_t reason);

  std::unique_ptr<Venue> wrapped_;
  uint8_t paper_amends_;
  InstrumentTable* instruments_ = nullptr;
  RingWriter* order_events_ = nullptr;
  MsgRing* orders_ = nullptr;
  MsgRing private_orders_{kPrivateRingBytes};
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, OpenOrder> open_;
  uint64_t sequence_ = 0;
  bool reconcile_pending_ = false;
  // By instrument id, sized once so that counting allocates nothing.
  std::vector<CommandCounts> counts_;

  // The report's copy; the tick skips a refresh while the report holds it.
  mutable std::mutex snapshot_mutex_;
  std::vector<PaperOrderView> snapshot_orders_;
  std::vector<PaperCommandCounts> snapshot_counts_;
};

}  // namespace quovix::live
