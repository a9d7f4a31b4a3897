#include "quovix/core/risk_checks.hpp"

#include <algorithm>
#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/log/logger.hpp"

namespace quovix {

namespace {

using i128 = __int128;

constexpr int64_t clamp64(i128 v) noexcept {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}
constexpr i128 magnitude128(i128 v) noexcept { return v < 0 ? -v : v; }
constexpr int64_t dir_of(uint8_t side) noexcept { return side == 0 ? 1 : -1; }

// x / d truncated toward zero (d != 0); in 64 bits when both fit, the common case, since
// a 128-bit division is a library call.
constexpr i128 div128(i128 x, i128 d) noexcept {
  if (x >= INT64_MIN && x <= INT64_MAX && d >= INT64_MIN && d <= INT64_MAX &&
      !(x == INT64_MIN && d == -1)) {
    return static_cast<int64_t>(x) / static_cast<int64_t>(d);
  }
  return x / d;
}

// ceil(x / 1e8) and ceil(x / 1e6) as the balance arithmetic forms them: truncated toward
// zero after adding the divisor less one.
constexpr i128 ceil8(i128 x) noexcept { return div128(x + 99'999'999, 100'000'000); }
constexpr i128 ceil6(i128 x) noexcept { return div128(x + 999'999, 1'000'000); }

const AssetEntry* asset_at(const AssetTable& table, uint16_t index) noexcept {
  if (index == kNoAsset || index >= table.assets.size()) return nullptr;
  return &table.assets[index];
}

}  // namespace

// ---- Order token bucket.

namespace {

// The bucket's level at now in thousandths of a millionth, capped at the capacity.
i128 fine_level_at(const OrderTokenBucket& b, int64_t now) noexcept {
  i128 fine = static_cast<i128>(b.tokens) * 1'000 + b.carry;
  if (now > b.last_refill_ns) {
    fine += static_cast<i128>(b.rate) * (static_cast<i128>(now) - b.last_refill_ns);
  }
  const i128 cap = static_cast<i128>(b.capacity) * 1'000;
  return fine > cap ? cap : fine;
}

}  // namespace

void OrderTokenBucket::configure(uint32_t orders_per_sec, uint32_t burst, int64_t now) noexcept {
  rate = orders_per_sec;
  capacity = static_cast<int64_t>(burst != 0 ? burst : orders_per_sec) * kMicroOrders;
  tokens = capacity;
  last_refill_ns = now;
  carry = 0;
}

void OrderTokenBucket::refill_wide(int64_t now) noexcept {
  // rate orders/s over elapsed ns = rate x elapsed / 1,000 millionths; the thousandths
  // below one millionth stay in the carry.
  const i128 fine = fine_level_at(*this, now);
  const i128 whole = div128(fine, 1'000);
  tokens = static_cast<int64_t>(whole);
  carry = static_cast<int64_t>(fine - whole * 1'000);
  last_refill_ns = now;
}

int64_t OrderTokenBucket::level_at_wide(int64_t now) const noexcept {
  return static_cast<int64_t>(div128(fine_level_at(*this, now), 1'000));
}

int64_t OrderTokenBucket::ns_until_token(int64_t now) const noexcept {
  if (rate == 0) return 0;
  const i128 missing = static_cast<i128>(kMicroOrders) * 1'000 - fine_level_at(*this, now);
  if (missing <= 0) return 0;
  // rate orders/s earn rate thousandths of a millionth per ns.
  return clamp64(div128(missing + rate - 1, rate));
}

// ---- Account rate windows.

bool window_full(const RateWindowFields& w) noexcept {
  return w.limit > 0 && w.used >= window_admits(w.limit, w.share_limit);
}

int64_t window_headroom(const RateWindowFields& w) noexcept {
  if (w.limit <= 0) return INT64_MAX;
  return clamp64(static_cast<i128>(window_admits(w.limit, w.share_limit)) - w.used);
}

RejectSource account_refusal(const AccountRateFields& f) noexcept {
  if (f.paused != 0) return RejectSource::account_paused;
  if (window_full(f.windows[0])) return RejectSource::account_orders_10s;
  if (window_full(f.windows[1])) return RejectSource::account_orders_1m;
  if (window_full(f.windows[2])) return RejectSource::account_orders_1d;
  return RejectSource::risk;
}

// ---- Check arithmetic (the per-order ones are inline in the header).

bool exceeds_underlying(int64_t limit, int64_t net_base, uint8_t side,
                        int64_t added_base) noexcept {
  if (limit < 1) return false;
  const i128 u = magnitude128(static_cast<i128>(net_base) + static_cast<i128>(dir_of(side)) * added_base);
  return u > std::max<i128>(limit, magnitude128(net_base));
}



int64_t fresh_mid_of(int64_t mid, int64_t mid_ns, int64_t stale_ns, int64_t now) noexcept {
  if (mid <= 0) return 0;
  if (stale_ns > 0 && (mid_ns == 0 || static_cast<i128>(now) - mid_ns > stale_ns)) return 0;
  return mid;
}

int64_t to_reporting(int64_t notional, FxRate rate) noexcept {
  if (rate.num == rate.den || rate.den == 0) return notional;
  return clamp64(div128(static_cast<i128>(notional) * rate.num, rate.den));
}

bool base_quantity(const Instrument& ins, int64_t qty, int64_t fresh_mid, int64_t& out) noexcept {
  if (ins.inverse()) {
    if (fresh_mid < 1) return false;
    out = clamp64(div128(static_cast<i128>(qty) * ins.contract_multiplier, fresh_mid));
    return true;
  }
  out = clamp64(div128(static_cast<i128>(qty) * ins.contract_multiplier, kFixedScale));
  return true;
}

FxRate fx_rate_of(FxSource source, int64_t mid, int64_t mid_ns, int64_t stale_fx_ns,
                  int64_t now) noexcept {
  if (source.instrument < 0) return FxRate{0, 1};
  if (stale_fx_ns > 0 && (mid_ns == 0 || static_cast<i128>(now) - mid_ns > stale_fx_ns)) {
    return FxRate{0, 1};
  }
  return fx_rate_from_mid(mid, source.inverted != 0);
}

// ---- Balance check.

const InstrumentAccount* account_record(const AssetTable& table, uint32_t instrument,
                                        uint8_t account) noexcept {
  if (instrument >= kAccountInstruments) return nullptr;
  const InstrumentAccount& own = table.accounts[instrument];
  if (account == own.venue || account == kAnyAccount || own.first_leg == kNoAsset) return &own;
  for (uint32_t k = 0; k < own.leg_count; ++k) {
    const std::size_t at = static_cast<std::size_t>(own.first_leg) + k;
    if (at < table.legs.size() && table.legs[at].venue == account) return &table.legs[at];
  }
  return &own;
}

bool check_balance(const AssetTable& table, const Instrument& ins, uint8_t account, uint8_t side,
                   int64_t price, int64_t qty, int64_t reserved, bool reduce_only, int64_t position,
                   int64_t same_side_open) noexcept {
  const InstrumentAccount* rec = account_record(table, ins.id, account);
  if (rec == nullptr) return true;
  if (rec->derivative != 0) {
    if (reduce_only || reduces_position(position, side, qty, same_side_open)) return true;
    const AssetEntry* margin = asset_at(table, rec->margin_asset);
    if (margin == nullptr || margin->balance_known == 0) return true;
    if (rec->initial_margin <= 0) return margin->free > 0;
    const i128 need = ceil8(static_cast<i128>(rec->initial_margin) * ins.notional(price, qty));
    i128 buy = rec->working_margin_buy;
    i128 sell = rec->working_margin_sell;
    const i128 before = std::max(buy, sell);
    (side == 0 ? buy : sell) += need - reserved;
    const i128 increase = std::max(buy, sell) - before;
    return increase < 0 || margin->free >= increase;
  }
  const AssetEntry* asset = asset_at(table, side == 0 ? rec->quote_asset : rec->base_asset);
  if (asset == nullptr || asset->balance_known == 0) return true;
  i128 needed = qty;
  if (side == 0) {
    const int64_t n = ins.notional(price, qty);
    needed = n;
    if (rec->taker_fee_ppm > 0) needed += ceil6(static_cast<i128>(n) * rec->taker_fee_ppm);
  }
  return std::max<int64_t>(asset->free, 0) >= needed - reserved;
}

// ---- Pools.

uint32_t pool_accounts(const PoolPrimaries& pools, uint8_t venue, uint8_t (&out)[9]) noexcept {
  uint32_t n = 0;
  out[n++] = venue;
  if (!pools.any || venue >= 8) return n;
  for (uint8_t k = 0; k < 8; ++k) {
    if (k != venue && pools.primary[k] == venue) out[n++] = k;
  }
  return n;
}

bool account_in_pool(const PoolPrimaries& pools, uint8_t venue, uint8_t account) noexcept {
  return account == venue || (account < 8 && pools.primary[account] == venue);
}

uint32_t pool_next_start(const PoolPrimaries& pools, uint8_t venue, uint8_t account) noexcept {
  uint8_t list[9];
  const uint32_t n = pool_accounts(pools, venue, list);
  for (uint32_t k = 0; k < n; ++k) {
    if (list[k] == account) return k + 1;
  }
  return 0;
}

// ---- Reject records.

void fill_reject_record(RejectRecord& out, const RejectReport& r, uint32_t repeat, int64_t now,
                        const AccountRateFields* rates) noexcept {
  std::memset(&out, 0, sizeof out);
  out.length = kRejectRecordBytes;
  out.kind = kRejectRecordKind;
  out.version = 1;
  out.account = r.account;
  out.instrument = r.instrument;
  out.engine_ns = now;
  out.engine_ns_copy = now;
  out.reason = static_cast<uint8_t>(r.reason);
  out.source = static_cast<uint8_t>(r.source);
  out.side = r.side;
  out.flags = r.flags;
  out.repeat = repeat;
  out.price = r.price;
  out.qty = r.qty;
  out.client_id = r.client_id;
  out.tokens = INT64_MAX;
  if (rates != nullptr) {
    out.tokens = rates->tokens;
    out.ns_to_token = rates->ns_to_token;
    for (uint32_t k = 0; k < kRateWindows; ++k) {
      out.windows[2 * k] = rates->windows[k].used;
      out.windows[2 * k + 1] =
          window_admits(rates->windows[k].limit, rates->windows[k].share_limit);
    }
    out.budget_known = rates->budget_known;
    out.paused = rates->paused;
  }
  out.venue_code = r.venue_code;
  const std::size_t n = std::min<std::size_t>(r.text.size(), kRejectTextBytes);
  if (n != 0) std::memcpy(out.text, r.text.data(), n);
  out.text_len = static_cast<uint8_t>(n);
}

// ---- Reject coalescing.

RejectReport RejectCoalescer::report_of(uint32_t index) const noexcept {
  const RejectRepeat& x = entries_[index];
  RejectReport r;
  r.reason = static_cast<RejectReason>(x.reason);
  r.source = static_cast<RejectSource>(x.source);
  r.instrument = index / 16;
  r.side = static_cast<uint8_t>((index / 8) & 1u);
  r.account = x.account;
  r.flags = x.flags;
  r.price = x.price;
  r.qty = x.qty;
  return r;
}

RejectCoalescer::Step RejectCoalescer::on_reject(const RejectReport& r, int64_t now) noexcept {
  Step s;
  if (r.instrument >= kRiskInstruments || r.account > 7 || r.side > 1) {
    s.write = true;
    return s;
  }
  const uint32_t index = index_of(r.instrument, r.side, r.account);
  RejectRepeat& x = entries_[index];
  const bool same = x.reason == static_cast<uint8_t>(r.reason) &&
                    x.source == static_cast<uint8_t>(r.source) && x.flags == r.flags;
  if (!same) {
    if (x.count > 0) {
      s.flush = true;
      s.flushed = report_of(index);
      s.flushed_repeat = x.count - 1;
      x.count = 0;
      x.last_ns = now;
    }
    s.write = true;
  } else if (static_cast<i128>(now) - x.last_ns <= kWindowNs) {
    ++x.count;
    pending_ = true;
    return s;
  } else {
    s.write = true;
    s.repeat = x.count;
    x.count = 0;
  }
  x.reason = static_cast<uint8_t>(r.reason);
  x.source = static_cast<uint8_t>(r.source);
  x.flags = r.flags;
  x.account = r.account;
  x.price = r.price;
  x.qty = r.qty;
  x.last_ns = now;
  return s;
}

bool RejectCoalescer::take_due(uint32_t index, int64_t now, bool all, RejectReport& out,
                               uint32_t& repeat) noexcept {
  if (index >= kEntries) return false;
  RejectRepeat& x = entries_[index];
  if (x.count == 0) return false;
  if (!all && static_cast<i128>(now) - x.last_ns <= kWindowNs) return false;
  out = report_of(index);
  repeat = x.count - 1;
  x.count = 0;
  return true;
}

void RejectCoalescer::settle_pending() noexcept {
  pending_ = false;
  for (const RejectRepeat& x : entries_) {
    if (x.count != 0) {
      pending_ = true;
      return;
    }
  }
}

// ---- The warning line.

void log_risk_reject(RiskState& state, RejectReason reason, std::string_view symbol, uint8_t side,
                     int64_t price, int64_t qty, bool replace, int64_t now) noexcept {
  const auto code = static_cast<uint8_t>(reason);
  if (code >= kRejectCodes) return;
  RejectLogGate& g = state.log_gates[code];
  if (g.logged_once != 0) {
    const i128 since = static_cast<i128>(now) - g.last_ns;
    if (since >= 0 && since < state.log_interval_ns) {
      ++g.suppressed;
      return;
    }
  }
  g.last_ns = now;
  g.logged_once = 1;
  const char* kind = replace ? "replace" : "new";
  const char* side_name = side == 0 ? "Buy" : "Sell";
  if (g.suppressed == 0) {
    QUOVIX_LOG_WARN("risk reject {} on {} order: {} {} {} @ {}", to_string(reason), kind, symbol,
                    side_name, Qty{qty}, Price{price});
  } else {
    QUOVIX_LOG_WARN("risk reject {} on {} order: {} {} {} @ {} ({} more suppressed)",
                    to_string(reason), kind, symbol, side_name, Qty{qty}, Price{price},
                    g.suppressed);
  }
  g.suppressed = 0;
}

}  // namespace quovix
