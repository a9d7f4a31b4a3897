#pragma once
// WebSocket API request frames: one JSON object without whitespace,
// {"id":..,"method":..,"params":{..,"signature":..}}, written straight into the caller's
// buffer. A frame is written whole or the result is 0; nothing allocates or logs.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/venues/binance_common/signed_query.hpp"

namespace quovix {
class InstrumentIndex;
}

namespace quovix::venues::binance {

// Per venue: what its WebSocket API requests share. logged_on is set by the adapter when
// the "logon-o" reply succeeds and cleared when the order connection drops; while set,
// requests carry neither "apiKey" nor "signature".
struct WsApiContext {
  const Signer& signer;
  const InstrumentIndex& symbols;
  int32_t recv_window = 0;
  bool logged_on = false;
};

// The list's parameters in order (numeric ones unquoted), signed over their query form
// unless logged_on or the signer holds no key. Bytes written, or 0.
template <std::size_t N>
std::size_t build_ws_api_request(const BasicQueryParams<N>& params, const Signer& signer,
                                 bool logged_on, std::string_view method, std::string_view id,
                                 char* out, std::size_t capacity) noexcept;
extern template std::size_t build_ws_api_request(const BasicQueryParams<20>&, const Signer&, bool,
                                                 std::string_view, std::string_view, char*,
                                                 std::size_t) noexcept;
extern template std::size_t build_ws_api_request(const BasicQueryParams<16>&, const Signer&, bool,
                                                 std::string_view, std::string_view, char*,
                                                 std::size_t) noexcept;

// "session.logon" with apiKey, recvWindow and timestamp, always signed when the signer can.
std::size_t build_ws_api_logon(const WsApiContext& ctx, std::string_view id, int64_t now_ms,
                               char* out, std::size_t capacity) noexcept;

// "userDataStream.subscribe" without params, or with signed set the
// "userDataStream.subscribe.signature" request with the logon's parameters.
std::size_t build_user_stream_subscribe(const WsApiContext& ctx, std::string_view id,
                                        int64_t now_ms, bool signed_form, char* out,
                                        std::size_t capacity) noexcept;

}  // namespace quovix::venues::binance
