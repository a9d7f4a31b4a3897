#pragma once
// The books, bbo-tbt and trades pushes read straight from their text. OKX writes them
// compactly, "arg" first and "data" last:
//   {"arg":{"channel":"books","instId":"BTC-USDT-SWAP"},"action":"update",
//    "data":[{"asks":[["96500.2","14","0","3"]],"bids":[],"ts":"..","checksum":..,
//    "prevSeqId":..,"seqId":..}]}
// Reading that form by hand skips the parser's indexing and its walk. The reader gives up
// as soon as the text leaves the form (a blank, an escape, a member twice or out of
// place, a number the parser would read differently, a push it cannot publish whole), and
// parse_md_frame then hands the frame to the parser from its start: this path only ever
// gives what the parser's path gives for the same frame, and touches no counter unless it
// publishes. Both paths write their events through the writers below.

#include <cstddef>
#include <cstdint>

#include "quovix/core/book_event.hpp"
#include "quovix/venues/okx/md_frames.hpp"

namespace quovix::venues::okx {

// A books push as read: both sides in their halves of the event (asks after kBookSideCap
// bids), their texts likewise in the level-text table.
struct BooksFigures {
  uint32_t bids = 0;
  uint32_t asks = 0;
  bool bids_cut = false;
  bool asks_cut = false;
  int64_t ts = 0;
  int64_t checksum = 0;
  int64_t prev = 0;
  int64_t seq = 0;
};

// Moves the asks behind the bids and writes the book event's head; r the push's result.
void books_event(const MdParseContext& ctx, bool snapshot, const BooksFigures& b,
                 MdParseResult& r) noexcept;

// The top-of-book event at the buffer's start; a side of size 0 is left empty.
void bbo_event(const MdParseContext& ctx, BookLevel bid, BookLevel ask, int64_t ts_ms,
               int64_t seq) noexcept;

// Trade event n of the push.
void trade_event(const MdParseContext& ctx, uint32_t n, uint64_t id, int64_t ts_ms, int64_t px,
                 int64_t qty, bool sell) noexcept;

namespace md_text {

// As parse_md_frame is given the frame, after its counting of it. True when r holds the
// push's result and the counters were updated; false leaves both untouched.
bool read_frame(MdFeedState& state, std::size_t length, const char* text, int64_t recv_ns,
                int64_t recv_tsc, uint8_t* events, std::size_t capacity,
                MdParseResult& r) noexcept;

}  // namespace md_text
}  // namespace quovix::venues::okx
