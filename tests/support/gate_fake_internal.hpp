#pragma once
// What the two halves of the loopback Gate exchange share: gate_fake.cpp has the market data
// (contracts, books, the public channels, their faults), gate_fake_trading.cpp the account
// (signatures, orders and their matching, fills, positions, balances, the countdown, the
// private channels and the WebSocket API). Only those two files include it.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_exchange.hpp"
#include "support/gate_fake.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

inline constexpr std::string_view kGtWsPath = "/v4/ws/usdt";
inline constexpr std::string_view kGtPrefix = "/api/v4/futures/usdt";
inline constexpr int64_t kGtSignWindowS = 60;  // Gate refuses a time further off than this

inline std::string gt_q(const std::string& s) { return json_quoted(s); }

inline std::string gt_sha512_hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha512(), nullptr);
  return fake_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Gate's times: whole seconds beside milliseconds, and seconds with three decimals in REST.
inline std::string gt_seconds3(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return buf;
}

inline std::string gt_envelope_head(int64_t now_ms) {
  return "{\"time\":" + std::to_string(now_ms / 1000) + ",\"time_ms\":" + std::to_string(now_ms);
}

inline std::string gt_push(const std::string& channel, const std::string& result, int64_t now) {
  return ws_text(gt_envelope_head(now) + ",\"channel\":" + gt_q(channel) +
                 ",\"event\":\"update\",\"result\":" + result + "}");
}

inline bool gt_private_channel(std::string_view channel) {
  return channel == "futures.orders" || channel == "futures.usertrades" ||
         channel == "futures.positions" || channel == "futures.balances";
}

struct GateFake::Book {
  GateFakeContract contract;
  FakeBook book;
  uint64_t u = 0;
  bool gap = false;  // armed fault, one message
  bool changed = false;
  FakeBook::Changes bid_delta, ask_delta;  // this step's changes
  bool traded = false;                     // this step has a trade
  bool trade_sell = false;
  int64_t trade_price = 0;  // ticks
  uint64_t trade_id = 0;
};

struct GateFake::Sub {
  enum class Kind : uint8_t { Obu, BookTicker, Trades, Tickers };
  std::string channel;
  std::string payload;
  Kind kind = Kind::Obu;
  Book* book = nullptr;
  bool size_decimal = false;
  uint64_t last_u = 0;  // obu: the "u" this subscription was sent last
};

// A private channel as subscribed: its payload after the user id ("!all" or contracts).
struct GateFake::PrivateSub {
  std::string channel;
  std::vector<std::string> contracts;  // empty: every contract
  std::string payload;                 // as the request listed it, joined by ','
  bool covers(const std::string& contract) const {
    if (contracts.empty()) return true;
    for (const std::string& c : contracts) {
      if (c == contract) return true;
    }
    return false;
  }
};

struct GateFake::Conn {
  std::size_t index = 0;
  std::size_t next_frame = 0;
  std::size_t texts_seen = 0;
  bool size_decimal = false;
  std::vector<Sub> subs;
  std::size_t pings = 0;
  // The account's side of the connection.
  bool logged_in = false;
  std::string login_req_id;
  bool traded = false;  // sent an order request
  std::vector<PrivateSub> private_subs;
  GateLinkRole role() const {
    if (login_req_id == "login-t" || traded) return GateLinkRole::Trade;
    if (logged_in || !private_subs.empty()) return GateLinkRole::Private;
    return GateLinkRole::Md;
  }
};

}  // namespace quovix::test
