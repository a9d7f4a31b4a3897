#pragma once
// The Coinbase Exchange start-up replies: GET /time (the venue clock) and GET
// /products/<id> (one product's trading rules), read by reply_helpers.hpp's convention (a
// fresh padded parse per reply, an error text that is empty on success). Stateless.

#include <cstdint>
#include <string>
#include <string_view>

#include "venues/coinbase/reply_helpers.hpp"

namespace quovix::venues::coinbase {

inline constexpr std::string_view kExchangeTimeTarget = "/time";

// "/products/" and the id verbatim.
std::string exchange_product_target(std::string_view product_id);

// {"iso":"..","epoch":<seconds>}: the venue's Unix time in ms into epoch_ms (only on
// success): a positive "epoch" (integer or fraction, rounded to the ms), else a positive
// "iso" UTC timestamp. "time: invalid JSON", reply_error_text(root, "time").
std::string parse_time_reply(std::string_view body, int64_t& epoch_ms);

// The trading rules of one product reply; amounts in 1e-8 units.
struct ExchangeProduct {
  ProductRecord record;
  int64_t quote_increment = 0;   // the tick, above 0
  int64_t base_increment = 0;    // the lot, above 0
  int64_t base_min_size = 0;     // 0 when absent or unreadable
  int64_t min_market_funds = 0;  // 0 when absent or unreadable
  bool trading_disabled = false;
  bool cancel_only = false;
  bool limit_only = false;
  bool post_only = false;

  // Online, trading not disabled and not cancel-only.
  bool tradable() const noexcept {
    return record.status == "online" && !trading_disabled && !cancel_only;
  }
};

// GET /products/<id>. out is written only on success. "products: invalid JSON",
// reply_error_text(root, "products") without an "id", "products: bad quote_increment for
// <id>", "products: bad base_increment for <id>".
std::string parse_exchange_product_reply(std::string_view body, ExchangeProduct& out);

}  // namespace quovix::venues::coinbase
