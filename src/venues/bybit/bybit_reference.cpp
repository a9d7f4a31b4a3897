// Start-up of the Bybit venue on the session thread: the venue clock, each instrument's
// rules from instruments-info, and for a linear account that may trade the position-mode
// and margin-mode checks. Also the venue clock's later measurements on the venue thread.

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/status/server_time_reply.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/bybit/bybit_venue.hpp"
#include "venues/bybit/replies.hpp"

namespace quovix::venues::bybit {
namespace {

using Outcome = VenueOutcome<Nothing>;

// Loads the instruments' rules at start-up over blocking HTTP, and later measures the venue clock
// again through queued requests. load_reference_data reads the clock ahead of the signed checks,
// which stamp their requests with venue_now_ms(), then overwrites the configured rules, and for a
// linear account with keys refuses the start unless one-way mode is proven. The start-up read and
// on_server_time both store the offset in the atomic server_offset_ms_. A failed transfer of the
// rules may be tolerated through allow_offline_reference_data; a reply that arrived but does not
// fit stops the start.
constexpr int64_t kClockWarnMs = 1000;
constexpr int64_t kMinuteNs = 60'000'000'000;
constexpr std::size_t kCoinBytes = 8;

// Empty for a 2xx reply, else its transport error or "HTTP <status> <first 200 bytes>".
std::string ref_failed_reply(const HttpReply& reply) {
  if (reply.error.empty() && reply.status >= 200 && reply.status <= 299) return {};
  return describe_http_error(reply);
}

// The limits themselves pass: 1000 and -1000 give no warning, 1001 and -1001 do.
bool ref_clock_warns(int64_t offset) noexcept {
  return offset > kClockWarnMs || offset < -kClockWarnMs;
}

// Pads the fixed field with zeros: a 4-letter coin fills bytes 0 to 3, clears 4 to 7 and sets len
// to 4. Callers must make sure that coin has at most 8 bytes, since len takes its full size. A
// coin of exactly 8 leaves no terminator, so readers go by len.
void ref_set_coin(char (&dst)[kCoinBytes], uint8_t& len, std::string_view coin) noexcept {
  coin.copy(dst, kCoinBytes);
  for (std::size_t i = coin.size(); i < kCoinBytes; ++i) dst[i] = '\0';
  len = static_cast<uint8_t>(coin.size());
}

}  // namespace

// Builds a new client from the configuration on each call. Requests on it hold the calling thread
// for as long as they run, which is why they carry the blocking timeout.
BlockingHttp BybitVenue::rest_http() const {
  BlockingHttpOptions options;
  options.ca_file = config_.ca_file;
  options.insecure_tls = config_.insecure_tls;
  options.timeout_ms = config_.blocking_timeout_ms;
  options.source = net::SourceAddress{config_.source_ip, config_.source_interface};
  return BlockingHttp(config_.rest_url, std::move(options));
}

// The time stamp is taken and signed right before the request goes out, as a delay in between
// would use up part of recv_window_ms.
HttpReply BybitVenue::signed_get(const BlockingHttp& http, const RestCall& call) const {
  // attach has not run yet: the start-up checks sign with a context of their own.
  const RequestContext context{&keys_, symbols_, config_.recv_window_ms, config_.category};
  const std::string headers = sign_request(context, call, venue_now_ms().first);
  return http.perform(call.method, rest_target(call), headers, {});
}

// A failed or unreadable reply leaves the offset and the measuring time as they were, and the
// start goes on. A venue time 250 ms ahead of wall_ms() gives +250, so the offset is what must be
// added to the local clock to get venue time.
void BybitVenue::read_startup_clock(const BlockingHttp& http) {
  const HttpReply reply = http.perform("GET", "/v5/market/time", {}, {});
  int64_t venue_ms = 0;
  if (!ref_failed_reply(reply).empty() || !parse_server_time(reply.body, venue_ms).empty()) return;
  server_offset_ms_.exchange(venue_ms - wall_ms(), std::memory_order_acq_rel);
  clock_measured_ns_ = monotonic_ns();
}

// Checks the venue's row for one instrument and copies it over the configured values. An empty
// string means success; other text makes load_reference_data refuse the start. The symbol, tick,
// lot and contract checks run before the first write, the coin checks after several, so after an
// error ins may hold a mix of old and new values.
std::string BybitVenue::apply_instrument(Instrument& ins, const HttpReply& reply) {
  const std::string& name = config_.name;
  const std::string symbol(ins.symbol_view());
  std::vector<InstrumentRecord> records;
  if (std::string error = parse_instruments_info(reply.body, records); !error.empty()) {
    return name + ": " + error;
  }
  const InstrumentRecord* row = nullptr;
  for (const InstrumentRecord& r : records) {
    // Case is ignored, so a symbol configured in lower case still finds its row; the first match
    // is taken.
    if (iequals(r.symbol, symbol)) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) return name + ": symbol " + symbol + " not in instruments-info";
  if (row->tick_size <= 0 || row->lot_size <= 0) {
    return name + ": " + symbol + " has invalid tickSize/basePrecision";
  }
  const bool linear = config_.category == BybitCategory::Linear;
  if (linear && row->contract_type != "LinearPerpetual") {
    return name + ": " + symbol + " is a " +
           (row->contract_type.empty() ? std::string("?") : row->contract_type) +
           " contract; only LinearPerpetual is supported";
  }
  // Compared ahead of the assignments below, since the warning prints the old values beside the
  // new.
  if (row->tick_size != ins.tick || row->lot_size != ins.lot) {
    QUOVIX_LOG_WARN("{}: {} tick/lot from instruments-info override config ({} / {} -> {} / {})",
                    name, symbol, decimal8_text(ins.tick), decimal8_text(ins.lot),
                    decimal8_text(row->tick_size), decimal8_text(row->lot_size));
  }
  ins.tick = row->tick_size;
  ins.lot = row->lot_size;
  // Without a minimum from the venue the smallest order is one lot: min_qty 0 and a lot of 0.001
  // give 0.001.
  ins.min_qty = row->min_qty > 0 ? row->min_qty : row->lot_size;
  ins.max_qty = row->max_qty;
  ins.min_notional = row->min_notional;
  ins.max_notional = row->max_notional;

  // The venue refuses a market order above its own, lower limit.
  if (ins.id < kBybitInstruments) max_market_qty_[ins.id] = row->max_market_qty;

  if (linear) {
    ins.contract_multiplier = kFixedScale;
    int64_t interval = 0;
    // The minutes come from the reply, so the product is checked for overflow: 480 minutes times
    // 60,000,000,000 is 28,800,000,000,000 ns. On overflow, or for an id past the array, the
    // stored interval stays as it was.
    if (ins.id < kBybitInstruments &&
        !__builtin_mul_overflow(row->funding_interval_min, kMinuteNs, &interval)) {
      funding_interval_ns_[ins.id] = interval;
    }
    ins.expiry_ns = 0;
    // One write clears the inverse flag and marks the rules as the venue's, while the other flags
    // keep their values.
    ins.flags = static_cast<uint8_t>((ins.flags & ~kInstrumentInverse) | kInstrumentVenueRules);
    if (ins.asset_class != AssetClass::Perpetual) {
      QUOVIX_LOG_WARN("{}: {} is a perpetual; asset_class set to perpetual", name, symbol);
      ins.asset_class = AssetClass::Perpetual;
    }
    // The quote coin stands in where the row names no settle coin. If both are empty the start is
    // refused, as amounts would have no currency.
    const std::string& settle = row->settle_coin.empty() ? row->quote_coin : row->settle_coin;
    if (settle.empty()) return name + ": " + symbol + " has no settleCoin";
    // Tested for both coins before either is written, because ref_set_coin relies on the 8-byte
    // limit.
    if (settle.size() > kCoinBytes || row->base_coin.size() > kCoinBytes) {
      return name + ": " + symbol + " coin names too long";
    }
    // A quote_len of 0 means that no quote was configured, so there is nothing to disagree with
    // and no warning.
    if (ins.quote_len != 0 && !iequals(ins.quote_view(), settle)) {
      QUOVIX_LOG_WARN("{}: {} settles in {}, not the configured quote {}; using {}", name, symbol,
                      settle, ins.quote_view(), settle);
    }
    ref_set_coin(ins.quote, ins.quote_len, settle);
    if (!row->base_coin.empty()) ref_set_coin(ins.base, ins.base_len, row->base_coin);
  }
  // A symbol that is not trading is no failure: it is disabled and the other instruments go on
  // loading. The flag is cleared here but not set, so an instrument disabled by configuration
  // stays disabled when the venue says Trading.
  if (row->status != "Trading") {
    QUOVIX_LOG_ERROR("{}: {} status is {} (not Trading): disabled", name, symbol, row->status);
    ins.flags = static_cast<uint8_t>(ins.flags & ~kInstrumentEnabled);
  }
  return {};
}

// Runs in a fixed order: clock, rules, status, account checks. A venue without instruments
// succeeds before a single request is made. In offline mode a failed request keeps that
// instrument's configured values and goes on to the next, while an error from apply_instrument
// still ends the start.
VenueOutcome<Nothing> BybitVenue::load_reference_data(InstrumentTable& instruments) {
  const std::string& name = config_.name;
  const std::vector<Instrument*> own = venue_instruments(instruments, venue_id_);
  if (own.empty()) return {};

  const std::string_view category = category_text(config_.category);
  try {
    const BlockingHttp http = rest_http();
    read_startup_clock(http);
    for (Instrument* ins : own) {
      const std::string target = "/v5/market/instruments-info?category=" + std::string(category) +
                                 "&symbol=" + std::string(ins->symbol_view());
      const HttpReply reply = http.perform("GET", target, {}, {});
      if (const std::string error = ref_failed_reply(reply); !error.empty()) {
        if (!config_.allow_offline_reference_data) {
          return Outcome::failure(name + ": instruments-info failed: " + error);
        }
        QUOVIX_LOG_WARN("{}: instruments-info failed ({}); keeping configured tick/lot", name,
                        error);
        continue;
      }
      if (std::string error = apply_instrument(*ins, reply); !error.empty()) {
        return Outcome::failure(std::move(error));
      }
    }
  } catch (const std::exception& e) {
    // An exception leaves the whole loop. In offline mode the instruments before it then hold the
    // venue's rules, and those after it keep the configured ones.
    if (!config_.allow_offline_reference_data) {
      return Outcome::failure(name + ": reference data failed: " + e.what());
    }
    QUOVIX_LOG_WARN("{}: reference data failed ({}); keeping the configured values", name,
                    e.what());
  }

  // If the clock read failed this is still the earlier value, so a missing warning does not prove
  // that the clock was measured.
  const int64_t offset = server_offset_ms();
  status_.clock_offset_ms = offset;
  publish_status();
  if (ref_clock_warns(offset)) QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms", name, offset);
  QUOVIX_LOG_INFO("{}: reference data loaded for {} symbols ({})", name, own.size(), category);

  // Returns success without the account checks, leaving start_refused_ and margin_mode_ untouched.
  if (config_.category != BybitCategory::Linear || config_.dry_run || !keys_.complete()) return {};
  if (std::string refused = check_position_mode(own); !refused.empty()) {
    // Marks a refused position mode apart from the reference data failures above, which return
    // without setting it.
    start_refused_ = 1;
    return Outcome::failure(std::move(refused));
  }
  check_margin_mode();
  return {};
}

// Asks symbol by symbol and stops at the first that is not proven to be one-way; empty text means
// that all passed. A transport error, an unreadable reply and an exception refuse the start as
// well, and allow_offline_reference_data does not soften this.
std::string BybitVenue::check_position_mode(const std::vector<Instrument*>& own) {
  const std::string& name = config_.name;
  try {
    const BlockingHttp http = rest_http();
    std::vector<PositionListRow> rows;
    std::string cursor;
    for (const Instrument* ins : own) {
      const std::string symbol(ins->symbol_view());
      if (config_.category != BybitCategory::Linear || symbol.empty()) {
        return name + ": cannot encode position/list";
      }
      const RestCall call{
          "GET", "/v5/position/list", "category=linear&symbol=" + symbol + "&limit=200", {}};
      const HttpReply reply = signed_get(http, call);
      std::string error = ref_failed_reply(reply);
      // Emptied for each symbol, so the checks below see one reply at a time. The cursor is not
      // followed: the query names a single symbol and allows 200 rows.
      rows.clear();
      if (error.empty()) error = parse_position_list(reply.body, rows, cursor);
      if (!error.empty()) return name + ": position mode of " + symbol + " unknown: " + error;
      // One-way mode answers a row for the symbol even when flat: without one the mode is
      // unknown, and an unknown mode refuses the start.
      bool seen = false;
      for (const PositionListRow& row : rows) {
        if (!iequals(row.symbol, symbol)) continue;
        seen = true;
        // Refuses even when the row is flat, because it is the mode that counts here.
        // apply_positions, during a running session, reacts just to a row with a size.
        if (row.position_idx != 0) {
          return name + ": " + symbol + " is in hedge mode (positionIdx " +
                 std::to_string(row.position_idx) +
                 "); the bybit connector trades one-way mode only: switch the symbol with POST "
                 "/v5/position/switch-mode (mode 0)";
        }
        QUOVIX_LOG_INFO("{}: {} position mode one-way, position {} @ {}", name, symbol,
                        decimal8_text(row.size), decimal8_text(row.avg_price));
      }
      if (!seen) return name + ": position mode of " + symbol + " unknown: no position row";
    }
  } catch (const std::exception& e) {
    return name + ": position mode check failed: " + e.what();
  }
  return {};
}

// Sets 1, cross margin, before asking, so a failed reply or an exception leaves a defined value;
// the start is not refused from here. Later the exact text ISOLATED_MARGIN gives 0 and every other
// mode 1, which on_wallet_balance reads to decide on the account's total row.
void BybitVenue::check_margin_mode() {
  const std::string& name = config_.name;
  margin_mode_ = 1;
  std::string error;
  std::string mode;
  try {
    const HttpReply reply = signed_get(rest_http(), RestCall{"GET", "/v5/account/info", {}, {}});
    error = ref_failed_reply(reply);
    if (error.empty()) error = parse_account_info(reply.body, mode);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    QUOVIX_LOG_WARN("{}: margin mode unknown ({}); taken as cross margin", name, error);
    return;
  }
  margin_mode_ = mode == "ISOLATED_MARGIN" ? 0 : 1;
  QUOVIX_LOG_INFO("{}: margin mode {}", name, mode);
}

// An installed rest_sender_ takes the place of the REST channel. False means that there is
// neither, or that the one in use did not take the request. Just one branch runs, so reply is
// moved once.
bool BybitVenue::send_rest(std::string_view method, std::string_view target,
                           std::string_view headers,
                           std::function<void(const net::HttpResponse&)> reply) {
  if (rest_sender_) return rest_sender_(method, target, headers, std::move(reply));
  return rest_ != nullptr && rest_->request(method, target, std::move(reply), headers, {});
}

void BybitVenue::request_server_time() noexcept {
  // Allows one clock request at a time and sends none while REST is paused.
  if ((rest_ == nullptr && !rest_sender_) || time_request_in_flight_ != 0 || rest_paused_ != 0) {
    return;
  }
  // Set before the send: if the sender runs the reply at once, on_server_time clears the flag, and
  // setting it afterwards would leave it at 1 and block later measurements.
  time_request_in_flight_ = 1;
  bool queued = false;
  try {
    queued = send_rest("GET", "/v5/market/time", {},
                       [this, alive = std::weak_ptr<int>(alive_)](const net::HttpResponse& r) {
                         if (alive.expired()) return;
                         on_server_time(r);
                       });
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: the tick asks again
  }
  // Without a queued request no reply comes to clear the flag, so it is cleared here.
  if (!queued) time_request_in_flight_ = 0;
}

void BybitVenue::on_server_time(const net::HttpResponse& response) noexcept {
  ++status_.rest_replies;
  apply_rate_headers(response, false);
  // Cleared before the reply is read, so an unreadable one does not hold up the next measurement.
  time_request_in_flight_ = 0;
  int64_t venue_ms = 0;
  if (!read_server_time_reply(response, &parse_server_time, status_, venue_ms)) return;
  const int64_t offset = venue_ms - wall_ms();
  server_offset_ms_.exchange(offset, std::memory_order_acq_rel);
  clock_measured_ns_ = monotonic_ns();
  // Reached after a good reading alone; a failed one returns above and leaves the resync mark and
  // the old offset in place.
  clock_resync_ = 0;
  status_.clock_offset_ms = offset;
  // The receive window is printed beside the offset because the venue refuses signed requests
  // whose time stamp falls outside it.
  if (ref_clock_warns(offset)) {
    QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms (recv_window {} ms)", config_.name, offset,
                    config_.recv_window_ms);
  }
}

}  // namespace quovix::venues::bybit
