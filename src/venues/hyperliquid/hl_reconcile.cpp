// Reconcile rounds over /info: the open orders and then the positions of every dex the
// session trades, one query after the other, and the spot balances; the order shadows the
// driver lists and drops.

#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl_account_side.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/log/logger.hpp"
#include "venues/hyperliquid/info.hpp"
#include "venues/hyperliquid/private_messages.hpp"

namespace quovix::venues::hyperliquid {
namespace {

// Stands in for a parser's error text when a request fails; the body is then not parsed at all.
constexpr std::string_view kHrcHttpError = "HTTP error";

std::string hrc_decimal(int64_t v) {
  char text[kDecimal8MaxChars];
  return std::string(text, format_decimal8(v, text));
}

}  // namespace

// Points the lookup at the venue's current symbols and id on every call, so a find never runs on
// values set for an earlier one. The result is kNoInstrumentIndex for a coin this session does not
// trade, and callers test for it before they use the index.
uint32_t HyperliquidVenue::AccountSide::instrument_of(HyperliquidVenue& v,
                                                      std::string_view coin) noexcept {
  AccountSide& st = *v.account_side_;
  st.lookup.instruments = v.symbols_;
  st.lookup.venue = v.venue_id_.get();
  return st.lookup.find(coin);
}

// The driver runs the fill audit first (the replay's done hook starts the round).
void HyperliquidVenue::request_reconcile() {
  // An exception from the request ends here as a log line, so the caller gets no sign that the
  // round was not asked.
  try {
    reconcile_.request(kReconcileOrdinary);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: reconcile round not asked: {}", config_.name, e.what());
  }
}

// Appends to out without clearing it. Each entry pairs the order's key with its marks_seq at the
// time of listing.
void HyperliquidVenue::list_shadows(std::vector<ShadowRef>& out) {
  shadows_.for_each([&out](const OrderShadow& s) { out.push_back(ShadowRef{s.key, s.marks_seq}); });
}

// The result of the erase is dropped, so an id that has no shadow goes unreported.
void HyperliquidVenue::drop_shadow(uint64_t client_order_id) {
  (void)shadows_.erase(client_order_id);
}

// ---- open orders and positions ----

bool HyperliquidVenue::fetch_snapshot(uint64_t round) {
  // A query without the account would only be refused by the venue.
  if (connected_ == 0 || !has_rest_road() || config_.api_key.empty()) return false;
  // With no dex there is nothing to ask, so the round is answered as complete from inside this
  // call, before it returns.
  if (dexes_.empty()) {
    reconcile_.on_snapshot_reply(round, true);
    return true;
  }
  // Starts a chain in which each reply sends the next query. With two dexes that is orders 0,
  // orders 1, positions 0, positions 1, and only the last one completes the round.
  return AccountSide::fetch_orders(*this, round, 0);
}

// Sends one query of the chain. False means that no reply will come: d is past the last dex, the
// request was not taken, or building it threw. A caller in the middle of a round must then fail
// that round itself.
bool HyperliquidVenue::AccountSide::fetch_step(HyperliquidVenue& v, std::string_view type,
                                               StepReply reply, uint64_t round,
                                               uint64_t d) noexcept {
  if (d >= v.dexes_.size()) return false;
  try {
    // The callback holds round and d by value, so a late reply still carries the round it was
    // asked for and can be told from the current one.
    const bool sent = v.info(info_body(type, v.config_.api_key, v.dexes_[d]),
                             [&v, reply, round, d](bool ok, std::string_view body) {
                               --v.account_side_->in_flight.snapshot;
                               reply(v, round, d, ok, body);
                             });
    // Only an accepted request is counted as in flight, because only its callback takes the count
    // down again.
    if (sent) {
      ++v.account_side_->in_flight.snapshot;
      ++v.account_side_->counters.snapshot_queries;
    }
    return sent;
  } catch (const std::exception&) {
    return false;  // no memory for the request: as if the queue were full
  }
}

// A reply counts only while the driver is in flight with the same round number. If round 8 is
// running, a reply asked for in round 7 is counted as stale and must change nothing, so both reply
// handlers call this first.
bool HyperliquidVenue::AccountSide::step_current(HyperliquidVenue& v, uint64_t round) noexcept {
  const ReconcileDriver& driver = v.reconcile_;
  if (driver.in_flight() && driver.round() == round) return true;
  ++v.account_side_->counters.stale_replies;
  return false;
}

// Ends the whole round as failed. Callers return straight after it, so no further query of the
// chain is sent.
void HyperliquidVenue::AccountSide::step_failed(HyperliquidVenue& v, uint64_t round,
                                                std::string_view what,
                                                std::string_view error) noexcept {
  ++v.account_side_->counters.snapshot_failures;
  QUOVIX_LOG_WARN("{}: {} failed ({})", v.config_.name, what, error);
  v.reconcile_.on_snapshot_reply(round, false);
}

// Parses the whole body before use sees any row, so a body with a parse error books nothing. An
// exception from parse or use fails the round too. On false the round has already been answered,
// and the caller must not answer it again.
template <class Row, class Use>
bool HyperliquidVenue::AccountSide::read_step(HyperliquidVenue& v, uint64_t round, bool ok,
                                              std::string_view body, RowParser<Row> parse,
                                              std::string_view what, Use&& use) noexcept {
  try {
    std::vector<Row> rows;
    const std::string error = ok ? parse(body, rows) : std::string(kHrcHttpError);
    if (!error.empty()) {
      step_failed(v, round, what, error);
      return false;
    }
    use(rows);
  } catch (const std::exception& e) {
    step_failed(v, round, what, e.what());
    return false;
  }
  return true;
}

void HyperliquidVenue::AccountSide::orders_reply(HyperliquidVenue& v, uint64_t round, uint64_t d,
                                                 bool ok, std::string_view body) noexcept {
  if (!step_current(v, round)) return;
  const auto book = [&v](const std::vector<OpenOrderRow>& rows) {
    for (const OpenOrderRow& row : rows) add_open_order(v, row);
  };
  if (!read_step(v, round, ok, body, &parse_open_orders, "open orders", book)) return;
  ReconcileDriver& driver = v.reconcile_;
  // The orders of every dex come before the first positions query: with two dexes, the reply for d
  // = 0 asks for the orders of dex 1, and the reply for d = 1 asks for the positions of dex 0.
  const bool asked =
      d + 1 < v.dexes_.size() ? fetch_orders(v, round, d + 1) : fetch_positions(v, round, 0);
  // No reply will follow an unsent query, so the round has to be failed here or it would stay in
  // flight.
  if (!asked) driver.on_snapshot_reply(round, false);
}

void HyperliquidVenue::AccountSide::add_open_order(HyperliquidVenue& v,
                                                   const OpenOrderRow& row) noexcept {
  const uint32_t instrument = instrument_of(v, row.coin);
  if (instrument == kNoInstrumentIndex) return;  // a coin this session does not trade
  ReconcileRecord& r = v.reconcile_.add_order_row(instrument);
  r.side = row.is_buy ? 0 : 1;
  // row.size is what is still open: less than the original size gives status 2, an untouched order
  // 1.
  r.status = row.size < row.original_size ? 2 : 1;
  int64_t filled = 0;
  // An original size of 5 with 3 still open gives 2 filled. A difference that overflows or is
  // negative is recorded as 0.
  if (__builtin_sub_overflow(row.original_size, row.size, &filled) || filled < 0) filled = 0;
  r.price = row.limit_price;
  r.qty = row.original_size;
  r.filled = filled;
  const std::optional<uint64_t> id = decode_cloid(row.cloid);
  // An order whose cloid does not decode is still recorded, with client id 0, and touches no
  // shadow.
  r.client_order_id = id ? *id : 0;
  if (id) {
    if (OrderShadow* s = v.shadows_.find(*id)) s->venue_order_id = row.venue_order_id;
  }
  char text[24];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, row.venue_order_id);
  (void)ec;  // 20 digits at most
  const std::size_t len = static_cast<std::size_t>(end - text);
  // The text is copied without a terminator, so it can only be read together with the length set
  // below.
  std::memcpy(r.venue_order_id, text, len);
  r.venue_order_id_len = static_cast<uint8_t>(len);
}

void HyperliquidVenue::AccountSide::positions_reply(HyperliquidVenue& v, uint64_t round, uint64_t d,
                                                    bool ok, std::string_view body) noexcept {
  if (!step_current(v, round)) return;
  const auto book = [&v, d](const std::vector<PositionEntry>& entries) {
    // Coins are resolved once per entry, in step with entries, so the loop over instruments
    // compares plain indexes.
    std::vector<uint32_t> mapped;
    mapped.reserve(entries.size());
    for (const PositionEntry& e : entries) mapped.push_back(instrument_of(v, e.coin));
    // Every subscribed instrument of the dex gets a row: no entry is a flat position.
    const std::string_view dex = v.dexes_[d];
    for (const uint32_t id : v.subscribed_) {
      // The range test must stay first, since coins_ is indexed by id. Instruments of other dexes
      // are left to the reply for their own dex.
      if (id >= kHlInstruments || dex_prefix(v.coins_[id]) != dex) continue;
      int64_t size = 0;
      int64_t entry = 0;
      // The search does not stop at a match, so the last entry for an instrument decides; without
      // any match, size and entry stay 0.
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (mapped[k] != id) continue;
        size = entries[k].size;
        entry = entries[k].entry_price;
      }
      v.reconcile_.add_position_row(id, size, entry);
      QUOVIX_LOG_INFO("{}: {} position {} @ {}", v.config_.name, v.coins_[id], hrc_decimal(size),
                      hrc_decimal(entry));
    }
  };
  if (!read_step(v, round, ok, body, &parse_clearinghouse_state, "positions", book)) return;
  ReconcileDriver& driver = v.reconcile_;
  // The positions of the last dex complete the round; before that, each reply asks for the next
  // dex.
  if (d + 1 >= v.dexes_.size()) {
    driver.on_snapshot_reply(round, true);
    return;
  }
  if (!fetch_positions(v, round, d + 1)) driver.on_snapshot_reply(round, false);
}

// ---- balances ----

bool HyperliquidVenue::fetch_balances(uint64_t round) {
  // False means the query was never tried and the driver was told nothing. Past this line the
  // result is true even when sending fails, because that failure reaches the driver through
  // on_balances_reply.
  if (connected_ == 0 || !has_rest_road() || config_.api_key.empty()) return false;
  bool sent = false;
  try {
    sent = info(info_body("spotClearinghouseState", config_.api_key, {}),
                [this, round](bool ok, std::string_view body) {
                  --account_side_->in_flight.balances;
                  AccountSide::balances_reply(*this, round, ok, body);
                });
  } catch (const std::exception&) {
    sent = false;
  }
  if (sent) {
    ++account_side_->in_flight.balances;
  } else {
    ++account_side_->counters.balance_failures;
    reconcile_.on_balances_reply(round, false, 0);
  }
  return true;
}

// Balances have their own round number and in-flight state in the driver, so a failure here does
// not touch the snapshot round.
void HyperliquidVenue::AccountSide::balances_reply(HyperliquidVenue& v, uint64_t round, bool ok,
                                                   std::string_view body) noexcept {
  ReconcileDriver& driver = v.reconcile_;
  AccountSide& st = *v.account_side_;
  if (!driver.balance_in_flight() || driver.balance_round() != round) {
    ++st.counters.stale_replies;
    return;
  }
  std::string error;
  try {
    std::vector<SpotBalanceEntry> balances;
    error = ok ? parse_spot_clearinghouse_state(body, balances) : std::string(kHrcHttpError);
    if (error.empty()) {
      int64_t free = 0;
      // Checks every row before any is handed over, so one balance out of range rejects the whole
      // reply instead of leaving half a list with the driver.
      for (const SpotBalanceEntry& b : balances) {
        if (__builtin_sub_overflow(b.total, b.hold, &free)) {
          error = "spotClearinghouseState: a balance out of range";
          break;
        }
      }
    }
    if (error.empty()) {
      for (const SpotBalanceEntry& b : balances) {
        BalanceValues values;
        // Cannot overflow after the pass above. A total of 10 with 4 on hold gives free 6, locked
        // 4 and equity 10.
        values.free = b.total - b.hold;
        values.locked = b.hold;
        values.total = b.total;
        values.equity = b.total;
        driver.add_balance(b.coin, values);
      }
      // Success passes on the wall time in ms; the failure paths pass 0.
      driver.on_balances_reply(round, true, v.wall_ms());
      return;
    }
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
  }
  ++st.counters.balance_failures;
  QUOVIX_LOG_WARN("{}: balances failed ({})", v.config_.name, error);
  driver.on_balances_reply(round, false, 0);
}

}  // namespace quovix::venues::hyperliquid
