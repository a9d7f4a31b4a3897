/*
 * Turns the venue's error codes and message texts into a packed reject, made of a reason, a class
 * and a flag, and connects failed requests to the venue's reactions. A numeric code decides first;
 * codes that cover several causes are settled by searching the message in ordered tables where the
 * first hit wins. For a failed GET the classifier is handed to a shared helper, whose callback
 * leads to on_error_reply, and that passes the class with pointers to the venue's own state to the
 * common error policy. The classifiers keep no state, while the venue methods change its counters
 * and rate limiter.
 */
#include "quovix/core/saturating.hpp"
#include "venues/binance/reject_class.hpp"

#include <cstddef>

#include "quovix/core/reasons.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "venues/binance_common/error_policy.hpp"
#include "venues/binance_common/small_replies.hpp"

namespace quovix::venues::binance {
namespace {

// Narrows the enum to the byte that pack_reject and the comparison in classify_reject work with.
constexpr uint8_t reject_code(RejectReason r) noexcept { return static_cast<uint8_t>(r); }

char reject_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ASCII letters compared without case.
bool reject_contains(std::string_view text, std::string_view needle) noexcept {
  if (needle.size() > text.size()) return false;
  // Tries every start at which the needle still fits. Message and needle are both folded, so the
  // case used in the tables does not matter. An empty needle would match at once, so no table row
  // may have one.
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && reject_lower(text[i + k]) == reject_lower(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// A text the venue's message may hold, and what it means.
struct RejectTextRow {
  // Points at a string literal in the static tables below, so the view stays valid.
  std::string_view needle;
  RejectReason reason;
  // Selects the reaction, separately from the reason: rows with the same VenueReject reason may be
  // fatal or need nothing.
  uint8_t cls;
};

// The first row whose text the message holds; an unknown venue reject when none does.
template <std::size_t N>
uint32_t classify_by_text(std::string_view msg, const RejectTextRow (&rows)[N]) noexcept {
  // Rows are tried from the top, so a longer text must stand before a shorter one it contains if
  // their results differ.
  for (const RejectTextRow& r : rows) {
    if (reject_contains(msg, r.needle)) return pack_reject(reject_code(r.reason), r.cls, true);
  }
  // The flag is still true here, although no text matched; it is false only for codes that
  // classify_reject does not list.
  return pack_reject(reject_code(RejectReason::VenueReject), kRejectClassNone, true);
}

}  // namespace

// Finds the filter named in the message. Matching parts of names covers variants too:
// "PERCENT_PRICE_BY_SIDE" is caught by the PERCENT_PRICE row and becomes InvalidTick. A filter not
// in the table ends as a plain venue reject.
uint32_t classify_filter_failure(std::string_view msg) noexcept {
  // Order matters: PRICE_FILTER before the lot and notional rows, MARKET_LOT_SIZE before
  // the bare lot size.
  static constexpr RejectTextRow kRows[] = {
      {"PRICE_FILTER", RejectReason::InvalidTick, kRejectClassFilter},
      {"PERCENT_PRICE", RejectReason::InvalidTick, kRejectClassFilter},
      {"MARKET_LOT_SIZE", RejectReason::InvalidLot, kRejectClassFilter},
      {"LOT_SIZE", RejectReason::InvalidLot, kRejectClassFilter},
      {"MIN_NOTIONAL", RejectReason::BelowMinNotional, kRejectClassFilter},
      {"NOTIONAL", RejectReason::BelowMinNotional, kRejectClassFilter},
      {"MAX_NUM_ORDERS", RejectReason::MaxOpenOrders, kRejectClassNone},
      {"MAX_POSITION", RejectReason::MaxPosition, kRejectClassNone},
  };
  return classify_by_text(msg, kRows);
}

uint32_t classify_reject_text(std::string_view msg) noexcept {
  // Filter failures go to their own table first, since their text names a filter that the phrases
  // below do not know.
  if (reject_contains(msg, "Filter failure")) return classify_filter_failure(msg);
  static constexpr RejectTextRow kRows[] = {
      {"Order would immediately match and take", RejectReason::PostOnlyWouldCross, kRejectClassNone},
      {"insufficient balance", RejectReason::InsufficientBalance, kRejectClassNone},
      {"Duplicate order sent", RejectReason::DuplicateId, kRejectClassReconcile},
      {"Unknown order sent", RejectReason::VenueUnknownOrder, kRejectClassReconcile},
      // The account or the API may not trade: every further order would be refused alike.
      {"This action is disabled on this account", RejectReason::VenueReject, kRejectClassFatal},
      {"may not place or cancel orders", RejectReason::VenueReject, kRejectClassFatal},
      {"API trading is not enabled", RejectReason::VenueReject, kRejectClassFatal},
      {"Too many new orders", RejectReason::VenueRateLimit, kRejectClassRateLimited},
      {"Too many", RejectReason::VenueRateLimit, kRejectClassRateLimited},
      {"Market is closed", RejectReason::InstrumentDisabled, kRejectClassNone},
      {"not currently trading", RejectReason::InstrumentDisabled, kRejectClassNone},
      {"not supported", RejectReason::InstrumentDisabled, kRejectClassNone},
  };
  return classify_by_text(msg, kRows);
}

// Maps one error code to a packed reject. Codes with a single meaning are answered from the switch
// alone; msg matters only for the codes that lead to the text tables, so a reworded message cannot
// change the others.
uint32_t classify_reject(int32_t code, std::string_view msg) noexcept {
  constexpr uint8_t kVenue = reject_code(RejectReason::VenueReject);
  switch (code) {
    // The venue's server could not say what it did with the request.
    case -1000:
    case -1001:
    case -1006:
    case -1007:
    case -1008:
      return pack_reject(kVenue, kRejectClassUnknown, true);
    case -1002:
    case -1016:
    case -1022:
    case -2014:
    case -2015:
      return pack_reject(kVenue, kRejectClassFatal, true);
    case -1003:
    case -1015:
    case -1034:
    case -1181:
      return pack_reject(reject_code(RejectReason::VenueRateLimit), kRejectClassRateLimited, true);
    case -2021:
      return pack_reject(kVenue, kRejectClassReconcile, true);
    case -1010:
    case -2010:
    case -2022:
    case -2038:
      // These codes are shared by several causes, so the text decides: a -2010 whose message holds
      // "insufficient balance" becomes InsufficientBalance.
      return classify_reject_text(msg);
    case -1013:
      return classify_filter_failure(msg);
    case -1021:
      return pack_reject(kVenue, kRejectClassClock, true);
    // Refusals of the request itself (the documented 10xx, 11xx and 12xx codes not above,
    // and the 20xx ones), the matching engine never saw it.
    case -1014: case -1020: case -1033: case -1035:
    case -1100: case -1101: case -1102: case -1103: case -1104: case -1105: case -1106:
    case -1108: case -1112: case -1114: case -1115: case -1116: case -1117: case -1118:
    case -1119: case -1120: case -1121: case -1122: case -1125: case -1127: case -1128:
    case -1130: case -1134: case -1135: case -1139: case -1145: case -1151: case -1152:
    case -1153: case -1155: case -1158: case -1160: case -1161: case -1165: case -1166:
    case -1168: case -1169: case -1170: case -1171: case -1172: case -1173: case -1174:
    case -1175: case -1176: case -1177: case -1178: case -1179: case -1180: case -1182:
    case -1183: case -1184: case -1185: case -1186: case -1187: case -1188: case -1189:
    case -1190: case -1191: case -1194: case -1196: case -1197: case -1198: case -1199:
    case -1210: case -1211: case -1220: case -1221: case -1222: case -1223: case -1224:
    case -1225: case -2016: case -2035: case -2036: case -2039: case -2042: case -2043:
      return pack_reject(kVenue, kRejectClassNone, true);
    case -1111:
      return pack_reject(reject_code(RejectReason::InvalidTick), kRejectClassFilter, true);
    case -2011: {
      const uint32_t by_text = classify_reject_text(msg);
      // The text result stands if either its reason or its class says something. Testing the class
      // as well matters: "may not place or cancel orders" has the plain VenueReject reason but is
      // fatal. If both are plain, the order's state is in doubt and reconcile is chosen.
      if (reject_reason_of(by_text) != kVenue || reject_class_of(by_text) != kRejectClassNone) {
        return by_text;
      }
      return pack_reject(kVenue, kRejectClassReconcile, true);
    }
    case -2013:
      return pack_reject(reject_code(RejectReason::VenueUnknownOrder), kRejectClassReconcile, true);
    // Same reason as the case above but without a reconcile, so the two must not be merged.
    case -2026:
      return pack_reject(reject_code(RejectReason::VenueUnknownOrder), kRejectClassNone, true);
    default:
      // The flag false tells a code that is not listed here from a known one with the same reason
      // and class.
      return pack_reject(kVenue, kRejectClassNone, false);
  }
}

// ---- the venue's reactions ----

void BinanceVenue::on_error_reply(uint8_t cls, int32_t code, std::string_view msg,
                                  int64_t retry_ms) noexcept {
  // The target is built anew for each error and holds pointers to members, so the policy changes
  // this venue's own latches and counters directly.
  ErrorPolicyTarget t;
  t.name = name();
  t.venue = venue_id_;
  t.rate = &rate_;
  t.kill_ring = event_writer_;
  t.kill_latch = &fatal_latch_;
  t.rest_stopped = &rest_stopped_;
  t.venue_fatal = &venue_halted_;
  t.clock_resync = &clock_resync_;
  t.rate_limited = &order_counters_.rate_limited;
  t.venue_now_ms = venue_time();
  t.context = this;
  // The callbacks capture nothing and get the venue back through context. This one must catch
  // everything, since an exception leaving a noexcept function ends the process.
  t.request_server_time = [](void* v) noexcept {
    try {
      static_cast<BinanceVenue*>(v)->request_server_time();
    } catch (...) {
      // The flag stays set: the tick asks for the time again.
    }
  };
  t.request_reconcile = [](void* v) noexcept { static_cast<BinanceVenue*>(v)->order_reconcile(); };
  apply_error_policy(t, cls, code, msg, retry_ms);
}

void BinanceVenue::read_rate_headers(const net::HttpResponse& response) noexcept {
  // One clock reading serves both calls, so the published snapshot is taken at the same instant as
  // the usage just applied.
  const int64_t now = net::Reactor::monotonic_ns();
  rate_.apply_reported_usage(response.header_int("X-MBX-USED-WEIGHT-1M"),
                             response.header_int("X-MBX-ORDER-COUNT-10S"), now);
  publish_rate_status(rate_.snapshot(now, orders_sent()));
}

// Counts the failure in both sets of counters, then lets the shared helper read the reply. It gets
// classify_reject for this venue's codes and a callback to on_error_reply, so a failed GET meets
// the same policy as other errors.
void BinanceVenue::on_get_failed(std::string_view path, const net::HttpResponse& response,
                                 std::string_view note) noexcept {
  ++order_counters_.rest_failures;
  ++status_.rest_errors;
  react_to_failed_get(
      name(), path, response, note, &classify_reject,
      [](void* v, uint8_t cls, int32_t code, std::string_view msg, int64_t retry_ms) noexcept {
        static_cast<BinanceVenue*>(v)->on_error_reply(cls, code, msg, retry_ms);
      },
      this);
}

}  // namespace quovix::venues::binance
