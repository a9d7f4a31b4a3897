#pragma once
// The venue's compact notification form, read straight from the frame text. Deribit
// writes every book and ticker notification (and the private connection's user.orders.
// and user.trades. ones, private_text.cpp) the same way, without blanks:
//   {"jsonrpc":"2.0","method":"subscription","params":{"channel":"...","data":{...}}}
// Reading that form by hand skips the parser's indexing and walk. Every reader here
// returns false as soon as the text leaves the form (a blank, an escape, a byte outside
// printable ASCII, a number the parser would read differently, a member it does not
// know), and the frame then goes to the parser from its start: this path only ever
// gives what the parser's path gives for the same frame.
//
// Venue thread only; no allocation, no exceptions.

#include <string_view>

#include "quovix/venues/deribit/md_frames.hpp"
#include "quovix/venues/text/json_cursor.hpp"

namespace quovix::venues::deribit::md_text {

using namespace quovix::venues::json_text;

// The notification's head up to the value of "data"; channel is its "channel".
inline bool notification_head(Cursor& c, std::string_view& channel) noexcept {
  return c.literal(R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":)") &&
         c.string(channel) && c.literal(R"(,"data":)");
}
// After the value of "data": the two closing braces and the frame's end.
inline bool notification_tail(Cursor& c) noexcept { return c.literal("}}") && c.p == c.end; }

// The ticker's "data" object through the end of the frame, and its events (ticker.cpp).
bool text_ticker(Cursor& c, MdParseContext& ctx, MdFrameResult& result) noexcept;

}  // namespace quovix::venues::deribit::md_text
