#pragma once
// What the venue's reply and user-stream handling keeps beside its members: the JSON
// readers of WebSocket API replies and of user-stream frames, the user-event decoder and
// the text buffer REST order replies are rewritten into.

#include <memory>
#include <string>

#include <simdjson.h>

#include "quovix/venues/binance/binance_venue.hpp"
#include "venues/binance/user_events.hpp"
#include "venues/binance_common/ws_api_reply.hpp"

namespace quovix::venues::binance {

struct BinanceVenue::ReplyState {
  // Both connections' frames, one at a time: WebSocket API replies and user events.
  std::unique_ptr<simdjson::ondemand::parser> reader;
  std::unique_ptr<UserEventParser> user_events;  // once the venue is attached
  AssetList assets;
  std::string rest_text;  // a REST reply in the WebSocket API form, padded
};

}  // namespace quovix::venues::binance
