#include "support/reactor_backends.hpp"

#include <stdexcept>

namespace quovix::test {

namespace {

std::string probe_io_uring() {
  try {
    net::Reactor r(net::ReactorBackend::io_uring);
  } catch (const std::exception& e) {
    return std::string("io_uring is not usable here: ") + e.what();
  }
  if (!net::Reactor::io_uring_usable()) {
    return "io_uring is not usable here: multishot poll or poll update probe failed";
  }
  return {};
}

}  // namespace

std::string backend_skip_reason(net::ReactorBackend backend) {
  if (backend != net::ReactorBackend::io_uring) return {};
  static const std::string reason = probe_io_uring();
  return reason;
}

}  // namespace quovix::test
