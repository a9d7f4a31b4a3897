#pragma once
// Store ring record of kind 4 (128 bytes): one kill of the engine or of one venue.
//     0  4 length, 128       4 1 kind, 4          5 1 version, 1     6 1 venue (255 engine)
//     7  1 flags (0x10 venue kill)               8 4 instrument, -1
//    16  8 store sequence   24 8 step time       32 8 step time     40 8 store session
//    64  1 KillReason       68 4 kill flags after the change
//    72  8 kill count       80 8 venue kill count
//    88  8 realized         96 8 unrealized     104 8 fees         112 8 PnL carried

#include <cstddef>
#include <cstdint>

namespace quovix {

inline constexpr uint8_t kKillRecordKind = 4;
inline constexpr uint8_t kKillRecordVenueFlag = 0x10;

struct KillRecord {
  uint32_t length;
  uint8_t kind;
  uint8_t version;
  uint8_t venue;
  uint8_t flags;
  int32_t instrument;
  uint32_t reserved0;
  uint64_t sequence;
  int64_t time_ns;
  int64_t time_ns_copy;
  uint64_t session_id;
  uint8_t reserved1[16];
  uint8_t reason;
  uint8_t reserved2[3];
  uint32_t kill_flags;
  uint64_t kill_count;
  uint64_t venue_kill_count;
  int64_t realized;
  int64_t unrealized;
  int64_t fees;
  int64_t pnl_carry;
  uint8_t reserved3[8];
};
static_assert(sizeof(KillRecord) == 128);
static_assert(offsetof(KillRecord, venue) == 6 && offsetof(KillRecord, flags) == 7);
static_assert(offsetof(KillRecord, instrument) == 8 && offsetof(KillRecord, sequence) == 16);
static_assert(offsetof(KillRecord, time_ns) == 24 && offsetof(KillRecord, time_ns_copy) == 32);
static_assert(offsetof(KillRecord, session_id) == 40 && offsetof(KillRecord, reason) == 64);
static_assert(offsetof(KillRecord, kill_flags) == 68 && offsetof(KillRecord, kill_count) == 72);
static_assert(offsetof(KillRecord, venue_kill_count) == 80);
static_assert(offsetof(KillRecord, realized) == 88 && offsetof(KillRecord, unrealized) == 96);
static_assert(offsetof(KillRecord, fees) == 104 && offsetof(KillRecord, pnl_carry) == 112);

}  // namespace quovix
