#pragma once
// A Bybit venue (linear unless asked) that may send orders, for the kill-switch and cancel-all
// tests: its symbols attached to real rings and subscribed (an instrument without a symbol among
// them when asked for), the wall clock fixed, the venue clock 1,500 ms ahead of it, and
// its REST-channel requests captured instead of sent; plus an independent check of the
// X-BAPI-SIGN header.

#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/net/http_response.hpp"
#include "venues/bybit/bybit_links_rig.hpp"

namespace quovix::venues::bybit::test {

inline constexpr const char* kKillKey = "kill-key";
inline constexpr const char* kKillSecret = "kill-secret";
inline constexpr const char* kKillPath = "/v5/order/cancel-all";
inline constexpr int64_t kKillWallMs = 1'700'000'000'000;
inline constexpr int64_t kKillOffsetMs = 1'500;

// The value of one "Name: value" line of a header block; empty without it.
inline std::string kill_header(const std::string& block, const std::string& name) {
  const std::string key = name + ": ";
  const std::size_t at = block.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return block.substr(from, block.find("\r\n", from) - from);
}

// Lower-case hex HMAC-SHA256 of text under secret, by OpenSSL's one-shot HMAC().
inline std::string kill_hmac_hex(const std::string& secret, const std::string& text) {
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", mac[i]);
    hex += two;
  }
  return hex;
}

// True when headers carry the rig's key, the venue's time, a 3000 ms receive window, the
// JSON content type and the signature of exactly body.
inline bool kill_signed(const std::string& headers, const std::string& body) {
  const std::string ts = kill_header(headers, "X-BAPI-TIMESTAMP");
  return kill_header(headers, "X-BAPI-API-KEY") == kKillKey &&
         ts == std::to_string(kKillWallMs + kKillOffsetMs) &&
         kill_header(headers, "X-BAPI-RECV-WINDOW") == "3000" &&
         kill_header(headers, "Content-Type") == "application/json" &&
         kill_header(headers, "X-BAPI-SIGN") ==
             kill_hmac_hex(kKillSecret, ts + kKillKey + "3000" + body);
}

inline std::string kill_body(const std::string& symbol, const char* category = "linear") {
  return std::string(R"({"category":")") + category + R"(","symbol":")" + symbol + R"("})";
}

// One request the venue queued on its REST road.
struct KillSent {
  std::string method;
  std::string target;
  std::string headers;
  std::function<void(const net::HttpResponse&)> reply;
};

// body is viewed, not copied: it must outlive the reply's call.
inline net::HttpResponse kill_response(int32_t status, std::string_view body,
                                       net::NetError error = net::NetError::none) {
  net::HttpResponse r;
  r.status = status;
  r.body = body;
  r.error = error;
  return r;
}

struct KillRig : AttachRig {
  // symbols in subscription order; an empty one subscribes an instrument that has none.
  // The rig's venue index is then 255, under which the venue also takes ids the symbol
  // index does not know.
  explicit KillRig(std::vector<std::string> symbols = {"BTCUSDT", "ETHUSDT"},
                   std::string rest_url = "http://127.0.0.1:1", bool dry_run = false,
                   bool keys = true, BybitCategory category = BybitCategory::Linear) {
    bool unnamed = false;
    for (const std::string& s : symbols) unnamed = unnamed || s.empty();
    const uint8_t venue_index = unnamed ? kNoVenueIndex : 0;
    std::vector<uint32_t> ids;
    for (const std::string& s : symbols) {
      if (s.empty()) {
        ids.push_back(unnamed_id);  // never added: no symbol anywhere
      } else {
        ids.push_back(add(s.c_str(), "USDT", venue_index));
      }
    }
    BybitVenueConfig c = rig_config(category);
    c.rest_url = std::move(rest_url);
    c.ws_private_url = "ws://127.0.0.1:1/v5/private";
    c.ws_api_url = "ws://127.0.0.1:1/v5/trade";
    c.dry_run = dry_run;
    if (keys) {
      c.api_key = kKillKey;
      c.api_secret = kKillSecret;
    }
    venue = std::make_unique<BybitVenue>(VenueId{venue_index}, std::move(c));
    venue->set_clocks_for_test([] { return kKillWallMs; }, [this] { return mono_ns; });
    attach(*venue);
    venue->subscribe(ids.data(), ids.size());
    // The venue clock as a server-time reply sets it.
    venue->set_rest_sender_for_test([this](std::string_view method, std::string_view target,
                                           std::string_view headers,
                                           std::function<void(const net::HttpResponse&)> reply) {
      if (!accept) return false;
      sent.push_back(
          {std::string(method), std::string(target), std::string(headers), std::move(reply)});
      return true;
    });
    venue->request_server_time();
    if (!sent.empty()) {
      auto reply = std::move(sent.back().reply);
      sent.clear();
      const std::string body = R"({"retCode":0,"retMsg":"OK","result":{"timeNano":")" +
                               std::to_string((kKillWallMs + kKillOffsetMs) * 1'000'000) +
                               R"("},"time":1})";
      reply(kill_response(200, body));
    }
    (void)log_lines();
  }

  ~KillRig() {
    venue.reset();
    (void)log_lines();
  }

  static constexpr uint32_t unnamed_id = 200;
  std::unique_ptr<BybitVenue> venue;
  std::vector<KillSent> sent;
  bool accept = true;
  int64_t mono_ns = 9'000'000'000;
};

}  // namespace quovix::venues::bybit::test
