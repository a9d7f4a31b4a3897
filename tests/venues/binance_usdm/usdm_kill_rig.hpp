#pragma once
// A USD-M venue that may send orders, for the countdown, cancel-all and position-check
// tests: its symbols attached to real rings and subscribed, marked connected, and its
// countdownCancelAll and cancel-all requests captured (target produced, headers kept)
// instead of sent; plus an independent check of a signed query's HMAC-SHA256.

#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "quovix/net/http_response.hpp"
#include "support/log_capture.hpp"
#include "support/test_units.hpp"
#include "venues/binance_usdm/usdm_venue_test_support.hpp"
#include "venues/stream_fixtures.hpp"

namespace quovix::venues::binance_usdm::test {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;
using ::quovix::test::kMs;
using ::quovix::test::kSec;

inline constexpr const char* kCountdownTarget = "/fapi/v1/countdownCancelAll";
inline constexpr const char* kAllOpenTarget = "/fapi/v1/allOpenOrders";
// The synthetic monotonic time the tests' ticks start from.
inline constexpr int64_t kT0 = 1'000 * kSec;

struct GuardRequest {
  std::string method;
  std::string target;
  std::string headers;
  std::function<void(const net::HttpResponse&)> reply;
};

// The path of a target, before '?'.
inline std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The query up to "&timestamp=" (timestamp and signature vary).
inline std::string fixed_part(const std::string& target) {
  return target.substr(0, target.find("&timestamp="));
}

// True when the query's signature is HMAC-SHA256 (hex) of the text before "&signature=".
inline bool hmac_signed(const std::string& target, const std::string& secret) {
  const std::size_t q = target.find('?');
  const std::size_t sig = target.find("&signature=");
  if (q == std::string::npos || sig == std::string::npos) return false;
  const std::string payload = target.substr(q + 1, sig - q - 1);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", mac[i]);
    hex += two;
  }
  return target.substr(sig + 11) == hex;
}

struct GuardRig {
  explicit GuardRig(std::vector<std::string> symbols = {"BTCUSDT", "ETHUSDT"},
                    ConfigTextMap extra = {{"dead_mans_switch_ms", "5000"}}, bool orders = true,
                    std::string rest_url = "http://127.0.0.1:1") {
    std::vector<uint32_t> ids;
    for (const std::string& s : symbols) {
      ids.push_back(inst.add(0, s, s.substr(0, s.size() - 4), "USDT"));
    }
    md.ring = md_ring.get();
    events.ring = event_ring.get();
    venue = usdm_venue(rest_url, orders, std::move(extra));
    venue->attach(inst.index.get(), inst.table.get(), &md, &events, nullptr);
    venue->subscribe(ids.data(), ids.size());
    venue->set_connected_for_test(true);
    venue->set_guard_rest_for_test([this](std::string_view method,
                                          std::function<std::string()> target,
                                          std::string_view headers,
                                          std::function<void(const net::HttpResponse&)> reply) {
      std::string t = target();
      if (!accept || (!refuse_symbol.empty() &&
                      t.find("symbol=" + refuse_symbol + "&") != std::string::npos)) {
        return false;
      }
      sent.push_back({std::string(method), std::move(t), std::string(headers), std::move(reply)});
      return true;
    });
  }

  // The captured requests of path, taken out of sent.
  std::vector<GuardRequest> take(const std::string& path) {
    std::vector<GuardRequest> out;
    std::vector<GuardRequest> rest;
    for (GuardRequest& r : sent) (path_of(r.target) == path ? out : rest).push_back(std::move(r));
    sent = std::move(rest);
    return out;
  }

  venues::test::Instruments inst;
  std::unique_ptr<MsgRing> md_ring = make_msg_ring(std::size_t{1} << 16);
  std::unique_ptr<MsgRing> event_ring = make_msg_ring(std::size_t{1} << 16);
  RingWriter md;
  RingWriter events;
  std::unique_ptr<BinanceUsdmVenue> venue;
  std::vector<GuardRequest> sent;
  bool accept = true;
  std::string refuse_symbol;  // requests naming it are refused
};

}  // namespace quovix::venues::binance_usdm::test
