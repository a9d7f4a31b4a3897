/*
 * Builds the product request's target and turns the two start-up replies into a clock value and a
 * set of trading rules. Both readers parse with a parser of their own and set the caller's output
 * only once the reply has proved usable. The clock reader prefers the numeric epoch and falls back
 * to the ISO text; the product reader gets the common terms from read_product_terms and adds two
 * fields itself.
 */
#include "venues/coinbase/exchange_products.hpp"

#include <simdjson.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cb_common_product.hpp"
#include "quovix/core/json_fields.hpp"
#include "quovix/core/utc_time.hpp"

namespace quovix::venues::coinbase {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

constexpr int64_t kXpNsPerMs = 1'000'000;
// Seconds past this would overflow the ms: no clock of this age answers.
constexpr double kXpMaxEpochS = 9.2e15;

// "epoch" in ms when it is a positive number (of any JSON number type), else 0.
int64_t xp_epoch_ms(const dom::element& root) noexcept {
  dom::object object;
  dom::element e;
  if (root.get_object().get(object) != SUCCESS || object.at_key("epoch").get(e) != SUCCESS) {
    return 0;
  }
  double seconds = 0;
  if (int64_t i = 0; e.get_int64().get(i) == SUCCESS) {
    seconds = static_cast<double>(i);
  } else if (uint64_t u = 0; e.get_uint64().get(u) == SUCCESS) {
    seconds = static_cast<double>(u);
  } else if (e.get_double().get(seconds) != SUCCESS) {
    return 0;
  }
  // At the limit the product is 9.2e18, still inside int64, so llround has a representable result.
  if (!(seconds > 0) || seconds > kXpMaxEpochS) return 0;
  // 1700000000.1234 gives 1700000000123. A value under half a millisecond rounds to 0, which the
  // caller takes as no epoch.
  return std::llround(seconds * 1000.0);
}

}  // namespace

std::string exchange_product_target(std::string_view product_id) {
  std::string target = "/products/";
  target += product_id;
  return target;
}

std::string parse_time_reply(std::string_view body, int64_t& epoch_ms) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "time: invalid JSON";
  // A missing, unreadable or non-positive epoch is not an error yet; the ISO text gets its turn
  // first.
  if (const int64_t ms = xp_epoch_ms(root); ms > 0) {
    epoch_ms = ms;
    return {};
  }
  if (const std::optional<std::string_view> iso = json_string_view_field(root, "iso")) {
    // Within the epoch's first ms the clock would read 0, which is no time.
    if (const int64_t ns = parse_utc_timestamp_ns(*iso); ns >= kXpNsPerMs) {
      epoch_ms = ns / kXpNsPerMs;
      return {};
    }
  }
  return reply_error_text(root, "time");
}

std::string parse_exchange_product_reply(std::string_view body, ExchangeProduct& out) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "products: invalid JSON";
  // Filled apart from out, so a failure part way leaves the caller's record as it was.
  ExchangeProduct p;
  const std::string error = read_product_terms(root, {"id", "base_currency", "quote_currency"}, p);
  if (!error.empty()) return error;
  json_decimal_field(root, "min_market_funds", p.min_market_funds);
  p.trading_disabled = json_field_is_true(root, "trading_disabled");
  out = std::move(p);
  return {};
}

}  // namespace quovix::venues::coinbase
