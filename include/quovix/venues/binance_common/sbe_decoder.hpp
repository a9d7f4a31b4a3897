#pragma once
// Binance Spot SBE market-data frames (schema 1) to engine events: trades (template 10000)
// become trade events, best bid/ask (10001) ticker events, depth snapshots (10002) book
// snapshots and depth diffs (10003) book updates, each built in the caller's 64-byte
// aligned buffer of kMdOutputBytes and handed to a sink. Every field is read at a fixed
// offset after a bounds check against the frame length; mantissas become 1e-8 fixed point
// with integer arithmetic only. Network thread only: nothing allocates, locks or throws.
//
// Frame: an 8-byte header {blockLength u16, templateId u16, schemaId u16, version u16},
// then the body: a fixed block of blockLength bytes, groups (a header, then entries of the
// header's entry length, of which only the leading fields are read) and a symbol (a length
// byte and that many bytes of text).

#include <cstddef>
#include <cstdint>

#include "quovix/venues/binance_common/md_frames.hpp"

namespace quovix {
class InstrumentIndex;
}

namespace quovix::venues::binance {

inline constexpr uint16_t kSbeSchemaId = 1;
inline constexpr uint16_t kSbeTrades = 10000;
inline constexpr uint16_t kSbeBestBidAsk = 10001;
inline constexpr uint16_t kSbeDepthSnapshot = 10002;
inline constexpr uint16_t kSbeDepthDiff = 10003;
inline constexpr std::size_t kSbeHeaderBytes = 8;

// What a decoded event is to the sink.
enum : uint8_t {
  kSbeKindDiff = 1,
  kSbeKindSnapshot = 2,
  kSbeKindTicker = 3,
  kSbeKindTrade = 4,
};

// Plain counters: one network thread writes them.
struct SbeCounters {
  uint64_t depth_diffs = 0;
  uint64_t best_bid_asks = 0;
  uint64_t trades = 0;
  uint64_t unknown_templates = 0;  // other schema or template, trades frame without a trade
  uint64_t malformed = 0;          // frames, and trade entries that did not convert
  uint64_t unknown_symbols = 0;
  uint64_t too_large = 0;  // depth sides past kMaxLevelsParsed
  uint64_t levels_cut = 0;  // depth frames with a side cut to kMaxLevelsPerSide
};

// Takes one decoded event (its length in the first word); false when it could not be
// published. The event is valid during the call only.
using SbeSink = bool (*)(void* context, uint8_t* event, uint8_t kind) noexcept;

struct SbeFrameContext {
  const InstrumentIndex* symbols = nullptr;
  uint8_t venue = 255;           // written into the events; symbols are looked up under it
  uint8_t* out = nullptr;        // kMdOutputBytes, 64-byte aligned
  SmallVector* scratch = nullptr;  // a side past kMaxLevelsPerSide is converted here
  int64_t wall_ns = 0;
  uint64_t receive_tsc = 0;
  SbeSink sink = nullptr;
  void* sink_context = nullptr;
};

// One binary frame: kMdOk (every event handed over and taken), kMdIgnored, kMdMalformed,
// kMdUnknownSymbol or kMdTooManyLevels (a side past kMaxLevelsParsed, or the sink refused
// an event). Counts into counters as it goes; the caller counts the frame itself.
uint8_t decode_sbe_frame(SbeFrameContext& ctx, const uint8_t* frame, std::size_t len,
                         SbeCounters& counters) noexcept;

}  // namespace quovix::venues::binance
