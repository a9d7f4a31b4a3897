// The settlement-currency plan and the underlying limits, over the instrument table.

#include "quovix/config/settlement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "config_decimal.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"

namespace quovix {
namespace {

AssetCode code_of(std::string_view text) noexcept {
  AssetCode c;
  c.len = static_cast<uint8_t>(std::min<std::size_t>(text.size(), sizeof c.code));
  std::memcpy(c.code, text.data(), c.len);
  return c;
}

std::string_view or_unknown(std::string_view text) noexcept { return text.empty() ? "?" : text; }

struct ListedSource {
  std::string_view currency;
  int32_t instrument;
  bool inverted;
};

}  // namespace

UnderlyingLimits::UnderlyingLimits() noexcept {
  for (int32_t& i : instruments) i = -1;
}

FxPlanResult resolve_fx_sources(const InstrumentTable& table, const AccountingConfig& accounting,
                                std::span<const std::string> venue_names, bool every_instrument) {
  FxPlanResult result;
  FxPlan& plan = result.plan;
  const std::string& r = accounting.reporting_currency;
  if (r.empty()) return result;
  if (r.size() > sizeof(AssetCode::code)) {
    result.error = fmt::format("[accounting] reporting_currency '{}' is longer than {} characters",
                               r, sizeof(AssetCode::code));
    return result;
  }
  plan.currencies[0] = code_of(r);
  plan.count = 1;
  plan.stale_fx_ns = static_cast<int64_t>(accounting.stale_fx_ms) * 1'000'000;

  std::vector<ListedSource> sources;
  for (const auto& [c, text] : accounting.fx) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
      result.error = fmt::format("[accounting.fx] {} = \"{}\": expected \"venue:symbol\"", c, text);
      return result;
    }
    const std::string_view venue = std::string_view(text).substr(0, colon);
    const std::string_view symbol = std::string_view(text).substr(colon + 1);
    InstrumentId id = InstrumentId::none();
    for (std::size_t v = 0; v < venue_names.size() && v < 255; ++v) {
      if (venue_names[v] == venue) {
        id = table.find(static_cast<uint8_t>(v), symbol);
        break;
      }
    }
    if (id.is_none()) {
      result.error = fmt::format(
          "[accounting.fx] {} = \"{}\": {} is not an instrument of venue {} in this session; the "
          "source must be one the session subscribes to (list it in [[instruments]], with enabled "
          "= false if it is not traded)",
          c, text, symbol, venue);
      return result;
    }
    const Instrument& inst = table.instruments[id.get()];
    const std::string_view b = inst.base_view();
    const std::string_view q = inst.quote_view();
    bool inverted;
    if (b == c && q == r) {
      inverted = false;
    } else if (b == r && q == c) {
      inverted = true;
    } else {
      result.error = fmt::format(
          "[accounting.fx] {} = \"{}\": {} is {}/{}; a source prices {} in {} ({}/{}, or {}/{})", c,
          text, symbol, or_unknown(b), or_unknown(q), c, r, c, r, r, c);
      return result;
    }
    sources.push_back({c, static_cast<int32_t>(id.get()), inverted});
  }

  for (uint32_t i = 0; i < table.count; ++i) {
    const Instrument& inst = table.instruments[i];
    const bool considered = every_instrument || (inst.flags & kInstrumentEnabled) != 0;
    const std::string_view s = inst.settlement_currency();
    if (s.empty()) {
      if (!considered) continue;
      result.error = fmt::format(
          "{} names no settlement currency (its {} is empty), so [accounting] "
          "cannot convert it",
          inst.symbol_view(), inst.inverse() ? "base" : "quote");
      return result;
    }
    bool placed = false;
    for (uint8_t k = 0; k < plan.count; ++k) {
      if (plan.currencies[k].view() == s) {
        plan.currency_of[i] = k;
        placed = true;
        break;
      }
    }
    if (placed) continue;
    const ListedSource* found = nullptr;
    for (const ListedSource& src : sources) {
      if (src.currency == s) {
        found = &src;
        break;
      }
    }
    if (found == nullptr && considered) {
      result.error = fmt::format(
          "{} settles in {} and [accounting.fx] has no source for {}: add {} = "
          "\"venue:symbol\" naming an instrument that prices {} in {}",
          inst.symbol_view(), s, s, s, s, r);
      return result;
    }
    if (plan.count >= kMaxSettlementCurrencies) {
      result.error =
          fmt::format("[accounting]: more than {} settlement currencies", kMaxSettlementCurrencies);
      return result;
    }
    const uint8_t k = plan.count++;
    plan.currencies[k] = code_of(s);
    if (found != nullptr) plan.sources[k] = FxSource{found->instrument, found->inverted};
    plan.currency_of[i] = k;
  }

  for (uint8_t k = 1; k < plan.count; ++k) {
    const int32_t source = plan.sources[k].instrument;
    if (source >= 0) plan.source_of[source] = static_cast<uint8_t>(k + 1);
  }
  return result;
}

UnderlyingLimitsResult resolve_underlying_limits(const InstrumentTable& table,
                                                 const UnderlyingLimitMap& underlying,
                                                 std::string_view x) {
  UnderlyingLimitsResult result;
  UnderlyingLimits& u = result.limits;
  if (underlying.size() > kMaxUnderlyings) {
    result.error = fmt::format("[{}.underlying]: at most {} underlyings", x, kMaxUnderlyings);
    return result;
  }
  uint16_t listed = 0;
  for (const auto& [n, limit] : underlying) {
    if (n.empty() || n.size() > sizeof(AssetCode::code)) {
      result.error = fmt::format("[{}.underlying.{}]: the name must be 1 to {} characters", x, n,
                                 sizeof(AssetCode::code));
      return result;
    }
    for (uint8_t k = 0; k < u.count; ++k) {
      if (iequals(u.names[k].view(), n)) {
        result.error = fmt::format("[{}.underlying.{}]: named twice (names ignore case)", x, n);
        return result;
      }
    }
    int64_t max_net = 0;
    if (!limit.max_net.empty()) {
      const ParsedValue p = parse_config_decimal(limit.max_net);
      if (!p.ok || p.value < 0) {
        result.error = fmt::format("[{}.underlying.{}] max_net: '{}' is not a non-negative decimal",
                                   x, n, limit.max_net);
        return result;
      }
      max_net = p.value;
    }
    const uint8_t k = u.count++;
    u.names[k] = code_of(n);
    u.max_net[k] = max_net;
    u.first[k] = listed;
    bool option_seen = false;
    for (uint32_t i = 0; i < table.count; ++i) {
      const Instrument& inst = table.instruments[i];
      if (!iequals(inst.base_view(), n)) continue;
      if (inst.asset_class == AssetClass::Option || (inst.flags & kInstrumentVenueOption) != 0) {
        option_seen = true;
        continue;
      }
      u.slot_of[i] = static_cast<uint8_t>(k + 1);
      u.instruments[listed++] = static_cast<int32_t>(i);
    }
    u.first[k + 1] = listed;
    if (u.first[k + 1] == u.first[k]) {
      result.error =
          fmt::format("[{}.underlying.{}]: no instrument of this session has base {}{}", x, n, n,
                      option_seen ? " other than options, which do not count" : "");
      return result;
    }
  }
  return result;
}

}  // namespace quovix
