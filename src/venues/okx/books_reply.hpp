#pragma once
// GET /api/v5/market/books: the venue's REST snapshot of one book, for a book whose
// channel sent no snapshot of its own. The reply's first row becomes a snapshot event
// (type 2, flags 4) carrying the row's seqId, joined to the buffered stream by the feed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quovix::venues::okx {

// The row as the event got it.
struct BooksReplyInfo {
  int64_t seq_id = 0;
  int64_t ts_ms = 0;
  uint32_t bids = 0;
  uint32_t asks = 0;
};

// The snapshot event of the reply's first row at out (capacity bytes): bids then asks in
// wire order, each side cut to its first max_side levels (the venue sends them best
// first), seqId in the sequence and in all three update ids (prev 0), ts in ms as the
// venue time. seqId is read as a JSON integer or a string holding one. Empty on success;
// else the envelope's "books: ..." texts (envelope.hpp), "books: no row", "books: bad
// <side> level <i>", "books: no seqId", or "books: event buffer too small".
std::string parse_books_reply(std::string_view body, uint8_t venue, uint32_t instrument,
                              uint32_t max_side, void* out, std::size_t capacity,
                              BooksReplyInfo& info);

}  // namespace quovix::venues::okx
