#pragma once
// What the kill-switch and cancel-all tests read and answer: the nonce of a signed body,
// whether nonces rose, a frontendOpenOrders list, a JSON reply of the loopback server and
// the cancels an action body names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_http_server.hpp"

namespace quovix::venues::hyperliquid::test {

// The nonce of a signed body; 0 without one.
inline uint64_t hl_nonce_of(std::string_view body) {
  const std::size_t at = body.find("\"nonce\":");
  if (at == std::string_view::npos) return 0;
  uint64_t n = 0;
  for (std::size_t i = at + 8; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(body[i] - '0');
  }
  return n;
}

inline bool hl_nonces_rising(const std::vector<uint64_t>& nonces) {
  for (std::size_t i = 1; i < nonces.size(); ++i) {
    if (nonces[i] <= nonces[i - 1]) return false;
  }
  return !nonces.empty() && nonces[0] != 0;
}

// The members of a frontendOpenOrders reply (no brackets): count orders of coin, oids
// from first on.
inline std::string hl_open_orders(std::string_view coin, int count, uint64_t first) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (!out.empty()) out += ',';
    out += R"({"coin":")" + std::string(coin) + R"(","side":"B","limitPx":"50000.0","sz":"0.01",)";
    out += R"("oid":)" + std::to_string(first + static_cast<uint64_t>(i)) +
           R"(,"timestamp":1700000000000,"origSz":"0.01","cloid":null})";
  }
  return out;
}

inline ::quovix::test::FakeReply hl_json_reply(std::string body, int status = 200) {
  ::quovix::test::FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// How many cancels an action body names for asset, and its first and last oid.
struct HlCancels {
  int count = 0;
  uint64_t first = 0;
  uint64_t last = 0;
};
inline HlCancels hl_cancels_in(std::string_view body, int32_t asset) {
  HlCancels c;
  const std::string key = R"({"a":)" + std::to_string(asset) + R"(,"o":)";
  for (std::size_t at = body.find(key); at != std::string_view::npos; at = body.find(key, at + 1)) {
    uint64_t oid = 0;
    for (std::size_t i = at + key.size(); i < body.size() && body[i] >= '0' && body[i] <= '9';
         ++i) {
      oid = oid * 10 + static_cast<uint64_t>(body[i] - '0');
    }
    if (c.count++ == 0) c.first = oid;
    c.last = oid;
  }
  return c;
}

}  // namespace quovix::venues::hyperliquid::test
