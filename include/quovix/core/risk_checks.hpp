#pragma once
// Pre-trade checks of new orders and replaces, the order token bucket, the account choice
// inside a venue pool, the balance check, the warning line of a refusal with its
// suppression, and the reject records of the store ring coalesced per (instrument, side,
// account). Engine thread only; nothing here allocates, locks or throws. The arithmetic
// lives in plain functions (risk_checks.cpp, or inline here for the few every order
// runs); the templates below only gather the engine's state and apply the steps in
// their order.
//
// What the templates ask of the engine E (every call noexcept):
//   uint32_t kill_flags()                          bit 0 global; bit v+1 venue v (v > 30: bit 31)
//   const InstrumentTable& instruments()
//   const RiskLimits& risk_limits()
//   RiskState& risk_state()
//   OrderTokenBucket& order_bucket()
//   const PriceRecord& price_record(uint32_t i)    i < 256: last mid, collar, fat-finger band
//   int64_t market_mid(uint32_t i)                 level-2 mid of a valid, two-sided, uncrossed
//                                                  book, else 0 (a market order's balance price)
//   int64_t feed_lag_hold_until(uint8_t venue)     venue < 8: late feed while now is before it
//   const Portfolio& portfolio()                   positions, gross and net exposure
//   int64_t open_qty(uint32_t i, uint8_t side)     working quantity of one side (i < 256)
//   int32_t working_orders(uint32_t i)             working orders of the instrument
//   int64_t best_own_price(uint32_t i, uint8_t side)  highest working buy / lowest working
//                                                  sell; 0 = none
//   bool exposure_caps_on(), bool fx_conversion_on()
//   uint8_t currency_index(uint32_t i)             settlement currency; 0 = reporting currency
//   FxSource fx_source(uint8_t c)                  c < 8: the instrument whose mid prices it
//   int64_t stale_fx_ns()                          [accounting] stale_fx_ms in ns; 0 = off
//   uint8_t underlying_of(uint32_t i)              1-based underlying index; 0 = none
//   int64_t underlying_max_net(uint8_t u)          base units, 1e-8; 0 = tracked, no limit
//   std::span<const uint32_t> underlying_members(uint8_t u)   instrument ids of underlying u
//   bool balance_check_active()                    [risk] check_balance on and balance
//                                                  tracking started
//   const AssetTable& asset_table()
//   const PoolPrimaries& pool_primaries()
//   uint32_t private_down_mask()                   bit v: venue v has no live private channel
//   uint32_t pool_rotation(uint8_t venue)          the pool's next starting point
//   V account_rate_view(uint8_t account)           account < 8; V read through rate_fields()
//   bool store_enabled()                           a store ring exists
//   bool store_write(const void* record, uint32_t len)   false: dropped (E counts the drop)
//   void count_risk_reject(RejectReason)           the counters record's refusal cells

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quovix/config/instrument_table.hpp"
#include "quovix/config/risk_limits.hpp"
#include "quovix/config/settlement.hpp"
#include "quovix/core/asset_table.hpp"
#include "quovix/core/engine_status.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/order_types.hpp"
#include "quovix/core/portfolio.hpp"
#include "quovix/core/reasons.hpp"

namespace quovix {

inline constexpr uint32_t kRiskInstruments = 256;
inline constexpr int64_t kMicroOrders = 1'000'000;  // token units per order

// Where a refusal came from, as the reject record carries it.
enum class RejectSource : uint8_t {
  risk = 0,
  risk_bucket = 1,
  account_paused = 2,
  account_orders_10s = 3,
  account_orders_1m = 4,
  account_orders_1d = 5,
  venue_local = 6,
  venue = 7,
};

struct RiskVerdict {
  RejectReason reason = RejectReason::None;
  RejectSource source = RejectSource::risk;

  bool ok() const noexcept { return reason == RejectReason::None; }
};

// ---- Order token bucket.
// Tokens in millionths of an order; it starts full. The refill keeps the part of a
// millionth that one call's elapsed time earns, so frequent calls do not starve a slow
// bucket.
struct OrderTokenBucket {
  uint32_t rate = 0;     // orders_per_sec; 0: no bucket
  int64_t capacity = 0;  // burst (orders_per_sec when 0) x 1,000,000
  int64_t tokens = 0;
  int64_t last_refill_ns = 0;
  int64_t carry = 0;  // refill earned below one millionth, in thousandths of one

  // Full at now.
  void configure(uint32_t orders_per_sec, uint32_t burst, int64_t now) noexcept;
  // The session start sets the refill time.
  void restart(int64_t now) noexcept {
    last_refill_ns = now;
    carry = 0;
  }
  bool enabled() const noexcept { return rate != 0; }
  void refill(int64_t now) noexcept {
    if (rate == 0 || now <= last_refill_ns) return;
    int64_t fine;
    if (!fine_level_64(now, fine)) {
      refill_wide(now);
      return;
    }
    const int64_t whole = fine / 1'000;
    tokens = whole;
    carry = fine - whole * 1'000;
    last_refill_ns = now;
  }
  // Refills, then takes one order: false (nothing taken) below one whole token. True
  // without a bucket.
  bool take(int64_t now) noexcept {
    if (rate == 0) return true;
    refill(now);
    if (tokens <= kMicroOrders - 1) return false;
    tokens -= kMicroOrders;
    return true;
  }
  // Tokens (millionths) the bucket would hold at now; the bucket is not changed.
  int64_t level_at(int64_t now) const noexcept {
    if (rate == 0) return tokens;
    int64_t fine;
    return fine_level_64(now, fine) ? fine / 1'000 : level_at_wide(now);
  }
  // Whole orders available at now; INT64_MAX without a bucket. The bucket is not changed.
  int64_t whole_tokens(int64_t now) const noexcept {
    if (rate == 0) return INT64_MAX;
    const int64_t level = level_at(now);
    return level <= 0 ? 0 : level / kMicroOrders;
  }
  // ns until a whole token is available at now: 0 when one is (or without a bucket).
  int64_t ns_until_token(int64_t now) const noexcept;
  void set_level(int64_t micro_tokens, int64_t refill_ns) noexcept {
    tokens = micro_tokens;
    last_refill_ns = refill_ns;
    carry = 0;
  }

 private:
  // The level at now in thousandths of a millionth, capped at the capacity, in 64 bits;
  // false when a step would not fit, and the 128-bit functions below take over. Every
  // order reads the bucket twice, so the common case stays inline and narrow.
  bool fine_level_64(int64_t now, int64_t& out) const noexcept {
    int64_t fine;
    int64_t cap;
    if (__builtin_mul_overflow(tokens, int64_t{1'000}, &fine) ||
        __builtin_add_overflow(fine, carry, &fine) ||
        __builtin_mul_overflow(capacity, int64_t{1'000}, &cap)) {
      return false;
    }
    if (now > last_refill_ns) {
      int64_t elapsed;
      int64_t earned;
      if (__builtin_sub_overflow(now, last_refill_ns, &elapsed) ||
          __builtin_mul_overflow(static_cast<int64_t>(rate), elapsed, &earned) ||
          __builtin_add_overflow(fine, earned, &fine)) {
        return false;
      }
    }
    out = fine > cap ? cap : fine;
    return true;
  }
  void refill_wide(int64_t now) noexcept;
  int64_t level_at_wide(int64_t now) const noexcept;
};

// ---- Account rate windows.
inline constexpr uint32_t kRateWindows = 4;  // orders per 10 s, per 1 min, per 1 day; weight

struct RateWindowFields {
  int64_t used = 0;
  int64_t limit = 0;
  int64_t share_limit = 0;
};

// What the checks and the reject record read of an account's rate view.
struct AccountRateFields {
  int64_t tokens = INT64_MAX;  // engine tokens in whole orders; INT64_MAX = no bucket
  int64_t ns_to_token = 0;
  RateWindowFields windows[kRateWindows];
  uint8_t paused = 0;
  uint8_t budget_known = 0;
};

// The one place that knows the view type's member names.
template <class View>
AccountRateFields rate_fields(const View& v) noexcept {
  AccountRateFields f;
  f.tokens = v.tokens;
  f.ns_to_token = v.ns_to_token;
  for (uint32_t k = 0; k < kRateWindows; ++k) {
    f.windows[k].used = v.windows[k].used;
    f.windows[k].limit = v.windows[k].limit;
    f.windows[k].share_limit = v.windows[k].share_limit;
  }
  f.paused = v.paused;
  f.budget_known = v.budget_known;
  return f;
}

// 0 without a limit, else the share limit when 0 <= share < limit, else the limit.
constexpr int64_t window_admits(int64_t limit, int64_t share_limit) noexcept {
  if (limit <= 0) return 0;
  return share_limit >= 0 && share_limit < limit ? share_limit : limit;
}
// A limit exists and the window has used what it admits.
bool window_full(const RateWindowFields& w) noexcept;
// admits - used; INT64_MAX without a limit.
int64_t window_headroom(const RateWindowFields& w) noexcept;
// account_paused, or the first full window of 10 s, 1 min, 1 day; risk when none.
RejectSource account_refusal(const AccountRateFields& f) noexcept;

// ---- Check arithmetic (dir = +1 buy, -1 sell).
namespace risk_detail {
constexpr __int128 magnitude128(__int128 v) noexcept { return v < 0 ? -v : v; }
constexpr int64_t dir_of(uint8_t side) noexcept { return side == 0 ? 1 : -1; }
// |base + dir x amount| and |base| in 64 bits; false when either does not fit, and the
// caller takes the 128-bit form. Every order runs two such tests.
inline bool magnitudes_64(int64_t base, uint8_t side, int64_t amount, int64_t& after,
                          int64_t& before) noexcept {
  int64_t moved;
  if (side == 0 ? __builtin_add_overflow(base, amount, &moved)
                : __builtin_sub_overflow(base, amount, &moved)) {
    return false;
  }
  if (moved == INT64_MIN || base == INT64_MIN) return false;
  after = moved < 0 ? -moved : moved;
  before = base < 0 ? -base : base;
  return true;
}
}  // namespace risk_detail
// P != 0, P against the order and |P| >= qty + same-side open quantity.
inline bool reduces_position(int64_t position, uint8_t side, int64_t qty,
                             int64_t same_side_open) noexcept {
  if (position == 0 || (position > 0) == (side == 0)) return false;
  return risk_detail::magnitude128(position) >= static_cast<__int128>(qty) + same_side_open;
}
// Instrument rules in their order: 3 InstrumentDisabled, 4 InvalidTick, 5 InvalidLot,
// 6 BelowMinNotional; None when they pass. notional is the order's (market: at the mid).
inline RejectReason check_instrument_rules(const Instrument& ins, bool market, int64_t price,
                                           int64_t qty, int64_t notional) noexcept {
  if ((ins.flags & kInstrumentEnabled) == 0 || ins.id > 255) {
    return RejectReason::InstrumentDisabled;
  }
  if (!market && (price < 1 || ins.tick < 1 || price % ins.tick != 0)) {
    return RejectReason::InvalidTick;
  }
  if (qty < 1 || ins.lot < 1 || qty % ins.lot != 0 || qty < ins.min_qty ||
      (ins.max_qty > 0 && qty > ins.max_qty)) {
    return RejectReason::InvalidLot;
  }
  if (ins.min_notional > 0 && notional < ins.min_notional) return RejectReason::BelowMinNotional;
  return RejectReason::None;
}
// stale_ns > 0 and (no mid yet, or the mid is older than stale_ns).
inline bool market_data_stale(int64_t stale_ns, int64_t mid_ns, int64_t now) noexcept {
  if (stale_ns <= 0) return false;
  if (mid_ns == 0) return true;
  int64_t age;
  // An age past the 64-bit range is above any stale_ns when positive, below when negative.
  if (__builtin_sub_overflow(now, mid_ns, &age)) return now > mid_ns;
  return age > stale_ns;
}
// A band is set when its high end is above 0.
inline bool outside_band(int64_t price, int64_t low, int64_t high) noexcept {
  return high > 0 && (price < low || price > high);
}
// R = |P + dir x exposure_qty|: R > max_position and R > |P|. Off when max_position <= 0.
inline bool exceeds_max_position(int64_t max_position, int64_t position, uint8_t side,
                                 int64_t exposure_qty) noexcept {
  if (max_position <= 0) return false;
  int64_t after, before;
  if (risk_detail::magnitudes_64(position, side, exposure_qty, after, before)) {
    return after > max_position && after > before;
  }
  const __int128 r =
      risk_detail::magnitude128(static_cast<__int128>(position) +
                                static_cast<__int128>(risk_detail::dir_of(side)) * exposure_qty);
  return r > max_position && r > risk_detail::magnitude128(position);
}
inline bool exceeds_gross(int64_t cap, int64_t gross, int64_t notional) noexcept {
  if (cap <= 0) return false;
  int64_t sum;
  // Both terms of one sign overflow: above any cap when positive, below when negative.
  if (__builtin_add_overflow(gross, notional, &sum)) return notional > 0;
  return sum > cap;
}
// N' = |net + dir x notional|: N' > cap and N' > |net|.
inline bool exceeds_net(int64_t cap, int64_t net, uint8_t side, int64_t notional) noexcept {
  if (cap <= 0) return false;
  int64_t after, before;
  if (risk_detail::magnitudes_64(net, side, notional, after, before)) {
    return after > cap && after > before;
  }
  const __int128 n = risk_detail::magnitude128(
      static_cast<__int128>(net) + static_cast<__int128>(risk_detail::dir_of(side)) * notional);
  return n > cap && n > risk_detail::magnitude128(net);
}
// U' = |U + dir x added|: limit >= 1 and U' > max(limit, |U|).
bool exceeds_underlying(int64_t limit, int64_t net_base, uint8_t side, int64_t added_base) noexcept;
// max - 1 < count, unsigned: 0 never refuses.
inline bool open_orders_full(int32_t max_open_orders, int32_t working) noexcept {
  return static_cast<uint32_t>(max_open_orders) - 1u < static_cast<uint32_t>(working);
}
// A buy at or above the own best sell, a sell at or below the own best buy.
inline bool crosses_own_order(uint8_t side, int64_t price, int64_t own_best_opposite) noexcept {
  if (own_best_opposite <= 0) return false;
  return side == 0 ? price >= own_best_opposite : price <= own_best_opposite;
}
// The mid when positive and, with stale_ns set, not older than stale_ns; else 0.
int64_t fresh_mid_of(int64_t mid, int64_t mid_ns, int64_t stale_ns, int64_t now) noexcept;
// notional x num / den, unchanged when num == den.
int64_t to_reporting(int64_t notional, FxRate rate) noexcept;
// Contracts to base units: linear x multiplier / 1e8, inverse x multiplier / mid. False
// for an inverse instrument without a mid of at least 1.
bool base_quantity(const Instrument& instrument, int64_t qty, int64_t fresh_mid,
                   int64_t& out) noexcept;

// {0, 1} without a source, a positive mid, or (stale_fx_ns set) a mid time within it.
FxRate fx_rate_of(FxSource source, int64_t mid, int64_t mid_ns, int64_t stale_fx_ns,
                  int64_t now) noexcept;

// ---- Balance check.
// The instrument's account record, or its leg for that account; null above 255.
const InstrumentAccount* account_record(const AssetTable& table, uint32_t instrument,
                                        uint8_t account) noexcept;
// Whether the account can pay for the order; reserved is what the order already holds.
bool check_balance(const AssetTable& table, const Instrument& instrument, uint8_t account,
                   uint8_t side, int64_t price, int64_t qty, int64_t reserved, bool reduce_only,
                   int64_t position, int64_t same_side_open) noexcept;

// ---- Pools.
// The instrument venue first, then every venue 0..7 whose pool primary it is.
uint32_t pool_accounts(const PoolPrimaries& pools, uint8_t venue, uint8_t (&out)[9]) noexcept;
// The venue itself, or a member of its pool.
bool account_in_pool(const PoolPrimaries& pools, uint8_t venue, uint8_t account) noexcept;
// The pool's next starting point after sending on account: its position in the list + 1.
uint32_t pool_next_start(const PoolPrimaries& pools, uint8_t venue, uint8_t account) noexcept;

// ---- Reject records (store ring kind 8, version 1), 256 bytes:
//     0  4 length 256            4 1 kind 8              5 1 version 1      6 1 account
//     8  4 instrument           16 8 store sequence     24 8 engine time   32 8 engine time
//    40  8 store session        64 1 reason             65 1 source        66 1 side
//    67  1 flags                68 4 repeat count       72 8 price         80 8 quantity
//    88  8 client order id      96 8 tokens            104 8 ns until the next token
//   112 64 used, admits of the 10-s, 1-min, 1-day and weight windows, in that order
//   176  4 venue code          180 1 budget known      181 1 paused
//   184 40 text                224 1 text length; zero elsewhere
inline constexpr uint32_t kRejectRecordBytes = 256;
inline constexpr uint8_t kRejectRecordKind = 8;
inline constexpr uint32_t kRejectTextBytes = 40;

// Flags of a reject record.
inline constexpr uint8_t kRejectReplace = 1u << 0;
inline constexpr uint8_t kRejectWouldReduce = 1u << 1;
inline constexpr uint8_t kRejectReduceOnly = 1u << 2;
inline constexpr uint8_t kRejectFromVenue = 1u << 3;

struct RejectRecord {
  uint32_t length;
  uint8_t kind;
  uint8_t version;
  uint8_t account;
  uint8_t reserved0;
  uint32_t instrument;
  uint32_t reserved1;
  uint64_t sequence;
  int64_t engine_ns;
  int64_t engine_ns_copy;
  uint64_t session_id;
  uint8_t reserved2[16];
  uint8_t reason;
  uint8_t source;
  uint8_t side;
  uint8_t flags;
  uint32_t repeat;
  int64_t price;
  int64_t qty;
  uint64_t client_id;
  int64_t tokens;
  int64_t ns_to_token;
  int64_t windows[2 * kRateWindows];  // used, admits per window
  int32_t venue_code;
  uint8_t budget_known;
  uint8_t paused;
  uint8_t reserved3[2];
  char text[kRejectTextBytes];
  uint8_t text_len;
  uint8_t reserved4[31];
};
static_assert(sizeof(RejectRecord) == kRejectRecordBytes);
static_assert(offsetof(RejectRecord, kind) == 4 && offsetof(RejectRecord, version) == 5);
static_assert(offsetof(RejectRecord, account) == 6 && offsetof(RejectRecord, instrument) == 8);
static_assert(offsetof(RejectRecord, sequence) == 16 && offsetof(RejectRecord, engine_ns) == 24);
static_assert(offsetof(RejectRecord, engine_ns_copy) == 32);
static_assert(offsetof(RejectRecord, session_id) == 40);
static_assert(offsetof(RejectRecord, reason) == 64 && offsetof(RejectRecord, source) == 65);
static_assert(offsetof(RejectRecord, side) == 66 && offsetof(RejectRecord, flags) == 67);
static_assert(offsetof(RejectRecord, repeat) == 68 && offsetof(RejectRecord, price) == 72);
static_assert(offsetof(RejectRecord, qty) == 80 && offsetof(RejectRecord, client_id) == 88);
static_assert(offsetof(RejectRecord, tokens) == 96 && offsetof(RejectRecord, ns_to_token) == 104);
static_assert(offsetof(RejectRecord, windows) == 112);
static_assert(offsetof(RejectRecord, venue_code) == 176);
static_assert(offsetof(RejectRecord, budget_known) == 180 && offsetof(RejectRecord, paused) == 181);
static_assert(offsetof(RejectRecord, text) == 184 && offsetof(RejectRecord, text_len) == 224);

// One reject as report_reject takes it (from the checks or from a venue).
struct RejectReport {
  RejectReason reason = RejectReason::None;
  RejectSource source = RejectSource::risk;
  uint32_t instrument = 0;
  uint8_t account = kAnyAccount;
  uint8_t side = 0;
  uint8_t flags = 0;
  int64_t price = 0;
  int64_t qty = 0;
  uint64_t client_id = 0;
  int32_t venue_code = 0;
  std::string_view text;  // at most 40 bytes are kept
};

// Fills the whole record but the sequence and session (the store sink stamps those). rates
// null: account outside 0..7 (tokens INT64_MAX, windows zero).
void fill_reject_record(RejectRecord& out, const RejectReport& r, uint32_t repeat, int64_t now,
                        const AccountRateFields* rates) noexcept;

// ---- Reject coalescing: one entry per (instrument 0..255, side, account 0..7).
struct RejectRepeat {
  int64_t last_ns;  // time of the last record written for the entry
  uint32_t count;   // rejects held back since
  uint8_t reason;
  uint8_t source;
  uint8_t account;
  uint8_t flags;
  int64_t price;
  int64_t qty;
};
static_assert(sizeof(RejectRepeat) == 32);

class RejectCoalescer {
 public:
  static constexpr uint32_t kEntries = kRiskInstruments * 16;
  static constexpr int64_t kWindowNs = 99'999'999;

  // What report_reject writes for one reject, in this order.
  struct Step {
    bool flush = false;  // a record of the entry's held-back rejects first
    RejectReport flushed;
    uint32_t flushed_repeat = 0;
    bool write = false;  // then a record of this reject
    uint32_t repeat = 0;
  };

  static constexpr uint32_t index_of(uint32_t instrument, uint8_t side, uint8_t account) noexcept {
    return instrument * 16 + static_cast<uint32_t>(side) * 8 + account;
  }

  // Decides and updates the entry as if the records it asks for are written.
  Step on_reject(const RejectReport& r, int64_t now) noexcept;
  // Whether the entry holds rejects to flush: older than the window, or any with all.
  // When it does, takes them (count cleared) into out with its repeat count.
  bool take_due(uint32_t index, int64_t now, bool all, RejectReport& out,
                uint32_t& repeat) noexcept;
  bool pending() const noexcept { return pending_; }
  // Recomputes the pending flag after a flush pass.
  void settle_pending() noexcept;
  const RejectRepeat& entry(uint32_t index) const noexcept { return entries_[index]; }

 private:
  RejectReport report_of(uint32_t index) const noexcept;

  RejectRepeat entries_[kEntries] = {};
  bool pending_ = false;
};

// ---- Refusal bookkeeping.
struct RejectLogGate {
  int64_t last_ns = 0;
  uint64_t suppressed = 0;
  uint8_t logged_once = 0;
};

// The strategy view's last refusal of one instrument side.
struct RejectNote {
  int64_t ns = 0;
  uint8_t reason = 0;
};

struct RiskState {
  uint64_t checks_run = 0;
  uint64_t checks_passed = 0;
  uint64_t refusals = 0;
  uint64_t refusals_by_reason[kRejectCodes] = {};  // the status block's cells
  uint64_t records_written = 0;
  uint64_t records_dropped = 0;
  int64_t log_interval_ns = 10'000'000'000;  // one warning line per reason per interval
  RejectLogGate log_gates[kRejectCodes] = {};
  RejectNote notes[kRiskInstruments][2] = {};
  RejectCoalescer coalescer;
};

// The warning line of a refusal, at most one per reason per interval; the lines held back
// are counted and named by the next one.
void log_risk_reject(RiskState& state, RejectReason reason, std::string_view symbol, uint8_t side,
                     int64_t price, int64_t qty, bool replace, int64_t now) noexcept;

// The order as the check sequence sees it.
struct OrderTerms {
  uint32_t instrument = 0;
  uint8_t account = 0;    // where it goes
  uint8_t lag_venue = 0;  // venue whose feed-lag hold applies
  uint8_t side = 0;
  uint8_t order_type = 0;
  uint8_t tif = 0;
  bool reduce_only = false;
  bool replace = false;
  bool flatten = false;
  int64_t price = 0;
  int64_t qty = 0;
  // Quantity whose effect on the position is judged: qty + same-side open for a new order,
  // same-side open + new qty - remaining for a replace (the order is already open).
  int64_t exposure_qty = 0;
  int64_t underlying_qty = 0;  // qty, or new qty - remaining for a replace
  int64_t reserved = 0;        // balance already held by the order
  uint64_t client_id = 0;      // 0 for a new order
};

struct UnderlyingExposure {
  int64_t net = 0;   // position in base units
  int64_t open = 0;  // same-side open quantity in base units
  bool limited = false;
  bool marks_known = true;
};

// ==== Templates over the engine.
namespace risk_detail {

constexpr bool is_spot_like(AssetClass c) noexcept {
  return c == AssetClass::Spot || c == AssetClass::Fx || c == AssetClass::Equity;
}

}  // namespace risk_detail

template <class E>
int64_t fresh_mid(E& e, uint32_t instrument, int64_t now) noexcept {
  if (instrument >= kRiskInstruments) return 0;
  const auto& pr = e.price_record(instrument);
  return fresh_mid_of(pr.mid, pr.mid_ns, e.risk_limits().stale_md_ns, now);
}

template <class E>
FxRate fx_rate(E& e, uint8_t currency, int64_t now) noexcept {
  if (currency >= kPortfolioCurrencies) return FxRate{0, 1};
  const FxSource src = e.fx_source(currency);
  if (src.instrument < 0 || static_cast<uint32_t>(src.instrument) >= kRiskInstruments) {
    return FxRate{0, 1};
  }
  const auto& pr = e.price_record(static_cast<uint32_t>(src.instrument));
  return fx_rate_of(src, pr.mid, pr.mid_ns, e.stale_fx_ns(), now);
}

// The positions and open quantities of underlying u's members, in base units.
template <class E>
[[gnu::noinline]] UnderlyingExposure limited_underlying_exposure(E& e, uint8_t u, uint8_t side,
                                                                 int64_t now) noexcept {
  UnderlyingExposure out;
  out.limited = true;
  const InstrumentTable& table = e.instruments();
  const Portfolio& book = e.portfolio();
  for (const uint32_t m : e.underlying_members(u)) {
    if (m >= kRiskInstruments || m >= table.count) continue;
    const Instrument& ins = table.instruments[m];
    int64_t pos = 0;
    int64_t open = 0;
    const int64_t mid = ins.inverse() ? fresh_mid(e, m, now) : 0;
    if (!base_quantity(ins, book.position(m).position, mid, pos) ||
        !base_quantity(ins, e.open_qty(m, side), mid, open)) {
      out.marks_known = false;
      return out;
    }
    out.net += pos;
    out.open += open;
  }
  return out;
}

// Inline up to the common answer, no limit; the sum over the members is out of line.
template <class E>
UnderlyingExposure underlying_exposure(E& e, uint32_t instrument, uint8_t side,
                                       int64_t now) noexcept {
  if (instrument >= kRiskInstruments) return UnderlyingExposure{};
  const uint8_t u = e.underlying_of(instrument);
  if (u == 0 || e.underlying_max_net(u) <= 0) return UnderlyingExposure{};
  return limited_underlying_exposure(e, u, side, now);
}

// The account of a new order inside the instrument's venue pool (only called when pools
// exist); kAnyAccount when the request names an account outside the pool.
template <class E>
uint8_t choose_account(E& e, const OrderRequest& r, const Instrument& instrument) noexcept {
  const PoolPrimaries& pools = e.pool_primaries();
  const uint8_t venue = instrument.venue;
  if (r.account != kAnyAccount) {
    return account_in_pool(pools, venue, r.account) ? r.account : kAnyAccount;
  }
  uint8_t list[9];
  const uint32_t n = pool_accounts(pools, venue, list);
  if (n <= 1) return venue;
  const uint32_t id = r.instrument;
  const bool market = r.order_type == static_cast<uint8_t>(OrderType::Market);
  const bool balance = id < kRiskInstruments && e.balance_check_active() &&
                       risk_detail::is_spot_like(instrument.asset_class);
  const int64_t balance_price = balance && market ? e.market_mid(id) : r.price;
  const uint32_t kills = e.kill_flags();
  const uint32_t down = e.private_down_mask();
  const uint32_t start = e.pool_rotation(venue) % n;
  uint8_t best = kAnyAccount;
  int64_t best_10s = 0;
  int64_t best_1d = 0;
  for (uint32_t j = 0; j < n; ++j) {
    const uint8_t a = list[(start + j) % n];
    if (a < 32 && (down & (1u << a)) != 0) continue;
    if ((kills & venue_kill_bit(a)) != 0) continue;
    if (balance && !check_balance(e.asset_table(), instrument, a, r.side, balance_price, r.qty, 0,
                                  r.reduce_only != 0, e.portfolio().position(id).position,
                                  e.open_qty(id, r.side))) {
      continue;
    }
    const AccountRateFields f = rate_fields(e.account_rate_view(a));
    if (account_refusal(f) != RejectSource::risk) continue;
    const int64_t h10 = window_headroom(f.windows[0]);
    const int64_t h1d = window_headroom(f.windows[2]);
    if (best == kAnyAccount || h10 > best_10s || (h10 == best_10s && h1d > best_1d)) {
      best = a;
      best_10s = h10;
      best_1d = h1d;
    }
  }
  return best == kAnyAccount ? venue : best;
}

// The check sequence; the first failure wins. Counts the run and, when it passes, the pass.
// Refusals are marked unlikely so that a passing order runs straight through.
// Takes one order token when every other check passed.
template <class E>
RiskVerdict check_order_terms(E& e, const OrderTerms& t, int64_t now) noexcept {
  RiskState& state = e.risk_state();
  ++state.checks_run;
  const auto refuse = [](RejectReason r, RejectSource s = RejectSource::risk) {
    return RiskVerdict{r, s};
  };
  const uint32_t kills = e.kill_flags();
  if ((kills & 1u) != 0) [[unlikely]] {
    return refuse(RejectReason::KillSwitch);
  }
  if ((kills & venue_kill_bit(t.account)) != 0) [[unlikely]] {
    return refuse(RejectReason::VenueKilled);
  }

  const InstrumentTable& table = e.instruments();
  const uint32_t i = t.instrument;
  if (i >= table.count || i >= kRiskInstruments) [[unlikely]] {
    return refuse(RejectReason::InstrumentDisabled);
  }
  const Instrument& ins = table.instruments[i];
  const RiskLimits& lim = e.risk_limits();
  const auto& pr = e.price_record(i);
  const bool market = t.order_type == static_cast<uint8_t>(OrderType::Market);
  const int64_t notional = ins.notional(market ? pr.mid : t.price, t.qty);

  const RejectReason rules = check_instrument_rules(ins, market, t.price, t.qty, notional);
  if (rules != RejectReason::None) [[unlikely]] {
    return refuse(rules);
  }
  if (market_data_stale(lim.stale_md_ns, pr.mid_ns, now)) [[unlikely]] {
    return refuse(RejectReason::StaleMarketData);
  }

  const int64_t position = e.portfolio().position(i).position;
  const int64_t same_side_open = t.exposure_qty - t.qty;
  if (!market && t.lag_venue < 8 && now < e.feed_lag_hold_until(t.lag_venue) &&
      t.tif != static_cast<uint8_t>(TimeInForce::IOC) &&
      t.tif != static_cast<uint8_t>(TimeInForce::FOK) &&
      (t.flatten || !reduces_position(position, t.side, t.qty, same_side_open))) [[unlikely]] {
    return refuse(RejectReason::FeedLag);
  }
  if (!market && outside_band(t.price, pr.collar_low, pr.collar_high)) [[unlikely]] {
    return refuse(RejectReason::PriceCollar);
  }
  if (!market && outside_band(t.price, pr.fat_finger_low, pr.fat_finger_high)) [[unlikely]] {
    return refuse(RejectReason::FatFinger);
  }
  if (lim.max_order_qty > 0 && t.qty > lim.max_order_qty) [[unlikely]] {
    return refuse(RejectReason::MaxOrderQty);
  }
  if (lim.max_order_notional > 0 && notional > lim.max_order_notional) [[unlikely]] {
    return refuse(RejectReason::MaxOrderNotional);
  }

  if (!t.flatten) {
    if (exceeds_max_position(lim.max_position, position, t.side, t.exposure_qty)) [[unlikely]] {
      return refuse(RejectReason::MaxPosition);
    }
    const bool with_position = position == 0 || ((position > 0) == (t.side == 0));
    if (e.exposure_caps_on() && with_position) {
      int64_t amount = notional;
      const uint8_t c = e.currency_index(i);
      if (e.fx_conversion_on() && c != 0) {
        const FxRate fx = fx_rate(e, c, now);
        if (fx.num < 1) [[unlikely]] {
          return refuse(RejectReason::FxRateUnknown);
        }
        amount = to_reporting(notional, fx);
      }
      const Portfolio& book = e.portfolio();
      const bool multi = book.multi_currency();
      const int64_t gross = multi ? book.reporting(PnlTerm::Gross) : book.gross_exposure();
      const int64_t net = multi ? book.reporting(PnlTerm::Net) : book.net_exposure();
      if (exceeds_gross(lim.max_gross_notional, gross, amount)) [[unlikely]] {
        return refuse(RejectReason::MaxGrossNotional);
      }
      if (exceeds_net(lim.max_net_notional, net, t.side, amount)) [[unlikely]] {
        return refuse(RejectReason::MaxNetNotional);
      }
    }
    const UnderlyingExposure u = underlying_exposure(e, i, t.side, now);
    if (u.limited) {
      if (!u.marks_known) [[unlikely]] {
        return refuse(RejectReason::UnderlyingMarkUnknown);
      }
      int64_t added = 0;
      const int64_t mid = ins.inverse() ? fresh_mid(e, i, now) : 0;
      if (!base_quantity(ins, t.underlying_qty, mid, added)) [[unlikely]] {
        return refuse(RejectReason::UnderlyingMarkUnknown);
      }
      if (exceeds_underlying(e.underlying_max_net(e.underlying_of(i)), u.net, t.side,
                             added + u.open)) [[unlikely]] {
        return refuse(RejectReason::MaxUnderlyingNet);
      }
    }
  }

  if (!t.replace && open_orders_full(lim.max_open_orders, e.working_orders(i))) [[unlikely]] {
    return refuse(RejectReason::MaxOpenOrders);
  }
  if (!market && lim.stp && !t.flatten &&
      crosses_own_order(t.side, t.price, e.best_own_price(i, static_cast<uint8_t>(t.side ^ 1))))
      [[unlikely]] {
    return refuse(RejectReason::SelfTradePrevention);
  }
  if (e.balance_check_active() &&
      !check_balance(e.asset_table(), ins, t.account, t.side, market ? e.market_mid(i) : t.price,
                     t.qty, t.reserved, t.reduce_only, position, same_side_open)) [[unlikely]] {
    return refuse(RejectReason::BalanceShort);
  }
  if (!t.replace && e.pool_primaries().any) {
    if (ins.venue != t.account && (kills & venue_kill_bit(ins.venue)) != 0) [[unlikely]] {
      return refuse(RejectReason::VenueKilled);
    }
    if (t.account < 8) {
      const RejectSource s = account_refusal(rate_fields(e.account_rate_view(t.account)));
      if (s != RejectSource::risk) [[unlikely]] {
        return refuse(RejectReason::RateLimit, s);
      }
    }
  }
  if (!e.order_bucket().take(now)) [[unlikely]] {
    return refuse(RejectReason::RateLimit, RejectSource::risk_bucket);
  }
  ++state.checks_passed;
  return RiskVerdict{};
}

template <class E>
OrderTerms new_order_terms(E& e, const OrderRequest& r, uint8_t account, bool flatten) noexcept {
  OrderTerms t;
  t.instrument = r.instrument;
  t.account = account;
  const InstrumentTable& table = e.instruments();
  t.lag_venue = r.instrument < table.count ? table.instruments[r.instrument].venue : kNoVenue;
  t.side = r.side;
  t.order_type = r.order_type;
  t.tif = r.tif;
  t.reduce_only = r.reduce_only != 0;
  t.flatten = flatten;
  t.price = r.price;
  t.qty = r.qty;
  t.exposure_qty = r.qty + (r.instrument < kRiskInstruments ? e.open_qty(r.instrument, r.side) : 0);
  t.underlying_qty = r.qty;
  return t;
}

template <class E>
OrderTerms replace_terms(E& e, const OrderSlot& slot, int64_t reserved, int64_t price,
                         int64_t qty) noexcept {
  OrderTerms t;
  t.instrument = slot.instrument;
  t.account = slot.venue;
  t.lag_venue = slot.venue;
  t.side = slot.side;
  t.order_type = slot.order_type;
  t.tif = slot.tif;
  t.reduce_only = (slot.flags & kSlotReduceOnly) != 0;
  t.replace = true;
  t.price = price;
  t.qty = qty;
  const int64_t remaining = slot.qty - slot.filled;
  const int64_t open =
      slot.instrument < kRiskInstruments ? e.open_qty(slot.instrument, slot.side) : 0;
  t.exposure_qty = open + qty - remaining;
  t.underlying_qty = qty - remaining;
  t.reserved = reserved;
  t.client_id = slot.client_id;
  return t;
}

// The checks of a new order going to account (already chosen); flatten skips the
// position-dependent ones.
template <class E>
RiskVerdict check_new_order(E& e, const OrderRequest& r, uint8_t account, bool flatten,
                            int64_t now) noexcept {
  return check_order_terms(e, new_order_terms(e, r, account, flatten), now);
}

// The checks of a replace of the order in slot to price and qty; reserved is the slot's
// balance reservation. No open-order limit and no pool routing.
template <class E>
RiskVerdict check_replace(E& e, const OrderSlot& slot, int64_t reserved, int64_t price, int64_t qty,
                          int64_t now) noexcept {
  return check_order_terms(e, replace_terms(e, slot, reserved, price, qty), now);
}

// Writes one reject record through the store; for an account 0..7 with its rate view.
template <class E>
bool write_reject_record(E& e, const RejectReport& r, uint32_t repeat, int64_t now) noexcept {
  RejectRecord rec;
  if (r.account < 8) {
    const AccountRateFields f = rate_fields(e.account_rate_view(r.account));
    fill_reject_record(rec, r, repeat, now, &f);
  } else {
    fill_reject_record(rec, r, repeat, now, nullptr);
  }
  RiskState& state = e.risk_state();
  const bool ok = e.store_write(&rec, kRejectRecordBytes);
  ++(ok ? state.records_written : state.records_dropped);
  return ok;
}

// One reject for the store, coalesced per (instrument, side, account): at most one record
// per 100 ms each, the rejects held back meanwhile carried by a later record's repeat count.
template <class E>
void report_reject(E& e, const RejectReport& r, int64_t now) noexcept {
  const RejectCoalescer::Step s = e.risk_state().coalescer.on_reject(r, now);
  if (s.flush) (void)write_reject_record(e, s.flushed, s.flushed_repeat, now);
  if (s.write) (void)write_reject_record(e, r, s.repeat, now);
}

// The periodic step's flush (entries last written more than 100 ms ago) or, with all, the
// session end's.
template <class E>
void flush_reject_repeats(E& e, int64_t now, bool all) noexcept {
  RejectCoalescer& c = e.risk_state().coalescer;
  if (!c.pending()) return;
  RejectReport r;
  uint32_t repeat = 0;
  for (uint32_t k = 0; k < RejectCoalescer::kEntries; ++k) {
    if (c.take_due(k, now, all, r, repeat)) (void)write_reject_record(e, r, repeat, now);
  }
  c.settle_pending();
}

// A refusal of either sender: counted, logged, noted in the strategy view and reported to
// the store.
template <class E>
void handle_risk_refusal(E& e, const RiskVerdict& v, const OrderTerms& t, int64_t now) noexcept {
  RiskState& state = e.risk_state();
  const auto code = static_cast<uint8_t>(v.reason);
  if (code < kRejectCodes) ++state.refusals_by_reason[code];
  ++state.refusals;
  e.count_risk_reject(v.reason);
  const InstrumentTable& table = e.instruments();
  const std::string_view symbol = t.instrument < table.count
                                      ? table.instruments[t.instrument].symbol_view()
                                      : std::string_view{};
  log_risk_reject(state, v.reason, symbol, t.side, t.price, t.qty, t.replace, now);
  const bool known = t.instrument < kRiskInstruments && t.instrument < table.count;
  if (known && t.side < 2) state.notes[t.instrument][t.side] = RejectNote{now, code};
  if (!e.store_enabled()) return;
  RejectReport r;
  r.reason = v.reason;
  r.source = v.source;
  r.instrument = t.instrument;
  r.account = t.account;
  r.side = t.side;
  r.price = t.price;
  r.qty = t.qty;
  r.client_id = t.client_id;
  r.flags = static_cast<uint8_t>((t.replace ? kRejectReplace : 0) |
                                 (t.reduce_only ? kRejectReduceOnly : 0));
  if (known && reduces_position(e.portfolio().position(t.instrument).position, t.side, t.qty,
                                t.exposure_qty - t.qty)) {
    r.flags |= kRejectWouldReduce;
  }
  report_reject(e, r, now);
}

// send_new's risk step: the checks and, on a refusal, its handling. Returns the verdict.
template <class E>
RiskVerdict admit_new_order(E& e, const OrderRequest& r, uint8_t account, bool flatten,
                            int64_t now) noexcept {
  const OrderTerms t = new_order_terms(e, r, account, flatten);
  const RiskVerdict v = check_order_terms(e, t, now);
  if (!v.ok()) handle_risk_refusal(e, v, t, now);
  return v;
}

// send_replace's risk step.
template <class E>
RiskVerdict admit_replace(E& e, const OrderSlot& slot, int64_t reserved, int64_t price, int64_t qty,
                          int64_t now) noexcept {
  const OrderTerms t = replace_terms(e, slot, reserved, price, qty);
  const RiskVerdict v = check_order_terms(e, t, now);
  if (!v.ok()) handle_risk_refusal(e, v, t, now);
  return v;
}

}  // namespace quovix
