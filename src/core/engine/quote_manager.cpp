// The quote manager's arithmetic and the conversions around it; the per-event logic is
// the template in the header.
#include "quovix/core/quote_manager.hpp"

#include <cstring>

#include "quovix/config/config.hpp"

namespace quovix {

namespace {

void fill_targets(QuoteTargets& t, const WantedQuotes& wanted, const uint8_t* bid_accounts,
                  const uint8_t* ask_accounts) noexcept {
  t.clear();
  t.bid_count = wanted.bid_count < kQuoteLevels ? wanted.bid_count : kQuoteLevels;
  t.ask_count = wanted.ask_count < kQuoteLevels ? wanted.ask_count : kQuoteLevels;
  for (uint32_t i = 0; i < kQuoteLevels; ++i) {
    if (i < t.bid_count) t.bids[i] = wanted.bids[i];
    if (i < t.ask_count) t.asks[i] = wanted.asks[i];
  }
  if (bid_accounts != nullptr) std::memcpy(t.bid_accounts, bid_accounts, kQuoteLevels);
  if (ask_accounts != nullptr) std::memcpy(t.ask_accounts, ask_accounts, kQuoteLevels);
}

QuoteTargets targets_with(const WantedQuotes& wanted, const uint8_t* bid_accounts,
                          const uint8_t* ask_accounts) noexcept {
  QuoteTargets t;
  fill_targets(t, wanted, bid_accounts, ask_accounts);
  return t;
}

int64_t ms_to_ns(int32_t ms) noexcept { return static_cast<int64_t>(ms) * 1'000'000; }

__int128 abs128(__int128 v) noexcept { return v < 0 ? -v : v; }

}  // namespace

void QuoteTargets::clear() noexcept {
  zero_object(*this);
  std::memset(bid_accounts, kAnyAccount, sizeof bid_accounts);
  std::memset(ask_accounts, kAnyAccount, sizeof ask_accounts);
}

QuoteTargets to_quote_targets(const WantedQuotes& wanted) noexcept {
  return targets_with(wanted, nullptr, nullptr);
}

void to_quote_targets(QuoteTargets& out, const WantedQuotes& wanted) noexcept {
  fill_targets(out, wanted, nullptr, nullptr);
}

QuoteTargets to_quote_targets(const WantedQuotes& wanted,
                              const std::array<uint8_t, kQuoteLevels>& bid_accounts,
                              const std::array<uint8_t, kQuoteLevels>& ask_accounts) noexcept {
  return targets_with(wanted, bid_accounts.data(), ask_accounts.data());
}

QuoteSettings quote_settings(const EngineConfig& engine) noexcept {
  QuoteSettings s;
  s.min_requote_ticks = engine.min_requote_ticks;
  s.min_requote_interval_ns = ms_to_ns(engine.min_requote_interval_ms);
  s.min_qty_bps = engine.min_qty_bps;
  s.supports_replace = engine.supports_replace ? 1 : 0;
  s.post_only = engine.post_only ? 1 : 0;
  s.reject_backoff_ns = ms_to_ns(engine.reject_backoff_ms);
  s.reject_backoff_max_ns = ms_to_ns(engine.reject_backoff_max_ms);
  s.quote_token_reserve = engine.quote_token_reserve;
  return s;
}

bool quote_keeps(int64_t wanted_price, int64_t wanted_qty, int64_t order_price,
                 int64_t order_remaining, int64_t tick, int64_t min_ticks,
                 int64_t min_qty_bps) noexcept {
  // A zero tick would divide by zero; a unit tick keeps only what is strictly closer.
  const __int128 t = tick < 1 ? 1 : tick;
  const __int128 ticks = abs128(static_cast<__int128>(wanted_price) - order_price) / t;
  if (ticks >= min_ticks) return false;
  return static_cast<__int128>(order_remaining) * 10'000 >=
         static_cast<__int128>(wanted_qty) * min_qty_bps;
}

int64_t next_reject_backoff(int64_t current, int64_t base, int64_t cap) noexcept {
  int64_t b = base;
  if (current > 0) b = current > INT64_MAX / 2 ? INT64_MAX : current * 2;
  if (cap > 0 && b > cap) b = cap;
  return b;
}

bool quote_reduces(int64_t position, uint32_t side, __int128 needed) noexcept {
  if (position == 0) return false;
  // A buy (side 0) reduces a short, a sell a long.
  if ((position > 0) == (side == 0)) return false;
  return abs128(position) >= needed;
}

}  // namespace quovix
