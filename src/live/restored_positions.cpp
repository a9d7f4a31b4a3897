#include "quovix/live/restored_positions.hpp"

#include <cstring>
#include <string>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/reconcile_record.hpp"
#include "quovix/live/control_callbacks.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live {
namespace {

std::string decimal_text(int64_t value) {
  char buf[kDecimal8MaxChars];
  return std::string(buf, format_decimal8(value, buf));
}

// The last instrument of this venue with the symbol, in table order.
const Instrument* find_instrument(const InstrumentTable& t, uint8_t venue,
                                  std::string_view symbol) noexcept {
  const Instrument* found = nullptr;
  for (uint32_t i = 0; i < t.count && i < kMaxInstruments; ++i) {
    const Instrument& inst = t.instruments[i];
    if (inst.venue == venue && inst.symbol_view() == symbol) found = &inst;
  }
  return found;
}

bool push_message(RingWriter& writer, const RestoredPositionMessage& m) noexcept {
  uint8_t* p = writer.reserve(kRestoredPositionBytes);
  if (p == nullptr) return false;
  std::memcpy(p, m.data(), m.size());
  writer.commit();
  return true;
}

}  // namespace

RestoredPositionMessage restored_position_message(uint8_t venue, uint32_t instrument, int64_t qty,
                                                  int64_t price) noexcept {
  RestoredPositionMessage m{};
  const uint32_t length = kRestoredPositionBytes;
  std::memcpy(&m[0], &length, 4);
  m[4] = static_cast<uint8_t>(EventType::ReconcileDone);
  m[5] = 1;
  m[6] = venue;
  std::memcpy(&m[8], &instrument, 4);
  m[kReconcileSubtypeAt] = kReconcilePosition;
  std::memcpy(&m[kReconcilePositionAt], &qty, 8);
  std::memcpy(&m[kReconcileEntryAt], &price, 8);
  return m;
}

void log_restored_position(std::string_view venue, std::string_view symbol, int64_t qty,
                           int64_t price) {
  QUOVIX_LOG_INFO("{}: restored position {} {} @ {} from the previous session", venue, symbol,
                  decimal_text(qty), decimal_text(price));
}

bool restore_over(const ResumePlan& plan, const InstrumentTable& instruments,
                  std::span<const RestoreVenue> venues, const RestoreRoad& road) {
  for (std::size_t v = 0; v < venues.size(); ++v) {
    const RestoreVenue& venue = venues[v];
    const auto index = static_cast<uint8_t>(v);
    for (const store::RestoredPosition& p : plan.restored_positions) {
      if (p.qty == 0) continue;
      if (!p.venue_name.empty() ? p.venue_name != venue.name : p.venue_id != index) continue;
      const Instrument* inst = find_instrument(instruments, index, p.symbol);
      if (inst == nullptr) continue;
      if (!venue.replays) {
        QUOVIX_LOG_WARN(
            "{}: not restoring the previous position {} {} - this venue cannot replay what "
            "happened while nothing was running, so the session starts flat",
            venue.name, p.symbol, decimal_text(p.qty));
        continue;
      }
      const bool taken =
          road.deliver(index, restored_position_message(index, inst->id, p.qty, p.avg_px), p);
      if (taken && !road.deliver_logs) log_restored_position(venue.name, p.symbol, p.qty, p.avg_px);
      if (!taken && road.stop_on_drop) return false;
    }
    if (!venue.replays) continue;
    ReplayStart start = replay_window(plan, venue.name, index, &instruments);
    if (road.seed && start.start_ms > 0) road.seed(index, std::move(start));
  }
  return true;
}

void seed_venue(venues::Venue& venue, ReplayStart start) {
  if (start.start_ms <= 0) return;
  venue.seed_replay(start.start_ms, std::move(start.exec_ids));
  if (!start.next_exec_ids.empty()) {
    std::vector<venues::ResumeMark> marks;
    marks.reserve(start.next_exec_ids.size());
    for (const NextExecId& n : start.next_exec_ids) marks.push_back({n.instrument, n.exec_id});
    venue.set_resume_marks(std::move(marks));
  }
  if (!start.booked_exec_ids.empty()) {
    std::vector<venues::BookedTrades> booked;
    booked.reserve(start.booked_exec_ids.size());
    for (BookedExecIds& b : start.booked_exec_ids) booked.push_back({b.instrument, std::move(b.ids)});
    venue.set_booked_trades(std::move(booked));
  }
}

void restore_positions(const ResumePlan& plan, const InstrumentTable& instruments,
                       std::span<const RestoreVenue> venues, std::span<const RestoreSlot> slots) {
  RestoreRoad road;
  road.deliver = [slots](uint8_t venue, const RestoredPositionMessage& m,
                        const store::RestoredPosition&) {
    return venue < slots.size() && slots[venue].events != nullptr &&
           push_message(*slots[venue].events, m);
  };
  road.seed = [slots](uint8_t venue, ReplayStart start) {
    if (venue < slots.size() && slots[venue].venue != nullptr) {
      seed_venue(*slots[venue].venue, std::move(start));
    }
  };
  restore_over(plan, instruments, venues, road);
}

bool restore_gateway_positions(const ResumePlan& plan, const InstrumentTable& instruments,
                               std::span<const RestoreVenue> venues, ControlPoster& control) {
  RestoreRoad road;
  road.stop_on_drop = true;
  road.deliver = [&control](uint8_t, const RestoredPositionMessage& m,
                            const store::RestoredPosition&) {
    if (control.push_control_event(m.data())) return true;
    QUOVIX_LOG_ERROR("control ring full: a restored position was dropped");
    return false;
  };
  return restore_over(plan, instruments, venues, road);
}

void restore_standby_positions(const ResumePlan& plan, const InstrumentTable& instruments,
                               std::span<const RestoreVenue> venues,
                               std::span<const RestoreSlot> slots, const PostToVenue& post) {
  RestoreRoad road;
  road.deliver_logs = true;
  road.deliver = [&](uint8_t venue, const RestoredPositionMessage& m,
                     const store::RestoredPosition& p) {
    if (venue >= slots.size() || slots[venue].events == nullptr) return false;
    RingWriter* writer = slots[venue].events;
    std::string name(venues[venue].name);
    post(venue, [writer, m, name = std::move(name), symbol = p.symbol, qty = p.qty,
                 price = p.avg_px] {
      if (push_message(*writer, m)) log_restored_position(name, symbol, qty, price);
    });
    return true;
  };
  road.seed = [&](uint8_t venue, ReplayStart start) {
    if (venue >= slots.size() || slots[venue].venue == nullptr) return;
    venues::Venue* v = slots[venue].venue;
    post(venue, [v, start = std::move(start)]() mutable { seed_venue(*v, std::move(start)); });
  };
  restore_over(plan, instruments, venues, road);
}

}  // namespace quovix::live
