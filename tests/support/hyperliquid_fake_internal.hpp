#pragma once
// What the halves of the loopback Hyperliquid exchange share: hyperliquid_fake.cpp has the
// market data (dexes, books, the info types of start-up, the public channels and their
// faults); the account's half (the /exchange actions, the user channels and posts) adds
// its own file beside it. Only those files include this.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_exchange.hpp"
#include "support/hyperliquid_fake.hpp"

namespace quovix::test {

inline constexpr std::string_view kHlfWsPath = "/ws";
inline constexpr std::string_view kHlfInfoPath = "/info";
inline constexpr std::string_view kHlfExchangePath = "/exchange";
// The key of a fault of one /info type in the faults' method slot.
inline std::string hlf_info_fault_key(const std::string& type) { return "info:" + type; }

inline std::string hlf_q(std::string_view s) { return json_quoted(s); }

// A stream frame: {"channel":C,"data":DATA}.
std::string hlf_frame(std::string_view channel, const std::string& data);
// The subscriptionResponse frame that echoes a subscribe or unsubscribe.
std::string hlf_sub_response(bool on, const std::string& echo);

struct HyperliquidFake::Book {
  HyperliquidFakeCoin coin;
  std::string dex;  // its dex's name, empty for the main one
  FakeBook book;
  int64_t time = 0;      // ms of its latest change: the l2Book "time"
  bool changed = false;  // this step
  bool touch_moved = false;
  bool traded = false;
  bool trade_sell = false;  // the taker sold: it hit the bid
  int64_t trade_price = 0;  // ticks
  uint64_t tid = 0;
  int64_t trade_time = 0;
  // A price or size in ticks or steps as Hyperliquid writes it: the shortest decimal text.
  std::string px(int64_t ticks) const { return fake_dec(ticks * fake_unit_e8(book.tick)); }
  std::string sz(int64_t steps) const { return fake_dec(steps * fake_unit_e8(book.step)); }
};

struct HyperliquidFake::Sub {
  std::string type;  // l2Book, bbo, trades
  std::string coin;
  std::string echo;  // the subscription as the replies repeat it
  Book* book = nullptr;
};

// A user channel held: orderUpdates, userFills or userFundings of one address.
struct HlfUserSub {
  std::string type;
  std::string user;
  std::string echo;
};

struct HyperliquidFake::Conn {
  std::size_t index = 0;
  std::size_t next_frame = 0;
  std::size_t texts_seen = 0;
  std::vector<Sub> subs;
  std::vector<HlfUserSub> user_subs;
  std::size_t pings = 0;
  std::size_t posts = 0;
  bool had_md = false;    // subscribed market data once
  bool had_user = false;  // subscribed a user channel once
};

// The account's state, under mu_.
struct HyperliquidFake::Account {
  std::map<int64_t, Book*> assets;  // by asset id
  std::map<uint64_t, HyperliquidFakeOrder> orders;
  std::vector<HyperliquidFakeFill> fills;
  std::vector<std::string> fundings;  // each payment's JSON, in order
  std::map<std::string, HyperliquidFakePosition> positions;
  std::map<std::string, std::set<uint64_t>> nonce_sets;  // the 100 highest per signer
  std::map<std::string, std::vector<uint64_t>> nonce_log;
  std::map<std::string, std::size_t> cancels;  // by dex
  std::size_t refused = 0;
  int fail_n = 0;
  std::string fail_text;
  HyperliquidFakeSchedule schedule;
  uint64_t next_oid = 31'000'000'001;
};

}  // namespace quovix::test
