// Start-up of the Coinbase Exchange venue on the session thread, over blocking public
// REST: the venue clock, then each instrument's product rules (tick, lot, minimum size and
// funds, currencies, status) written into the session's instrument records; and the venue
// clock measured again on the venue thread while it runs.

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "product_rules.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/rest/rest_reply_guard.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/exchange_products.hpp"

namespace quovix::venues::coinbase {
namespace {

using Outcome = VenueOutcome<Nothing>;

constexpr std::string_view kCrUserAgent = "User-Agent: quovix\r\n";
constexpr int64_t kCrOffsetWarnMs = 1000;

// The venue's rules of one product written into its record; a failure text, or empty.
std::string cr_apply(std::string_view name, const ExchangeProduct& p, Instrument& ins) {
  const std::string_view symbol = ins.symbol_view();
  const ProductRecord& rec = p.record;
  if (std::string e =
          apply_spot_rules(name, "/products", rec, p.quote_increment, p.base_increment, ins);
      !e.empty()) {
    return e;
  }
  ins.min_qty = p.base_min_size >= 1 ? p.base_min_size : p.base_increment;
  ins.min_notional = p.min_market_funds;
  if (p.post_only || p.limit_only) {
    QUOVIX_LOG_WARN("{}: {} is in {} mode", name, symbol, p.post_only ? "post-only" : "limit-only");
  }
  if (!p.tradable()) {
    // Kept in the table so that its events still name it; the engine does not trade it.
    QUOVIX_LOG_ERROR("{}: {} status {}{}{}: disabled", name, symbol, rec.status,
                     p.cancel_only ? ", cancel only" : "",
                     p.trading_disabled ? ", trading disabled" : "");
    ins.flags = static_cast<uint8_t>(ins.flags & ~kInstrumentEnabled);
  }
  return {};
}

bool cr_offset_warns(int64_t offset) noexcept {
  return offset < -kCrOffsetWarnMs || offset > kCrOffsetWarnMs;
}

}  // namespace

VenueOutcome<Nothing> CoinbaseExchangeVenue::load_reference_data(InstrumentTable& instruments) {
  const std::string& name = config_.name;
  const std::vector<Instrument*> own = venue_instruments(instruments, venue_id_);
  if (own.empty()) return {};

  const bool offline_ok = config_.allow_offline_reference_data;
  try {
    const BlockingHttp http(
        config_.rest_url,
        venue_blocking_options(config_, static_cast<int32_t>(config_.rest_timeout_ms)));
    // The venue clock: a failure keeps the offset it had, silently.
    const HttpReply time = http.perform("GET", kExchangeTimeTarget, kCrUserAgent, {});
    if (int64_t epoch_ms = 0;
        blocking_reply_ok(time) && parse_time_reply(time.body, epoch_ms).empty()) {
      set_clock_offset(epoch_ms - wall_ms());
    }
    for (Instrument* ins : own) {
      const std::string symbol(ins->symbol_view());
      const HttpReply reply =
          http.perform("GET", exchange_product_target(symbol), kCrUserAgent, {});
      if (!blocking_reply_ok(reply)) {
        const std::string why = describe_http_error(reply);
        if (!offline_ok) {
          return Outcome::failure(
              fmt::format("{}: GET /products/{} failed: {}", name, symbol, why));
        }
        QUOVIX_LOG_WARN("{}: GET /products/{} failed ({}); keeping configured tick/lot", name,
                        symbol, why);
        continue;
      }
      // A reply that arrived but does not describe a product we can trade stops the
      // start-up, offline or not.
      ExchangeProduct product;
      if (std::string e = parse_exchange_product_reply(reply.body, product); !e.empty()) {
        return Outcome::failure(fmt::format("{}: {}", name, e));
      }
      if (std::string e = cr_apply(name, product, *ins); !e.empty()) {
        return Outcome::failure(std::move(e));
      }
    }
  } catch (const std::exception& e) {
    if (!offline_ok) {
      return Outcome::failure(fmt::format("{}: reference data failed: {}", name, e.what()));
    }
    QUOVIX_LOG_WARN("{}: reference data failed ({}); keeping the configured values", name,
                    std::string_view(e.what()));
  }

  const int64_t offset = clock_offset_ms();
  status_.clock_offset_ms = offset;
  publish_status();
  if (cr_offset_warns(offset)) {
    QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms", name, offset);
  }
  QUOVIX_LOG_INFO("{}: reference data loaded for {} products", name, own.size());
  return {};
}

void CoinbaseExchangeVenue::request_server_time() noexcept {
  if (rest_ == nullptr || time_in_flight_ != 0 || rest_fatal_ != 0) return;
  send_single_request(time_in_flight_, [this] {
    return rest_request("GET", kExchangeTimeTarget, {}, false,
                        [this](const net::HttpResponse& r) { on_server_time(r); });
  });
}

// rest_request's guard has dropped a reply of a venue gone or of an earlier connect.
void CoinbaseExchangeVenue::on_server_time(const net::HttpResponse& r) noexcept {
  time_in_flight_ = 0;
  int64_t epoch_ms = 0;
  if (!read_ok_reply(r, [&](std::string_view body) { return parse_time_reply(body, epoch_ms); })) {
    // The offset keeps its last value; a wanted refresh is asked again at the next tick.
    ++rest_errors_;
    return;
  }
  const int64_t offset = epoch_ms - wall_ms();
  set_clock_offset(offset);
  clock_refresh_wanted_ = 0;
  if (cr_offset_warns(offset)) {
    QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms (the venue allows 30 s)", config_.name,
                    offset);
  }
}

}  // namespace quovix::venues::coinbase
