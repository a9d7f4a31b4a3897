#pragma once
// What both Coinbase venues' start-up writes into an instrument record from the venue's
// product reply. Private to the venues' reference files.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quovix/core/instrument.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/coinbase/reply_helpers.hpp"

namespace quovix::venues::coinbase {

inline constexpr int64_t kProductUnit = 100'000'000;  // 1 in 1e-8 units

inline bool blocking_reply_ok(const HttpReply& reply) noexcept {
  return reply.error.empty() && reply.status >= 200 && reply.status <= 299;
}

inline void set_asset_code(char (&dst)[8], uint8_t& len, std::string_view code) noexcept {
  std::memset(dst, 0, sizeof dst);
  std::memcpy(dst, code.data(), code.size());
  len = static_cast<uint8_t>(code.size());
}

// The rules every spot product shares written into ins: tick and lot (a change of the
// configured ones warned, saying they came from source), the unit multiplier, no expiry,
// the venue-rules flag, the spot class and the record's currencies when it names both. A
// failure text, with nothing written, when a currency name does not fit; else empty.
inline std::string apply_spot_rules(std::string_view name, std::string_view source,
                                    const ProductRecord& rec, int64_t tick, int64_t lot,
                                    Instrument& ins) {
  const std::string_view symbol = ins.symbol_view();
  const bool currencies = !rec.base_currency.empty() && !rec.quote_currency.empty();
  // Checked before anything is written: the record is the configured one or the venue's.
  if (currencies && (rec.base_currency.size() > sizeof ins.base ||
                     rec.quote_currency.size() > sizeof ins.quote)) {
    return fmt::format("{}: {} currency names too long", name, symbol);
  }
  if (ins.tick != tick || ins.lot != lot) {
    QUOVIX_LOG_WARN("{}: {} tick/lot from {} override config ({} / {} -> {} / {})", name, symbol,
                    source, decimal8_text(ins.tick), decimal8_text(ins.lot), decimal8_text(tick),
                    decimal8_text(lot));
  }
  ins.tick = tick;
  ins.lot = lot;
  ins.contract_multiplier = kProductUnit;
  ins.expiry_ns = 0;
  ins.flags = static_cast<uint8_t>(ins.flags | kInstrumentVenueRules);
  if (ins.asset_class != AssetClass::Spot) {
    QUOVIX_LOG_WARN("{}: {} is a spot product; asset_class set to spot", name, symbol);
    ins.asset_class = AssetClass::Spot;
  }
  if (currencies) {
    set_asset_code(ins.base, ins.base_len, rec.base_currency);
    set_asset_code(ins.quote, ins.quote_len, rec.quote_currency);
  }
  return {};
}

}  // namespace quovix::venues::coinbase
