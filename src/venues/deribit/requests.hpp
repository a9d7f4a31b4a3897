#pragma once
// Deribit JSON-RPC 2.0 requests: the envelope {"jsonrpc":"2.0","id":..,"method":..,
// "params":{..}} written into the venue's request buffer, 1e-8 numbers as JSON numbers,
// the access token as the last parameter, the two fixed control requests, an order
// price on the instrument's tick bands, and the REST cancel-all target and its signature.
// The writers never allocate and return 0 for a request that did not fit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/core/json_writer.hpp"

namespace quovix {
struct InstrumentTable;
}

namespace quovix::venues::deribit {

inline constexpr std::size_t kRequestBufferBytes = 4096;

// Request ids of the control requests.
inline constexpr int64_t kIdSetHeartbeat = 3;
inline constexpr int64_t kIdPublicTest = 4;
inline constexpr int64_t kIdUnsubscribeBook = 20;
inline constexpr int64_t kIdSubscribeBook = 21;
inline constexpr int64_t kIdSubscribeFirst = 1000;

// Starts a request at the writer buffer's first byte (whatever it held) and leaves the
// writer inside an empty "params" object.
void begin_request(JsonWriter& w, int64_t id, std::string_view method) noexcept;
// The same with the id as a JSON string (order entry: the client order id text).
void begin_order_request(JsonWriter& w, std::string_view id, std::string_view method) noexcept;

// One params member whose value is a 1e-8 figure as a JSON number ("-", integer digits,
// then "." and up to 8 digits when the fraction is not zero).
void write_fixed8_field(JsonWriter& w, std::string_view key, int64_t value) noexcept;
inline void write_fixed8_member(JsonWriter& w, std::size_t key_len, const char* key,
                                int64_t value) noexcept {
  write_fixed8_field(w, std::string_view(key, key_len), value);
}

// Appends "access_token" (when not empty) as the last parameter and closes the request:
// its length from the buffer's start, 0 when anything overflowed.
std::size_t write_access_token(JsonWriter& w, std::string_view token) noexcept;

// {"jsonrpc":"2.0","id":3,"method":"public/set_heartbeat","params":{"interval":N}} with N
// at least 10, into a buffer of kRequestBufferBytes; its length or 0.
std::size_t write_set_heartbeat(int64_t interval_s, char* buffer) noexcept;
// {"jsonrpc":"2.0","id":4,"method":"public/test","params":{}}; its length or 0.
std::size_t write_public_test(char* buffer) noexcept;

// An instrument's tick schedule: the base tick and up to four bands in ascending
// above_price order (a band's tick applies from its above_price up).
struct TickBand {
  int64_t above_price = 0;  // 1e-8
  int64_t tick = 0;         // 1e-8
};
struct TickSteps {
  int64_t base_tick = 0;  // 1e-8; 0: none loaded
  uint32_t count = 0;
  TickBand bands[4] = {};
};
inline constexpr std::size_t kTickStepsMax = 4;

// price on the instrument's grid: floor to the tick of the band the price lies in (plus a
// tick when up and off the grid); when that lands in a band of another tick, once more
// with that one. Without a schedule the instrument's configured tick; an instrument in
// neither keeps its price.
int64_t round_to_tick(const TickSteps* steps, std::size_t step_count,
                      const InstrumentTable* instruments, uint32_t instrument, int64_t price,
                      bool up) noexcept;

// "/private/cancel_all_by_instrument?instrument_name=" + the percent-encoded name
// (unreserved bytes kept, every other byte %XX uppercase).
std::string cancel_all_by_instrument_target(std::string_view instrument_name);
// The venue's client signature: lower-case hex HMAC-SHA256 under the client secret of
// timestamp (ms) "\n" nonce "\n" data. public/auth's client_signature grant signs it with
// its own data (often empty); an HTTP request signs its request data. Empty when the
// digest fails.
std::string client_signature(std::string_view client_secret, int64_t timestamp_ms,
                             std::string_view nonce, std::string_view data);
// The header of a signed HTTP request, "Authorization: deri-hmac-sha256 id=<client_id>,
// ts=<timestamp>,sig=<signature>,nonce=<nonce>\r\n", signed over the request data
// METHOD "\n" URI "\n" body "\n" (uri the target as sent: path and query). No secret on
// the wire. Empty when the digest fails.
std::string hmac_auth_header(std::string_view client_id, std::string_view client_secret,
                             int64_t timestamp_ms, std::string_view nonce,
                             std::string_view method, std::string_view uri,
                             std::string_view body);
// A fresh nonce for one signature: 16 lower-case hex digits of random bytes; empty when
// no random bytes could be had.
std::string signature_nonce();

}  // namespace quovix::venues::deribit
