#pragma once
// What a reader of the Deribit private connection returns for one frame, and the counters
// of that connection. The adapter builds a PrivateFrameResult per frame (private_frame()
// gives its initial value), hands it by value to one reader and routes on the copy it gets
// back. Every view in it points into the string buffer of the parser that read the frame
// and holds only until that parser reads its next document.

#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "quovix/venues/deribit/md_frames.hpp"

namespace quovix::venues::deribit {

// The private channel's counters; the adapter owns them and counts frames itself.
struct RpcStats {
  uint64_t frames = 0;
  uint64_t order_updates = 0;  // order updates with a readable state
  uint64_t trades = 0;         // fill events staged
  uint64_t replies = 0;        // frames with an "id"
  uint64_t unrouted = 0;       // the adapter's: replies it could not route
  uint64_t ignored = 0;        // no "id", another channel, a state without an event
  uint64_t malformed = 0;
  uint64_t unknown_instrument = 0;
  uint64_t foreign_label = 0;  // a label that is not one of our client order ids
  uint64_t staging_full = 0;   // events dropped for want of staging room
};

// Which request a reply answers, and its error object.
struct RpcHeader {
  int64_t id = -1;           // -1: absent or not an integer
  std::string_view id_text;  // a text id (our client order ids), else empty
  bool has_error = false;
  int64_t error_code = 0;
  std::string_view error_message;
  std::string_view error_reason;  // error.data.reason
  int64_t us_out = 0;             // venue send time, us
};

// The order of a buy, sell, edit or cancel reply; amounts as the venue wrote them.
struct RpcOrderResult {
  bool present = false;
  std::string_view order_id;
  std::string_view order_state;
  std::string_view label;
  std::string_view instrument_name;
  int64_t amount = 0;         // 1e-8
  int64_t filled_amount = 0;  // 1e-8
};

struct RpcAuthResult {
  bool present = false;  // an "access_token" string was read
  std::string_view access_token;
  std::string_view refresh_token;
  int64_t expires_in = 0;  // s
};

// One currency summary of the account; amounts in 1e-8 of the currency, or of USD for the
// usd_ block, which is filled only under cross collateral.
struct PortfolioRecord {
  uint8_t valid = 0;
  std::string_view currency;
  int64_t available_funds = 0;
  int64_t initial_margin = 0;
  int64_t balance = 0;
  int64_t equity = 0;
  int64_t maintenance_margin = 0;
  uint8_t cross_collateral = 0;
  int64_t usd_available = 0;  // margin balance - initial margin, at least 0
  int64_t usd_initial_margin = 0;
  int64_t usd_margin_balance = 0;
  int64_t usd_equity = 0;  // the margin balance when the venue gives no equity
  int64_t usd_maintenance_margin = 0;
};

struct PrivateFrameResult {
  // Events: a notification staged events; Handled: nothing to publish; Malformed;
  // ErrorReply: a reply with an "error" object.
  MdFrameKind status = MdFrameKind::Handled;
  uint8_t channel = 0;  // left as the caller set it
  uint32_t event_bytes = 0;
  uint32_t event_count = 0;
  // Notification, Reply (an "id" was present), TestRequest (set by the adapter).
  MdMessageClass kind = MdMessageClass::Ignored;
  RpcHeader header;
  RpcOrderResult order;
  RpcAuthResult auth;
  PortfolioRecord portfolio;
  uint32_t result_count = 0;  // elements of an array "result"
  int64_t result_value = -1;  // an integer "result" (orders cancel_by_label cancelled)
};

// The adapter's value for a fresh frame: status Handled, id -1, result_value -1.
constexpr PrivateFrameResult private_frame() noexcept { return PrivateFrameResult{}; }

// An integer the venue wrote as one: [-]digits, 1 to 19 of them, no leading zero but a
// lone 0, followed by white space or a structural character, within int64. Anything else
// (a fraction, an exponent, a string) is absent: false, out unchanged. The text after the
// token must be readable (the frame's padding makes it so).
bool read_json_int64(simdjson::ondemand::value value, int64_t& out) noexcept;
bool read_json_int64(simdjson::simdjson_result<simdjson::ondemand::value> value,
                     int64_t& out) noexcept;

}  // namespace quovix::venues::deribit
