// Start-up of the Deribit venue on the session thread, over blocking REST: the venue clock
// from public/get_time, then the instrument lists of the configured currencies from
// public/get_instruments, and each of the venue's instruments rewritten from its row with
// its tick bands.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "venues/deribit/deribit_venue.hpp"
#include "venues/deribit/instruments.hpp"

namespace quovix::venues::deribit {
namespace {

using Outcome = VenueOutcome<Nothing>;

constexpr int64_t kRefE8 = 100'000'000;
constexpr int64_t kRefNsPerMs = 1'000'000;
constexpr int64_t kRefClockWarnMs = 1000;
constexpr uint64_t kRefReplyLimit = 16'777'216;
constexpr uint32_t kRefSecondLimitMs = 5000;
constexpr std::size_t kRefCodeBytes = 8;
constexpr std::string_view kRefKinds[] = {"option", "future"};

// Empty for a 2xx reply, else its transport error or "HTTP <status> <first 200 bytes>".
std::string ref_failed(const HttpReply& reply) {
  if (reply.error.empty() && reply.status >= 200 && reply.status <= 299) return {};
  return describe_http_error(reply);
}

// The "result" of a get_time reply: the venue's time in ms, when it is an integer.
bool ref_server_ms(std::string_view body, int64_t& out) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body.data(), body.size()).get(doc) != simdjson::SUCCESS) return false;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  return obj["result"].get_int64().get(out) == simdjson::SUCCESS;
}

void ref_set_code(char (&dst)[kRefCodeBytes], uint8_t& len, std::string_view code) noexcept {
  const std::size_t n = std::min(code.size(), kRefCodeBytes);
  std::fill(std::begin(dst), std::end(dst), '\0');
  std::copy_n(code.data(), n, dst);
  len = static_cast<uint8_t>(n);
}

// 8 minus the trailing decimal zeros of a 1e-8 figure, at least 0: 0.5 gives 1, 1 gives 0.
uint8_t ref_price_decimals(int64_t tick) noexcept {
  int zeros = 0;
  for (int64_t t = tick; t != 0 && t % 10 == 0 && zeros < 8; t /= 10) ++zeros;
  return static_cast<uint8_t>(8 - zeros);
}

// ms to ns; false when the product leaves 64 bits.
bool ref_expiry_ns(int64_t ms, int64_t& out) noexcept {
  return !__builtin_mul_overflow(ms, kRefNsPerMs, &out);
}

std::string ref_joined(const std::vector<std::string>& codes) {
  std::string out;
  for (const std::string& c : codes) {
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

}  // namespace

std::string DeribitVenue::apply_instrument_row(const InstrumentRecord& row, Instrument& ins) {
  const std::string& name = row.instrument_name;
  if (row.tick_size <= 0 || row.min_trade_amount <= 0 || row.contract_size <= 0) {
    return fmt::format("{} has a non-positive tick_size, min_trade_amount or contract_size", name);
  }
  int64_t expiry = 0;
  if (row.kind == "option") {
    ins.asset_class = AssetClass::Option;
    if (row.option_type == "call") {
      ins.option_type = OptionType::Call;
    } else if (row.option_type == "put") {
      ins.option_type = OptionType::Put;
    } else {
      return fmt::format("{} has option_type '{}'", name, row.option_type);
    }
    if (row.strike <= 0) return fmt::format("{} has no strike", name);
    if (!ref_expiry_ns(row.expiration_timestamp, expiry)) {
      return fmt::format("{} has expiration_timestamp {} beyond the ns range", name,
                         row.expiration_timestamp);
    }
    ins.strike = row.strike;
    ins.expiry_ns = expiry;
  } else if (row.kind == "future") {
    ins.option_type = OptionType::None;
    ins.strike = 0;
    if (row.settlement_period == "perpetual") {
      ins.asset_class = AssetClass::Perpetual;
      ins.expiry_ns = 0;
    } else {
      if (!ref_expiry_ns(row.expiration_timestamp, expiry)) {
        return fmt::format("{} has expiration_timestamp {} beyond the ns range", name,
                           row.expiration_timestamp);
      }
      ins.asset_class = AssetClass::Future;
      ins.expiry_ns = expiry;
    }
  } else if (row.kind == "spot") {
    ins.asset_class = AssetClass::Spot;
    ins.option_type = OptionType::None;
    ins.expiry_ns = 0;
  } else {
    return fmt::format("{} has unsupported kind '{}'", name, row.kind);
  }

  // Deribit counts amounts in the contract's units: the lot is in contracts.
  int64_t lot = row.min_trade_amount;
  if (row.contract_size != kRefE8) {
    const __int128 q = static_cast<__int128>(row.min_trade_amount) * kRefE8 / row.contract_size;
    if (q > INT64_MAX)
      return fmt::format("{}: min_trade_amount / contract_size is too large", name);
    lot = static_cast<int64_t>(q);
  }
  if (lot <= 0) return fmt::format("{}: min_trade_amount / contract_size is not positive", name);
  ins.tick = row.tick_size;
  ins.price_decimals = ref_price_decimals(row.tick_size);
  ins.lot = lot;
  ins.min_qty = lot;
  ins.contract_multiplier = row.contract_size;
  ins.max_qty = 0;
  ins.min_notional = 0;
  ins.max_notional = 0;

  uint8_t flags = ins.flags & static_cast<uint8_t>(~(kInstrumentInverse | kInstrumentVenueOption));
  if (row.instrument_type == "reversed") {
    // A reversed contract settled in its quote currency is not inverse; as an option it
    // stays out of the per-underlying limits.
    const bool quote_settled = !row.quote_currency.empty() && !row.settlement_currency.empty() &&
                               row.quote_currency == row.settlement_currency;
    if (!quote_settled) {
      flags |= kInstrumentInverse;
    } else if (row.kind == "option") {
      flags |= kInstrumentVenueOption;
    }
  }
  if (!row.is_active || (!row.state.empty() && row.state != "open")) {
    flags &= static_cast<uint8_t>(~kInstrumentEnabled);
  }
  ins.flags = flags;
  if (!row.base_currency.empty()) ref_set_code(ins.base, ins.base_len, row.base_currency);
  if (!row.quote_currency.empty()) ref_set_code(ins.quote, ins.quote_len, row.quote_currency);

  if (ins.id < kDeribitInstruments) {
    TickSteps& steps = tick_steps_[ins.id];
    steps = TickSteps{};
    steps.base_tick = row.tick_size;
    std::vector<TickSizeStep> sorted = row.tick_size_steps;
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const TickSizeStep& a, const TickSizeStep& b) { return a.above_price < b.above_price; });
    for (const TickSizeStep& s : sorted) {
      if (s.tick_size <= 0 || steps.count == kTickStepsMax) {
        return fmt::format("{}: unsupported tick_size_steps", name);
      }
      steps.bands[steps.count++] = TickBand{s.above_price, s.tick_size};
    }
  }
  return {};
}

VenueOutcome<Nothing> DeribitVenue::load_reference_data(InstrumentTable& instruments) {
  const std::string& name = config_.name;
  const std::vector<Instrument*> own = venue_instruments(instruments, venue_id_);
  if (own.empty()) return {};

  const bool offline_ok = config_.allow_offline_reference_data != 0;
  try {
    BlockingHttpOptions options;
    options.ca_file = config_.ca_file;
    options.insecure_tls = config_.insecure_tls;
    options.timeout_ms = static_cast<int32_t>(config_.request_timeout_ms);
    options.slack_ms = kRefSecondLimitMs;
    options.max_response_bytes = kRefReplyLimit;
    options.source = net::SourceAddress{config_.source_ip, config_.source_interface};
    const BlockingHttp http(config_.rest_url, std::move(options));

    // Any failure of the clock leaves the offset as it was, without a word.
    const HttpReply time = http.perform("GET", "/public/get_time", {}, {});
    int64_t venue_ms = 0;
    if (ref_failed(time).empty() && ref_server_ms(time.body, venue_ms)) {
      set_clock_offset_ms(venue_ms - wall_ms());
    }

    bool all_fetched = true;
    std::vector<InstrumentRecord> rows;
    for (const std::string& currency : config_.currencies) {
      for (const std::string_view kind : kRefKinds) {
        const std::string target = fmt::format(
            "/public/get_instruments?currency={}&kind={}&expired=false", currency, kind);
        HttpReply reply = http.perform("GET", target, {}, {});
        if (const std::string error = ref_failed(reply); !error.empty()) {
          if (!offline_ok) {
            return Outcome::failure(
                fmt::format("{}: get_instruments {} {} failed: {}", name, currency, kind, error));
          }
          QUOVIX_LOG_WARN("{}: get_instruments {} {} failed ({})", name, currency, kind, error);
          all_fetched = false;
          continue;
        }
        // The reader may look past the body's end, as simdjson does.
        reply.body.reserve(reply.body.size() + simdjson::SIMDJSON_PADDING);
        if (std::string error = parse_instruments(reply.body.data(), reply.body.size(), rows);
            !error.empty()) {
          return Outcome::failure(name + ": " + error);
        }
      }
    }

    for (Instrument* ins : own) {
      const std::string_view symbol = ins->symbol_view();
      const InstrumentRecord* row = nullptr;
      for (const InstrumentRecord& r : rows) {
        if (iequals(r.instrument_name, symbol)) row = &r;  // the last one wins
      }
      if (row == nullptr) {
        if (all_fetched) {
          return Outcome::failure(fmt::format(
              "{}: {} is not an active instrument of currencies [{}] (expired, or the currency "
              "is not configured)",
              name, symbol, ref_joined(config_.currencies)));
        }
        QUOVIX_LOG_WARN("{}: {} not in reference data; keeping the configured values", name,
                        symbol);
        continue;
      }
      if (std::string refused = apply_instrument_row(*row, *ins); !refused.empty()) {
        return Outcome::failure(name + ": " + refused);
      }
      if ((ins->flags & kInstrumentEnabled) == 0) {
        QUOVIX_LOG_ERROR("{}: {} is not open for trading (state {}): disabled", name, symbol,
                         row->state);
      }
    }
  } catch (const std::exception& e) {
    if (!offline_ok) {
      return Outcome::failure(fmt::format("{}: reference data failed: {}", name, e.what()));
    }
    QUOVIX_LOG_WARN("{}: reference data failed ({}); keeping the configured values", name,
                    e.what());
  }

  const int64_t offset = clock_offset_ms();
  status_.clock_offset_ms = offset;
  publish_status();
  if (offset > kRefClockWarnMs || offset < -kRefClockWarnMs) {
    QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms", name, offset);
  }
  QUOVIX_LOG_INFO("{}: reference data loaded for {} instruments", name, own.size());
  return {};
}

}  // namespace quovix::venues::deribit
