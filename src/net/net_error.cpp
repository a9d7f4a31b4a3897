#include "quovix/net/net_error.hpp"

namespace quovix::net {

std::string_view net_error_name(NetError e) noexcept {
  switch (e) {
    case NetError::none: return "none";
    case NetError::syscall: return "syscall";
    case NetError::closed: return "closed";
    case NetError::tls: return "tls";
    case NetError::protocol: return "protocol";
    case NetError::timeout: return "timeout";
    case NetError::overflow: return "overflow";
    case NetError::resolve: return "resolve";
    case NetError::invalid_state: return "invalid_state";
    case NetError::canceled: return "canceled";
  }
  return "?";
}

}  // namespace quovix::net
