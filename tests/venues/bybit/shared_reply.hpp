#pragma once
// The venue hands a captured request's reply over as a move-only RestChannel::Reply; the
// rigs keep it in a copyable std::function so that a test may hold or call it freely.

#include <functional>
#include <memory>
#include <utility>

#include "quovix/net/http_response.hpp"
#include "quovix/venues/rest_channel.hpp"

namespace quovix::venues::bybit::test {

inline std::function<void(const net::HttpResponse&)> share_reply(RestChannel::Reply reply) {
  if (!reply) return nullptr;
  auto held = std::make_shared<RestChannel::Reply>(std::move(reply));
  return [held](const net::HttpResponse& r) { (*held)(r); };
}

}  // namespace quovix::venues::bybit::test
