#pragma once
// What a starting session learns from the store about the sessions of its engine before
// it: how the last one ended, the positions and orders it left, the epochs taken, and
// where each venue's execution replay must start so that nothing is booked twice or
// missed. The plan is a plain value; the reader keeps nothing of it.

#include <cstdint>
#include <string>
#include <vector>

namespace quovix::store {

struct RestoredPosition {
  uint8_t venue_id = 0;
  std::string venue_name;  // empty when the store has no name for it
  std::string symbol;
  int64_t qty = 0;     // 1e-8 units
  int64_t avg_px = 0;  // 1e-8 units
};

struct VenueOpenOrder {
  std::string venue_name;  // empty when unknown
  std::string symbol;
  std::string venue_order_id;
  std::string cl_ord_id;
};

struct DuplicateExecution {
  std::string venue;
  std::string symbol;
  std::string id;
  std::string qty;
  std::string side;
  std::string sessions;  // the ids of the sessions that hold a copy
  uint32_t copies = 0;
  bool funding = false;  // a funding payment rather than a fill
};

// Per venue, by venue time: the replay start and the ids already stored from there on.
struct VenueExecutionMarks {
  uint8_t venue_id = 0;        // the id in the newest session with a venue time for it
  std::string venue_name;      // empty for a venue known only by its id
  int64_t last_venue_ms = 0;   // the venue time the start is anchored on
  int64_t replay_from_ms = 0;  // the venue time the replay runs from
  // Newest first, at most 16384; funding ids as "funding:<id>". They reach back to the
  // earliest hold of the venue (OrderReplayHold) when that is before replay_from_ms.
  std::vector<std::string> ids;
  // More ids fell in the window than are kept: the start stays, and those stored before
  // ids_from_ms may be booked again.
  bool truncated = false;
  int64_t ids_from_ms = 0;  // the venue time from which ids holds every stored one
  // The venue time from which the reference session ended with the venue's executions
  // unreplayed; 0 none. The start is at or before it.
  int64_t owed_from_ms = 0;
};

// Per venue and symbol with orders earlier sessions left unfinished: a replay that covers
// the symbol starts no later than from_ms, so that what filled them while nothing ran is
// read before they are settled.
struct OrderReplayHold {
  uint8_t venue_id = 0;    // the id in the newest session with such an order
  std::string venue_name;  // empty for a venue known only by its id
  std::string symbol;
  int64_t from_ms = 0;  // the oldest such order's send time (engine clock) - 10 s
};

// Per venue and symbol with orders earlier sessions left unfinished, whether or not they
// carry a send time: the instrument as the newest such session stored it, so that a start
// that does not trade it can still list and replay it.
struct HeldInstrument {
  uint8_t venue_id = 0;    // the id in the newest session with such an order
  std::string venue_name;  // empty for a venue known only by its id
  std::string symbol;
  bool stored = false;  // false: that session stored no row of the instrument
  std::string base;
  std::string quote;
  std::string asset_class;
  bool inverse = false;
  int64_t tick_raw = 0;
  int64_t lot_raw = 0;
  int64_t multiplier_raw = 0;
};

// Per venue and symbol whose execution ids are numbers.
struct SymbolExecIdMarks {
  uint8_t venue_id = 0;
  std::string venue_name;  // empty for a venue known only by its id
  std::string symbol;
  // Highest id stored up to the venue's reference session (before its unreplayed window,
  // when it has one: 0 when it booked none before it); the ids above it count as booked.
  int64_t high_id = 0;
  std::vector<int64_t> later_ids;  // higher ids newer sessions stored, ascending, no repeats
};

// A session without its end row never wrote its figures; these are summed from its
// own fills and position rows instead.
struct BookedFigures {
  std::string realized;
  std::string unrealized;
  std::string fees;
  std::string net;  // realized + unrealized - fees
  int64_t fills = 0;
};

struct StoreResumePlan {
  bool found = false;  // false: every other field is empty or 0
  uint64_t session_id = 0;
  std::string started;  // UTC to the second; empty for 0
  std::string stopped;  // empty when the session never recorded one
  std::string strategy;
  std::string kill_reason;
  bool kill_latched = false;
  bool clean_shutdown = false;
  int32_t exit_code = 0;
  std::string realized;
  std::string funding;  // "0" before schema 4
  std::string unrealized;
  std::string fees;
  std::string net;  // realized + unrealized - fees
  int64_t fills = 0;
  int64_t records_dropped = 0;
  bool unfinished = false;  // no end row: it crashed or was killed; booked holds its figures
  BookedFigures booked;
  bool journal_complete = false;
  std::vector<std::string> journals;  // part order
  std::vector<std::string> position_lines;
  std::vector<std::string> open_order_lines;
  std::vector<RestoredPosition> restored_positions;
  std::vector<uint16_t> epochs;                   // newest first, distinct, non-zero, at most 64
  std::vector<VenueOpenOrder> venue_open_orders;  // at most 256
  std::vector<VenueExecutionMarks> venue_marks;
  std::vector<SymbolExecIdMarks> symbol_marks;
  int64_t last_fill_ns = 0;                    // engine clock of the newest stored fill; 0: none
  int64_t clock_replay_from_ms = 0;            // engine-clock replay start; 0: no fill
  std::vector<std::string> clock_ids;          // newest first, at most 16384
  int64_t clock_ids_from_ms = 0;               // clock_ids holds every stored id from here on
  std::vector<OrderReplayHold> order_holds;    // per venue and symbol
  std::vector<HeldInstrument> held_instruments;  // per venue and symbol, newest session first
  int64_t history_replay_from_ms = 0;          // last clean session's start - 10 s; 0: unknown
  std::vector<DuplicateExecution> duplicates;  // at most 32
  int64_t duplicate_count = 0;
};

}  // namespace quovix::store
