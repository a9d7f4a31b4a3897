#pragma once
// The engine's positions and PnL: per instrument the position, average entry price,
// realized and unrealized PnL, fees, traded quantity and fill count; over the portfolio the
// totals and exposures in the settlement currency and, with two or more settlement
// currencies, converted into the reporting currency. Engine thread only; nothing here
// allocates, locks or throws. Money and prices are 1e-8 fixed point, every division
// truncates toward zero and wide products are formed in 128 bits.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quovix/core/instrument.hpp"
#include "quovix/core/venue_slots.hpp"

namespace quovix {

inline constexpr uint32_t kPortfolioInstruments = 256;
inline constexpr uint32_t kPortfolioCurrencies = 8;

// One instrument's position, as copied into the position store record at offset 64.
struct Position {
  int64_t position;        // signed quantity, positive long
  int64_t avg_price;       // 0 when flat
  int64_t realized;        // closed-out PnL plus funding and estimate corrections
  int64_t unrealized;      // valued at valuation_price
  int64_t fees;            // negative = rebate
  int64_t valuation_price; // venue mark or book mid; 0 = none yet
  int64_t gross_traded;    // sum of filled quantities
  uint32_t fills;
  uint32_t reserved;
};
static_assert(sizeof(Position) == 64);
static_assert(offsetof(Position, avg_price) == 8 && offsetof(Position, realized) == 16);
static_assert(offsetof(Position, unrealized) == 24 && offsetof(Position, fees) == 32);
static_assert(offsetof(Position, valuation_price) == 40);
static_assert(offsetof(Position, gross_traded) == 48 && offsetof(Position, fills) == 56);

// Multi-currency terms, in this order.
enum class PnlTerm : uint8_t { Realized = 0, Unrealized = 1, Fees = 2, Gross = 3, Net = 4 };
inline constexpr uint32_t kPnlTerms = 5;

struct FxRate {
  int64_t num;
  int64_t den;
};

// Store ring record of kind 3, version 1 (192 bytes), read by the store writer:
//     0  4  length, 192          4 1 kind, 3       5 1 version, 1     6 1 venue index
//     7  1  0                    8 4 instrument id, then 4 zero bytes
//    16  8  store sequence (stamped at commit)     24 8 engine time, ns
//    32  8  engine time, ns (same)                 40 8 store session id (stamped at commit)
//    48 16  zero                 64 64 the instrument's Position
//   128  8  realized total      136 8 unrealized total     144 8 fees total
//   152  8  carried PnL         160 8 funding of this instrument
//   168  8  funding total       176 16 zero
// The totals are the reporting totals in multi-currency mode.
struct PositionRecord {
  uint32_t length;
  uint8_t kind;
  uint8_t version;
  uint8_t venue;
  uint8_t reserved0;
  uint32_t instrument;
  uint32_t reserved1;
  uint64_t sequence;
  int64_t engine_ns;
  int64_t engine_ns_copy;
  uint64_t session_id;
  uint8_t reserved2[16];
  Position position;
  int64_t realized_total;
  int64_t unrealized_total;
  int64_t fees_total;
  int64_t carried_pnl;
  int64_t funding;
  int64_t funding_total;
  uint8_t reserved3[16];
};
inline constexpr uint32_t kPositionRecordBytes = 192;
inline constexpr uint8_t kPositionRecordKind = 3;
static_assert(sizeof(PositionRecord) == kPositionRecordBytes);
static_assert(offsetof(PositionRecord, kind) == 4 && offsetof(PositionRecord, version) == 5);
static_assert(offsetof(PositionRecord, venue) == 6 && offsetof(PositionRecord, instrument) == 8);
static_assert(offsetof(PositionRecord, sequence) == 16);
static_assert(offsetof(PositionRecord, engine_ns) == 24);
static_assert(offsetof(PositionRecord, engine_ns_copy) == 32);
static_assert(offsetof(PositionRecord, session_id) == 40);
static_assert(offsetof(PositionRecord, position) == 64);
static_assert(offsetof(PositionRecord, realized_total) == 128);
static_assert(offsetof(PositionRecord, unrealized_total) == 136);
static_assert(offsetof(PositionRecord, fees_total) == 144);
static_assert(offsetof(PositionRecord, carried_pnl) == 152);
static_assert(offsetof(PositionRecord, funding) == 160);
static_assert(offsetof(PositionRecord, funding_total) == 168);

// One account's last report of an instrument inside a venue pool.
struct PoolSlot {
  int64_t position;
  int64_t entry_price;
  uint8_t reported;
  uint8_t reserved[7];
};
static_assert(sizeof(PoolSlot) == 24);

class Portfolio {
 public:
  Portfolio() noexcept;

  // Settlement currencies, fixed when the engine is built: count 0..8 (two or more is
  // multi-currency mode) and per instrument its currency index (0 = reporting currency).
  void set_currencies(uint8_t count, std::span<const uint8_t> currency_index) noexcept;
  bool multi_currency() const noexcept { return currency_count_ >= 2; }
  uint8_t currency_of(uint32_t i) const noexcept {
    return i < kPortfolioInstruments ? currency_of_[i] : 0;
  }

  // Books one fill: side 0 buys, any other value sells; qty > 0; fee in the settlement
  // currency.
  void apply_fill(uint32_t i, uint8_t side, int64_t price, int64_t qty, int64_t fee,
                  const Instrument& instrument) noexcept;

  // Realized PnL and a fee booked without a quantity: the price difference and the fee
  // of an execution that replaced an estimate booked earlier.
  void book_correction(uint32_t i, int64_t realized, int64_t fee) noexcept;

  // Replaces the position with a venue's figure (entry <= 0: not given).
  void set_position(uint32_t i, int64_t qty, int64_t entry, const Instrument& instrument) noexcept;

  // A venue's position report, summed over the accounts of a venue pool when the
  // instrument's venue heads or belongs to one.
  void on_position_report(uint32_t i, uint8_t venue, int64_t qty, int64_t entry,
                          const Instrument& instrument,
                          std::span<const uint8_t, kMaxVenueSlots> pool_primaries,
                          bool any_pool) noexcept;

  // Values the position at price (a venue mark) and enters it into the totals.
  void revalue(uint32_t i, int64_t price, const Instrument& instrument) noexcept;
  // Values the position at the mid of a valid, uncrossed book; a best bid + best ask of 1
  // or less values it at nothing.
  void revalue_at_mid(uint32_t i, int64_t best_bid, int64_t best_ask,
                      const Instrument& instrument) noexcept;

  // Multi-currency bookkeeping of one change of term t by amount on instrument i.
  void add_term(uint32_t i, PnlTerm t, int64_t amount) noexcept;
  // Replaces currency c's FX rate (c in 1..7; 0 is the reporting currency and is not
  // converted) and converts its terms in full.
  void set_fx_rate(uint8_t c, FxRate rate) noexcept;

  // Realized + unrealized - fees + carried, in reporting totals in multi-currency mode.
  int64_t net_pnl() const noexcept;
  void set_carried_pnl(int64_t pnl) noexcept { carried_pnl_ = pnl; }
  int64_t carried_pnl() const noexcept { return carried_pnl_; }

  // Funding booked by the funding handler: instrument, its currency and the total.
  void add_funding(uint32_t i, int64_t amount) noexcept;
  // The funding total as the position record carries it.
  int64_t funding_total_reported() const noexcept;

  // Fills the kind-3 record of instrument i at engine time now_ns; sequence and session id
  // are left 0 for the store commit to stamp.
  void fill_position_record(uint32_t i, uint8_t venue, int64_t now_ns,
                            PositionRecord& out) const noexcept;

  const Position& position(uint32_t i) const noexcept { return positions_[i]; }
  int64_t signed_notional(uint32_t i) const noexcept { return notional_[i]; }
  int64_t realized_total() const noexcept { return totals_[0]; }
  int64_t unrealized_total() const noexcept { return totals_[1]; }
  int64_t fees_total() const noexcept { return totals_[2]; }
  int64_t gross_exposure() const noexcept { return totals_[3]; }
  int64_t net_exposure() const noexcept { return totals_[4]; }
  int64_t reporting(PnlTerm t) const noexcept { return reporting_[static_cast<uint8_t>(t)]; }
  int64_t native(uint8_t c, PnlTerm t) const noexcept {
    return native_[c][static_cast<uint8_t>(t)];
  }
  FxRate fx_rate(uint8_t c) const noexcept { return fx_[c]; }
  int64_t funding(uint32_t i) const noexcept { return funding_[i]; }
  int64_t funding_total() const noexcept { return funding_total_; }
  bool pool_created() const noexcept { return pool_created_; }
  const PoolSlot& pool_slot(uint32_t i, uint32_t account) const noexcept {
    return pool_[i][account];
  }

 private:
  void store_valuation(uint32_t i, int64_t unrealized, int64_t notional) noexcept;
  void value_at(uint32_t i, int64_t price, const Instrument& instrument) noexcept;

  Position positions_[kPortfolioInstruments];
  int64_t notional_[kPortfolioInstruments];
  int64_t totals_[kPnlTerms];  // settlement currency: realized, unrealized, fees, gross, net
  uint8_t currency_count_ = 0;
  uint8_t currency_of_[kPortfolioInstruments];
  FxRate fx_[kPortfolioCurrencies];
  int64_t native_[kPortfolioCurrencies][kPnlTerms];
  int64_t converted_[kPortfolioCurrencies][kPnlTerms];
  int64_t reporting_[kPnlTerms];
  int64_t funding_total_ = 0;
  int64_t funding_[kPortfolioInstruments];
  int64_t funding_ccy_[kPortfolioCurrencies];
  int64_t carried_pnl_ = 0;
  // Kept in place rather than allocated at the first pooled report, so the engine thread
  // never allocates; pool_created_ marks their existence.
  bool pool_created_ = false;
  PoolSlot pool_[kPortfolioInstruments][kMaxVenueSlots];
};

// FX rate of a currency priced by its source instrument's mid: {mid, 1e8}, or {1e8, mid}
// for a pair quoted the other way round; {0, 1} without a positive mid.
constexpr FxRate fx_rate_from_mid(int64_t mid, bool inverted) noexcept {
  if (mid <= 0) return FxRate{0, 1};
  return inverted ? FxRate{100000000, mid} : FxRate{mid, 100000000};
}

// The session loss limit: with max_loss > 0 and net_pnl <= -max_loss, sets bit 0 of the
// engine's kill word with an atomic OR and returns true only for the caller that set it,
// who counts the trip and engages the kill switch with KillReason MaxLoss.
bool check_max_loss(int64_t net_pnl, int64_t max_loss,
                    std::atomic<uint32_t>& kill_flags) noexcept;

}  // namespace quovix
