// Start-up account checks of the USD-M venue: one-way position mode (refused, or switched
// when one_way_mode asks and the account is empty), the margin mode, the configured
// leverage per symbol and the margin balance, over blocking signed requests that wait
// for room in the request-weight windows.

#include <simdjson.h>

#include <exception>
#include <string>
#include <vector>

#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/json_fields.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "quovix/venues/text/nocase_match.hpp"
#include "venues/binance_common/small_replies.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"

namespace quovix::venues::binance_usdm {
namespace {

namespace dom = simdjson::dom;
using binance::format_http_error;
using simdjson::SUCCESS;

// Request weights charged by blocking_signed_request. A start in one-way mode with three enabled
// symbols and no leverage change costs 30 + 30 + 3 * 5 + 5 = 80. The 40 for open orders belongs to
// the query without a symbol.
constexpr int32_t kDualWeight = 30;
constexpr int32_t kMultiAssetsWeight = 30;
constexpr int32_t kSymbolConfigWeight = 5;
constexpr int32_t kBalanceWeight = 5;
constexpr int32_t kPositionRiskWeight = 5;
constexpr int32_t kOpenOrdersWeight = 40;
constexpr int32_t kChangeWeight = 1;
// Start-up requests take half of the venue's request-weight share.
constexpr double kStartupShare = 0.5;

// A reply counts only without a transport error and with a status from 200 to 299.
bool is_2xx(const HttpReply& r) noexcept {
  return r.error.empty() && r.status >= 200 && r.status <= 299;
}

// A boolean member of a 2xx JSON object reply.
bool bool_member(const HttpReply& reply, const char* key, bool& out) {
  // out is written only on success; a failed request, invalid JSON, a missing member and a member
  // of another type all give false.
  if (!is_2xx(reply)) return false;
  dom::parser parser;
  const simdjson::padded_string copy(reply.body);
  dom::element root;
  return parser.parse(copy).get(root) == SUCCESS && root[key].get_bool().get(out) == SUCCESS;
}

}  // namespace

// Time for the timestamp parameter: the local wall clock moved by the measured venue offset. With
// a local clock 1500 ms behind, the offset is +1500 and the venue sees its own time, so the
// request stays inside recvWindow. wall_clock_, when set, replaces the system clock.
int64_t BinanceUsdmVenue::signing_ms() const {
  const int64_t wall = wall_clock_ ? wall_clock_() : binance::transfer_clock_ms();
  return wall + clock_offset_ms();
}

// Waits for room, sends, then charges the weight. It blocks the calling thread for the sleeps and
// the round trip. query must already carry its signature, since it is appended to the path
// unchanged, for POST as well as GET.
HttpReply BinanceUsdmVenue::blocking_signed_request(std::string_view method, std::string_view path,
                                                    std::string_view query, int32_t weight) {
  const auto w = static_cast<uint32_t>(weight);
  int64_t t = mono_clock_ ? mono_clock_() : net::Reactor::monotonic_ns();
  int sleeps = 0;
  while (rate_.admit(w, t, false, kStartupShare).status != 0) {
    // Bounds the wait: after kAdmissionSleeps sleeps the request is sent anyway with a warning, so
    // a full window delays the start but cannot hang it.
    if (sleeps == kAdmissionSleeps) {
      QUOVIX_LOG_WARN("{}: {} sent without room in the request-weight window", config_.name, path);
      break;
    }
    if (sleep_) {
      sleep_(kAdmissionSleepMs);
    } else {
      sleep_ms_fully(kAdmissionSleepMs);
    }
    // Time is advanced by the nominal sleep instead of being read again, so the loop also makes
    // progress when sleep_ returns at once.
    t += int64_t{kAdmissionSleepMs} * 1'000'000;
    ++sleeps;
  }
  std::string target(path);
  target.push_back('?');
  target.append(query);
  HttpReply reply = rest_http().perform(method, target, api_key_header(), {});
  // Recorded whatever the reply was, because a request that failed may still have been counted by
  // the venue. The clock is read afresh, as the round trip took time.
  rate_.record(w, mono_clock_ ? mono_clock_() : net::Reactor::monotonic_ns(), false);
  return reply;
}

HttpReply BinanceUsdmVenue::signed_get(std::string_view path, std::string_view symbol,
                                       int32_t weight) {
  RestRequest request;
  // signing_ms is read for each request, so the timestamp is not shared between checks.
  if (!signed_symbol_query(signer_, static_cast<int32_t>(config_.recv_window_ms), path, symbol,
                           signing_ms(), weight, request)) {
    // Nothing was sent: the caller gets a default-constructed reply.
    return {};
  }
  return blocking_signed_request("GET", path, request.query.view(), weight);
}

// Moves a hedge-mode account to one-way mode and returns an empty text, or says why it did not.
// Positions are read first, then open orders, and the change is sent only when both reads
// succeeded and found nothing; an unreadable answer counts as a reason not to switch.
std::string BinanceUsdmVenue::switch_to_one_way() {
  const std::string& name = config_.name;
  const std::string prefix = name + ": the account is in hedge mode";
  const auto recv = static_cast<int32_t>(config_.recv_window_ms);

  // An empty symbol asks for the positions of all symbols.
  const HttpReply risk = signed_get("/fapi/v3/positionRisk", {}, kPositionRiskWeight);
  std::vector<PositionRiskRow> rows;
  if (!is_2xx(risk) || !parse_position_risk(risk.body.data(), risk.body.size(), rows).empty()) {
    return prefix + " and its positions could not be read (" + format_http_error(risk) +
           "); not switched";
  }
  std::string open;
  for (const PositionRiskRow& row : rows) {
    // Rows with a zero amount are not open positions and do not block the switch. In hedge mode
    // one symbol can have a LONG and a SHORT row; each nonzero one is listed.
    if (row.position_amt == 0) continue;
    if (!open.empty()) open += ", ";
    open += row.symbol + " " + row.position_side + " " + decimal8_text(row.position_amt);
  }
  if (!open.empty()) {
    return prefix + " with open positions (" + open +
           "); one_way_mode switches only an account with no position and no open order: close "
           "them first";
  }

  const HttpReply orders = signed_get("/fapi/v1/openOrders", {}, kOpenOrdersWeight);
  dom::parser parser;
  dom::array list;
  const simdjson::padded_string copy(orders.body);
  // Only the number of elements matters here, so the orders themselves are not read.
  if (!is_2xx(orders) || parser.parse(copy).get_array().get(list) != SUCCESS) {
    return prefix + " and its open orders could not be read (" + format_http_error(orders) +
           "); not switched";
  }
  if (list.size() > 0) {
    return prefix + " with " + std::to_string(list.size()) +
           " open order(s); one_way_mode switches only an account with no position and no open "
           "order: cancel them first";
  }

  QueryParams params;
  params.add("dualSidePosition", "false");
  params.add_int("recvWindow", recv);
  // Taken now rather than at the top, since the two reads before may have waited for request
  // weight and an old timestamp would fall outside recvWindow.
  params.add_int("timestamp", signing_ms());
  QueryBuffer query;
  if (!params.encode_signed(signer_, query)) {
    return prefix + "; the position mode request could not be encoded";
  }
  const HttpReply done =
      blocking_signed_request("POST", "/fapi/v1/positionSide/dual", query.view(), kChangeWeight);
  if (!is_2xx(done)) return prefix + "; switching to one-way mode failed: " + format_http_error(done);
  QUOVIX_LOG_WARN("{}: switched the account from hedge mode to one-way mode (one_way_mode)", name);
  return {};
}

// Returns a text that ends the start, or empty to go on. One-way mode passes, hedge mode is
// refused or switched, and a mode that could not be read is only logged.
std::string BinanceUsdmVenue::check_position_mode(const BinanceUsdmVenueConfig& c) {
  const HttpReply reply = signed_get("/fapi/v1/positionSide/dual", {}, kDualWeight);
  // These statuses mean the venue answered and turned the signed request down, as with a bad key
  // or signature, so later signed requests would fare no better. Other failures, such as a 5xx or
  // a lost connection, fall through to the warning below.
  if (!is_2xx(reply) && (reply.status == 400 || reply.status == 401 || reply.status == 403)) {
    return c.name + ": account check failed: " + format_http_error(reply);
  }
  bool dual = false;
  if (!bool_member(reply, "dualSidePosition", dual)) {
    // The warning shows the transport error if there is one, else at most the first 120 characters
    // of the body.
    QUOVIX_LOG_WARN("{}: position mode unknown (HTTP {} {})", c.name, reply.status,
                    reply.error.empty() ? reply.body.substr(0, 120) : reply.error);
    return {};
  }
  if (!dual) {
    QUOVIX_LOG_INFO("{}: position mode one-way", c.name);
    return {};
  }
  if (!c.one_way_mode) {
    // The flag accompanies the text here and after a failed switch; the refusal on 400, 401 or 403
    // above returns its text without it.
    start_refused_ = true;
    return c.name +
           ": the account is in hedge mode (dualSidePosition=true); binance_usdm needs one-way "
           "mode. Switch it in the futures preferences (Position Mode: One-way), or set "
           "one_way_mode = true in [venues." +
           c.name + "] to switch it at start";
  }
  std::string refused = switch_to_one_way();
  if (!refused.empty()) start_refused_ = true;
  return refused;
}

// Compares the account's leverage for one symbol with the configured one and changes it only on a
// difference. Configured 0 leaves the account alone; configured 10 with 10 on the account sends
// nothing; configured 10 with 20 sends the change and logs "(was 20x)". If the current value
// cannot be read, a configured leverage is set anyway.
std::string BinanceUsdmVenue::check_symbol(const Instrument& instrument) {
  const std::string& name = config_.name;
  const std::string symbol(instrument.symbol_view());
  const int32_t leverage = config_.leverage;
  const HttpReply reply = signed_get("/fapi/v1/symbolConfig", symbol, kSymbolConfigWeight);
  bool known = false;
  int64_t account_leverage = 0;
  if (is_2xx(reply)) {
    dom::parser parser;
    const simdjson::padded_string copy(reply.body);
    dom::array rows;
    // An empty array counts as not known, like a failed request.
    if (parser.parse(copy).get_array().get(rows) == SUCCESS && rows.size() > 0) {
      dom::element first;
      if (rows.at(0).get(first) != SUCCESS ||
          first["leverage"].get_int64().get(account_leverage) != SUCCESS) {
        // 0 never equals a configured leverage above zero, so an unreadable value leads to the
        // change request below.
        account_leverage = 0;
      }
      known = true;
      if (leverage <= 0 || leverage == account_leverage) {
        QUOVIX_LOG_INFO("{}: {} leverage {}x, margin {} (account settings, not changed)", name,
                        symbol, account_leverage, json_string_field(first, "marginType"));
        return {};
      }
    }
  }
  if (!known && leverage <= 0) {
    QUOVIX_LOG_INFO("{}: {} symbol configuration not available (HTTP {})", name, symbol,
                    reply.status);
    return {};
  }

  // Reached only with leverage above zero: both earlier returns have taken the cases of 0 or less.
  QueryParams params;
  params.add_int("leverage", leverage);
  params.add_int("recvWindow", static_cast<int32_t>(config_.recv_window_ms));
  params.add("symbol", symbol);
  params.add_int("timestamp", signing_ms());
  QueryBuffer query;
  if (symbol.empty() || !params.encode_signed(signer_, query)) {
    return name + ": " + symbol + " leverage request could not be encoded";
  }
  const HttpReply set =
      blocking_signed_request("POST", "/fapi/v1/leverage", query.view(), kChangeWeight);
  if (!is_2xx(set)) {
    // A leverage that was asked for but not set refuses the start, instead of trading at another
    // leverage than configured.
    start_refused_ = true;
    return name + ": setting " + symbol + " leverage to " + std::to_string(leverage) +
           "x failed: " + format_http_error(set);
  }
  QUOVIX_LOG_INFO("{}: {} leverage set to {}x{}", name, symbol, leverage,
                  known ? " (was " + std::to_string(account_leverage) + "x)" : std::string());
  return {};
}

// Informs only: an unreadable or empty balance is logged and never stops the start. It covers
// disabled instruments too, and instruments with the same quote asset repeat its line.
void BinanceUsdmVenue::check_balance(const std::vector<Instrument*>& own) {
  const std::string& name = config_.name;
  const HttpReply reply = signed_get("/fapi/v3/balance", {}, kBalanceWeight);
  std::vector<BalanceRow> rows;
  if (!is_2xx(reply) || !parse_balances(reply.body.data(), reply.body.size(), rows).empty()) {
    QUOVIX_LOG_WARN("{}: balance not available (HTTP {})", name, reply.status);
    return;
  }
  for (const Instrument* ins : own) {
    const std::string_view quote = ins->quote_view();
    const BalanceRow* last = nullptr;
    for (const BalanceRow& row : rows) {
      // Equal length plus containment makes this a case-insensitive equality. Without the length
      // test "USD" would match the row of "USDT".
      if (row.asset.size() != quote.size() || !contains_nocase(row.asset, quote)) continue;
      QUOVIX_LOG_INFO("{}: {} balance {}, available {}", name, row.asset,
                      decimal8_text(row.balance), decimal8_text(row.available_balance));
      last = &row;
    }
    // A quote asset missing from the reply warns just like one with nothing available. Should
    // several rows match, the last one decides.
    if (last == nullptr || last->available_balance <= 0) {
      QUOVIX_LOG_WARN("{}: no available {} margin balance: {} orders will be rejected", name,
                      quote, ins->symbol_view());
    }
  }
}

// Position mode, margin mode, symbols, balance; the first text ends the checks. An
// exception (a bad rest_url, memory) fails the start rather than letting an account
// nobody checked trade.
std::string BinanceUsdmVenue::check_account(const std::vector<Instrument*>& own) {
  const BinanceUsdmVenueConfig& c = config_;
  try {
    std::string refused = check_position_mode(c);
    if (!refused.empty()) return refused;

    const HttpReply margin = signed_get("/fapi/v1/multiAssetsMargin", {}, kMultiAssetsWeight);
    bool multi = false;
    // multi_assets_ is written only when the mode was read; otherwise it keeps the value it had.
    if (bool_member(margin, "multiAssetsMargin", multi)) {
      multi_assets_ = multi;
      QUOVIX_LOG_INFO("{}: {} mode", c.name, multi ? "multi-assets" : "single-asset");
    } else {
      QUOVIX_LOG_WARN("{}: multi-assets mode unknown (HTTP {}); taken as single-asset", c.name,
                      margin.status);
    }

    for (const Instrument* ins : own) {
      if ((ins->flags & kInstrumentEnabled) == 0) continue;
      // Symbols are handled in turn and the first refusal ends the loop, so leverage already
      // changed on earlier symbols stays changed.
      refused = check_symbol(*ins);
      if (!refused.empty()) return refused;
    }
    check_balance(own);
  } catch (const std::exception& e) {
    return c.name + ": account checks failed: " + e.what();
  }
  return {};
}

}  // namespace quovix::venues::binance_usdm
