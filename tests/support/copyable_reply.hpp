#pragma once
// A venue's reply as a copyable callback, so that a test may hold it, copy it or deliver it
// twice: a move-only one is shared.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "quovix/net/http_response.hpp"

namespace quovix::test {

template <class Reply>
std::function<void(const net::HttpResponse&)> copyable_reply(Reply reply) {
  if constexpr (std::is_copy_constructible_v<Reply>) {
    return reply;
  } else {
    if constexpr (std::is_constructible_v<bool, const Reply&>) {
      if (!reply) return nullptr;
    }
    return [held = std::make_shared<Reply>(std::move(reply))](const net::HttpResponse& r) {
      (*held)(r);
    };
  }
}

}  // namespace quovix::test
