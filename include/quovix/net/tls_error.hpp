#pragma once
// Set-up failures of the TLS layer: the failed step's name and OpenSSL's reason.

#include <string_view>

namespace quovix::net {

// Throws std::runtime_error "<text>: <oldest queued OpenSSL error>" and clears the
// thread's OpenSSL error queue, so a later failure never reports this cause.
[[noreturn]] void throw_tls_error(std::string_view text);

}  // namespace quovix::net
