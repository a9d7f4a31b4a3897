// Start-up of the OKX venue on the session thread: the venue clock, each instrument's
// rules from public/instruments, and with keys outside a dry run the account's position
// mode and level. Also the venue clock's later measurements on the venue thread.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/status/server_time_reply.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/okx/envelope.hpp"
#include "venues/okx/okx_signing.hpp"
#include "venues/okx/okx_venue.hpp"

namespace quovix::venues::okx {
namespace {

using Outcome = VenueOutcome<Nothing>;

// Must equal the width of Instrument's base and quote arrays: ref_set_ccy takes them by reference
// to an array of this size, so a mismatch does not compile.
constexpr std::size_t kRefCcyBytes = 8;

// Empty for a 2xx reply, else its transport error or "HTTP <status> <first bytes>".
std::string ref_failed(const HttpReply& reply) {
  // Both tests are needed: a reply can carry a transport error, or arrive intact with a status
  // such as 404.
  if (reply.error.empty() && reply.status >= 200 && reply.status <= 299) return {};
  return describe_http_error(reply);
}

// The offset is in milliseconds and both bounds are exclusive: 1000 stays quiet, 1001 and -1001
// warn.
bool ref_clock_warns(int64_t offset) noexcept { return offset > 1000 || offset < -1000; }

// The caller must have checked that ccy fits in kRefCcyBytes, because len takes the full size of
// ccy. "USDT" gives four letters, four zero bytes and len 4. An eight-letter name leaves no
// terminating zero, so readers have to go by len.
void ref_set_ccy(char (&dst)[kRefCcyBytes], uint8_t& len, std::string_view ccy) noexcept {
  ccy.copy(dst, kRefCcyBytes);
  for (std::size_t i = ccy.size(); i < kRefCcyBytes; ++i) dst[i] = '\0';
  len = static_cast<uint8_t>(ccy.size());
}

// ctVal x ctMult in 1e-8 without overflow; ctVal alone when ctMult is exactly 1.
int64_t ref_multiplier(int64_t ct_val, int64_t ct_mult) noexcept {
  // Both factors carry the 1e-8 scale, so their product carries it twice and one division takes it
  // out again. A ctVal of 0.01 (1,000,000) and a ctMult of 10 (1,000,000,000) give 10^15, and
  // divided by 10^8 that is 10,000,000, or 0.1. The product is held in 128 bits because it can
  // pass the int64 range before the division; a result still too large is capped at INT64_MAX.
  if (ct_mult == kFixedScale) return ct_val;
  const __int128 m = static_cast<__int128>(ct_val) * ct_mult / kFixedScale;
  return m > INT64_MAX ? INT64_MAX : static_cast<int64_t>(m);
}

std::string ref_demo_headers(bool testnet) { return testnet ? std::string(kDemoHeader) : ""; }

}  // namespace

// Builds a new blocking client from the configuration for each caller; load_reference_data and
// check_account_config each make their own.
BlockingHttp OkxVenue::rest_http() const {
  BlockingHttpOptions options;
  options.ca_file = config_.ca_file;
  options.insecure_tls = config_.insecure_tls;
  options.timeout_ms = config_.rest_timeout_ms;
  options.source = net::SourceAddress{config_.source_ip, config_.source_interface};
  return BlockingHttp(config_.rest_url, std::move(options));
}

// Best effort: a failed request or an unreadable reply leaves the offset and its measuring time as
// they were, and the start goes on. An exception from the request is not caught here but in
// load_reference_data.
void OkxVenue::read_startup_clock(const BlockingHttp& http) {
  const HttpReply reply =
      http.perform("GET", "/api/v5/public/time", ref_demo_headers(config_.testnet), {});
  int64_t venue_ms = 0;
  if (!ref_failed(reply).empty() || !parse_time_reply(reply.body, venue_ms).empty()) return;
  // The offset is venue time minus local time, so it is positive when the venue is ahead: venue
  // 10,500 against local 10,000 stores 500. The local clock is read after the reply has come, so
  // the reply's travel time is part of the result.
  clock_offset_ms_.exchange(venue_ms - wall_ms(), std::memory_order_acq_rel);
  clock_measured_ns_ = monotonic_ns();
}

// Checks a swap's row and copies its rules into ins, returning an error text or empty. The length
// check on the currency names comes after tick, lot and others are written, so ins may be partly
// changed on an error; load_reference_data then fails the start.
std::string OkxVenue::apply_swap_instrument(std::string_view name, const InstrumentRow& row,
                                            Instrument& ins) {
  const std::string_view symbol = ins.symbol_view();
  if (row.inst_type != "SWAP" || row.ct_type != "linear") {
    return fmt::format(
        "{}: {} is a {} {} contract; only linear (USDT-margined) swaps are supported", name, symbol,
        row.ct_type.empty() ? std::string("?") : row.ct_type, row.inst_type);
  }
  // Sizes are integers in units of 1e-8, so 1 is the smallest positive value and anything below it
  // is zero or negative.
  if (row.tick_sz < 1 || row.lot_sz < 1 || row.ct_val < 1 || row.ct_mult < 1) {
    return fmt::format("{}: {} has an invalid tickSz, lotSz, ctVal or ctMult", name, symbol);
  }
  if (row.settle_ccy.empty() || row.ct_val_ccy.empty()) {
    return fmt::format("{}: {} has no settleCcy or ctValCcy", name, symbol);
  }
  const int64_t m = ref_multiplier(row.ct_val, row.ct_mult);
  // Has to run before the assignments below, since the warning prints the configured values beside
  // the venue's.
  if (row.tick_sz != ins.tick || row.lot_sz != ins.lot || m != ins.contract_multiplier) {
    QUOVIX_LOG_WARN(
        "{}: {} tick/lot/multiplier from public/instruments override config ({} / {} / {} -> {} "
        "/ {} / {}); quantities are contracts",
        name, symbol, decimal8_text(ins.tick), decimal8_text(ins.lot),
        decimal8_text(ins.contract_multiplier), decimal8_text(row.tick_sz),
        decimal8_text(row.lot_sz), decimal8_text(m));
  }
  ins.tick = row.tick_sz;
  ins.lot = row.lot_sz;
  // Without a positive minimum size, one lot is the smallest order.
  ins.min_qty = row.min_sz > 0 ? row.min_sz : row.lot_sz;
  ins.max_qty = row.max_lmt_sz;
  ins.min_notional = 0;
  ins.contract_multiplier = m;
  ins.expiry_ns = 0;
  ins.strike = 0;
  // Only linear contracts get this far, so a configured inverse flag is cleared. The other flag
  // bits, the enabled one included, are kept.
  ins.flags = static_cast<uint8_t>((ins.flags & ~kInstrumentInverse) | kInstrumentVenueRules);
  if (ins.asset_class != AssetClass::Perpetual) {
    QUOVIX_LOG_WARN("{}: {} is a perpetual; asset_class set to perpetual", name, symbol);
    ins.asset_class = AssetClass::Perpetual;
  }
  // Compared without regard to case, and before ref_set_ccy overwrites the configured quote. An
  // instrument configured without a quote takes the venue's silently.
  if (ins.quote_len != 0 && !iequals(ins.quote_view(), row.settle_ccy)) {
    QUOVIX_LOG_WARN("{}: {} settles in {}, not the configured quote {}; using {}", name, symbol,
                    row.settle_ccy, ins.quote_view(), row.settle_ccy);
  }
  if (row.settle_ccy.size() > kRefCcyBytes || row.ct_val_ccy.size() > kRefCcyBytes) {
    return fmt::format("{}: {} currency names too long", name, symbol);
  }
  // A swap takes its quote from the settlement currency and its base from the currency ctVal is
  // counted in; for BTC-USDT-SWAP these are USDT and BTC.
  ref_set_ccy(ins.quote, ins.quote_len, row.settle_ccy);
  ref_set_ccy(ins.base, ins.base_len, row.ct_val_ccy);
  return {};
}

// The spot counterpart of apply_swap_instrument, with the same result and the same possibility of
// a partly changed ins on an error. Contract fields of the row are not looked at.
std::string OkxVenue::apply_spot_instrument(std::string_view name, const InstrumentRow& row,
                                            Instrument& ins) {
  const std::string_view symbol = ins.symbol_view();
  if (row.inst_type != "SPOT") {
    return fmt::format("{}: {} is a {} instrument, not SPOT", name, symbol, row.inst_type);
  }
  if (row.tick_sz < 1 || row.lot_sz < 1) {
    return fmt::format("{}: {} has an invalid tickSz or lotSz", name, symbol);
  }
  if (row.base_ccy.empty() || row.quote_ccy.empty()) {
    return fmt::format("{}: {} has no baseCcy or quoteCcy", name, symbol);
  }
  if (row.tick_sz != ins.tick || row.lot_sz != ins.lot) {
    QUOVIX_LOG_WARN("{}: {} tick/lot from public/instruments override config ({} / {} -> {} / {})",
                    name, symbol, decimal8_text(ins.tick), decimal8_text(ins.lot),
                    decimal8_text(row.tick_sz), decimal8_text(row.lot_sz));
  }
  ins.tick = row.tick_sz;
  ins.lot = row.lot_sz;
  ins.min_qty = row.min_sz >= 1 ? row.min_sz : row.lot_sz;
  ins.max_qty = row.max_lmt_sz;
  ins.min_notional = 0;
  // kFixedScale stands for exactly 1, so a spot quantity is not scaled by any contract size.
  ins.contract_multiplier = kFixedScale;
  ins.expiry_ns = 0;
  ins.strike = 0;
  if (ins.asset_class != AssetClass::Spot) {
    QUOVIX_LOG_WARN("{}: {} is a spot pair; asset_class set to spot", name, symbol);
    ins.asset_class = AssetClass::Spot;
  }
  // Runs while ins still holds the configured names. One differing side is enough to warn, and a
  // side left empty in the configuration never counts as different.
  if ((ins.base_len != 0 && !iequals(ins.base_view(), row.base_ccy)) ||
      (ins.quote_len != 0 && !iequals(ins.quote_view(), row.quote_ccy))) {
    QUOVIX_LOG_WARN("{}: {} is {}/{}, not the configured {}/{}; using {}/{}", name, symbol,
                    row.base_ccy, row.quote_ccy, ins.base_view(), ins.quote_view(), row.base_ccy,
                    row.quote_ccy);
  }
  if (row.base_ccy.size() > kRefCcyBytes || row.quote_ccy.size() > kRefCcyBytes) {
    return fmt::format("{}: {} currency names too long", name, symbol);
  }
  ref_set_ccy(ins.base, ins.base_len, row.base_ccy);
  ref_set_ccy(ins.quote, ins.quote_len, row.quote_ccy);
  return {};
}

// One instrument's request and rows; an error text that stops the start, or empty
// (offline set when the request failed and the configured values stay).
std::string OkxVenue::load_instrument(const BlockingHttp& http, Instrument& ins, bool& offline) {
  const std::string& name = config_.name;
  const std::string symbol(ins.symbol_view());
  // The symbol alone decides between swap and spot; the same answer picks the instType asked for,
  // the apply method and the kind stored below.
  const bool swap = okx_is_swap(symbol);
  const std::string_view type = swap ? "SWAP" : "SPOT";
  const std::string target =
      fmt::format("/api/v5/public/instruments?instType={}&instId={}", type, symbol);
  const HttpReply reply = http.perform("GET", target, ref_demo_headers(config_.testnet), {});
  if (const std::string error = ref_failed(reply); !error.empty()) {
    // allow_offline_reference_data covers a failed request here. A 2xx reply that cannot be
    // parsed, or that lacks the instrument, stops the start whatever the setting.
    if (!config_.allow_offline_reference_data) {
      return fmt::format("{}: instruments failed: {}", name, error);
    }
    QUOVIX_LOG_WARN("{}: instruments failed ({}); keeping configured tick/lot", name, error);
    offline = true;
    return {};
  }
  std::vector<InstrumentRow> rows;
  if (std::string error = parse_instruments(reply.body, rows); !error.empty()) {
    return name + ": " + error;
  }
  const InstrumentRow* row = nullptr;
  for (const InstrumentRow& r : rows) {
    // The pointer refers into rows, so rows must not grow or be cleared while row is in use.
    if (iequals(r.inst_id, symbol)) row = &r;  // the last one wins
  }
  if (row == nullptr) {
    return fmt::format("{}: {} not in public/instruments?instType={}", name, symbol, type);
  }
  std::string error =
      swap ? apply_swap_instrument(name, *row, ins) : apply_spot_instrument(name, *row, ins);
  if (!error.empty()) return error;
  // The per-instrument arrays are indexed by instrument id, and an id at or beyond kOkxInstruments
  // has no slot in them. Kind 0 is a swap, 1 a spot pair.
  if (ins.id < kOkxInstruments) {
    inst_kinds_[ins.id] = swap ? 0 : 1;
    inst_codes_[ins.id] = row->inst_id_code;
  }
  if (row->inst_id_code < 0) {
    QUOVIX_LOG_WARN("{}: {} has no instIdCode; its orders go over REST", name, symbol);
  }
  // A post_only instrument stays enabled. Any other state but live, such as suspend, clears its
  // enabled flag, yet the start itself goes on.
  if (row->state == "post_only") {
    QUOVIX_LOG_WARN("{}: {} accepts post-only orders only (state post_only)", name, symbol);
  } else if (row->state != "live") {
    QUOVIX_LOG_ERROR("{}: {} state is {} (not live): disabled", name, symbol, row->state);
    ins.flags = static_cast<uint8_t>(ins.flags & ~kInstrumentEnabled);
  }
  return {};
}

// Runs the clock, the instruments and then the account check, and stops at the first instrument
// that returns an error. Instruments handled before that one keep the venue's rules. A venue with
// no instruments succeeds without sending a request.
VenueOutcome<Nothing> OkxVenue::load_reference_data(InstrumentTable& instruments) {
  const std::string& name = config_.name;
  const std::vector<Instrument*> own = venue_instruments(instruments, venue_id_);
  if (own.empty()) return {};

  try {
    const BlockingHttp http = rest_http();
    read_startup_clock(http);
    for (Instrument* ins : own) {
      bool offline = false;
      if (std::string error = load_instrument(http, *ins, offline); !error.empty()) {
        return Outcome::failure(std::move(error));
      }
    }
  } catch (const std::exception& e) {
    // The offline setting decides about exceptions too. The exception has ended the loop, so
    // instruments not yet reached keep their configured values.
    if (!config_.allow_offline_reference_data) {
      return Outcome::failure(fmt::format("{}: reference data failed: {}", name, e.what()));
    }
    QUOVIX_LOG_WARN("{}: reference data failed ({}); keeping the configured values", name,
                    e.what());
  }

  publish_status();
  const int64_t offset = clock_offset_ms();
  if (ref_clock_warns(offset)) QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms", name, offset);
  bool has_swaps = false;
  for (const Instrument* ins : own) has_swaps = has_swaps || okx_is_swap(ins->symbol_view());
  QUOVIX_LOG_INFO("{}: reference data loaded for {} instrument(s)", name, own.size());
  // The account check needs a signed request, so a dry run or incomplete keys end the start here
  // successfully.
  if (config_.dry_run || !credentials_.complete()) return {};
  if (std::string refused = check_account_config(has_swaps); !refused.empty()) {
    return Outcome::failure(std::move(refused));
  }
  return {};
}

// Returns empty when the account can trade the configured instruments, else the reason.
// start_refused_ becomes 1 for an error code of the fatal class and for an account mode refused
// below; transport and parsing failures leave it as it was.
std::string OkxVenue::check_account_config(bool has_swaps) {
  const std::string& name = config_.name;
  constexpr std::string_view kPath = "/api/v5/account/config";
  std::string pos_mode;
  std::string acct_lv;
  try {
    const BlockingHttp http = rest_http();
    const HttpReply reply = http.perform("GET", kPath, signed_headers("GET", kPath, {}), {});
    int32_t code = 0;
    std::string msg;
    // Looked at before the HTTP status, because an error reply such as a 401 can carry OKX's own
    // code and message, which say more than the status. Code 0 falls through to the status check.
    if (reply.error.empty() && reply.status > 0 && parse_code_msg(reply.body, code, msg) &&
        code != 0) {
      start_refused_ = error_class(classify_error(code, msg)) == ErrorClass::fatal ? 1 : 0;
      return fmt::format("{}: account config refused: code {} {}", name, code, msg);
    }
    if (const std::string error = ref_failed(reply); !error.empty()) {
      return fmt::format("{}: account config failed: {}", name, error);
    }
    // The array, the object and the string views read below point into the parser's memory, so the
    // parser is declared before them, and both texts are copied into strings that outlive it.
    simdjson::dom::parser parser;
    simdjson::dom::array data;
    if (std::string error = parse_reply_envelope(parser, reply.body, "account config", data);
        !error.empty()) {
      return name + ": " + error;
    }
    if (data.size() == 0) return name + ": account config: empty data";
    simdjson::dom::object first;
    if (data.at(0).get_object().get(first) != simdjson::SUCCESS) {
      return name + ": account config: missing posMode";
    }
    std::string_view text;
    // A field that is absent or not a string leaves its text empty. An empty posMode is refused
    // below, while an empty acctLv is accepted and gives level 0.
    if (first["posMode"].get_string().get(text) == simdjson::SUCCESS) pos_mode = text;
    if (first["acctLv"].get_string().get(text) == simdjson::SUCCESS) acct_lv = text;
  } catch (const std::exception& e) {
    return fmt::format("{}: account config failed: {}", name, e.what());
  }
  if (pos_mode.empty()) return name + ": account config: missing posMode";
  // Position mode matters only for swaps; an account trading spot pairs alone passes in any mode.
  if (has_swaps && pos_mode != "net_mode") {
    start_refused_ = 1;
    return fmt::format(
        "{}: the account is in {} (posMode); the okx connector trades net mode only: switch it "
        "with POST /api/v5/account/set-position-mode {{\"posMode\":\"net_mode\"}}",
        name, pos_mode);
  }
  if (has_swaps && acct_lv == "1") {
    start_refused_ = 1;
    return fmt::format(
        "{}: the account is in spot mode (acctLv 1), which cannot trade swaps: switch it to "
        "futures, multi-currency or portfolio margin mode",
        name);
  }
  // Just the single digits 1 to 4 are taken: "3" gives 3, while "", "7" and "12" give 0.
  account_level_ = acct_lv.size() == 1 && acct_lv[0] >= '1' && acct_lv[0] <= '4'
                       ? static_cast<uint8_t>(acct_lv[0] - '0')
                       : 0;
  QUOVIX_LOG_INFO("{}: account mode acctLv {}, posMode {}, tdMode {}{}", name, acct_lv, pos_mode,
                  !has_swaps ? "cash" : (config_.td_isolated ? "isolated" : "cross"),
                  has_swaps && acct_lv != "1" ? " (spot: cash)" : "");
  return {};
}

// Asks for the venue's time without blocking; on_server_time takes the reply. At most one request
// is under way, and the flag for it is set before sending and taken back if nothing was queued, so
// that a later call can ask again.
void OkxVenue::request_server_time() noexcept {
  if (!has_rest_road() || time_request_in_flight_ != 0 || rest_hard_stop_ != 0) {
    return;
  }
  time_request_in_flight_ = 1;
  bool queued = false;
  try {
    // The callback may run after this object is gone, so it tests the weak pointer before touching
    // any member. The generation is copied now, to be compared with the one current when the reply
    // arrives.
    queued = send_rest_request("GET", "/api/v5/public/time", config_.testnet ? kDemoHeader : "", {},
                               [this, alive = std::weak_ptr<int>(alive_),
                                generation = rest_generation_](const net::HttpResponse& r) {
                                 if (alive.expired()) return;
                                 on_server_time(generation, r);
                               });
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: the tick asks again
  }
  if (!queued) time_request_in_flight_ = 0;
}

void OkxVenue::on_server_time(uint64_t generation, const net::HttpResponse& response) noexcept {
  // A reply sent before the last disconnect answers nothing asked now.
  if (generation != rest_generation_) return;
  // Reached by current replies only, so a stale one cannot clear the in-flight flag of a newer
  // request. The flag is cleared before the body is read, which lets a bad reply be followed by
  // another attempt.
  ++status_.rest_replies;
  time_request_in_flight_ = 0;
  int64_t venue_ms = 0;
  // On a failed read the last good offset, its measuring time and clock_suspect_ all stay as they
  // are.
  if (!read_server_time_reply(response, &parse_time_reply, status_, venue_ms)) return;
  const int64_t offset = venue_ms - wall_ms();
  clock_offset_ms_.exchange(offset, std::memory_order_acq_rel);
  clock_measured_ns_ = monotonic_ns();
  clock_suspect_ = 0;
  status_.clock_offset_ms = offset;
  if (ref_clock_warns(offset)) {
    QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms (OKX allows 30 s)", config_.name, offset);
  }
}

}  // namespace quovix::venues::okx
