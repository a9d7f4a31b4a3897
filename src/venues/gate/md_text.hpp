#pragma once
// The book and trade frames read straight from their text. Gate writes them compactly,
// members in any order ("result" often before "event"):
//   {"channel":"futures.obu","result":{"t":..,"full":..,"s":"ob.BTC_USDT.400","U":..,
//    "u":..,"b":[["68000.1","1"],..],"a":[..]},"time_ms":..,"event":"update"}
// Reading that form by hand skips the parser's indexing and its two walks. The reader
// gives up as soon as the text leaves the form (a blank, an escape, a member twice, a
// number the parser would read differently, a frame that is not a book or trades update
// it can publish whole), and parse_md_frame then hands the frame to the parser from its
// start: this path only ever gives what the parser's path gives for the same frame, and
// it touches no counter unless it publishes.

#include <cstddef>

#include "venues/gate/decode_records.hpp"

namespace quovix::venues::gate::md_text {

// ctx as parse_md_frame builds it (time_ms is the reader's own). True when r holds the
// frame's events and the counters were updated; false leaves both untouched.
bool read_frame(GateDecodeContext& ctx, std::size_t length, const char* text,
                GateDecodeResult& r) noexcept;

}  // namespace quovix::venues::gate::md_text
