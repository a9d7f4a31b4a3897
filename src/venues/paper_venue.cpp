/*
 * Simulates the order side of a venue: commands are acknowledged, rested, cancelled or replaced in
 * a local map and never reach the wrapped venue, which still gets the market data ring. Commands
 * come in through drain_commands or send_commands, both of which run handle_command under mutex_,
 * and the answers go out on the order event ring. No fills are produced. tick copies the state for
 * reports, which collect reads under a second mutex.
 */
#include "quovix/venues/paper_venue.hpp"

#include <cstring>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/order_types.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"

namespace quovix::live {
namespace {

// Every paper event carries flags 1 (not from a venue) and the local time as venue time.
constexpr uint8_t kPaperFlags = 1;
constexpr std::size_t kIdAt = 64;
constexpr std::size_t kVenueIdAt = 72;
// The length byte follows the text directly: 72 + kTextMax (40) = 112.
constexpr std::size_t kVenueIdLenAt = 112;
// The same offset as the venue order id: an event carries either a reason or an id, and
// write_event fills just one of them.
constexpr std::size_t kReasonAt = 72;
constexpr std::size_t kVenueTimeAt = 32;
constexpr std::size_t kWallTimeAt = 40;
constexpr std::size_t kTextMax = 40;

template <class T>
void put(uint8_t* buf, std::size_t at, T v) noexcept {
  std::memcpy(buf + at, &v, sizeof v);
}

void start_record(venues::ReconcileRecord& r, uint8_t venue, uint32_t instrument, uint8_t kind,
                  int64_t now) noexcept {
  // One record is reused for the rows of a block, so it is cleared whole; otherwise an order's
  // side or price would leak into the end record.
  std::memset(&r, 0, sizeof r);
  r.header = EventHeader{kReconcileRecordBytes, EventType::ReconcileDone, kEventVersion, venue,
                         kPaperFlags, instrument};
  put(reinterpret_cast<uint8_t*>(&r), kVenueTimeAt, now);
  r.wall_ns = now;
  r.kind = kind;
}

}  // namespace

// The longest 64-bit number has 20 digits, which makes 24 characters and fits kTextMax.
std::string dry_order_id(uint64_t n) {
  std::string s = "dry-" + std::to_string(n);
  if (s.size() > kTextMax) s.resize(kTextMax);
  return s;
}

// The counters get their full size here, so counting a command never allocates.
PaperVenue::PaperVenue(std::unique_ptr<Venue> wrapped, uint8_t paper_amends)
    : wrapped_(std::move(wrapped)), paper_amends_(paper_amends), counts_(kMaxInstruments) {}

PaperVenue::~PaperVenue() = default;

venues::VenueReadiness PaperVenue::readiness() const noexcept {
  // Apart from amends, the readiness is the wrapped venue's own.
  venues::VenueReadiness r = wrapped_->readiness();
  r.amends = paper_amends_;
  return r;
}

void PaperVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                        RingWriter* market_data, RingWriter* order_events, MsgRing* orders) {
  {
    std::lock_guard lock(mutex_);
    instruments_ = instruments;
    order_events_ = order_events;
    orders_ = orders;
  }
  // The wrapped venue gets a private command ring in place of the engine's, which is what keeps
  // the engine's orders away from it. The call is made with mutex_ released.
  wrapped_->attach(symbols, instruments, market_data, order_events, &private_orders_);
}

void PaperVenue::tick(int64_t now) {
  wrapped_->tick(now);
  std::lock_guard lock(mutex_);
  // Retries a reconcile block that found no room earlier, even if no further command arrives.
  if (reconcile_pending_) publish_orders();
  refresh_snapshot();
}

// The caller holds mutex_, because open_ and counts_ are read here. Trying the second lock instead
// of waiting keeps a slow report from holding up commands.
void PaperVenue::refresh_snapshot() {
  std::unique_lock snap(snapshot_mutex_, std::try_to_lock);
  if (!snap.owns_lock()) return;  // the report is copying; the next tick refreshes
  // The vectors keep their capacity, so a steady book refreshes without allocating.
  snapshot_orders_.clear();
  for (const auto& [id, o] : open_) {
    snapshot_orders_.push_back(PaperOrderView{o.instrument, o.side, o.price, o.qty});
  }
  snapshot_counts_.clear();
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    const CommandCounts& c = counts_[i];
    if (c.news == 0 && c.cancels == 0 && c.replaces == 0) continue;
    snapshot_counts_.push_back(
        PaperCommandCounts{static_cast<uint32_t>(i), c.news, c.cancels, c.replaces});
  }
}

// Appends to what the vectors already hold, and shows the state as of the last refresh. It does
// not take mutex_, so a report does not wait for command handling.
void PaperVenue::collect(std::vector<PaperOrderView>& orders,
                         std::vector<PaperCommandCounts>& counts) const {
  std::lock_guard snap(snapshot_mutex_);
  orders.insert(orders.end(), snapshot_orders_.begin(), snapshot_orders_.end());
  counts.insert(counts.end(), snapshot_counts_.begin(), snapshot_counts_.end());
}

void PaperVenue::drain_commands() {
  std::lock_guard lock(mutex_);
  if (orders_ == nullptr) return;
  // A block still owed goes ahead of the answers to new commands if the ring has room by now.
  if (reconcile_pending_) publish_orders();
  // front() skips the ring's padding records itself.
  for (const uint8_t* p = orders_->front(); p != nullptr; p = orders_->front()) {
    handle_command(p);
    // Popped only after handling, because p points into the ring's own storage.
    orders_->pop();
  }
}

// Handles a batch directly, without the command ring, under one hold of mutex_.
void PaperVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  std::lock_guard lock(mutex_);
  for (uint32_t i = 0; i < count; ++i) handle_command(reinterpret_cast<const uint8_t*>(commands[i]));
}

void PaperVenue::request_reconcile() {
  std::lock_guard lock(mutex_);
  // If the ring has no room, the block stays pending until tick or drain_commands sends it.
  publish_orders();
}

std::size_t PaperVenue::open_orders() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

bool PaperVenue::reconcile_pending() const {
  std::lock_guard lock(mutex_);
  return reconcile_pending_;
}

void PaperVenue::write_event(uint8_t type, uint8_t venue, uint32_t instrument, uint64_t client_id,
                             std::string_view venue_order_id, uint8_t reason) {
  if (order_events_ == nullptr) return;
  // Built zeroed on the stack and copied in one piece, so fields that an event does not use read
  // as 0.
  alignas(8) uint8_t buf[kEventBytes] = {};
  const EventHeader h{kEventBytes, static_cast<EventType>(type), kEventVersion, venue, kPaperFlags,
                      instrument};
  std::memcpy(buf, &h, sizeof h);
  const int64_t now = wall_clock_ns();
  put(buf, kVenueTimeAt, now);
  put(buf, kWallTimeAt, now);
  put(buf, kIdAt, client_id);
  // A reason of 0 means none, so the bytes are free for the venue order id, cut to kTextMax.
  if (reason != 0) {
    buf[kReasonAt] = reason;
  } else {
    const std::size_t n = venue_order_id.size() < kTextMax ? venue_order_id.size() : kTextMax;
    if (n != 0) std::memcpy(buf + kVenueIdAt, venue_order_id.data(), n);
    buf[kVenueIdLenAt] = static_cast<uint8_t>(n);
  }
  uint8_t* p = order_events_->reserve(kEventBytes);
  if (p == nullptr) return;  // the ring writer counted the drop
  std::memcpy(p, buf, kEventBytes);
  order_events_->commit();
}

// The caller holds mutex_. The bytes are copied into typed structs rather than read in place.
void PaperVenue::handle_command(const uint8_t* message) {
  venues::CommandHead head;
  std::memcpy(&head, message, sizeof head);
  const uint8_t own = wrapped_->id().get();
  constexpr auto kUnknown = static_cast<uint8_t>(RejectReason::VenueUnknownOrder);
  // A command with an index beyond the table is still handled, just not counted.
  CommandCounts* counted = head.instrument < counts_.size() ? &counts_[head.instrument] : nullptr;
  switch (head.type) {
    case venues::kTypeControl:
      if (message[64] == venues::kControlReconcile) publish_orders();
      return;
    case venues::kTypeNewOrder: {
      venues::NewOrderCommand c;
      std::memcpy(&c, message, sizeof c);
      if (counted != nullptr) ++counted->news;
      const std::string vid = dry_order_id(++sequence_);
      write_event(static_cast<uint8_t>(EventType::OrderAck), own, head.instrument, c.client_id, vid,
                  0);
      const bool cannot_rest = c.order_type == static_cast<uint8_t>(OrderType::Market) ||
                               c.tif == static_cast<uint8_t>(TimeInForce::IOC) ||
                               c.tif == static_cast<uint8_t>(TimeInForce::FOK);
      // An order that may not rest is acknowledged and followed at once by a status event; it
      // never enters open_, so a later cancel finds it unknown.
      if (cannot_rest) {
        write_event(static_cast<uint8_t>(EventType::OrderStatus), own, head.instrument, c.client_id,
                    vid, 0);
      } else {
        open_[c.client_id] = OpenOrder{head.instrument, c.side, c.price, c.qty};
      }
      return;
    }
    case venues::kTypeCancelOrder: {
      venues::CancelCommand c;
      std::memcpy(&c, message, sizeof c);
      if (counted != nullptr) ++counted->cancels;
      // The result of erase decides the answer: a repeated cancel of the same order gets
      // CancelReject.
      if (open_.erase(c.client_id) != 0) {
        write_event(static_cast<uint8_t>(EventType::OrderCanceled), head.venue, head.instrument,
                    c.client_id, {}, 0);
      } else {
        write_event(static_cast<uint8_t>(EventType::CancelReject), head.venue, head.instrument,
                    c.client_id, {}, kUnknown);
      }
      return;
    }
    case venues::kTypeReplaceOrder: {
      venues::ReplaceCommand c;
      std::memcpy(&c, message, sizeof c);
      if (counted != nullptr) ++counted->replaces;
      const auto it = open_.find(c.client_id);
      if (it == open_.end()) {
        // The reject names the new id, as that is the request being refused.
        write_event(static_cast<uint8_t>(EventType::OrderReject), head.venue, head.instrument,
                    c.new_client_id, {}, kUnknown);
        return;
      }
      // Copied before the erase, which invalidates the iterator. Instrument and side carry over,
      // while price and quantity are the command's. Erasing before inserting also works when both
      // ids are equal.
      const OpenOrder was = it->second;
      open_.erase(it);
      open_[c.new_client_id] = OpenOrder{was.instrument, was.side, c.new_price, c.new_qty};
      // A replaced order gets a fresh venue id, drawn from the same counter as new orders.
      write_event(static_cast<uint8_t>(EventType::OrderAck), own, head.instrument, c.new_client_id,
                  dry_order_id(++sequence_), 0);
      return;
    }
    default:
      return;
  }
}

// The block goes out whole or not at all, so the engine never sees a begin without its end.
void PaperVenue::publish_orders() {
  if (order_events_ == nullptr) return;
  const uint8_t own = wrapped_->id().get();
  // Two extra records for start and end: three open orders take five. The caller holds mutex_, so
  // the map cannot change between this count and the loop that fills the space.
  const uint64_t records = open_.size() + 2;
  const uint64_t bytes = records * kReconcileRecordBytes;
  // reserve takes a 32-bit length, so a block beyond that is handled as if there were no room
  // instead of being truncated.
  uint8_t* p = bytes <= UINT32_MAX ? order_events_->reserve(static_cast<uint32_t>(bytes)) : nullptr;
  if (p == nullptr) {
    // Logged only when the wait begins, since each tick tries again.
    if (!reconcile_pending_) {
      QUOVIX_LOG_WARN("{}: paper reconcile block of {} orders does not fit the event ring; sent later",
                      wrapped_->name(), open_.size());
    }
    reconcile_pending_ = true;
    return;
  }
  reconcile_pending_ = false;
  const int64_t now = wall_clock_ns();
  venues::ReconcileRecord r;
  start_record(r, own, kNoInstrumentIndex, kReconcileStart, now);
  r.flags = kReconcileExecutionsReplayed;
  std::memcpy(p, &r, sizeof r);
  p += sizeof r;
  for (const auto& [id, o] : open_) {
    start_record(r, own, o.instrument, kReconcileOpenOrder, now);
    r.side = o.side;
    r.status = 1;
    r.client_order_id = id;
    r.price = o.price;
    r.qty = o.qty;
    std::memcpy(p, &r, sizeof r);
    p += sizeof r;
  }
  start_record(r, own, kNoInstrumentIndex, kReconcileEnd, now);
  std::memcpy(p, &r, sizeof r);
  order_events_->commit();
}

}  // namespace quovix::live
