/*
 * Reads small JSON replies into plain values and works out how far the venue's clock is from the
 * local one. The listen key, server time and error readers each parse the body into a
 * WholeDocument of their own, while parse_order_status runs on the caller's parser and reads the
 * text in place. format_http_error builds on parse_error_reply. clock_sample takes a server time,
 * as parse_server_time reads it, and weighs it against the send time.
 */
#include "venues/binance_common/small_replies.hpp"

#include <ctime>
#include <limits>

#include "quovix/net/reactor.hpp"
#include "quovix/venues/text/json_read.hpp"

namespace quovix::venues::binance {
namespace {

using simdjson::SUCCESS;

// Parses a padded copy of any body; a copy that cannot be had parses as an empty text,
// which fails.
struct WholeDocument {
  // The DOM's strings live in the parser's own buffer, not in the padded copy, so views taken from
  // root outlast the constructor but not this object.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  bool ok = false;

  explicit WholeDocument(std::string_view body) {
    static constexpr char kEmpty[json::kPadding] = {};
    simdjson::padded_string copy;
    // Keeps the sum of size and padding from wrapping around; a body that fails this test leaves
    // copy without data.
    if (body.size() <= std::numeric_limits<std::size_t>::max() - json::kPadding) {
      copy = simdjson::padded_string(body);
    }
    if (copy.data() != nullptr) {
      ok = parser.parse(copy).get(root) == SUCCESS;
    } else {
      // The false lets simdjson read kEmpty in place, which works because the array is nothing but
      // padding.
      ok = parser.parse(kEmpty, 0, false).get(root) == SUCCESS;
    }
  }

  // The member of a root object, or false.
  bool member(std::string_view key, simdjson::dom::element& out) const {
    simdjson::dom::object o;
    if (root.get_object().get(o) != SUCCESS) return false;
    return o.at_key(key).get(out) == SUCCESS;
  }
};

}  // namespace

std::string parse_listen_key(std::string_view body, std::string& key) {
  const WholeDocument doc(body);
  if (!doc.ok) return "listenKey: invalid JSON";
  simdjson::dom::element v;
  std::string_view s;
  if (!doc.member("listenKey", v) || v.get_string().get(s) != SUCCESS || s.empty()) {
    return "listenKey: missing field";
  }
  // Copied because s ends with doc.
  key.assign(s);
  return {};
}

std::string parse_server_time(std::string_view body, int64_t& server_ms) {
  const WholeDocument doc(body);
  if (!doc.ok) return "time: invalid JSON";
  simdjson::dom::element v;
  if (!doc.member("serverTime", v) || !v.is_int64()) return "time: missing serverTime";
  server_ms = v.get_int64().value_unsafe();
  return {};
}

bool parse_error_reply(std::string_view body, int32_t& code, std::string& msg) {
  const WholeDocument doc(body);
  if (!doc.ok) return false;
  simdjson::dom::element v;
  if (!doc.member("code", v) || !v.is_int64()) return false;
  // -5 passes through unchanged; 4294967297 (2^32 + 1) becomes 1.
  code = static_cast<int32_t>(static_cast<uint32_t>(v.get_int64().value_unsafe()));
  std::string_view s;
  if (doc.member("msg", v) && v.get_string().get(s) == SUCCESS) {
    msg.assign(s);
  } else {
    msg.clear();
  }
  return true;
}

std::string format_http_error(const HttpReply& reply) {
  if (!reply.error.empty()) return reply.error;
  int32_t code = 0;
  std::string msg;
  (void)parse_error_reply(reply.body, code, msg);
  // A body without a readable code keeps the 0 and the empty msg: status 502 gives "HTTP 502 code
  // 0 ", trailing space included.
  return "HTTP " + std::to_string(reply.status) + " code " + std::to_string(code) + " " + msg;
}

uint8_t parse_order_status(simdjson::ondemand::parser& parser, std::size_t len, const char* text,
                           int64_t& order_id, std::string_view& client_order_id) noexcept {
  namespace od = simdjson::ondemand;
  od::document doc;
  if (parser.iterate(simdjson::padded_string_view(text, len, len + json::kPadding)).get(doc) !=
      SUCCESS) {
    return 2;
  }
  od::object o;
  if (doc.get_object().get(o) != SUCCESS) return 2;
  int64_t id = 0;
  std::string_view cid;
  if (json::int64(o, "orderId", id) != json::Got::Yes) return 2;
  if (json::text(o, "clientOrderId", cid) != json::Got::Yes) return 2;
  // Stored only once both fields are read, so a failure leaves the caller's values alone.
  order_id = id;
  client_order_id = cid;
  return 0;
}

int64_t transfer_clock_ms() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec) / 1'000'000;
}

// The reply's time lies somewhere within the round trip: taken against its middle, the
// error is at most half of it. A longer trip (a busy thread, a slow connect) could put
// the offset a second or more off: such a reply is not taken.
bool clock_sample(int64_t server_ms, int64_t sent_ns, int64_t now_ns, int64_t wall_ms,
                  int64_t& offset_ms, int64_t& rtt_ms) noexcept {
  // Server time 5000 read at wall clock 4900 after an 80 ms trip: the middle is 4860, the offset
  // 140. Fractions are cut off first, so 1000.9 ms still passes as 1000.
  rtt_ms = (now_ns - sent_ns) / 1'000'000;
  if (rtt_ms > kClockSampleMaxRttMs) return false;
  offset_ms = server_ms - (wall_ms - rtt_ms / 2);
  return true;
}

bool clock_sample(int64_t server_ms, int64_t sent_ns, int64_t& offset_ms,
                  int64_t& rtt_ms) noexcept {
  // Both clocks are read here, so call this as soon as the reply is in: any delay counts as round
  // trip.
  return clock_sample(server_ms, sent_ns, net::Reactor::monotonic_ns(), transfer_clock_ms(),
                      offset_ms, rtt_ms);
}

}  // namespace quovix::venues::binance
