#pragma once
// One account trade of Binance Spot (myTrades; also the USD-M adapter's userTrades) as
// the replay and the execution audit keep it, and a page of them as the replies deliver
// it. Binance pages by trade id: a page's more flag is always false and its cursor empty,
// and the replay derives the next fromId from the ids it has seen.

#include <cstdint>
#include <string>
#include <vector>

#include "quovix/venues/replay/replay_rows.hpp"

namespace quovix::venues::binance {

struct MyTradeRow {
  int64_t id = 0;
  int64_t order_id = 0;  // <= 0 when the venue gave none
  std::string price;
  std::string qty;
  std::string commission;
  std::string commission_asset;
  int64_t time = 0;  // Unix ms
  bool is_buyer = false;
  bool is_maker = false;
};

struct MyTradePageRow {
  int64_t time = 0;
  int64_t id = 0;
  std::string key;  // the trade id in decimal
  MyTradeRow row;
};

struct MyTradePage {
  std::vector<MyTradePageRow> rows;
  bool more = false;
  std::string cursor;
};

using MyTradeReplay = ReplayScheduler<MyTradeRow>;

}  // namespace quovix::venues::binance
