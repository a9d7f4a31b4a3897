#pragma once
// What the order replies keep beside the venue's members: the WebSocket API reply reader
// (its buffers are the reply path's only allocations) and the text a REST order reply is
// rewritten into.

#include <memory>
#include <string>

#include <simdjson.h>

#include "venues/binance_usdm/binance_usdm_venue.hpp"

namespace quovix::venues::binance_usdm {

struct BinanceUsdmVenue::OrderReplies {
  std::unique_ptr<simdjson::ondemand::parser> reader;
  std::string rest_text;
};

}  // namespace quovix::venues::binance_usdm
