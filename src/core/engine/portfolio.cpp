#include "quovix/core/portfolio.hpp"

#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/core/l2_book.hpp"

namespace quovix {
namespace {

using i128 = __int128;

constexpr int64_t abs64(int64_t v) noexcept { return v < 0 ? -v : v; }

int64_t convert(int64_t value, FxRate rate) noexcept {
  if (rate.num == rate.den) return value;
  if (rate.den == 0) return 0;
  return static_cast<int64_t>(static_cast<i128>(value) * rate.num / rate.den);
}

// Unrealized PnL of qty at average avg valued at price (price > 0).
int64_t unrealized_of(int64_t qty, int64_t avg, int64_t price, const Instrument& ins) noexcept {
  if (qty == 0) return 0;
  const int64_t k = ins.contract_multiplier;
  if (ins.inverse()) {
    if (avg <= 0) return 0;
    return static_cast<int64_t>(static_cast<i128>(qty) * k * (price - avg) /
                                (static_cast<i128>(avg) * price));
  }
  i128 u = static_cast<i128>(qty) * (price - avg) / kFixedScale;
  if (k != kFixedScale) u = u * k / kFixedScale;
  return static_cast<int64_t>(u);
}

// Signed notional of qty at price; 0 when flat or unpriced.
int64_t notional_of(int64_t qty, int64_t price, const Instrument& ins) noexcept {
  if (qty == 0 || price <= 0) return 0;
  const int64_t n = ins.notional(price, abs64(qty));
  return qty < 0 ? -n : n;
}

}  // namespace

Portfolio::Portfolio() noexcept {
  std::memset(positions_, 0, sizeof positions_);
  std::memset(notional_, 0, sizeof notional_);
  std::memset(totals_, 0, sizeof totals_);
  std::memset(currency_of_, 0, sizeof currency_of_);
  for (auto& r : fx_) r = FxRate{0, 1};
  fx_[0] = FxRate{1, 1};
  std::memset(native_, 0, sizeof native_);
  std::memset(converted_, 0, sizeof converted_);
  std::memset(reporting_, 0, sizeof reporting_);
  std::memset(funding_, 0, sizeof funding_);
  std::memset(funding_ccy_, 0, sizeof funding_ccy_);
  std::memset(pool_, 0, sizeof pool_);
}

void Portfolio::set_currencies(uint8_t count, std::span<const uint8_t> currency_index) noexcept {
  currency_count_ = count > kPortfolioCurrencies ? kPortfolioCurrencies : count;
  std::memset(currency_of_, 0, sizeof currency_of_);
  for (std::size_t i = 0; i < currency_index.size() && i < kPortfolioInstruments; ++i) {
    // An index outside the table would address past the per-currency arrays.
    currency_of_[i] = currency_index[i] < kPortfolioCurrencies ? currency_index[i] : 0;
  }
}

void Portfolio::add_term(uint32_t i, PnlTerm t, int64_t amount) noexcept {
  if (!multi_currency() || i >= kPortfolioInstruments) return;
  const uint8_t c = currency_of_[i];
  const auto k = static_cast<uint8_t>(t);
  native_[c][k] += amount;
  const int64_t conv = convert(native_[c][k], fx_[c]);
  reporting_[k] += conv - converted_[c][k];
  converted_[c][k] = conv;
}

void Portfolio::set_fx_rate(uint8_t c, FxRate rate) noexcept {
  if (c == 0 || c >= kPortfolioCurrencies) return;
  fx_[c] = rate;
  for (uint32_t k = 0; k < kPnlTerms; ++k) {
    const int64_t conv = convert(native_[c][k], rate);
    reporting_[k] += conv - converted_[c][k];
    converted_[c][k] = conv;
  }
}

void Portfolio::store_valuation(uint32_t i, int64_t unrealized, int64_t notional) noexcept {
  Position& p = positions_[i];
  const int64_t du = unrealized - p.unrealized;
  totals_[1] += du;
  add_term(i, PnlTerm::Unrealized, du);
  p.unrealized = unrealized;
  const int64_t old = notional_[i];
  const int64_t dg = abs64(notional) - abs64(old);
  const int64_t dn = notional - old;
  totals_[3] += dg;
  totals_[4] += dn;
  add_term(i, PnlTerm::Gross, dg);
  add_term(i, PnlTerm::Net, dn);
  notional_[i] = notional;
}

void Portfolio::value_at(uint32_t i, int64_t price, const Instrument& ins) noexcept {
  const Position& p = positions_[i];
  store_valuation(i, unrealized_of(p.position, p.avg_price, price, ins),
                  notional_of(p.position, price, ins));
}

void Portfolio::revalue(uint32_t i, int64_t price, const Instrument& ins) noexcept {
  if (i >= kPortfolioInstruments) return;
  positions_[i].valuation_price = price;
  if (price > 0) {
    value_at(i, price, ins);
  } else {
    store_valuation(i, 0, 0);
  }
}

void Portfolio::revalue_at_mid(uint32_t i, int64_t best_bid, int64_t best_ask,
                               const Instrument& ins) noexcept {
  if (i >= kPortfolioInstruments) return;
  const int64_t mid = l2_mid(best_bid, best_ask);
  positions_[i].valuation_price = mid;
  if (static_cast<i128>(best_bid) + best_ask <= 1 || mid <= 0) {
    store_valuation(i, 0, 0);
  } else {
    value_at(i, mid, ins);
  }
}

void Portfolio::apply_fill(uint32_t i, uint8_t side, int64_t price, int64_t qty, int64_t fee,
                           const Instrument& ins) noexcept {
  if (i >= kPortfolioInstruments || qty <= 0) return;
  Position& pos = positions_[i];
  pos.fees += fee;
  totals_[2] += fee;
  add_term(i, PnlTerm::Fees, fee);
  pos.gross_traded += qty;
  ++pos.fills;

  const int64_t s = side == 0 ? qty : -qty;
  const int64_t P = pos.position;
  const int64_t A = pos.avg_price;
  const int64_t k = ins.contract_multiplier;
  if (P != 0 && (P > 0) != (s > 0)) {
    const int64_t closed = abs64(P) < qty ? abs64(P) : qty;
    const int64_t u = P > 0 ? 1 : -1;
    i128 r = 0;
    if (ins.inverse()) {
      if (price > 0 && A > 0) {
        r = static_cast<i128>(u * closed) * k * (price - A) / (static_cast<i128>(price) * A);
      }
    } else {
      r = static_cast<i128>(u * closed) * (price - A) / kFixedScale;
      if (k != kFixedScale) r = r * k / kFixedScale;
    }
    const auto realized = static_cast<int64_t>(r);
    pos.realized += realized;
    totals_[0] += realized;
    add_term(i, PnlTerm::Realized, realized);
    if (qty > closed) {
      const int64_t rest = qty - closed;
      pos.position = s > 0 ? rest : -rest;
      pos.avg_price = price;
    } else {
      pos.position = P + s;
      if (pos.position == 0) pos.avg_price = 0;
    }
  } else {
    const int64_t next = P + s;
    if (!ins.inverse()) {
      const i128 num = static_cast<i128>(P) * A + static_cast<i128>(price) * s;
      pos.avg_price = static_cast<int64_t>(num / next);
    } else if (price > 0) {
      // Harmonic average: contracts over their value in the base asset.
      i128 t = static_cast<i128>(s) * kFixedScale / price;
      if (P != 0 && A > 0) t += static_cast<i128>(P) * kFixedScale / A;
      pos.avg_price = t == 0 ? price : static_cast<int64_t>(static_cast<i128>(next) * kFixedScale / t);
    }
    pos.position = next;
  }

  if (pos.valuation_price > 0) {
    value_at(i, pos.valuation_price, ins);
  } else {
    // No valuation price yet: the exposure is entered at the fill price.
    store_valuation(i, pos.unrealized, notional_of(pos.position, price, ins));
  }
}

void Portfolio::set_position(uint32_t i, int64_t qty, int64_t entry,
                             const Instrument& ins) noexcept {
  if (i >= kPortfolioInstruments) return;
  Position& pos = positions_[i];
  if (qty == 0) {
    entry = 0;
  } else if (entry <= 0) {
    const bool same_side = pos.position != 0 && (pos.position > 0) == (qty > 0);
    entry = same_side && pos.avg_price > 0 ? pos.avg_price : pos.valuation_price;
  }
  pos.position = qty;
  pos.avg_price = entry;
  if (pos.valuation_price > 0) {
    value_at(i, pos.valuation_price, ins);
  } else {
    store_valuation(i, 0, 0);
  }
}

void Portfolio::on_position_report(uint32_t i, uint8_t venue, int64_t qty, int64_t entry,
                                   const Instrument& ins,
                                   std::span<const uint8_t, kMaxVenueSlots> primaries,
                                   bool any_pool) noexcept {
  if (i >= kPortfolioInstruments) return;
  const uint8_t w = ins.venue;
  bool pooled = false;
  if (any_pool && w < kMaxVenueSlots) {
    pooled = primaries[w] != kNoVenue;
    for (uint8_t k = 0; k < kMaxVenueSlots && !pooled; ++k) pooled = k != w && primaries[k] == w;
  }
  if (!pooled) {
    set_position(i, qty, entry, ins);
    return;
  }
  const VenueSlots list = find_venue_slots(primaries, w);
  uint32_t j = list.count;
  for (uint32_t k = 0; k < list.count; ++k) {
    if (list.venue[k] == venue) {
      j = k;
      break;
    }
  }
  if (j == list.count) {
    set_position(i, qty, entry, ins);
    return;
  }
  pool_created_ = true;
  pool_[i][j] = PoolSlot{qty, entry, 1, {}};
  int64_t total = 0;
  int64_t weight = 0;
  i128 weighted = 0;
  for (uint32_t k = 0; k < list.count; ++k) {
    const PoolSlot& s = pool_[i][k];
    if (s.reported == 0) continue;
    total += s.position;
    weight += abs64(s.position);
    weighted += static_cast<i128>(abs64(s.position)) * s.entry_price;
  }
  set_position(i, total, weight == 0 ? 0 : static_cast<int64_t>(weighted / weight), ins);
}

int64_t Portfolio::net_pnl() const noexcept {
  if (multi_currency()) {
    return reporting_[0] + reporting_[1] - reporting_[2] + carried_pnl_;
  }
  return totals_[0] + totals_[1] - totals_[2] + carried_pnl_;
}

void Portfolio::book_correction(uint32_t i, int64_t realized, int64_t fee) noexcept {
  if (i >= kPortfolioInstruments) return;
  Position& pos = positions_[i];
  pos.realized += realized;
  totals_[0] += realized;
  add_term(i, PnlTerm::Realized, realized);
  pos.fees += fee;
  totals_[2] += fee;
  add_term(i, PnlTerm::Fees, fee);
}

void Portfolio::add_funding(uint32_t i, int64_t amount) noexcept {
  if (i >= kPortfolioInstruments) return;
  funding_[i] += amount;
  funding_total_ += amount;
  funding_ccy_[currency_of_[i]] += amount;
}

int64_t Portfolio::funding_total_reported() const noexcept {
  if (!multi_currency()) return funding_total_;
  int64_t sum = 0;
  for (uint32_t c = 0; c < kPortfolioCurrencies; ++c) sum += convert(funding_ccy_[c], fx_[c]);
  return sum;
}

void Portfolio::fill_position_record(uint32_t i, uint8_t venue, int64_t now_ns,
                                     PositionRecord& out) const noexcept {
  std::memset(&out, 0, sizeof out);
  if (i >= kPortfolioInstruments) return;
  out.length = kPositionRecordBytes;
  out.kind = kPositionRecordKind;
  out.version = 1;
  out.venue = venue;
  out.instrument = i;
  out.engine_ns = now_ns;
  out.engine_ns_copy = now_ns;
  out.position = positions_[i];
  const bool multi = multi_currency();
  out.realized_total = multi ? reporting_[0] : totals_[0];
  out.unrealized_total = multi ? reporting_[1] : totals_[1];
  out.fees_total = multi ? reporting_[2] : totals_[2];
  out.carried_pnl = carried_pnl_;
  out.funding = funding_[i];
  out.funding_total = funding_total_reported();
}

bool check_max_loss(int64_t net_pnl, int64_t max_loss,
                    std::atomic<uint32_t>& kill_flags) noexcept {
  if (max_loss <= 0 || net_pnl > -max_loss) return false;
  if ((kill_flags.load(std::memory_order_relaxed) & 1u) != 0) return false;
  return (kill_flags.fetch_or(1u, std::memory_order_acq_rel) & 1u) == 0;
}

}  // namespace quovix
