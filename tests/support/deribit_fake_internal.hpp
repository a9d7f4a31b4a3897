#pragma once
// What the two halves of the loopback Deribit exchange share: deribit_fake.cpp has the public
// side (time, instruments, books, tickers, trades, heartbeats, faults), deribit_fake_private.cpp
// the account (authentication, orders, user channels, reconcile and history, the REST
// cancel). Only those two files include it.

#include <simdjson.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/deribit_fake.hpp"
#include "support/fake_exchange.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

inline constexpr std::string_view kDrbWsPath = "/ws/api/v2";
inline constexpr std::string_view kDrbRestPrefix = "/api/v2";

// One level of a notification: its price in ticks, its amount in steps (0: gone) and the
// action Deribit names it by.
struct DrbLevel {
  int64_t price = 0;
  int64_t amount = 0;
  const char* action = "new";
};

struct DeribitFake::Book {
  DeribitFakeInstrument inst;
  FakeBook book;
  uint64_t change_id = 0;
  bool gap = false;  // armed fault, one message
  bool changed = false;
  std::vector<DrbLevel> bid_delta, ask_delta;  // this step's changes
  std::string trade;                           // this step's trade, the data item
  uint64_t trade_seq = 0;
  bool option() const { return inst.kind == "option"; }
  bool perpetual() const { return inst.kind == "future" && inst.settlement_period == "perpetual"; }
};

struct DeribitFake::Sub {
  enum class Kind : uint8_t { Book, Ticker, Trades, UserOrders, UserTrades, UserPortfolio };
  std::string channel;
  Kind kind = Kind::Book;
  Book* book = nullptr;
  uint64_t last_change_id = 0;  // books: the change_id this subscription was sent last
  // User channels: the instrument kind and currency they cover ("any": all).
  std::string user_kind;
  std::string user_currency;
};

struct DeribitFake::Conn {
  std::size_t index = 0;
  std::size_t next_frame = 0;
  std::size_t texts_seen = 0;
  std::vector<Sub> subs;
  int64_t heartbeat_s = 0;
  int64_t next_heartbeat_ms = 0;  // steady clock
  bool awaiting_test = false;     // a test_request went out and no public/test came back
  std::size_t test_requests = 0;
  std::size_t tests = 0;
  bool closed_unanswered = false;
  bool authed = false;
  bool cancel_on_disconnect = false;
  bool gone = false;  // its end has been handled
};

inline int64_t drb_steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A decimal text as Deribit writes its numbers: the shortest digits, and ".0" on a whole
// value ("30" -> 30.0, "0.0450" -> 0.045).
inline std::string drb_num(std::string text) {
  if (text.find('.') == std::string::npos) return text + ".0";
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.push_back('0');
  return text;
}

inline std::string drb_e8(int64_t v) { return drb_num(format_fake_scaled(v, 8)); }

inline std::string drb_q(const std::string& s) { return json_quoted(s); }

inline std::string drb_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The trailer of every response: the server's receive and send times in microseconds.
inline std::string drb_trailer(int64_t now_ms) {
  const int64_t us = now_ms * 1000;
  return ",\"usIn\":" + std::to_string(us) + ",\"usOut\":" + std::to_string(us + 31) +
         ",\"usDiff\":31,\"testnet\":true}";
}

inline std::string drb_id_member(const std::string& id) {
  return id.empty() ? std::string() : ",\"id\":" + id;
}

inline std::string drb_result(const std::string& id, const std::string& result, int64_t now_ms) {
  return "{\"jsonrpc\":\"2.0\"" + drb_id_member(id) + ",\"result\":" + result + drb_trailer(now_ms);
}

inline std::string drb_error(const std::string& id, int code, const std::string& message,
                             const std::string& reason, const std::string& param, int64_t now_ms) {
  std::string e = "{\"message\":" + drb_q(message);
  if (!reason.empty()) {
    e += ",\"data\":{\"reason\":" + drb_q(reason);
    if (!param.empty()) e += ",\"param\":" + drb_q(param);
    e += "}";
  }
  e += ",\"code\":" + std::to_string(code) + "}";
  return "{\"jsonrpc\":\"2.0\"" + drb_id_member(id) + ",\"error\":" + e + drb_trailer(now_ms);
}

inline std::string drb_notification(const std::string& channel, const std::string& data) {
  return ws_text("{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":{\"channel\":" +
                 drb_q(channel) + ",\"data\":" + data + "}}");
}

// A params member read leniently, as Deribit takes them: strings as they are, numbers from
// their JSON or a numeric string, booleans from true/false or "true"/"false".
inline bool drb_string(const simdjson::dom::element* params, const char* key, std::string& out) {
  std::string_view s;
  if (params == nullptr || (*params)[key].get_string().get(s) != simdjson::SUCCESS) return false;
  out = std::string(s);
  return true;
}

inline bool drb_has(const simdjson::dom::element* params, const char* key) {
  return params != nullptr && params->is_object() && (*params)[key].error() == simdjson::SUCCESS;
}

// A number member as 1e-8 units; false when absent or not a number of at most 8 decimals.
inline bool drb_e8_member(const simdjson::dom::element* params, const char* key, int64_t& out) {
  if (params == nullptr) return false;
  simdjson::dom::element v;
  if ((*params)[key].get(v) != simdjson::SUCCESS) return false;
  std::string_view s;
  if (v.get_string().get(s) == simdjson::SUCCESS) return fake_e8(s, out);
  int64_t i = 0;
  if (v.get_int64().get(i) == simdjson::SUCCESS) {
    if (i > INT64_MAX / 100'000'000 || i < INT64_MIN / 100'000'000) return false;
    out = i * 100'000'000;
    return true;
  }
  double d = 0;
  if (v.get_double().get(d) != simdjson::SUCCESS || !std::isfinite(d) || std::fabs(d) > 9e10) {
    return false;
  }
  out = std::llround(d * 1e8);
  return true;
}

inline bool drb_int_member(const simdjson::dom::element* params, const char* key, int64_t& out) {
  return params != nullptr && (*params)[key].get_int64().get(out) == simdjson::SUCCESS;
}

// false when present and not a boolean.
inline bool drb_bool_member(const simdjson::dom::element* params, const char* key, bool& out) {
  if (!drb_has(params, key)) return true;
  simdjson::dom::element v = (*params)[key];
  std::string_view s;
  if (v.get_bool().get(out) == simdjson::SUCCESS) return true;
  if (v.get_string().get(s) != simdjson::SUCCESS || (s != "true" && s != "false")) return false;
  out = s == "true";
  return true;
}

}  // namespace quovix::test
