// Start-up of the Coinbase Advanced Trade venue on the session thread, over blocking
// public REST: the venue clock, then each instrument's product rules (tick, lot, minimum
// size and value, currencies, status) written into the session's instrument records.

#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "product_rules.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/coinbase/advanced_rest.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

using Outcome = VenueOutcome<Nothing>;

constexpr std::string_view kArfUserAgent = "User-Agent: quovix\r\n";
constexpr int64_t kArfOffsetWarnMs = 1000;

// Piece i of a text too long for one log argument.
std::string_view arf_piece(std::string_view text, std::size_t i) noexcept {
  const std::size_t at = i * kLogMaxTextBytes;
  return at < text.size() ? text.substr(at, kLogMaxTextBytes) : std::string_view();
}

// The venue's rules of one product written into its record; a failure text, or empty.
std::string arf_apply(std::string_view name, const AdvProduct& p, Instrument& ins) {
  const std::string_view symbol = ins.symbol_view();
  const ProductRecord& rec = p.record;
  if (std::string e =
          apply_spot_rules(name, "the venue", rec, p.quote_increment, p.base_increment, ins);
      !e.empty()) {
    return e;
  }
  ins.min_qty = p.base_min_size > 0 ? p.base_min_size : p.base_increment;
  ins.min_notional = p.quote_min_size;
  if (p.post_only || p.limit_only) {
    QUOVIX_LOG_WARN("{}: {} is in {} mode", name, symbol, p.post_only ? "post-only" : "limit-only");
  }
  if (!p.tradable()) {
    // Kept in the table so that its events still name it; the engine does not trade it.
    QUOVIX_LOG_ERROR("{}: {} status {}{}{}: disabled", name, symbol, rec.status,
                     p.disabled ? ", trading disabled" : "", p.cancel_only ? ", cancel only" : "");
    ins.flags = static_cast<uint8_t>(ins.flags & ~kInstrumentEnabled);
  }
  return {};
}

}  // namespace

VenueOutcome<Nothing> CoinbaseAdvancedVenue::load_reference_data(InstrumentTable& instruments) {
  const std::string& name = config_.name;
  const std::vector<Instrument*> own = venue_instruments(instruments, venue_id_);
  if (own.empty()) return {};

  const bool offline_ok = config_.allow_offline_reference_data;
  try {
    const BlockingHttp http(config_.rest_url, advanced_blocking_options(config_));
    // The venue clock: a failure keeps the offset it had, silently.
    const HttpReply time = http.perform("GET", kAdvTimeTarget, kArfUserAgent, {});
    if (int64_t epoch_ms = 0;
        blocking_reply_ok(time) && parse_adv_time_reply(time.body, epoch_ms).empty()) {
      set_clock_offset(epoch_ms - wall_ms());
    }
    for (Instrument* ins : own) {
      const std::string symbol(ins->symbol_view());
      const HttpReply reply = http.perform("GET", adv_product_target(symbol), kArfUserAgent, {});
      if (!blocking_reply_ok(reply)) {
        const std::string why = describe_http_error(reply);
        if (!offline_ok) {
          return Outcome::failure(fmt::format("{}: product {} failed: {}", name, symbol, why));
        }
        QUOVIX_LOG_WARN("{}: product {} failed ({}{}{}); keeping configured tick/lot", name, symbol,
                        arf_piece(why, 0), arf_piece(why, 1), arf_piece(why, 2));
        continue;
      }
      // A reply that arrived but does not describe a product we can trade stops the
      // start-up, offline or not.
      AdvProduct product;
      if (std::string e = parse_adv_product_reply(reply.body, product); !e.empty()) {
        return Outcome::failure(fmt::format("{}: {}", name, e));
      }
      if (std::string e = arf_apply(name, product, *ins); !e.empty()) {
        return Outcome::failure(std::move(e));
      }
    }
  } catch (const std::exception& e) {
    if (!offline_ok) {
      return Outcome::failure(fmt::format("{}: reference data failed: {}", name, e.what()));
    }
    const std::string_view what = e.what();
    QUOVIX_LOG_WARN("{}: reference data failed ({}{}); keeping the configured values", name,
                    arf_piece(what, 0), arf_piece(what, 1));
  }

  const int64_t offset = clock_offset_ms();
  status_.clock_offset_ms = offset;
  publish_status();
  if (offset < -kArfOffsetWarnMs || offset > kArfOffsetWarnMs) {
    QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms", name, offset);
  }
  QUOVIX_LOG_INFO("{}: reference data loaded for {} products", name, own.size());
  return {};
}

}  // namespace quovix::venues::coinbase
