/*
 * Reads order records, cancelled ids and refusal messages out of REST replies and sorts refusals
 * into reject reasons. The body readers each parse afresh and copy what they keep into strings, so
 * nothing they return depends on the parser. parse_order_reply checks that the root has an id and
 * hands the fields to parse_order_record. The two classifiers work on plain text: one takes the
 * status and message of a refused request, the other the reject reason of an order.
 */
#include "venues/coinbase/exchange_replies.hpp"

#include <simdjson.h>

#include <initializer_list>

#include "quovix/core/json_fields.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/venues/text/nocase_match.hpp"

namespace quovix::venues::coinbase {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

bool er_mentions(std::string_view text, std::initializer_list<std::string_view> words) noexcept {
  for (const std::string_view w : words) {
    if (contains_nocase(text, w)) return true;
  }
  return false;
}

}  // namespace

// The first matching rule wins, so the order of the tests is part of the result. Status 500 with
// "insufficient funds" is a balance reject without backoff, since the 5xx rule comes near the end.
RejectVerdict classify_exchange_error(int32_t status, std::string_view m) noexcept {
  using R = RejectReason;
  using P = RestPolicy;
  if (status >= 200 && status <= 299) return RejectVerdict::of(R::None, P::None);
  if (status == 429 || contains_nocase(m, "rate limit")) {
    return RejectVerdict::of(R::VenueRateLimit, P::RateLimited);
  }
  // Must stay ahead of the 401 and 403 test: a 401 whose message mentions the timestamp asks for a
  // clock refresh, where the next rule would make it fatal.
  if (contains_nocase(m, "timestamp")) return RejectVerdict::of(R::VenueReject, P::ClockRefresh);
  if (status == 401 || status == 403 ||
      er_mentions(m, {"invalid signature", "invalid api key", "invalid passphrase"})) {
    return RejectVerdict::of(R::VenueReject, P::Fatal);
  }
  if (contains_nocase(m, "insufficient funds")) {
    return RejectVerdict::of(R::InsufficientBalance, P::None);
  }
  if (er_mentions(m, {"price is too accurate", "price is too small", "price is too large"})) {
    return RejectVerdict::of(R::InvalidTick, P::Precision);
  }
  if (er_mentions(m, {"size is too accurate", "size is too small", "size is too large"})) {
    return RejectVerdict::of(R::InvalidLot, P::Precision);
  }
  if (er_mentions(m, {"funds is too small", "min_market_funds"})) {
    return RejectVerdict::of(R::BelowMinNotional, P::None);
  }
  // The price, size and funds texts have been tried by now, so a 404 carrying one of them keeps
  // that more exact reason.
  if (status == 404 || er_mentions(m, {"not found", "order already done"})) {
    return RejectVerdict::of(R::VenueUnknownOrder, P::None);
  }
  // The product's mode refused the order: a plain reject, not a crossing post-only order.
  if (er_mentions(m, {"post only", "cancel only", "limit only", "trading disabled"})) {
    return RejectVerdict::of(R::VenueReject, P::None);
  }
  if (status >= 500) return RejectVerdict::of(R::VenueReject, P::Backoff);
  return RejectVerdict::of(R::VenueReject, P::None);
}

std::string reply_message(std::string_view body) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root) || !root.is_object()) return {};
  return json_string_field(root, "message");
}

// On failure only out.id has changed. On success the text fields are all overwritten, with an
// empty string where the reply has none.
std::string parse_order_record(const dom::element& order, OrderRecord& out) {
  out.id = json_string_field(order, "id");
  if (out.id.empty()) return "order without id";
  out.client_oid = json_string_field(order, "client_oid");
  out.product_id = json_string_field(order, "product_id");
  out.side = json_string_field(order, "side");
  out.type = json_string_field(order, "type");
  out.status = json_string_field(order, "status");
  out.reject_reason = json_string_field(order, "reject_reason");
  (void)json_price_field(order, "price", out.price);
  (void)json_qty_field(order, "size", out.size);
  (void)json_qty_field(order, "filled_size", out.filled_size);
  // Reset first, unlike the numbers above, so a missing or unreadable time cannot leave an older
  // one in a reused record.
  out.created_at = 0;
  const std::optional<std::string_view> created = json_string_view_field(order, "created_at");
  if (created && !created->empty()) {
    const int64_t ns = parse_utc_timestamp_ns(*created);
    out.created_at = ns > 0 ? ns : 0;
  }
  return {};
}

std::string parse_order_reply(std::string_view body, OrderRecord& out) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "order: invalid JSON";
  dom::object object;
  dom::element id;
  // A root without an id is taken as the venue's error body and reported from its own text. An id
  // that is present but empty or not a string passes here and comes back as "order: order without
  // id".
  if (root.get_object().get(object) != SUCCESS || object.at_key("id").get(id) != SUCCESS) {
    return reply_error_text(root, "order");
  }
  std::string error = parse_order_record(root, out);
  if (!error.empty()) return "order: " + error;
  return {};
}

// Appends to out without clearing it, so ids from earlier calls stay. An empty array is a success
// that adds nothing.
std::string parse_cancelled_ids(std::string_view body, std::vector<std::string>& out) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "ids: invalid JSON";
  std::string_view id;
  if (root.get_string().get(id) == SUCCESS) {
    // The view points into the parser's memory, which ends with this call; emplace_back makes the
    // copy that outlives it.
    out.emplace_back(id);
    return {};
  }
  dom::array ids;
  if (root.get_array().get(ids) != SUCCESS) return reply_error_text(root, "ids");
  for (const dom::element element : ids) {
    if (element.get_string().get(id) != SUCCESS) return "ids: not a string";
    out.emplace_back(id);
  }
  return {};
}

// Here "post only" means the order would have crossed, while classify_exchange_error reads the
// same words as a product mode and gives VenueReject. A text naming both post-only and
// insufficient counts as post-only.
RejectReason rejected_order_reason(std::string_view reject_reason) noexcept {
  if (er_mentions(reject_reason, {"post only", "post_only"})) {
    return RejectReason::PostOnlyWouldCross;
  }
  if (contains_nocase(reject_reason, "insufficient")) return RejectReason::InsufficientBalance;
  return RejectReason::VenueReject;
}

}  // namespace quovix::venues::coinbase
