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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/venues/okx/md_frames.hpp"
#include "venues/okx/md_books.hpp"

namespace quovix::venues::okx {

// A books push as read: both sides in their halves of the event (asks after kBookSideCap
// bids), their texts likewise in the level-text table. No member initialisers: a reader
// sets every field (BooksFigures{} for all zero), so the hot path stores each once.
struct BooksFigures {
  uint32_t bids;
  uint32_t asks;
  bool bids_cut;
  bool asks_cut;
  int64_t ts;
  int64_t checksum;
  int64_t prev;
  int64_t seq;
};

// Moves the asks behind the bids and writes the book event's head; r the push's result.
// Inline, and the head written in place field by field: a head built on the stack and
// copied over was read back before its narrow stores had landed.
[[gnu::always_inline]] inline void books_event(const MdParseContext& ctx, bool snapshot,
                                               const BooksFigures& b, MdParseResult& r) noexcept {
  MdFeedStats& stats = *ctx.stats;
  auto* bids = reinterpret_cast<BookLevel*>(ctx.events + kBookEventHeadBytes);
  BookLevel* asks = bids + kBookSideCap;
  LevelText* bid_texts = ctx.levels;
  LevelText* ask_texts = ctx.levels + kBookSideCap;
  const bool bids_cut = b.bids_cut;
  const bool asks_cut = b.asks_cut;
  const int64_t seq = b.seq;
  if (bids_cut || asks_cut) ++stats.books_cut;
  const uint32_t n_bids = b.bids;
  const uint32_t n_asks = b.asks;
  if (n_asks != 0) {
    std::memmove(bids + n_bids, asks, std::size_t{n_asks} * sizeof(BookLevel));
    std::copy_n(ask_texts, n_asks, bid_texts + n_bids);
  }
  *ctx.level_count = n_bids + n_asks;
  *ctx.bid_count = n_bids;

  const uint32_t length = book_event_length(n_bids + n_asks);
  uint8_t flags = kBookFlagSnapshot;
  if (!snapshot) {
    flags =
        static_cast<uint8_t>((bids_cut ? kBookFlagBidsCut : 0) | (asks_cut ? kBookFlagAsksCut : 0));
  }
  auto& head = *reinterpret_cast<BookEvent*>(ctx.events);
  head.header.length = length;
  head.header.type = snapshot ? EventType::BookSnapshot : EventType::BookUpdate;
  head.header.version = kEventVersion;
  head.header.venue = ctx.venue;
  head.header.flags = flags;
  head.header.instrument = static_cast<uint32_t>(ctx.instrument);
  std::memset(head.reserved0, 0, sizeof head.reserved0);
  head.sequence = static_cast<uint64_t>(seq);
  head.exchange_ns = md_ms_to_ns(b.ts);
  head.receive_ns = ctx.recv_ns;
  head.receive_tsc = static_cast<uint64_t>(ctx.recv_tsc);
  head.decode_ticks = 0;
  head.reserved1 = 0;
  head.bid_count = n_bids;
  head.ask_count = n_asks;
  head.first_update_id = static_cast<uint64_t>(seq);
  head.last_update_id = static_cast<uint64_t>(seq);
  head.prev_update_id = b.prev < 0 ? 0 : static_cast<uint64_t>(b.prev);
  const std::size_t end = kBookEventHeadBytes + std::size_t{n_bids + n_asks} * sizeof(BookLevel);
  std::memset(ctx.events + end, 0, length - end);

  if (snapshot) {
    ++stats.snapshots;
  } else {
    ++stats.updates;
  }
  r.status = kMdEvents;
  r.kind = snapshot ? kMdKindBookSnapshot : kMdKindBookUpdate;
  r.bytes = length;
  r.events = 1;
  r.has_checksum = b.checksum != 0 ? 1 : 0;
  r.checksum = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(b.checksum)));
}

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
