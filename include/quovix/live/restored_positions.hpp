#pragma once
// Carrying the previous session's positions over: per venue that can replay executions,
// one position message per stored position, and the venue's replay seeded from its
// window so that what happened while nothing ran is booked on top. Three roads: own
// venues (before any thread runs), a gateway (the engine's control ring) and a warm
// standby's take-over (work items on the venue threads).

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "quovix/live/session_previous.hpp"

namespace quovix {
class MsgRing;
struct RingWriter;
}  // namespace quovix

namespace quovix::venues {
class Venue;
}

namespace quovix::live {

class ControlPoster;

struct RestoreVenue {
  std::string_view name;
  bool replays = false;  // the venue's kind can replay executions
};

inline constexpr uint32_t kRestoredPositionBytes = 192;
using RestoredPositionMessage = std::array<uint8_t, kRestoredPositionBytes>;

// The reconcile position row the engine takes as the venue's own report.
RestoredPositionMessage restored_position_message(uint8_t venue, uint32_t instrument, int64_t qty,
                                                  int64_t price) noexcept;

// How messages and seeds reach one road's venues.
struct RestoreRoad {
  // True when the message was committed. Logs the INFO line itself when it returns later
  // (the standby road): set deliver_logs.
  std::function<bool(uint8_t venue, const RestoredPositionMessage& message,
                     const store::RestoredPosition& position)>
      deliver;
  bool deliver_logs = false;
  // Null: the window is only worked out (its log lines); the gateway holds the windows.
  std::function<void(uint8_t venue, ReplayStart start)> seed;
  // A message the road could not take ends the start (the gateway's control ring).
  bool stop_on_drop = false;
};

// The INFO line of one committed position.
void log_restored_position(std::string_view venue, std::string_view symbol, int64_t qty,
                           int64_t price);

// The rule, over any road. False when stop_on_drop and a message was not taken (the
// walk stops there).
bool restore_over(const ResumePlan& plan, const InstrumentTable& instruments,
                  std::span<const RestoreVenue> venues, const RestoreRoad& road);

// Hands a replay window to a venue: seed, then marks, then booked ids (none when the
// window has no start).
void seed_venue(venues::Venue& venue, ReplayStart start);

struct RestoreSlot {
  venues::Venue* venue = nullptr;
  RingWriter* events = nullptr;  // the slot's order-event writer
};

// Own venues: straight into each slot's order-event ring (the writer's full policy
// applies to a full ring) and the venue objects.
void restore_positions(const ResumePlan& plan, const InstrumentTable& instruments,
                       std::span<const RestoreVenue> venues, std::span<const RestoreSlot> slots);

// Gateway: into the engine's control ring through its one poster. False: a position was
// dropped (ERROR logged); the start ends with 3.
bool restore_gateway_positions(const ResumePlan& plan, const InstrumentTable& instruments,
                               std::span<const RestoreVenue> venues, ControlPoster& control);

// Warm standby take-over: the venue threads run, so each message and each seed is a work
// item for the venue's own thread; the INFO line is logged there once committed.
using PostToVenue = std::function<void(uint8_t venue, std::function<void()> work)>;
void restore_standby_positions(const ResumePlan& plan, const InstrumentTable& instruments,
                               std::span<const RestoreVenue> venues,
                               std::span<const RestoreSlot> slots, const PostToVenue& post);

}  // namespace quovix::live
