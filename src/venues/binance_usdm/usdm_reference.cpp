// Start-up reference data of the USD-M venue: the instruments' rules and the published
// rate limits from exchangeInfo, the funding interval of each symbol from fundingInfo and
// the venue clock from the server time, then the account checks.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "quovix/venues/text/nocase_match.hpp"
#include "venues/binance_common/small_replies.hpp"
#include "venues/binance_usdm/account_readers.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using Outcome = VenueOutcome<Nothing>;

// Offsets strictly beyond this, in either direction, are warned about: 1000 ms stays quiet, while
// 1001 and -1001 are logged.
constexpr int64_t kClockWarnMs = 1000;

// The length test turns containment into equality without regard to case. Containment alone would
// let BTCUSD match inside BTCUSDT.
bool same_symbol(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && contains_nocase(a, b);
}

// Empty for a 2xx reply, else its transport error or "HTTP <status> <first 200 bytes>".
std::string failed_reply(const HttpReply& reply) {
  if (reply.error.empty() && reply.status >= 200 && reply.status <= 299) return {};
  return describe_http_error(reply);
}

// The configured symbols, as the readers match them.
std::vector<std::string_view> symbol_names(const std::vector<Instrument*>& own) {
  // The names are views, not copies, so the result may be used only while the instruments stay in
  // place.
  std::vector<std::string_view> names;
  names.reserve(own.size());
  for (const Instrument* ins : own) names.push_back(ins->symbol_view());
  return names;
}

// Any word other than the three tested counts as seconds, so "SECOND" with an interval_num of 10
// gives 10'000'000'000 ns and "MINUTE" with 5 gives 300'000'000'000 ns.
int64_t window_unit_ns(std::string_view interval) noexcept {
  if (interval == "MINUTE") return 60'000'000'000;
  if (interval == "HOUR") return 3'600'000'000'000;
  if (interval == "DAY") return 86'400'000'000'000;
  return 1'000'000'000;
}

}  // namespace

// Builds a fresh client from the configuration on every call, so the start-up requests share no
// connection state through it. 16u << 20 caps a reply at 16'777'216 bytes.
BlockingHttp BinanceUsdmVenue::rest_http() const {
  BlockingHttpOptions options;
  options.ca_file = config_.ca_file;
  options.insecure_tls = config_.insecure_tls;
  options.timeout_ms = static_cast<int32_t>(config_.rest_timeout_ms);
  options.slack_ms = 5000;
  options.max_response_bytes = 16u << 20;
  options.source = net::SourceAddress{config_.source_ip, config_.source_interface};
  return BlockingHttp(config_.rest_url, std::move(options));
}

// A limit of 0 stays a window that admits everything; a parent keeps one window per
// limit and length, which its members install alike.
void BinanceUsdmVenue::install_rate_limits(std::string_view type, std::string_view interval,
                                           int64_t interval_num, int64_t limit) noexcept {
  int64_t length = 0;
  // A product that does not fit 64 bits drops the rule; no window is installed for it.
  if (__builtin_mul_overflow(interval_num, window_unit_ns(interval), &length)) return;
  // Clamped to the unsigned 32-bit range before the cast, which would otherwise wrap: -1 becomes 0
  // and 4'294'967'296 becomes 4'294'967'295.
  const auto limit32 =
      static_cast<uint32_t>(limit < 0 ? 0 : limit > int64_t{UINT32_MAX} ? UINT32_MAX : limit);
  // Rules of other types are passed over without a message.
  if (type == "REQUEST_WEIGHT") {
    if (rate_.parent) {
      rate_.install_shared_weight_window(limit32, length);
    } else {
      rate_.install_weight_window(limit32, length);
    }
  } else if (type == "ORDERS") {
    rate_.install_order_window(limit32, length);
  }
}

// Works through the instruments in table order and returns at the first one that cannot be used.
// Instruments handled before it already carry the venue's values by then, so a failure has to end
// the start, as load_reference_data does by returning it. The rate limits are touched only once
// every symbol has passed.
Outcome BinanceUsdmVenue::load_exchange_info(const HttpReply& reply,
                                             const std::vector<Instrument*>& own) {
  const std::string& name = config_.name;
  std::vector<RateLimitRule> rules;
  std::vector<ExchangeSymbol> rows;
  const std::string error = parse_exchange_info(reply.body.data(), reply.body.size(),
                                                symbol_names(own), rules, rows);
  if (!error.empty()) return Outcome::failure(name + ": " + error);

  for (Instrument* ins : own) {
    const std::string symbol(ins->symbol_view());
    const ExchangeSymbol* row = nullptr;
    for (const ExchangeSymbol& r : rows) {
      // The search runs on after a match, so with two rows for one symbol the later row is the one
      // applied.
      if (same_symbol(r.symbol, symbol)) row = &r;
    }
    if (row == nullptr) return Outcome::failure(name + ": symbol " + symbol + " not in exchangeInfo");
    if (row->tick_size <= 0 || row->step_size <= 0) {
      return Outcome::failure(name + ": " + symbol + " has invalid tick/step");
    }
    if (row->contract_type != "PERPETUAL" && row->contract_type != "TRADIFI_PERPETUAL") {
      return Outcome::failure(name + ": " + symbol + " is a " + row->contract_type +
                              " contract; only PERPETUAL is supported");
    }
    // Compared and logged before the assignments below, because the message shows the configured
    // values beside the venue's.
    if (row->tick_size != ins->tick || row->step_size != ins->lot) {
      QUOVIX_LOG_WARN("{}: {} tick/lot from exchangeInfo override config ({} / {} -> {} / {})",
                      name, symbol, decimal8_text(ins->tick), decimal8_text(ins->lot),
                      decimal8_text(row->tick_size), decimal8_text(row->step_size));
    }
    ins->tick = row->tick_size;
    ins->lot = row->step_size;
    // Without a positive minimum from the venue, one step is the smallest quantity: a step_size of
    // 100'000 with a min_qty of 0 gives 100'000.
    ins->min_qty = row->min_qty > 0 ? row->min_qty : row->step_size;
    ins->max_qty = row->max_qty;
    ins->min_notional = row->min_notional;
    ins->max_notional = 0;
    ins->flags = static_cast<uint8_t>(ins->flags | kInstrumentVenueRules);
    if (ins->asset_class != AssetClass::Perpetual) {
      QUOVIX_LOG_WARN("{}: {} is a perpetual; asset_class set to perpetual", name, symbol);
      ins->asset_class = AssetClass::Perpetual;
    }
    // A symbol that is not trading is disabled instead of failing the start, so the others can
    // still run. The flag is only cleared here, never set, so an instrument disabled beforehand
    // stays disabled when its status is TRADING.
    if (row->status != "TRADING") {
      QUOVIX_LOG_ERROR("{}: {} status is {} (not TRADING): disabled", name, symbol, row->status);
      ins->flags = static_cast<uint8_t>(ins->flags & ~kInstrumentEnabled);
    }
    if (!row->accepts_gtx) QUOVIX_LOG_WARN("{}: {} does not allow GTX (post-only)", name, symbol);
  }

  for (const RateLimitRule& rule : rules) {
    install_rate_limits(rule.type, rule.interval, rule.interval_num, rule.limit);
  }
  // Until the server time is read the venue clock is the wall clock: the new windows lie on
  // its minutes (not the monotonic clock's) before the reported weight is believed.
  rate_.align_to_venue_clock(net::Reactor::monotonic_ns(), venue_time_ms().first * 1'000'000);
  // A missing or unreadable header leaves the windows as they were just installed; it is not an
  // error.
  if (const std::string* used = reply.header("x-mbx-used-weight-1m")) {
    const DecimalResult v = parse_int(*used);
    if (v) rate_.apply_reported_usage(v.value(), -1, net::Reactor::monotonic_ns());
  }
  return {};
}

// Cannot fail the start: transport errors, bad replies and exceptions all end in one warning, with
// funding_intervals_ left as the caller cleared it. On success it holds entries only for the
// symbols the venue lists.
void BinanceUsdmVenue::read_funding_info(const std::vector<Instrument*>& own) {
  const std::string& name = config_.name;
  std::string error;
  std::vector<FundingInfoRow> kept;
  try {
    const HttpReply reply = rest_http().perform("GET", "/fapi/v1/fundingInfo", {}, {});
    error = failed_reply(reply);
    if (error.empty()) {
      error = parse_funding_info(reply.body.data(), reply.body.size(), symbol_names(own), kept);
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    QUOVIX_LOG_WARN("{}: fundingInfo failed ({}); funding interval 8 h for every symbol", name,
                    error);
    return;
  }
  for (const auto& [symbol, hours] : kept) {
    for (const Instrument* ins : own) {
      if (!same_symbol(symbol, ins->symbol_view())) continue;
      int64_t ns = 0;
      // The venue's figure is in hours, so 4 is stored as 4 * kHourNs. A product that overflows
      // adds no entry for that instrument.
      if (__builtin_mul_overflow(hours, kHourNs, &ns)) continue;
      funding_intervals_.push_back(FundingInterval{ins->id, ns});
      QUOVIX_LOG_INFO("{}: {} funding every {} h", name, ins->symbol_view(), hours);
    }
  }
}

// Taken against the middle of its round trip; a reply that took over a second is not.
void BinanceUsdmVenue::read_server_time() {
  const std::string& name = config_.name;
  try {
    // Built before the send time is taken, so that setting up the client does not count towards
    // the round trip.
    const BlockingHttp http = rest_http();
    const int64_t sent = net::Reactor::monotonic_ns();
    const HttpReply reply = http.perform("GET", "/fapi/v1/time", {}, {});
    int64_t server_ms = 0;
    // A failed or unreadable reply leaves the previous offset and its time stamp untouched.
    if (!failed_reply(reply).empty() || !binance::parse_server_time(reply.body, server_ms).empty()) {
      return;
    }
    int64_t offset = 0;
    int64_t rtt_ms = 0;
    if (!binance::clock_sample(server_ms, sent, offset, rtt_ms)) {
      QUOVIX_LOG_INFO("{}: server time reply took {} ms; the clock offset stays at {} ms", name,
                      rtt_ms, clock_offset_ms());
      return;
    }
    // An atomic exchange, so that a reader on another thread sees either the old offset or the new
    // one whole.
    clock_offset_ms_.exchange(offset, std::memory_order_acq_rel);
    const int64_t mono = net::Reactor::monotonic_ns();
    // The tick counts its thirty minutes from here. Only an accepted sample moves the stamp.
    clock_offset_at_ns_ = mono;
    // The offset is in milliseconds and is added to the local clock before the change to
    // nanoseconds: a local time of 1'000 ms with an offset of 250 gives 1'250'000'000 ns. The
    // windows, first laid on the wall clock, now follow the venue's.
    rate_.align_to_venue_clock(mono, (binance::transfer_clock_ms() + offset) * 1'000'000);
    if (offset > kClockWarnMs || offset < -kClockWarnMs) {
      QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms", name, offset);
    }
  } catch (const std::exception& e) {
    QUOVIX_LOG_WARN("{}: server time failed: {}", name, e.what());
  }
}

// Only the exchangeInfo step and the account check can fail the load; funding intervals and server
// time do their best and go on. The order matters: the symbol rules and limits come first, and the
// account is asked last.
VenueOutcome<Nothing> BinanceUsdmVenue::load_reference_data(InstrumentTable& instruments) {
  const std::string& name = config_.name;
  std::vector<Instrument*> own;
  for (uint32_t i = 0; i < instruments.count; ++i) {
    Instrument& ins = instruments.instruments[i];
    if (ins.venue == instrument_venue_) own.push_back(&ins);
  }
  // With no instrument on this venue the load succeeds without sending a request, and the account
  // check is left out too.
  if (own.empty()) return {};

  std::string error;
  HttpReply reply;
  try {
    reply = rest_http().perform("GET", "/fapi/v1/exchangeInfo", {}, {});
    error = failed_reply(reply);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The offline setting forgives only a request that failed. A 2xx reply that cannot be parsed, or
  // that lacks a configured symbol, still stops the start.
  if (error.empty()) {
    Outcome applied = load_exchange_info(reply, own);
    if (!applied) return applied;
  } else if (config_.allow_offline_reference_data) {
    QUOVIX_LOG_WARN("{}: exchangeInfo failed ({}); keeping configured tick/lot", name, error);
  } else {
    return Outcome::failure(name + ": exchangeInfo failed: " + error);
  }

  // read_funding_info only appends, so without this a second load would leave duplicate or
  // outdated intervals.
  funding_intervals_.clear();
  read_funding_info(own);
  read_server_time();
  QUOVIX_LOG_INFO("{}: reference data loaded for {} symbols", name, own.size());

  // Cleared before the check, so a refusal from an earlier start does not carry over into this
  // one.
  start_refused_ = false;
  if (!config_.no_orders && signer_.holds_key()) {
    std::string refused = check_account(own);
    if (!refused.empty()) return Outcome::failure(std::move(refused));
  }
  return {};
}

}  // namespace quovix::venues::binance_usdm
