#pragma once
// Network error kinds shared by the streams, the HTTP client and the WebSocket client.

#include <cstdint>
#include <string_view>

namespace quovix::net {

// Values 1 to 3 are also the failure kinds of a stream operation (IoResult::kind), so the
// clients pass a stream's kind through unchanged.
enum class NetError : uint8_t {
  none = 0,
  syscall = 1,
  closed = 2,
  tls = 3,
  protocol = 4,
  timeout = 5,
  overflow = 6,
  resolve = 7,
  invalid_state = 8,
  canceled = 9,
};
static_assert(sizeof(NetError) == 1);

// "none", "syscall", ... as in the enumerator names; "?" for any other value.
std::string_view net_error_name(NetError e) noexcept;

}  // namespace quovix::net
