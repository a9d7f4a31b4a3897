// Start-up of the Hyperliquid venue on the session thread, over blocking /info requests:
// each instrument's coin, asset id, szDecimals, tick and lot from its dex's universe; then,
// for a key that trades, that the key is an agent of the account and the account's
// request budget.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "venues/hyperliquid/actions.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"
#include "venues/hyperliquid/info.hpp"

namespace quovix::venues::hyperliquid {
namespace {

using Outcome = VenueOutcome<Nothing>;

constexpr std::string_view kHrJson = "Content-Type: application/json\r\n";
// The number 1 in fixed point with eight decimals, the scale of the ticks, lots and marks below.
constexpr int64_t kHrE8 = 100'000'000;
constexpr int64_t kHrMinNotional = 1'000'000'000;  // 10 USDC
// Asset ids on a named dex are base + stride * the dex's index in the perpDexs list + the coin's
// position in that dex's universe. Index 1 and position 3 give 100000 + 10000 + 3 = 110003.
constexpr int64_t kHrBuilderBase = 100'000;
constexpr int64_t kHrBuilderStride = 10'000;
constexpr std::size_t kHrCodeBytes = 8;

bool hr_good(const HttpReply& reply) noexcept {
  return reply.error.empty() && reply.status >= 200 && reply.status <= 299;
}

std::string hr_decimal(int64_t v) {
  char text[kDecimal8MaxChars];
  return std::string(text, format_decimal8(v, text));
}

// Gives 1 for n of zero or less. Callers must keep n at 18 or below, the largest power of ten an
// int64_t holds.
int64_t hr_pow10(int n) noexcept {
  int64_t v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// Cuts the code to eight bytes and fills the rest with zeros. A code of eight or more bytes leaves
// no terminator, so readers need len.
void hr_set_code(char (&dst)[kHrCodeBytes], uint8_t& len, std::string_view code) noexcept {
  const std::size_t n = std::min(code.size(), kHrCodeBytes);
  std::fill(std::begin(dst), std::end(dst), '\0');
  std::copy_n(code.data(), n, dst);
  len = static_cast<uint8_t>(n);
}

// Changes ASCII letters only, which is enough for hex addresses.
std::string hr_lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Empty text means the start may go on. A dry run is not refused, even when the key has an error.
std::string HyperliquidVenue::key_refusal() const {
  if (config_.dry_run || key_error_.empty()) return {};
  return fmt::format("{}: api_secret: {}", config_.name, key_error_);
}

// Fills the instruments in place, dex by dex, so a failure on a later dex leaves the earlier ones
// already changed. An empty outcome is success, also when this venue has no instruments.
VenueOutcome<Nothing> HyperliquidVenue::load_reference_data(InstrumentTable& instruments) {
  const std::string& name = config_.name;
  const std::vector<Instrument*> own = venue_instruments(instruments, venue_id_);
  if (own.empty()) return {};
  // A key the factory refused would leave every order "no signing key": say it now.
  if (std::string refused = key_refusal(); !refused.empty()) {
    return Outcome::failure(std::move(refused));
  }

  // Each instrument's coin, and the dexes in order of first appearance.
  std::vector<std::string> coins;
  std::vector<std::string> dexes;
  // coins[i] belongs to own[i], and the loop over the universe below relies on that pairing. A
  // symbol with a colon is kept as it is; otherwise a configured dex is put in front, so ABC with
  // dex xyz becomes xyz:ABC.
  for (const Instrument* ins : own) {
    const std::string_view symbol = ins->symbol_view();
    std::string coin = symbol.find(':') != std::string_view::npos || config_.dex.empty()
                           ? std::string(symbol)
                           : fmt::format("{}:{}", config_.dex, symbol);
    const std::string dex(dex_prefix(coin));
    if (std::find(dexes.begin(), dexes.end(), dex) == dexes.end()) dexes.push_back(dex);
    coins.push_back(std::move(coin));
  }

  // Lets the start go on after a failed metaAndAssetCtxs request or an exception. A failed
  // perpDexs request, a reply that does not parse or a coin that is not listed still refuses it.
  const bool offline_ok = config_.allow_offline_reference_data;
  try {
    const BlockingHttp http(config_.rest_url, hyperliquid_blocking_options(config_));
    const auto info = [&](std::string_view type, std::string_view user, std::string_view dex) {
      return http.perform("POST", "/info", kHrJson, info_body(type, user, dex));
    };

    std::vector<std::string> perp_dexes;
    // The list is needed only to number named dexes, so a session on the unnamed dex alone skips
    // the request.
    if (std::any_of(dexes.begin(), dexes.end(), [](const std::string& d) { return !d.empty(); })) {
      const HttpReply reply = info("perpDexs", {}, {});
      if (!hr_good(reply)) {
        return Outcome::failure(
            fmt::format("{}: perpDexs failed: HTTP {} {}", name, reply.status, reply.error));
      }
      if (std::string error = parse_perp_dexs(reply.body, perp_dexes); !error.empty()) {
        return Outcome::failure(name + ": " + error);
      }
    }

    std::vector<AssetMeta> universe;
    for (const std::string& dex : dexes) {
      // On the unnamed dex the base stays 0 and the asset id is simply the position in the
      // universe.
      int64_t base = 0;
      if (!dex.empty()) {
        const auto at = std::find(perp_dexes.begin(), perp_dexes.end(), dex);
        if (at == perp_dexes.end()) {
          return Outcome::failure(fmt::format("{}: perp dex '{}' is not listed (perpDexs)", name, dex));
        }
        base = kHrBuilderBase + kHrBuilderStride * (at - perp_dexes.begin());
      }
      const HttpReply reply = info("metaAndAssetCtxs", {}, dex);
      if (!hr_good(reply)) {
        if (!offline_ok) {
          return Outcome::failure(fmt::format("{}: metaAndAssetCtxs for dex '{}' failed: HTTP {} {}",
                                              name, dex, reply.status, reply.error));
        }
        QUOVIX_LOG_WARN(
            "{}: metaAndAssetCtxs for dex '{}' failed (HTTP {}); keeping the configured tick and lot",
            name, dex, reply.status);
        // Skips this dex only: its instruments keep their configured values and get no asset id or
        // coin name here.
        continue;
      }
      // The vector is reused, and positions must count from this dex's own first entry because
      // they become asset ids.
      universe.clear();
      if (std::string error = parse_meta_and_asset_ctxs(reply.body, universe); !error.empty()) {
        return Outcome::failure(name + ": " + error);
      }
      for (std::size_t i = 0; i < own.size(); ++i) {
        if (dex_prefix(coins[i]) != dex) continue;
        Instrument& ins = *own[i];
        const AssetMeta* meta = nullptr;
        std::size_t position = 0;
        for (std::size_t k = 0; k < universe.size(); ++k) {
          // Case is ignored in the match, and the venue's own spelling is what coins_ keeps
          // afterwards.
          if (iequals(universe[k].name, coins[i])) {  // the last one wins
            meta = &universe[k];
            position = k;
          }
        }
        if (meta == nullptr) {
          return Outcome::failure(
              fmt::format("{}: {} is not listed on dex '{}'", name, coins[i], dex));
        }
        // Both tables are indexed by instrument id and bounded by kHlInstruments. An instrument
        // beyond that still gets its tick, lot and other rules below.
        if (ins.id < kHlInstruments) {
          assets_[ins.id] = AssetEntry{static_cast<int32_t>(base + static_cast<int64_t>(position)),
                                      meta->sz_decimals, true};
          coins_[ins.id] = meta->name;
        }
        const int sz = meta->sz_decimals;
        // The lot is 10^(8 - szDecimals) in fixed point: 5 decimals give 1000, which is 0.00001.
        // With 0 decimals it is one whole unit, and from 8 upwards the smallest step, 1.
        const int64_t lot = sz < 1 ? kHrE8 : sz >= 8 ? 1 : hr_pow10(8 - sz);
        // The number of price decimals depends on the mark, so a missing or non-positive mark is
        // replaced by 1.0.
        const int64_t mark = meta->mark > 0 ? meta->mark : kHrE8;
        // Two price decimals give 10^6, a tick of 0.01. The tick follows the mark read at start-up
        // and is not recomputed here when the price moves.
        const int64_t tick = hr_pow10(8 - price_decimals(mark, sz));
        if (tick != ins.tick || lot != ins.lot) {
          QUOVIX_LOG_INFO("{}: {} tick/lot from the venue: {} / {} (mark {}, szDecimals {})", name,
                          meta->name, hr_decimal(tick), hr_decimal(lot), hr_decimal(mark), sz);
        }
        ins.asset_class = AssetClass::Perpetual;
        // Clears the inverse bit and sets the venue-rules bit, leaving the other flags, including
        // enabled, as configured.
        ins.flags = static_cast<uint8_t>((ins.flags & ~kInstrumentInverse) | kInstrumentVenueRules);
        ins.tick = tick;
        ins.lot = lot;
        // The smallest order is one lot, and separately it must reach the minimum notional set
        // below.
        ins.min_qty = lot;
        ins.min_notional = kHrMinNotional;
        ins.contract_multiplier = kHrE8;
        ins.expiry_ns = 0;
        hr_set_code(ins.quote, ins.quote_len, "USDC");
        const std::string_view whole = meta->name;
        const std::size_t colon = whole.find(':');
        // The base is the part after the colon, so xyz:ABC gives ABC, cut to eight bytes if
        // longer.
        hr_set_code(ins.base, ins.base_len,
                    colon == std::string_view::npos ? whole : whole.substr(colon + 1));
        // A delisted coin does not fail the start: the instrument keeps its data and only loses
        // its enabled bit.
        if (meta->delisted) {
          QUOVIX_LOG_ERROR("{}: {} is delisted: disabled", name, meta->name);
          ins.flags = static_cast<uint8_t>(ins.flags & ~kInstrumentEnabled);
        }
        if (meta->isolated_only) {
          QUOVIX_LOG_INFO("{}: {} trades isolated margin only (max leverage {})", name, meta->name,
                          meta->max_leverage);
        }
      }
    }

    if (!config_.dry_run && key_ != nullptr) {
      // A key that signs as the account itself needs no agent approval, so the query is skipped.
      if (signer_address_ != config_.api_key) {
        const HttpReply reply = info("extraAgents", config_.api_key, {});
        // A failed query only warns and the start continues; a good reply without the signer's
        // address refuses it. The body is searched as plain text, first as received and then in
        // lower case, so the letter case of the reply does not hide a match with a lower-case
        // signer address.
        if (!hr_good(reply)) {
          QUOVIX_LOG_WARN("{}: extraAgents failed (HTTP {}); the agent is not checked", name,
                          reply.status);
        } else if (reply.body.find(signer_address_) == std::string::npos &&
                   hr_lower(reply.body).find(signer_address_) == std::string::npos) {
          start_refused_ = 1;
          return Outcome::failure(fmt::format(
              "{}: the signing key {} is not an agent of account {} (extraAgents); approve it "
              "first",
              name, signer_address_, config_.api_key));
        }
      }
      // Failure here is not fatal either: budget_ keeps what it held and the start goes on.
      const HttpReply reply = info("userRateLimit", config_.api_key, {});
      UserRateLimit limit{};
      if (!hr_good(reply) || !parse_user_rate_limit(reply.body, limit).empty()) {
        QUOVIX_LOG_WARN(
            "{}: userRateLimit failed (HTTP {}): the address budget is unknown until the first "
            "refresh",
            name, reply.status);
      } else {
        // The allowance is cap plus surplus: 10000 and 500 give 10500. The log line below shows
        // the cap alone.
        budget_ = AddressBudget{limit.n_requests_cap + limit.n_requests_surplus,
                                limit.n_requests_used, true};
        QUOVIX_LOG_INFO("{}: account {} (signer {}): request budget {} of {} used, volume {:.2f}",
                        name, config_.api_key, signer_address_, limit.n_requests_used,
                        limit.n_requests_cap, limit.cum_vlm);
      }
    }
  } catch (const std::exception& e) {
    // When tolerated, dexes read before the exception keep the venue's values, and the rest stay
    // as configured.
    if (!offline_ok) {
      return Outcome::failure(fmt::format("{}: reference data failed: {}", name, e.what()));
    }
    QUOVIX_LOG_WARN("{}: reference data failed ({}); keeping the configured values", name,
                    e.what());
  }
  QUOVIX_LOG_INFO("{}: reference data loaded for {} coins ({} dex(es))", name, own.size(),
                  dexes.size());
  return {};
}

}  // namespace quovix::venues::hyperliquid
