#pragma once
// What the two halves of the loopback Coinbase Advanced Trade exchange share: the books, the
// connections, the account and the text helpers. coinbase_advanced_fake.cpp has the
// products, the public REST requests and the stream requests; coinbase_advanced_fake_trading.cpp
// the account (tokens, order entry, cancels, fills, accounts and the user channel's frames).
// Only those two files include it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/coinbase_advanced_fake.hpp"
#include "support/fake_exchange.hpp"

namespace quovix::test {

inline constexpr std::string_view kCbMdPath = "/";
inline constexpr std::string_view kCbUserPath = "/user";

inline std::string cb_q(std::string_view s) { return json_quoted(s); }
inline std::string cb_rfc3339(int64_t ns, int digits) { return fake_rfc3339(ns, digits); }

// One trade of the public tape.
struct CoinbaseAdvFakeTrade {
  uint64_t id = 0;
  bool buy = false;   // "side" BUY (else SELL)
  int64_t price = 0;  // ticks
  int64_t size = 0;   // lot steps
  int64_t time_ns = 0;
};

struct CoinbaseAdvancedFake::Book {
  CoinbaseAdvFakeProduct product;
  FakeBook book;
  bool changed = false;  // by this step
  FakeBook::Changes bid_changes, ask_changes;
  std::vector<CoinbaseAdvFakeTrade> tape;  // oldest first, the newest trade_snapshot kept
  std::size_t traded = 0;                  // trades at the tape's end made by this step
  bool gap = false;  // its next update skips a sequence_num on every connection holding it
  std::string px(int64_t ticks) const { return book.price(ticks); }
  std::string qty(int64_t steps) const { return book.qty(steps); }
};

struct CoinbaseAdvancedFake::Conn {
  std::size_t index = 0;
  std::size_t next_frame = 0;
  std::size_t texts_seen = 0;
  uint64_t next_seq = 0;      // of the frames of no product
  std::map<std::string, uint64_t> product_seq;  // each product's next sequence_num
  bool skip = false;          // the next frame skips a sequence_num
  std::vector<Book*> level2;  // in subscription order
  std::vector<Book*> trades;
  bool heartbeats = false;
  int64_t next_heartbeat_ms = 0;  // steady ms
  uint64_t heartbeat_counter = 0;
  std::size_t requests = 0;
  bool user_path = false;            // upgraded on "/user"
  bool user = false;                 // holds the user channel
  std::vector<Book*> user_products;  // in subscription order; none: every product
};

// The account's state, under mu_.
struct CoinbaseAdvancedFake::Account {
  std::map<uint64_t, CoinbaseAdvFakeOrder> orders;  // by seq
  std::map<std::string, uint64_t> by_id;            // order id -> seq
  std::set<std::string> client_ids;                 // every client_order_id taken
  std::vector<CoinbaseAdvFakeFill> fills;
  std::map<std::string, int64_t> amounts;  // by currency, 1e-8
  std::vector<std::string> currencies;     // the accounts' order
  int64_t maker_fee = 0;                   // rates, 1e-8
  int64_t taker_fee = 0;
  uint64_t next_order = 1;
  uint64_t next_fill = 1;
  int refuse_n = 0;
  std::string refuse_error;
  int fail_n = 0;
  std::string fail_reason;
};

}  // namespace quovix::test
