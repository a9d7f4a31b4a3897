// Reconcile rounds: the open orders and positions of every currency, the account
// summaries, the order shadows; and what the loss of the private channel fails.

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "deribit_account_side.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/asset_balances.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/deribit/private_frame.hpp"

namespace quovix::venues::deribit {
namespace {

// How long a replay run cut off by the loss of the channel waits before it is tried again: five
// seconds.
constexpr int64_t kRecReplayRetryNs = 5'000'000'000;

// An error can show in the header or in the frame's status; either one is enough to fail the
// request.
bool rec_error(const PrivateFrameResult& reply) noexcept {
  return reply.header.has_error || reply.status == MdFrameKind::ErrorReply;
}

// A request of the snapshot or balance rounds into the request buffer: params are the
// currency (when given) and the access token. Its length, 0 when it did not fit.
std::size_t rec_write(char* buffer, int64_t id, std::string_view method, std::string_view currency,
                      std::string_view token) noexcept {
  // The writer is bounded by kRequestBufferBytes, so the buffer passed in must be at least that
  // large. The token goes last because that call also yields the finished length.
  JsonWriter w(buffer, kRequestBufferBytes);
  begin_request(w, id, method);
  if (!currency.empty()) w.key("currency").string_value(currency);
  return write_access_token(w, token);
}

}  // namespace

int32_t DeribitVenue::AccountSide::find_instrument(const DeribitVenue& v,
                                                   std::string_view name) noexcept {
  // The symbol table may know a name whose index lies beyond the loaded instruments. Such an index
  // is turned into -1, so callers can use any other result to index the instrument table directly.
  if (v.symbols_ == nullptr || v.instruments_ == nullptr) return -1;
  const int32_t found = v.symbols_->find(v.venue_id_.get(), name);
  if (found < 0 || static_cast<uint32_t>(found) >= v.instruments_->count) return -1;
  return found;
}

void DeribitVenue::request_reconcile() { reconcile_.request(kReconcileOrdinary); }

// ---- open orders and positions ----

bool DeribitVenue::fetch_snapshot(uint64_t round) {
  // Refused before any state is touched, so a round that could not start leaves the previous
  // figures as they were.
  if (!connected() || !private_ready()) return false;
  AccountSide& a = *account_side_;
  // All state of the round is reset before the first request leaves. The zeroed positions matter
  // at the end: an instrument that no reply mentions is reported as flat, not with the size of an
  // earlier round.
  a.snapshot_round = round;
  a.snapshot_outstanding = 0;
  a.snapshot_failed = false;
  a.position_size.fill(0);
  a.position_price.fill(0);
  const std::vector<std::string>& currencies = config_.currencies;
  // Two requests go out per currency, so three currencies make six replies to wait for. The index
  // added to each first id is what route_reply checks its ranges against.
  for (std::size_t i = 0; i < currencies.size(); ++i) {
    const auto id = static_cast<int64_t>(i);
    std::size_t len = rec_write(request_, kIdOpenOrdersFirst + id,
                                "private/get_open_orders_by_currency", currencies[i], access_token());
    if (send_request(len, request_, "get_open_orders_by_currency")) {
      ++a.snapshot_outstanding;
    } else {
      // The remaining requests are still sent, but the round is already marked and will be
      // reported as failed once the replies are in.
      a.snapshot_failed = true;
    }
    len = rec_write(request_, kIdPositionsFirst + id, "private/get_positions", currencies[i],
                    access_token());
    if (send_request(len, request_, "get_positions")) {
      ++a.snapshot_outstanding;
    } else {
      a.snapshot_failed = true;
    }
  }
  // One request sent is enough, since its reply will close the round. With none sent no reply
  // would come to close it, so the caller must learn it here.
  if (a.snapshot_outstanding > 0) return true;
  QUOVIX_LOG_WARN("{}: could not request open orders", config_.name);
  return false;
}

void DeribitVenue::handle_snapshot_reply(const PrivateFrameResult& reply,
                                         std::string_view text) noexcept {
  // This works because route_reply lets only the two snapshot ranges through, and it relies on the
  // position ids lying above those of the open orders.
  const bool positions = reply.header.id >= kIdPositionsFirst;
  const bool error = rec_error(reply);
  if (error) {
    QUOVIX_LOG_WARN("{}: {} failed: {} {}", config_.name,
                    positions ? "get_positions" : "get_open_orders_by_currency",
                    reply.header.error_code, reply.header.error_message);
  }
  AccountSide& a = *account_side_;
  // After a loss of the channel, or once another round has begun, the reply must not add rows or
  // lower the count. An error has been logged by then all the same.
  if (a.snapshot_outstanding == 0 || !reconcile_.in_flight() ||
      reconcile_.round() != a.snapshot_round) {
    return;
  }
  if (error) {
    a.snapshot_failed = true;
  } else {
    // Routing needed only the header. The rows are read here in a second pass over the same text,
    // each handed to the account side as it is parsed.
    ReconcileStatus status;
    if (positions) {
      status = parse_positions(private_parser(), text.size(), text.data(),
                               [this](const PositionRecord& r) { AccountSide::add_position(*this, r); });
    } else {
      status = parse_open_orders(
          private_parser(), text.size(), text.data(),
          [this](const OpenOrderRecord& r) { AccountSide::add_open_order(*this, r); });
    }
    // Rows read before the fault have already been added, so the whole round has to be marked as
    // failed.
    if (status != ReconcileStatus::Ok) a.snapshot_failed = true;
  }
  // Reached after failures too; a reply left uncounted would keep the round open.
  AccountSide::snapshot_reply_done(*this);
}

void DeribitVenue::AccountSide::add_open_order(DeribitVenue& v, const OpenOrderRecord& o) noexcept {
  const int32_t found = find_instrument(v, o.instrument_name);
  // An order on an instrument that is not loaded has no index to file it under and is left out of
  // the round.
  if (found < 0) return;
  const auto instrument = static_cast<uint32_t>(found);
  const int64_t multiplier = v.instruments_->instruments[instrument].contract_multiplier;
  ReconcileRecord& r = v.reconcile_.add_order_row(instrument);
  // Any direction other than "sell" is taken as a buy.
  r.side = o.direction == "sell" ? 1 : 0;
  // A label that does not parse was not made by this client order id scheme; the row then keeps
  // its default client id and is known by its venue id.
  const ParsedClientOrderId id = parse_client_order_id(o.label);
  if (id.ok) {
    // An edited order's label still names the first order: the table knows its latest.
    const uint64_t latest = v.labels_.find(id.id.get());
    r.client_order_id = latest != 0 ? latest : id.id.get();
  }
  Text40 venue_id;
  copy_text40(venue_id, o.order_id);
  std::memcpy(r.venue_order_id, venue_id.data, sizeof r.venue_order_id);
  r.venue_order_id_len = venue_id.len;
  r.price = o.price;
  // Both amounts go through the same multiplier, so quantity and filled stay comparable.
  r.qty = rescale_to_e8(o.amount, multiplier);
  r.filled = rescale_to_e8(o.filled_amount, multiplier);
  // 2 marks an order that is partly filled, 1 one with no fill yet: 3 filled out of 10 gives 2.
  r.status = r.filled > 0 ? 2 : 1;
}

void DeribitVenue::AccountSide::add_position(DeribitVenue& v, const PositionRecord& p) noexcept {
  const int32_t found = find_instrument(v, p.instrument_name);
  // find_instrument checks against the loaded table only. The position arrays have a fixed size of
  // kDeribitInstruments, so they need this second bound.
  if (found < 0 || static_cast<uint32_t>(found) >= kDeribitInstruments) return;
  const auto instrument = static_cast<uint32_t>(found);
  AccountSide& a = *v.account_side_;
  // Kept aside and not added as a row yet; snapshot_reply_done writes the rows once every reply is
  // in.
  a.position_size[instrument] =
      rescale_to_e8(p.size, v.instruments_->instruments[instrument].contract_multiplier);
  a.position_price[instrument] = p.average_price;
}

void DeribitVenue::AccountSide::snapshot_reply_done(DeribitVenue& v) noexcept {
  AccountSide& a = *v.account_side_;
  // Closes the round on the last reply only. A single failure fails all of it, because the orders
  // of a currency that was not fetched would otherwise look as if they were gone.
  if (a.snapshot_outstanding > 0) --a.snapshot_outstanding;
  if (a.snapshot_outstanding > 0) return;
  if (a.snapshot_failed) {
    QUOVIX_LOG_WARN("{}: open orders or positions could not be fetched for every currency",
                    v.config_.name);
    v.reconcile_.on_snapshot_reply(a.snapshot_round, false);
    return;
  }
  // Every subscribed instrument within the array gets a row, including those of size 0, so a
  // position closed in the meantime is seen as closed. Positions on other instruments are not
  // reported.
  for (const uint32_t instrument : v.subscribed_) {
    if (instrument >= kDeribitInstruments) continue;
    v.reconcile_.add_position_row(instrument, a.position_size[instrument],
                                  a.position_price[instrument]);
  }
  v.reconcile_.on_snapshot_reply(a.snapshot_round, true);
}

// ---- balances ----

bool DeribitVenue::fetch_balances(uint64_t round) {
  if (!connected() || !private_ready()) return false;
  const std::size_t len =
      rec_write(request_, kIdAccountSummaries, "private/get_account_summaries", {}, access_token());
  // A length of 0 means the request did not fit and must not be sent. The wait is recorded only
  // after a successful send, so a failed one leaves no reply expected.
  if (len != 0 && send_private(request_, len)) {
    AccountSide& a = *account_side_;
    a.balance_round = round;
    a.balance_in_flight = true;
    return true;
  }
  QUOVIX_LOG_WARN("{}: could not ask for the account summaries", config_.name);
  return false;
}

void DeribitVenue::handle_account_summaries(const PrivateFrameResult& reply,
                                            std::string_view text) noexcept {
  const bool error = rec_error(reply);
  if (error) {
    QUOVIX_LOG_WARN("{}: get_account_summaries failed: {} {}", config_.name,
                    reply.header.error_code, reply.header.error_message);
  }
  AccountSide& a = *account_side_;
  // The flag is cleared before the round is compared, so a reply to an outdated round ends the
  // wait without changing any balance.
  if (!a.balance_in_flight) return;
  a.balance_in_flight = false;
  if (!reconcile_.balance_in_flight() || reconcile_.balance_round() != a.balance_round) return;
  if (error) {
    reconcile_.on_balances_reply(a.balance_round, false, venue_clock_ms().venue_ms);
    return;
  }
  int64_t us_out = 0;
  // Lives as long as this one reply and is shared by all its currencies, which is what limits the
  // USD row to one.
  bool usd_added = false;
  const ReconcileStatus status = parse_account_summaries(
      private_parser(), text.size(), text.data(), us_out,
      [this, &usd_added](const PortfolioRecord& p) { AccountSide::add_portfolio(*this, p, usd_added); });
  const bool ok = status == ReconcileStatus::Ok;
  if (!ok) QUOVIX_LOG_WARN("{}: get_account_summaries reply could not be parsed", config_.name);
  // The venue's send time in microseconds is rounded up to milliseconds: 1234001 becomes 1235.
  // Without one, the venue clock stands in.
  const int64_t time_ms = us_out > 0 ? (us_out + 999) / 1000 : venue_clock_ms().venue_ms;
  reconcile_.on_balances_reply(a.balance_round, ok, time_ms);
}

// The currency's own amounts, kept for the venue's assets only; under cross collateral the
// account's USD figures once, from the first currency that carries them.
void DeribitVenue::AccountSide::add_portfolio(DeribitVenue& v, const PortfolioRecord& p,
                                              bool& usd_added) noexcept {
  BalanceValues own;
  own.free = p.available_funds;
  own.locked = p.initial_margin;
  own.total = p.balance;
  own.equity = p.equity;
  own.maintenance = p.maintenance_margin;
  v.reconcile_.add_balance(p.currency, own, 0);
  if (usd_added || p.cross_collateral == 0) return;
  usd_added = true;
  BalanceValues usd;
  usd.free = p.usd_available;
  usd.locked = p.usd_initial_margin;
  usd.total = p.usd_margin_balance;
  usd.equity = p.usd_equity;
  usd.maintenance = p.usd_maintenance_margin;
  v.reconcile_.add_balance("USD", usd, kBalanceRowAccount);
}

// ---- fill audit, shadows ----

bool DeribitVenue::audit_fills() { return account_side_->replay.kick_owed(); }

void DeribitVenue::list_shadows(std::vector<ShadowRef>& out) {
  for (std::size_t i = 0; i < kOrderTableSlots; ++i) {
    const OrderShadow& s = orders_.slot(i);
    // Appends to the caller's list without clearing it. Empty slots are passed over, so the scan
    // covers the whole table whatever the number of orders.
    if (s.used != 0) out.push_back(ShadowRef{s.key, s.mark_sequence});
  }
}

void DeribitVenue::drop_shadow(uint64_t client_order_id) {
  // Goes through the same helper as the frame handler, so the label entry is handled along with
  // the order.
  drop_order(orders_, labels_, client_order_id);
}

// ---- the private channel lost ----

// Every reply these waited for was to come on the lost channel.
void DeribitVenue::on_private_lost() noexcept {
  AccountSide& a = *account_side_;
  // A run in progress is stopped first. The debt is then noted whether or not one was running, and
  // audit_fills starts the owed run later.
  if (a.replay.running()) a.replay.abandon_run(kRecReplayRetryNs);
  a.replay.owe();  // trades may pass unseen until a run after its return
  // With nothing outstanding, handle_snapshot_reply ignores a reply that still turns up.
  a.snapshot_outstanding = 0;
  if (reconcile_.in_flight() || reconcile_.replaying()) {
    reconcile_.abandon("lost with its connection");
  }
  // The balance wait is separate from the order round and has to be failed by itself. The time is
  // 0 because no reply brought one.
  if (a.balance_in_flight) {
    a.balance_in_flight = false;
    reconcile_.on_balances_reply(a.balance_round, false, 0);
  }
  // Comes last, when every wait on the lost channel has been ended, and only if the configuration
  // asks for it.
  if (config_.cancel_on_order_channel_loss != 0) cancel_all_async();
}

}  // namespace quovix::venues::deribit
