#pragma once
// The four authentication headers of every private OKX REST request: the key, the
// base64 HMAC-SHA256 of timestamp + method + target + body under the API secret, the
// timestamp as 'YYYY-MM-DDTHH:MM:SS.mmmZ' and the passphrase; then the JSON content type
// when there is a body and the demo-trading line last. The target is signed exactly as
// it is sent, query string included.
//
// The credentials never change after construction, so the venue thread and the session
// thread (start-up, kill switch) may sign at the same time.

#include <cstdint>
#include <string>
#include <string_view>

#include "venues/okx/order_requests.hpp"

namespace quovix::venues::okx {

// "x-simulated-trading: 1\r\n": demo trading, on signed and public requests alike.
inline constexpr std::string_view kDemoHeader = "x-simulated-trading: 1\r\n";

// timestamp_ms is clamped to 0 before it is written.
std::string sign_headers(const OkxCredentials& credentials, int64_t timestamp_ms,
                         std::string_view method, bool demo, std::string_view target,
                         std::string_view body);
// The same lines into headers, the prehash put together in prehash; both are cleared
// first and keep their room, so once they have grown nothing allocates.
void sign_headers(const OkxCredentials& credentials, int64_t timestamp_ms,
                  std::string_view method, bool demo, std::string_view target,
                  std::string_view body, std::string& prehash, std::string& headers);

}  // namespace quovix::venues::okx
