#pragma once
// The rows of a Coinbase Exchange GET /fills page, as the fill replay books them. Off the
// hot path: the reader allocates its copy of the body and the rows' texts; it never throws.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::coinbase {

// One fill of the account; numbers in 1e-8 units, created_ms since the epoch (0 unknown).
struct FillRow {
  int64_t trade_id = 0;
  std::string order_id;
  std::string product_id;
  std::string side;
  std::string liquidity;
  int64_t price = 0;
  int64_t size = 0;
  int64_t fee = 0;
  int64_t created_ms = 0;
};

// A /fills body (an array) appended to out, all or nothing; the error text, empty on
// success.
std::string parse_fills_page(std::string_view body, std::vector<FillRow>& out);

}  // namespace quovix::venues::coinbase
