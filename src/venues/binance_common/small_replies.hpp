#pragma once
// Short replies of both Binance venues: the user-stream listen key, the venue clock, error
// bodies ({"code","msg"}) and the one-line text of a failed blocking request, and the two
// ids of an order lookup. The whole-document readers are rare and may allocate (a padded
// copy and a parser per call); they share nothing and run on any thread. Failures are
// results, never exceptions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "quovix/venues/rest/blocking_http.hpp"

namespace quovix::venues::binance {

// Empty on success, with the key stored; else "listenKey: invalid JSON" or "listenKey:
// missing field" (an empty key counts as missing: no stream can be opened with it).
std::string parse_listen_key(std::string_view body, std::string& key);

// Empty on success; else "time: invalid JSON" or "time: missing serverTime".
std::string parse_server_time(std::string_view body, int64_t& server_ms);

// True when the body is an object with an integer "code" (its low 32 bits are stored);
// msg is its "msg" when that is a string, else empty. False leaves both untouched.
bool parse_error_reply(std::string_view body, int32_t& code, std::string& msg);

// The transport error when there is one, else "HTTP <status> code <code> <msg>".
std::string format_http_error(const HttpReply& reply);

// An order lookup's "orderId" (a bare integer) and "clientOrderId" (a view into the
// parser's buffer until its next document): 0, or 2 for every failure. 64 readable bytes
// must follow the text.
uint8_t parse_order_status(simdjson::ondemand::parser& parser, std::size_t len, const char* text,
                           int64_t& order_id, std::string_view& client_order_id) noexcept;

// CLOCK_REALTIME in whole milliseconds, truncated.
int64_t transfer_clock_ms() noexcept;

// The longest round trip whose server time still sets the venue clock.
inline constexpr int64_t kClockSampleMaxRttMs = 1000;

// The offset (server minus local wall clock, ms) a server-time reply gives against the
// middle of its round trip, asked at the monotonic sent_ns and read now; false when the
// trip took longer than kClockSampleMaxRttMs to say anything. rtt_ms is set either way.
bool clock_sample(int64_t server_ms, int64_t sent_ns, int64_t& offset_ms,
                  int64_t& rtt_ms) noexcept;
// The same read at the monotonic now_ns and the wall clock wall_ms.
bool clock_sample(int64_t server_ms, int64_t sent_ns, int64_t now_ns, int64_t wall_ms,
                  int64_t& offset_ms, int64_t& rtt_ms) noexcept;

}  // namespace quovix::venues::binance
