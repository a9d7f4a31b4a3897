#pragma once
// The engine's own records and the header fields it reads or rewrites: session markers
// and timer events, and the journal framing of every record the engine journals.
//
// Journal framing: offset 16 carries the journal sequence (1 first, advanced for every
// append the engine attempts, so a lost record leaves a gap); consumed messages and timer
// events carry at 12 the signed 32-bit ns since the previous time-carrying record, and a
// session marker carries the absolute time and restarts that chain. Flag bit 4 marks a
// consumed message or timer event, bit 3 an order command, bit 5 a command not sent.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quovix {

// Header offsets of every ring message beyond EventHeader's first 12 bytes.
inline constexpr std::size_t kEventJournalDeltaAt = 12;  // i32, journal copy only
inline constexpr std::size_t kEventJournalSeqAt = 16;    // u64, journal copy only
inline constexpr std::size_t kEventVenueSeqAt = 24;      // u64
inline constexpr std::size_t kEventVenueTimeAt = 32;     // i64 ns, 0 none
inline constexpr std::size_t kEventReceiveNsAt = 40;     // i64 CLOCK_REALTIME ns
inline constexpr std::size_t kEventReceiveStampAt = 48;  // u64, engine clock raw unit
inline constexpr std::size_t kEventDecodeAt = 56;        // u32, same unit
inline constexpr std::size_t kEventPayloadAt = 64;

inline constexpr uint8_t kEventFlagSnapshot = 0x04;
inline constexpr uint8_t kJournalFlagCommand = 0x08;
inline constexpr uint8_t kJournalFlagConsumed = 0x10;
inline constexpr uint8_t kJournalFlagNotSent = 0x20;
inline constexpr uint8_t kJournalMarks = kJournalFlagConsumed | kJournalFlagNotSent;

inline uint32_t load_u32_at(const uint8_t* p, std::size_t at) noexcept {
  uint32_t v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}
inline uint64_t load_u64_at(const uint8_t* p, std::size_t at) noexcept {
  uint64_t v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}
inline int64_t load_i64_at(const uint8_t* p, std::size_t at) noexcept {
  int64_t v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

enum class SessionMarkerKind : uint8_t { time_base = 0, session_start = 1, session_end = 2 };

// Type 25, 128 bytes; only ever in the journal:
//   0 length 128   4 type 25   5 version 1   6 venue 255   7 flags 0x01
//   8 instrument 4,294,967,295   12 zero   16 journal sequence   24..63 zero
//  64 engine time ns   72 marker kind   73..127 zero
struct SessionMarker {
  uint32_t length;
  uint8_t type;
  uint8_t version;
  uint8_t venue;
  uint8_t flags;
  uint32_t instrument;
  uint32_t time_delta;
  uint64_t sequence;
  uint8_t zero0[40];
  int64_t time_ns;
  SessionMarkerKind kind;
  uint8_t zero1[55];
};
static_assert(sizeof(SessionMarker) == 128);
static_assert(offsetof(SessionMarker, sequence) == 16);
static_assert(offsetof(SessionMarker, time_ns) == 64);
static_assert(offsetof(SessionMarker, kind) == 72);

// Type 12, 128 bytes, built for each firing and journaled like a consumed message:
//   0 length 128   4 type 12   5 version 1   6 venue 255   7 flags 0x01
//   8 instrument 4,294,967,295   64 timer index (u32)   68 TimerKind
//  72 payload (u64)   80 firing time (i64 ns)   every other byte zero
struct TimerEvent {
  uint32_t length;
  uint8_t type;
  uint8_t version;
  uint8_t venue;
  uint8_t flags;
  uint32_t instrument;
  uint32_t time_delta;
  uint64_t sequence;
  uint8_t zero0[40];
  uint32_t timer;
  uint8_t kind;
  uint8_t zero1[3];
  uint64_t payload;
  int64_t fired_ns;
  uint8_t zero2[40];
};
static_assert(sizeof(TimerEvent) == 128);
static_assert(offsetof(TimerEvent, timer) == 64);
static_assert(offsetof(TimerEvent, kind) == 68);
static_assert(offsetof(TimerEvent, payload) == 72);
static_assert(offsetof(TimerEvent, fired_ns) == 80);

}  // namespace quovix
