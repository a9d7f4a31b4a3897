#pragma once
// OKX order-book pushes ("books", "books-l2-tbt", "books50-l2-tbt") into one book event
// (type 1 update, 2 snapshot; quovix/core/book_event.hpp) at the start of the event
// buffer, with the price and size text of every level left in the level-text table for
// the handler's CRC-32 check. The level reader and the integer readers are shared with
// the other channels (md_channels.hpp).
//
// A side keeps at most kBookSideCap levels: a longer one (up to kOverflowLevels) is read
// into the overflow area and cut to its best levels, kept in wire order.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/book_event.hpp"
#include "quovix/venues/okx/md_frames.hpp"

namespace quovix::venues::okx {

// What parse_book_side needs to read past its capacity.
struct BookSideOverflow {
  LevelOverflowArea* area = nullptr;
  bool* cut = nullptr;  // raised when the side was cut
  bool asks = false;    // asks: lowest prices are best; bids: highest
};

// One push's "data", with the top-level "action" text. Status kMdEvents with kind 1 or 2,
// bytes the event's length, events 1, has_checksum and checksum; or kMdMalformed or
// kMdTooManyLevels with nothing usable in the buffer or the level-text table. An event
// buffer below kMaxBookEventBytes is counted as an overflow and refused the same way.
MdParseResult parse_books(const MdParseContext& ctx, std::string_view action,
                          simdjson::ondemand::value& data, MdParseResult dflt) noexcept;

// One [[price, size, ...], ...] array: the number of levels kept in pairs (and texts when
// given), -1 malformed, -2 more levels than capacity without an overflow area or more
// than kOverflowLevels with one.
int32_t parse_book_side(simdjson::ondemand::value& side, BookLevel* pairs, LevelText* texts,
                        uint32_t capacity, const BookSideOverflow* overflow) noexcept;

enum class JsonInt : uint8_t { Yes, NotInteger, Broken };

// A member value that is a string holding a decimal integer ("ts", "fundingTime"):
// 0 when it is no string or no integer.
int64_t json_int_member(simdjson::ondemand::value& value) noexcept;

// The same with the outcome: a value of another type is NotInteger; Broken is a parser
// error, after which the document may not be read further.
JsonInt json_int_string(simdjson::ondemand::value& value, int64_t& out) noexcept;

// A member value that is a bare JSON integer ("seqId", "checksum"): optional '-', at most
// 19 digits, no leading zero, no fraction or exponent, within 64 bits.
JsonInt json_int_number(simdjson::ondemand::value& value, int64_t& out) noexcept;

// ms to ns; 0 when it has no ns value in 64 bits.
inline int64_t md_ms_to_ns(int64_t ms) noexcept {
  int64_t ns = 0;
  return __builtin_mul_overflow(ms, int64_t{1'000'000}, &ns) ? 0 : ns;
}

}  // namespace quovix::venues::okx
