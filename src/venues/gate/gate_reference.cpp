// Start-up of the Gate venue on the session thread, over blocking REST: the venue clock
// from a one-level book probe, each configured contract's rules from the contract table
// and the futures account's mode; and the asynchronous clock probe of the venue thread.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/gate/errors.hpp"
#include "venues/gate/gate_md_feed.hpp"
#include "venues/gate/gate_usdt_venue.hpp"

namespace quovix::venues::gate {
namespace {

using Outcome = VenueOutcome<Nothing>;

constexpr int64_t kGrClockWarnMs = 1000;
constexpr int64_t kGrE8 = 100'000'000;
constexpr std::size_t kGrCoinBytes = 8;

bool gr_good(const HttpReply& reply) noexcept {
  return reply.error.empty() && reply.status >= 200 && reply.status <= 299;
}

BlockingHttp gr_http(const GateUsdtVenueConfig& c) {
  return BlockingHttp(c.rest_url, gate_blocking_options(c));
}

std::string gr_probe_target(std::string_view settle, std::string_view contract) {
  return fmt::format("/api/v4/futures/{}/order_book?contract={}&limit=1", settle, contract);
}

std::string gr_decimal(int64_t v) {
  char text[kDecimal8MaxChars];
  return std::string(text, format_decimal8(v, text));
}

void gr_set_code(char (&dst)[kGrCoinBytes], uint8_t& len, std::string_view code) noexcept {
  const std::size_t n = std::min(code.size(), kGrCoinBytes);
  std::fill(std::begin(dst), std::end(dst), '\0');
  std::copy_n(code.data(), n, dst);
  len = static_cast<uint8_t>(n);
}

}  // namespace

VenueOutcome<Nothing> GateUsdtVenue::load_reference_data(InstrumentTable& instruments) {
  const std::string& name = config_.name;
  const std::vector<Instrument*> own = venue_instruments(instruments, venue_id_);
  if (own.empty()) return {};

  const bool offline_ok = config_.allow_offline_reference_data;
  try {
    const BlockingHttp http = gr_http(config_);

    // Any failure of the clock leaves the offset as it was, without a word.
    const HttpReply probe =
        http.perform("GET", gr_probe_target(config_.settle, own.front()->symbol_view()), {}, {});
    int64_t venue_ms = 0;
    if (gr_good(probe) && parse_server_time(probe.body, venue_ms).empty()) {
      set_clock_offset_ms(venue_ms - wall_ms());
      clock_measured_ns_ = monotonic_ns();
    }

    std::vector<ContractInfo> rows;
    for (const Instrument* ins : own) {
      const HttpReply reply = http.perform(
          "GET", fmt::format("/api/v4/futures/{}/contracts/{}", config_.settle, ins->symbol_view()),
          kSizeDecimalHeader, {});
      if (!gr_good(reply)) {
        const std::string error = describe_http_error(reply);
        if (!offline_ok) {
          return Outcome::failure(
              fmt::format("{}: contract {} failed: {}", name, ins->symbol_view(), error));
        }
        QUOVIX_LOG_WARN("{}: contract {} failed ({}); keeping configured tick/lot", name,
                        ins->symbol_view(), error);
        continue;
      }
      ContractInfo row;
      if (std::string error = parse_contract(reply.body, row); !error.empty()) {
        return Outcome::failure(name + ": " + error);
      }
      rows.push_back(std::move(row));
    }

    std::string settle_upper = config_.settle;
    for (char& ch : settle_upper) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    for (Instrument* ins : own) {
      const std::string_view symbol = ins->symbol_view();
      if (rows.empty()) {
        // Offline: nothing was read, every instrument keeps what it was given.
        if (offline_ok) break;
        return Outcome::failure(fmt::format("{}: contract {} not listed", name, symbol));
      }
      const ContractInfo* row = nullptr;
      for (const ContractInfo& r : rows) {
        if (iequals(r.name, symbol)) row = &r;  // the last one wins
      }
      // Offline start means without the table, not with half of it.
      if (row == nullptr) {
        return Outcome::failure(fmt::format("{}: contract {} not listed", name, symbol));
      }
      if (row->type != "direct") {
        return Outcome::failure(
            fmt::format("{}: {} is an {} contract; only direct (linear) is supported", name,
                        symbol, row->type.empty() ? std::string("unknown") : row->type));
      }
      if (row->tick <= 0 || row->multiplier <= 0) {
        return Outcome::failure(fmt::format(
            "{}: {} has an invalid order_price_round/quanto_multiplier", name, symbol));
      }
      if (settle_upper.size() > kGrCoinBytes) {
        return Outcome::failure(fmt::format("{}: {} coin names too long", name, symbol));
      }
      // Sizes are whole contracts unless the venue lists decimal sizes, whose step is the
      // smallest order; the engine's notional takes the multiplier.
      const bool decimal = row->enable_decimal;
      const int64_t lot =
          decimal && row->min_size > 0 && row->min_size < kGrE8 ? row->min_size : kGrE8;
      if (ins->tick != row->tick || ins->lot != lot ||
          ins->contract_multiplier != row->multiplier) {
        QUOVIX_LOG_WARN(
            "{}: {} tick/lot/multiplier from the contract table override config ({} / {} / {} "
            "-> {} / {} / {})",
            name, symbol, gr_decimal(ins->tick), gr_decimal(ins->lot),
            gr_decimal(ins->contract_multiplier), gr_decimal(row->tick), gr_decimal(lot),
            gr_decimal(row->multiplier));
      }
      ins->tick = row->tick;
      ins->lot = lot;
      if (ins->id < kGateInstruments) size_decimal_[ins->id] = decimal ? 1 : 0;
      if (md_ != nullptr) md_->set_size_decimal(ins->id, decimal);
      ins->min_qty = row->min_size > 0 ? row->min_size : kGrE8;
      ins->max_qty = row->max_size;
      ins->min_notional = 0;
      ins->contract_multiplier = row->multiplier;
      ins->expiry_ns = 0;
      ins->flags = static_cast<uint8_t>((ins->flags & ~kInstrumentInverse) | kInstrumentVenueRules);
      if (ins->asset_class != AssetClass::Perpetual) {
        QUOVIX_LOG_WARN("{}: {} is a perpetual; asset_class set to perpetual", name, symbol);
        ins->asset_class = AssetClass::Perpetual;
      }
      if (ins->quote_len != 0 && !iequals(ins->quote_view(), settle_upper)) {
        QUOVIX_LOG_WARN("{}: {} settles in {}, not the configured quote {}; using {}", name,
                        symbol, settle_upper, ins->quote_view(), settle_upper);
      }
      gr_set_code(ins->quote, ins->quote_len, settle_upper);
      const std::string_view whole = row->name;
      const std::string_view base = whole.substr(0, whole.find('_'));
      if (base.size() > kGrCoinBytes) {
        QUOVIX_LOG_WARN("{}: {} base coin label shortened to {}", name, symbol,
                        base.substr(0, kGrCoinBytes));
      }
      gr_set_code(ins->base, ins->base_len, base);
      if (ins->id < kGateInstruments) {
        funding_interval_ns_[ins->id] = row->funding_interval_s * 1'000'000'000;
        funding_next_ms_[ins->id] = row->funding_next_apply_s * 1000;
      }
      if (row->status != "trading" || row->in_delisting) {
        QUOVIX_LOG_ERROR("{}: {} status is {}{}: disabled", name, symbol, row->status,
                         row->in_delisting ? " (delisting)" : "");
        ins->flags = static_cast<uint8_t>(ins->flags & ~kInstrumentEnabled);
      }
    }
  } catch (const std::exception& e) {
    if (!offline_ok) {
      return Outcome::failure(fmt::format("{}: reference data failed: {}", name, e.what()));
    }
    QUOVIX_LOG_WARN("{}: reference data failed ({}); keeping the configured values", name,
                    e.what());
  }
  // Contracts subscribed before the table was read take its funding figures now.
  if (md_ != nullptr) {
    for (const uint32_t id : subscribed_) {
      if (id >= kGateInstruments) continue;
      md_->funding().interval_ns[id] = funding_interval_ns_[id];
      md_->funding().next_ms[id] = funding_next_ms_[id];
    }
  }

  const int64_t offset = clock_offset_ms();
  status_.clock_offset_ms = offset;
  publish_status();
  if (offset > kGrClockWarnMs || offset < -kGrClockWarnMs) {
    QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms", name, offset);
  }
  QUOVIX_LOG_INFO("{}: reference data loaded for {} contracts ({} settled)", name, own.size(),
                  config_.settle);
  if (!trades_account_) return {};
  AccountInfo account;
  if (std::string refused = check_account(account); !refused.empty()) {
    return Outcome::failure(std::move(refused));
  }
  return {};
}

std::string GateUsdtVenue::check_account(AccountInfo& out) {
  const std::string& name = config_.name;
  try {
    const BlockingHttp http = gr_http(config_);
    const std::string path = fmt::format("/api/v4/futures/{}/accounts", config_.settle);
    const std::string headers =
        sign_headers(credentials_, "GET", path, {}, {}, venue_now_ms() / 1000);
    const HttpReply reply = http.perform("GET", path, headers, {});
    if (gr_good(reply)) {
      if (std::string error = parse_account(reply.body, out); !error.empty()) {
        return name + ": " + error;
      }
      if (out.dual_mode) {
        start_refused_ = 1;
        return fmt::format(
            "{}: the futures account is in dual position mode; the gate_usdt connector trades "
            "single mode only: switch it with POST /futures/{}/dual_mode {{\"dual_mode\":false}}",
            name, config_.settle);
      }
      account_user_ = out.user;
      QUOVIX_LOG_INFO("{}: account user {} ({}), total {} available {}", name,
                      out.user.empty() ? std::string("?") : out.user, out.currency,
                      gr_decimal(out.wallet), gr_decimal(out.free));
      return {};
    }
    std::string label;
    std::string message;
    if (!parse_error_object(reply.body, label, message)) {
      return fmt::format("{}: GET accounts failed: HTTP {} {}", name, reply.status,
                         reply.error.empty() ? reply.body.substr(0, 200) : reply.error);
    }
    if (classify_reject(label, {}).cls == ErrorClass::Fatal) start_refused_ = 1;
    return fmt::format("{}: GET accounts refused: {} {}", name, label, message);
  } catch (const std::exception& e) {
    return fmt::format("{}: account check failed: {}", name, e.what());
  }
}

void GateUsdtVenue::request_server_time() {
  if (rest_ == nullptr || server_time_in_flight_ != 0) return;
  server_time_in_flight_ = 1;
  std::string_view contract = kProbeContract;
  if (!subscribed_.empty()) {
    const uint32_t first = subscribed_.front();
    contract = symbols_ != nullptr && first < InstrumentIndex::kMaxInstruments
                   ? symbols_->upper(first)
                   : std::string_view{};
  }
  const bool queued = rest_->request(
      "GET", gr_probe_target(config_.settle, contract),
      [this, token = std::weak_ptr<int>(alive_)](const net::HttpResponse& reply) {
        if (token.expired()) return;
        on_server_time(reply);
      });
  if (!queued) server_time_in_flight_ = 0;
}

void GateUsdtVenue::on_server_time(const net::HttpResponse& reply) noexcept {
  ++rest_replies_;
  server_time_in_flight_ = 0;
  if (reply.error != net::NetError::none || reply.status < 200 || reply.status > 299) {
    ++rest_failures_;
    return;
  }
  int64_t venue_ms = 0;
  try {
    if (!parse_server_time(reply.body, venue_ms).empty()) return;
  } catch (...) {
    return;  // the reader allocates; a body it cannot take is as good as unreadable
  }
  const int64_t offset = venue_ms - wall_ms();
  set_clock_offset_ms(offset);
  clock_measured_ns_ = monotonic_ns();
  clock_resync_wanted_ = 0;
  status_.clock_offset_ms = offset;
  if (offset > kGrClockWarnMs || offset < -kGrClockWarnMs) {
    QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms", config_.name, offset);
  }
}

}  // namespace quovix::venues::gate
