// Start-up of the Lighter venue on the session thread, over blocking REST requests: each
// instrument's perp market with its decimals, tick, lot and minimums; then, for a venue that
// trades, that the account's API key slot holds this process's public key, and the slot's
// next nonce.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "venues/lighter/lighter_venue.hpp"
#include "venues/lighter/rest_replies.hpp"

namespace quovix::venues::lighter {
namespace {

using Outcome = VenueOutcome<Nothing>;

constexpr int64_t kLrE8 = 100'000'000;
constexpr int kLrMaxDecimals = 8;
constexpr std::size_t kLrKeyPrefixDigits = 12;

std::string lr_decimal(int64_t v) {
  char text[kDecimal8MaxChars];
  return std::string(text, format_decimal8(v, text));
}

int64_t lr_pow10(int n) noexcept {
  int64_t v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

template <std::size_t N>
uint8_t lr_code(char (&dst)[N], std::string_view code) noexcept {
  const std::size_t n = std::min(code.size(), N);
  std::memset(dst, 0, N);
  std::memcpy(dst, code.data(), n);
  return static_cast<uint8_t>(n);
}

// A reply counts as received whatever its status; only a transport failure is not one.
std::string lr_transport(const HttpReply& reply) {
  return reply.status == 0 ? fmt::format("HTTP {}", reply.error) : std::string();
}

}  // namespace

VenueOutcome<Nothing> LighterVenue::load_reference_data(InstrumentTable& instruments) {
  const std::string& name = config_.name;
  const std::vector<Instrument*> own = venue_instruments(instruments, venue_id_);
  if (own.empty()) return {};
  const bool offline_ok = config_.allow_offline_reference_data;
  // Going without the markets is allowed; going without the key check is not.
  bool checking_key = false;
  try {
    const BlockingHttp http(config_.rest_url, lighter_blocking_options(config_));
    const auto get = [&](const std::string& target) { return http.perform("GET", target, {}, {}); };

    std::vector<MarketDetails> markets;
    {
      const HttpReply reply = get(std::string(kOrderBookDetailsTarget));
      std::string error = lr_transport(reply);
      if (error.empty()) error = parse_order_book_details(reply.body, markets);
      if (!error.empty()) {
        if (!offline_ok)
          return Outcome::failure(fmt::format("{}: orderBookDetails failed: {}", name, error));
        QUOVIX_LOG_WARN(
            "{}: orderBookDetails failed ({}); orders need the markets, none will be sent", name,
            error);
        markets.clear();
      }
    }

    for (std::size_t i = 0; !markets.empty() && i < own.size(); ++i) {
      Instrument& ins = *own[i];
      const MarketDetails* m = nullptr;
      for (const MarketDetails& candidate : markets) {
        if (is_listed_perp(ins, candidate)) {
          m = &candidate;
          break;
        }
      }
      if (m == nullptr) {
        return Outcome::failure(
            fmt::format("{}: {} is not a listed perp market", name, ins.symbol_view()));
      }
      // Negative decimals would give a step of more than one unit, which no market lists.
      if (m->size_decimals > kLrMaxDecimals || m->price_decimals > kLrMaxDecimals ||
          m->size_decimals < 0 || m->price_decimals < 0) {
        return Outcome::failure(
            fmt::format("{}: {} has more decimals than Quovix's fixed point", name, m->symbol));
      }
      MarketSlot slot;
      slot.market_index = static_cast<uint32_t>(m->market_id);
      slot.size_decimals = m->size_decimals;
      slot.price_decimals = m->price_decimals;
      bind_market(ins.id, slot, m->symbol);
      const int64_t tick = lr_pow10(kLrMaxDecimals - m->price_decimals);
      const int64_t lot = lr_pow10(kLrMaxDecimals - m->size_decimals);
      if (tick != ins.tick || lot != ins.lot) {
        QUOVIX_LOG_INFO("{}: {} (market {}) tick/lot from the venue: {} / {}", name, m->symbol,
                        m->market_id, lr_decimal(tick), lr_decimal(lot));
      }
      ins.tick = tick;
      ins.lot = lot;
      ins.min_qty = m->min_base_amount > 0 ? m->min_base_amount : lot;
      ins.min_notional = m->min_quote_amount;
      ins.asset_class = AssetClass::Perpetual;
      ins.contract_multiplier = kLrE8;
      ins.expiry_ns = 0;
      ins.quote_len = lr_code(ins.quote, "USDC");
      ins.base_len = lr_code(ins.base, m->symbol);
      ins.flags = static_cast<uint8_t>((ins.flags & ~kInstrumentInverse) | kInstrumentVenueRules);
      if (!m->active) {
        QUOVIX_LOG_ERROR("{}: {} is not active: disabled", name, m->symbol);
        ins.flags = static_cast<uint8_t>(ins.flags & ~kInstrumentEnabled);
      }
    }

    if (!config_.dry_run && signer_.has_key() && config_.account_index >= 0 &&
        config_.api_key_index >= 0) {
      checking_key = true;
      const std::string own_key = signer_.public_key_text();
      std::vector<ApiKeySlot> slots;
      const HttpReply keys = get(api_keys_target(config_.account_index, config_.api_key_index));
      std::string error = lr_transport(keys);
      if (error.empty()) error = parse_api_keys(keys.body, slots);
      if (!error.empty())
        return Outcome::failure(fmt::format("{}: apikeys failed: {}", name, error));
      const ApiKeySlot* slot = find_api_key_slot(slots, config_.api_key_index);
      if (slot == nullptr || !same_public_key(slot->public_key, own_key)) {
        start_refused_ = 1;
        return Outcome::failure(fmt::format(
            "{}: account {} holds a different public key in API key slot {} ({}); register this "
            "key ({}) in that slot first (a change of API key signed with the account's "
            "Ethereum key, through Lighter's Python or Go SDK)",
            name, config_.account_index, config_.api_key_index,
            slot == nullptr ? std::string_view("empty") : std::string_view(slot->public_key),
            own_key));
      }
      const HttpReply nonce = get(next_nonce_target(config_.account_index, config_.api_key_index));
      error = lr_transport(nonce);
      int64_t next = -1;
      if (error.empty()) error = read_next_nonce(nonce.body, next);
      if (!error.empty())
        return Outcome::failure(fmt::format("{}: nextNonce failed: {}", name, error));
      try {
        adopt_next_nonce(next);
      } catch (const std::exception& e) {
        start_refused_ = 1;  // a set-up refusal, as every kind's floor refusal is
        return Outcome::failure(e.what());
      }
      next = next_nonce();
      QUOVIX_LOG_INFO("{}: account {} API key {} ({}...): next nonce {}", name,
                      config_.account_index, config_.api_key_index,
                      std::string_view(own_key).substr(0, kLrKeyPrefixDigits), next);
    }
  } catch (const std::exception& e) {
    if (!offline_ok || checking_key) {
      return Outcome::failure(fmt::format("{}: reference data failed: {}", name, e.what()));
    }
    QUOVIX_LOG_WARN("{}: reference data failed ({}); keeping the configured values", name,
                    e.what());
  }
  QUOVIX_LOG_INFO("{}: reference data loaded for {} market(s)", name, own.size());
  return {};
}

}  // namespace quovix::venues::lighter
