#pragma once
// One window of the fill audit: the venue's executions against the booked fills. An
// execution is the key (normalised symbol, exec_id) together with its side; the buy and
// the sell under one id are two executions (a self-trade). compare_executions is pure: no
// I/O, no lock, no log; the auditor thread logs and counts what it returns.
//
// Window rule: t lies in [from_ms, to_ms] when (t >= from_ms or from_ms == 0) and
// (t <= to_ms or to_ms == 0). The caller reads both lists over a wider span so that an
// execution just outside the window still finds its partner; only the window is counted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quovix/core/audit_fill.hpp"

namespace quovix {

// Difference flags of a pair, in the order the auditor names them.
enum AuditFlag : uint8_t {
  kAuditQty = 1,
  kAuditPrice = 2,
  kAuditFee = 4,  // only when both rows know their fee
  kAuditSide = 8,
  kAuditOrder = 16,  // venue order ids when both have one, else client order ids
};

// "qty", "price", "fee", "side", "order" of the set flags, joined by ",".
std::string audit_flag_words(uint8_t fields);

struct AuditDifference {
  AuditFill venue;   // copy of the venue's row
  AuditFill booked;  // copy of the booked row
  uint8_t fields = 0;
};

struct FillAuditReport {
  int64_t from_ms = 0;  // inclusive
  int64_t to_ms = 0;    // inclusive
  uint64_t venue_count = 0;   // venue executions in the window, repeats dropped
  uint64_t engine_count = 0;  // booked executions in the window, repeated bookings not counted
  uint64_t agree = 0;         // pairs examined and equal
  std::vector<AuditFill> missing;  // at the venue, not booked
  std::vector<AuditFill> phantom;  // booked, not at the venue
  std::vector<AuditDifference> differing;
  std::vector<AuditFill> twice;  // bookings that repeat an execution already booked
};

// Every list is ordered by exch_ms (differing by its venue row's), ties kept in key order
// (booking order for twice). Never fails on content.
FillAuditReport compare_executions(const AuditFill* venue, std::size_t venue_rows,
                                   const AuditFill* booked, std::size_t booked_rows,
                                   int64_t from_ms, int64_t to_ms);

inline FillAuditReport compare_executions(const std::vector<AuditFill>& venue,
                                          const std::vector<AuditFill>& booked, int64_t from_ms,
                                          int64_t to_ms) {
  return compare_executions(venue.data(), venue.size(), booked.data(), booked.size(), from_ms,
                            to_ms);
}

}  // namespace quovix
