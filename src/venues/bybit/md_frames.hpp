#pragma once
// Bybit v5 public market-data frames to engine events. The md handler parses each frame
// once (simdjson On-Demand), reads "topic" itself and hands the frame to one reader here,
// which reads the rest of its top level ("type", "ts", "data" and the topic's own
// members) in one forward pass: order books become one book event (type 1 delta, 2
// snapshot, quovix/core/book_event.hpp) and trades one trade event (type 4,
// quovix/core/market_events.hpp) each, written into the handler's buffer of
// kMdEventBufferBytes; the top of book and the tickers fill a small record the handler
// merges into its per-instrument state. Operation replies (no "topic") are classified.
//
// Venue thread only, one frame at a time. Nothing here allocates, locks, throws or logs:
// every outcome is an MdParseStatus and a counter. Members are found by name wherever
// they stand; members not named are skipped whatever their type. A top-level member sent
// twice counts as its first occurrence.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/book_event.hpp"

namespace quovix::venues::bybit {

// Most levels one side of a book frame may carry; one more and the frame is dropped.
inline constexpr uint32_t kMaxBookSideLevels = 1024;
// The largest book event: the head and both sides full.
inline constexpr std::size_t kMdEventBufferBytes =
    kBookEventHeadBytes + 2 * kMaxBookSideLevels * sizeof(BookLevel) + 32;
static_assert(kMdEventBufferBytes == 32896 && kMdEventBufferBytes % 64 == 0);
inline constexpr uint32_t kMaxTopOfBookLevels = 2;

enum class MdParseStatus : uint8_t {
  Events = 0,        // count events, bytes bytes in the buffer
  Nothing = 1,       // nothing to publish
  Malformed = 2,     // whatever was written to the buffer is abandoned
  Unsubscribed = 3,  // set by the handler only (instrument not subscribed)
  Overflow = 4,      // a book side of more than kMaxBookSideLevels levels
  Refused = 5,       // an operation reply with "success" false
};

// The kind byte of a result with status Events.
inline constexpr uint8_t kMdKindBookDelta = 1;
inline constexpr uint8_t kMdKindBookSnapshot = 2;
inline constexpr uint8_t kMdKindTopOfBook = 3;
inline constexpr uint8_t kMdKindTrades = 4;
inline constexpr uint8_t kMdKindTicker = 5;

// Counters of the md connection, owned by the handler. The readers raise snapshots,
// deltas, trades, op_replies, nothing, malformed and overflow; the handler the others.
struct MdFrameCounters {
  uint64_t frames = 0;
  uint64_t snapshots = 0;
  uint64_t deltas = 0;
  uint64_t top_of_book = 0;
  uint64_t trades = 0;
  uint64_t tickers = 0;
  uint64_t op_replies = 0;
  uint64_t nothing = 0;
  uint64_t malformed = 0;
  uint64_t unmatched_symbol = 0;
  uint64_t overflow = 0;
};
static_assert(sizeof(MdFrameCounters) == 11 * 8);

// What the handler knows of one frame; read-only for the readers.
struct MdFrameContext {
  MdFrameCounters* counters = nullptr;
  uint32_t instrument = 0;
  uint8_t venue = 0;
  int64_t recv_wall_ns = 0;  // CLOCK_REALTIME at receipt
  int64_t recv_tsc = 0;      // time-stamp counter at receipt
  // The frame as parsed, with at least simdjson::SIMDJSON_PADDING readable bytes behind.
  std::string_view frame;
  uint8_t* events = nullptr;  // events go here back to back, 64-byte aligned
  uint64_t capacity = 0;      // kMdEventBufferBytes
};

// The top level every topic frame carries, as a reader found it. ok is false when "ts"
// is missing or no integer, "type" missing or no string, or the frame broke before both
// were read: the frame is dropped then, whatever else it holds, and the reader has
// counted nothing.
struct MdFrameHead {
  int64_t ts_ms = 0;      // "ts"
  bool snapshot = false;  // "type" is "snapshot"
  bool ok = false;
};

// The handler passes a template (status Nothing, the rest 0); a reader copies it and sets
// what it knows. The text views point into the parser's string buffer and stay valid
// until the next frame is parsed.
struct MdParseResult {
  MdParseStatus status = MdParseStatus::Nothing;
  uint8_t kind = 0;     // kMdKind*, with status Events only
  uint32_t bytes = 0;   // bytes of events written
  uint32_t count = 0;   // events written
  uint8_t op = 0;       // OpKind of an operation reply (replies.hpp)
  uint8_t success = 0;  // the reply said "success" true
  std::string_view ret_msg;
  std::string_view req_id;
};

// The top of book of one orderbook.1 frame; the caller zeroes it.
struct TopOfBookRecord {
  BookLevel bids[kMaxTopOfBookLevels];
  BookLevel asks[kMaxTopOfBookLevels];
  uint32_t bid_count;
  uint32_t ask_count;
  uint64_t u;
  int64_t time_ms;  // "cts", else the frame's "ts"
};
static_assert(sizeof(TopOfBookRecord) == 88);

// The bits of TickerFields::present and ::emptied.
inline constexpr uint8_t kTickerMarkPrice = 1;
inline constexpr uint8_t kTickerIndexPrice = 2;
inline constexpr uint8_t kTickerFundingRate = 4;
inline constexpr uint8_t kTickerNextFunding = 8;
inline constexpr uint8_t kTickerFundingInterval = 16;
inline constexpr uint8_t kTickerSingleOpenInterest = 32;
inline constexpr uint8_t kTickerOpenInterest = 64;

inline constexpr int64_t kNsPerFundingHour = 3'600'000'000'000;

// The fields of one tickers frame; the caller zeroes it. present: converted members;
// emptied: members sent as the empty text (the venue clears them).
struct TickerFields {
  int64_t mark_price;            // 1e-8
  int64_t index_price;           // 1e-8
  double funding_rate;
  int64_t next_funding_ms;
  int64_t funding_interval_ns;   // "fundingIntervalHour" x kNsPerFundingHour, above 0
  int64_t single_open_interest;  // 1e-8, a ninth fraction digit rounded
  int64_t open_interest;         // 1e-8, a ninth fraction digit rounded
  uint8_t present;
  uint8_t emptied;
  uint64_t cross_seq;  // top-level "cs", 0 when absent or not an unsigned integer
};

// A frame without "topic": "success", "ret_msg", "req_id", "op". No "op": Nothing with op
// 0 (counted as nothing); else counted as an op reply, Nothing when success was true,
// Refused when not.
MdParseResult parse_md_op_reply(MdFrameCounters& counters, simdjson::ondemand::object& doc,
                                MdParseResult tmpl) noexcept;

// orderbook.<depth>.<symbol> (depth other than 1): "data" {"b", "a", "u", "seq"} and the
// top-level "cts" into one book event at ctx.events. Read from ctx.frame's text alone.
MdParseResult parse_orderbook(const MdFrameContext& ctx, MdFrameHead& head,
                              MdParseResult tmpl) noexcept;

// orderbook.1.<symbol>: at most two levels a side, "u" and "cts" (else "ts") into out.
// False when malformed. frame as MdFrameContext::frame.
bool parse_top_of_book(std::string_view frame, MdFrameHead& head,
                       TopOfBookRecord& out) noexcept;

// Counts a malformed frame; the template with status Malformed and no events.
MdParseResult malformed_result(MdFrameCounters& counters, MdParseResult tmpl) noexcept;

// publicTrade.<symbol>: one trade event per element of "data", at ctx.events. Trades past
// the buffer's room are dropped and counted as one overflow; a bad element drops them all.
// doc is the frame's top-level object, from wherever its reading stands.
MdParseResult parse_public_trades(const MdFrameContext& ctx, simdjson::ondemand::object& doc,
                                  MdFrameHead& head, MdParseResult tmpl) noexcept;

// tickers.<symbol>: the members of "data" this venue reads, and the top-level "cs", into
// out. False when malformed. With skip_deltas, the data of a frame whose "type" comes
// before it and is not "snapshot" is not read (the caller drops such a frame).
bool parse_ticker(std::string_view frame, simdjson::ondemand::object& doc, bool skip_deltas,
                  MdFrameHead& head, TickerFields& out) noexcept;

// ---- the compact form, read from the text alone ----
//
// Bybit writes its frames compactly, "topic" first:
//   {"topic":"orderbook.50.BTCUSDT","type":"delta","ts":..,"data":{"s":..,"b":[["p","q"],..],
//    "a":[..],"u":..,"seq":..},"cts":..}
// The readers below take such a frame without the parser, so without its indexing pass
// over the whole text. They give up as soon as the text leaves that form (a blank, an
// escape, a byte outside printable ASCII, a member twice, "a" before "b", a number or
// decimal written otherwise, more than trailing nothing after the last '}', a frame they
// could not publish whole): false then, with nothing counted and out and head to be
// thrown away, and the handler reads the frame through the parser instead. What they do
// read, they read to the result the readers above give for the same frame. A frame they
// read is printable ASCII and well-formed JSON to its last byte, so one the parser's
// indexing would have taken too. frame as MdFrameContext::frame.

// The topic of a frame that opens {"topic":"<printable ASCII>", else empty.
std::string_view md_text_topic(std::string_view frame) noexcept;

// parse_orderbook's Events result, or false.
bool parse_orderbook_text(const MdFrameContext& ctx, MdFrameHead& head, MdParseResult tmpl,
                          MdParseResult& out) noexcept;

// parse_public_trades' Events result (one trade at least, none past the buffer), or false.
bool parse_public_trades_text(const MdFrameContext& ctx, MdFrameHead& head,
                              MdParseResult tmpl, MdParseResult& out) noexcept;

// parse_ticker's reading without skip_deltas, when it returns true; else false.
bool parse_ticker_text(std::string_view frame, MdFrameHead& head, TickerFields& out) noexcept;

}  // namespace quovix::venues::bybit
