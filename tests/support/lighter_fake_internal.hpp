#pragma once
// What the halves of the loopback Lighter exchange share: lighter_fake.cpp has the markets,
// the public channels, the stream's requests and the REST routes; lighter_fake_trading.cpp
// has the account (keys, nonces, transactions, orders, fills, the account channels and
// queries). Only those files include this.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "support/fake_exchange.hpp"
#include "support/lighter_fake.hpp"

namespace quovix::test {

inline constexpr std::string_view kLfWsPath = "/stream";
inline constexpr std::string_view kLfApi = "/api/v1/";
// Trades of an account a new trades subscription is sent ("subscribed/account_all_trades").
inline constexpr std::size_t kLfAccountRecentTrades = 50;

inline std::string lf_q(std::string_view s) { return json_quoted(s); }
// 10^n.
int64_t lf_pow10(int n);
// A market integer (Price or BaseAmount) with d decimals as text: 300012 at 2 -> "3000.12".
std::string lf_units(int64_t v, int decimals);
// A market integer as 1e-8 units.
int64_t lf_e8(int64_t v, int decimals);
// An integer member (a number or a string of digits); false when absent or not one.
bool lf_int(const simdjson::dom::element& e, const char* key, int64_t& out);

struct LighterFake::Market {
  LighterFakeMarket spec;
  FakeBook book;          // prices in Price units, sizes in BaseAmount units
  uint64_t nonce = 1000;  // of the latest change
  FakeBook::Changes bid_changes, ask_changes;
  bool changed = false;
  bool touch_moved = false;
  uint64_t step_nonce = 0;  // this step's move of nonce; 0 when the book did not change
  bool skip_next = false;
  bool skipped = false;                    // this step's update is held back
  std::vector<std::string> recent_trades;  // the newest few, for a trade subscription
  std::vector<std::string> step_trades;    // this step's
  int64_t last_trade_price = 0;
  int64_t last_updated_us = 0;
};

struct LighterFake::Sub {
  std::string name;  // order_book, ticker, trade, account_all_orders, account_all_trades
  int64_t id = 0;    // market or account
  Market* market = nullptr;
};

struct LighterFake::Conn {
  std::size_t index = 0;
  std::size_t next_frame = 0;
  std::size_t texts_seen = 0;
  std::vector<Sub> subs;
  std::set<int64_t> authed;  // accounts a good token was shown for
  std::size_t pings = 0;
  std::size_t txs = 0;
  bool had_md = false;
  bool had_private = false;
};

// A transaction's outcome as both roads answer it.
struct LfTxReply {
  int http_status = 200;
  int64_t code = 200;
  std::string message;
  std::string tx_hash;
  int64_t quota = 0;
};

struct LfRefusal {
  int remaining = 0;
  int64_t code = 0;
  std::string message;
  int tx_type = 0;
  int http_status = 400;
};

struct LfSlot {
  std::string public_key;
  int64_t next_nonce = 0;
  std::set<int64_t> used;
  bool registered = false;
};

// The exchange's account side, under mu_.
struct LighterFake::State {
  std::map<std::pair<int64_t, int>, LfSlot> slots;
  std::map<int64_t, LighterFakeOrder> orders;  // by order_index
  std::vector<LighterFakeFill> fills;
  // Each account's latest trades (market, TRADE), oldest first, for a trades subscription.
  std::map<int64_t, std::vector<std::pair<int64_t, std::string>>> recent_account_trades;
  std::map<std::pair<int64_t, int64_t>, LighterFakePosition> positions;  // account, market
  std::map<int64_t, int64_t> collateral_e8;                              // by account
  std::map<int64_t, LighterFakeSchedule> schedules;                      // by account
  std::vector<LighterFakeTx> txs;
  std::vector<LighterFakeAuth> auths;
  std::vector<LfRefusal> refusals;
  // Frames for a channel held by (name, id), sent by flush_pushes.
  std::vector<std::tuple<std::string, int64_t, std::string>> pushes;
  int64_t quota = 0;
  int64_t next_order_index = 281'474'976'710'656 + 1001;  // above every client index
  int64_t next_trade_id = 4'000'000'001;
  int64_t block_height = 70'000'000;
  uint64_t tx_seq = 0;
};

// One trade as every channel writes it; prices and sizes in the market's integers.
struct LfTrade {
  int64_t trade_id = 0;
  int64_t price = 0;
  int64_t size = 0;
  int64_t ask_account = 0, bid_account = 0;
  int64_t ask_id = 0, bid_id = 0;
  int64_t ask_client = 0, bid_client = 0;
  bool is_maker_ask = false;
  int64_t block_height = 0;
  int64_t timestamp_ms = 0;
  int64_t taker_fee = 0, maker_fee = 0;
};
std::string lf_trade_json(const LighterFakeMarket& m, const LfTrade& t);

// The account's half, in lighter_fake_trading.cpp.
struct LighterFake::Trading {
  struct Book;  // the orders' moves and the checks, in lighter_fake_trading.cpp
  static void setup(LighterFake& f);
  // A jsonapi/sendtx request's reply frame.
  static std::string ws_sendtx(LighterFake& f, Conn& c, const simdjson::dom::element& root,
                               FakeCall& call);
  // POST sendTx, and the account's GET routes (false: not one of them).
  static FakeReply rest_sendtx(LighterFake& f, const FakeRequest& r);
  static bool rest_query(LighterFake& f, const std::string& name, const std::string& query,
                         const FakeRequest& r, FakeReply& out);
  // An account channel's subscribe or unsubscribe: the reply frame.
  static std::string subscribe_account(LighterFake& f, Conn& c, const std::string& name,
                                       int64_t account, bool on, const std::string& auth,
                                       FakeCall& call);
  // The clock's work: scheduled cancels and expired orders.
  static void tick(LighterFake& f);
};

}  // namespace quovix::test
