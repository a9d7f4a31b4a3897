#pragma once
// The result of every read, write, flush, handshake and connect-completion step of a stream.

#include <cstdint>

#include "quovix/net/net_error.hpp"

namespace quovix::net {

// kind is none for success and for would-block; only syscall, closed, tls and
// invalid_state occur. Kind none with neither want flag means the operation completed.
struct IoResult {
  int64_t bytes = 0;
  bool want_read = false;
  bool want_write = false;
  bool closed = false;
  int error = 0;  // errno or pending socket error of a failed call
  NetError kind = NetError::none;

  constexpr bool failed() const noexcept { return kind != NetError::none; }
  constexpr bool would_block() const noexcept { return want_read || want_write; }
  constexpr bool complete() const noexcept { return !failed() && !would_block(); }

  static constexpr IoResult of(int64_t n) noexcept { return IoResult{n, false, false, false, 0, NetError::none}; }
  static constexpr IoResult read_blocked(int64_t n = 0) noexcept {
    return IoResult{n, true, false, false, 0, NetError::none};
  }
  static constexpr IoResult write_blocked(int64_t n = 0) noexcept {
    return IoResult{n, false, true, false, 0, NetError::none};
  }
  static constexpr IoResult peer_closed(int64_t n = 0) noexcept {
    return IoResult{n, false, false, true, 0, NetError::closed};
  }
  static constexpr IoResult sys_error(int err, int64_t n = 0) noexcept {
    return IoResult{n, false, false, false, err, NetError::syscall};
  }
  static constexpr IoResult fail(NetError kind, int err = 0, int64_t n = 0) noexcept {
    return IoResult{n, false, false, kind == NetError::closed, err, kind};
  }
};

}  // namespace quovix::net
