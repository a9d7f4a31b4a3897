#pragma once
// What the two halves of the loopback Gemini exchange share: gemini_fake.cpp has the
// symbols, books, signature and nonce checks and the market-data streams;
// gemini_fake_trading.cpp the account (signed paths, orders and their matching, fills,
// positions, balances, funding, the heartbeat and the order socket). Only those two files
// include it.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_exchange.hpp"
#include "support/gemini_fake.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

inline constexpr std::string_view kGmWsPath = "/";
inline constexpr std::string_view kGmDetailsPrefix = "/v1/symbols/details/";
inline constexpr std::string_view kGmFundingPath = "/v1/perpetuals/fundingPayment";

inline std::string gm_q(std::string_view s) { return json_quoted(s); }
std::string gm_upper(std::string_view s);
std::string gm_lower(std::string_view s);
// Hex HMAC-SHA384 of data keyed with key (OpenSSL).
std::string gm_hmac384_hex(const std::string& key, const std::string& data);
// Strict base64 (padded, no line breaks); false for anything else.
bool gm_base64_decode(std::string_view in, std::string& out);
// A member as text: a string as it stands, an integer in decimal; found false otherwise.
std::string gm_text(const simdjson::dom::element& e, const char* key, bool* found = nullptr);
// A decimal member (a string, or a number's JSON text) in 1e-8 units.
bool gm_e8(const simdjson::dom::element& e, const char* key, int64_t& out);
// A reply frame {"id":ID,"status":S,...}; id_json is the id as sent (JSON text).
std::string gm_reply(const std::string& id_json, int status, const std::string& result_json);
std::string gm_error(const std::string& id_json, int status, int code, const std::string& msg);

struct GeminiFake::Book {
  GeminiFakeSymbol sym;
  FakeBook book;
  uint64_t u = 0;  // the update id
  bool changed = false;
  bool touch_moved = false;
  bool traded = false;
  bool trade_sell = false;
  int64_t trade_price = 0;  // ticks
  uint64_t tid = 0;
  bool gap = false;  // the next update skips an id
  FakeBook::Changes bid_changes, ask_changes;
  std::string px(int64_t ticks) const { return book.price(ticks); }
  std::string qty(int64_t steps) const { return book.qty(steps); }
  // The mid in 1e-8 units.
  int64_t mid_e8() const { return (book.touch_e8(true) + book.touch_e8(false)) / 2; }
};

struct GeminiFake::Sub {
  std::string stream;  // "btcusd@depth@100ms"
  std::string kind;    // depth, bookTicker, trade, markPrice, fundingAmount, orders, balances
  Book* book = nullptr;
  uint64_t last_u = 0;  // a depth stream's last "u"
};

struct GeminiFake::Conn {
  std::size_t index = 0;
  std::size_t next_frame = 0;
  std::size_t texts_seen = 0;
  bool authed = false;
  bool cancel_on_disconnect = false;
  bool ended = false;  // its end was seen (its orders canceled when asked for)
  std::vector<Sub> subs;
  bool orders = false;    // orders@account
  bool balances = false;  // balances@account
  std::size_t pings = 0;
  std::size_t requests = 0;
};

struct GeminiFake::Signed {
  std::string key;
  std::string payload;  // the JSON text
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  int64_t nonce = 0;
};

// The account's state, under mu_.
struct GeminiFake::Account {
  std::map<uint64_t, GeminiFakeOrder> orders;
  std::vector<GeminiFakeTrade> trades;
  std::vector<GeminiFakeFunding> fundings;
  std::map<std::string, GeminiFakePosition> positions;  // by symbol
  std::map<std::string, int64_t> amounts;               // by currency
  bool report_fills = true;
  int reject_n = 0;
  std::string reject_reason;
  int fail_n = 0;
  int fail_status = 0;
  int fail_code = 0;
  std::string fail_msg;
  bool heartbeat_required = false;
  bool seen_signed = false;
  FakeCountdown heartbeat;
  std::size_t heartbeats = 0;
  uint64_t next_order_id = 73'000'000'001;
  uint64_t next_tid = 91'000'000'001;
  int64_t maker_fee = 0;  // rates, 1e-8
  int64_t taker_fee = 0;
};

}  // namespace quovix::test
