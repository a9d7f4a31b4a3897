#pragma once
// Which reactor back ends a test can run on here.

#include <string>

#include "quovix/net/reactor.hpp"

namespace quovix::test {

// Empty when the back end works on this machine; otherwise why not (io_uring blocked by
// seccomp, disabled by sysctl, or a kernel without the needed features). Probed once.
std::string backend_skip_reason(net::ReactorBackend backend);

}  // namespace quovix::test
