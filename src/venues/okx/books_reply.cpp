// The REST order-book reply: one row of [price, size, ...] levels read with the DOM
// parser into a snapshot event; levels past the cap are the far ones and are left out.

#include "venues/okx/books_reply.hpp"

#include <simdjson.h>

#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "venues/okx/envelope.hpp"

namespace quovix::venues::okx {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// One side into levels; false names the bad level in err.
bool books_side(const dom::element& row, const char* key, uint32_t max_side,
                std::vector<BookLevel>& levels, std::string& err) {
  // A missing or non-array side fails here, while an empty array passes and leaves levels empty,
  // so a one-sided book still becomes an event.
  dom::array side;
  if (row[key].get_array().get(side) != SUCCESS) {
    err = std::string("books: no ") + key;
    return false;
  }
  // Counts levels as received, not as kept: levels stops growing at max_side, so its size could
  // not name a bad level past the cap.
  std::size_t i = 0;
  for (const dom::element level : side) {
    dom::array pair;
    std::string_view px;
    std::string_view sz;
    if (level.get_array().get(pair) != SUCCESS || pair.size() < 2 ||
        pair.at(0).get_string().get(px) != SUCCESS || pair.at(1).get_string().get(sz) != SUCCESS) {
      err = std::string("books: bad ") + key + " level " + std::to_string(i);
      return false;
    }
    const DecimalResult p = parse_decimal(px);
    const DecimalResult q = parse_decimal(sz);
    if (!p || !q) {
      err = std::string("books: bad ") + key + " level " + std::to_string(i);
      return false;
    }
    // The cap comes after the checks, so a far level is still validated: with max_side 2 and three
    // levels, the third is parsed and then dropped, but if it is malformed the whole reply fails.
    if (levels.size() < max_side) levels.push_back(BookLevel{p.value(), q.value()});
    ++i;
  }
  return true;
}

}  // namespace

// Every check runs before the event is written and info is filled last, so a returned error text
// means out and info were left untouched.
std::string parse_books_reply(std::string_view body, uint8_t venue, uint32_t instrument,
                              uint32_t max_side, void* out, std::size_t capacity,
                              BooksReplyInfo& info) {
  dom::parser parser;
  dom::array data;
  std::string err = parse_reply_envelope(parser, body, "books", data);
  if (!err.empty()) return err;
  dom::element row;
  if (data.at(0).get(row) != SUCCESS || !row.is_object()) return "books: no row";
  std::vector<BookLevel> bids;
  std::vector<BookLevel> asks;
  if (!books_side(row, "bids", max_side, bids, err) ||
      !books_side(row, "asks", max_side, asks, err)) {
    return err;
  }
  int64_t seq = 0;
  dom::element seq_value;
  if (row["seqId"].get(seq_value) != SUCCESS) return "books: no seqId";
  // The integer read is tried first; json_int_field accepts only a quoted integer, so it serves as
  // the fallback for the string form.
  if (seq_value.get_int64().get(seq) != SUCCESS && !json_int_field(row, "seqId", seq)) {
    return "books: no seqId";
  }
  // The casts to uint64_t below would turn -1 into 18446744073709551615, so a negative id is
  // refused here.
  if (seq < 0) return "books: no seqId";
  int64_t ts = 0;
  (void)json_int_field(row, "ts", ts);
  const auto nb = static_cast<uint32_t>(bids.size());
  const auto na = static_cast<uint32_t>(asks.size());
  // The size depends on the levels kept, not on those received, so it can be checked only after
  // both sides are capped.
  if (book_event_length(nb + na) > capacity) return "books: event buffer too small";
  BookEvent head{};
  head.header.type = EventType::BookSnapshot;
  head.header.venue = venue;
  head.header.flags = kBookFlagSnapshot;
  head.header.instrument = instrument;
  head.sequence = static_cast<uint64_t>(seq);
  int64_t ns = 0;
  // Milliseconds to nanoseconds: 1700000000000 becomes 1700000000000000000. A ts above
  // 9223372036854 would leave 64 bits and gives 0, the same as an absent one.
  head.exchange_ns = __builtin_mul_overflow(ts, int64_t{1'000'000}, &ns) ? 0 : ns;
  head.first_update_id = static_cast<uint64_t>(seq);
  head.last_update_id = static_cast<uint64_t>(seq);
  head.prev_update_id = 0;
  (void)write_book_event(out, head, bids.data(), nb, asks.data(), na);
  info.seq_id = seq;
  info.ts_ms = ts;
  info.bids = nb;
  info.asks = na;
  return {};
}

}  // namespace quovix::venues::okx
