// The fill replay: the account's fills re-read over REST (GET orders/historical/fills) by
// the replay scheduler, page by page with the venue's cursor, each fill not booked yet
// handed to the engine once. A fill of an order the venue cannot name yet waits for a
// look-up of that order (GET orders/historical/<id>), whose client_order_id tells whether
// it is one of this system's. The run before every open-order round is the fill audit.

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/coinbase/advanced_md_frames.hpp"
#include "quovix/venues/replay/replay_fill.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/coinbase/advanced_rest.hpp"
#include "venues/coinbase/advanced_venue.hpp"

#include "cb_common_replay.hpp"

namespace quovix::venues::coinbase {
namespace {

ReplayLimits arp_limits() noexcept {
  ReplayLimits l;  // no history horizon; 20 cursor pages a window, 100 a run, a run a minute
  l.max_window_ms = 86'400'000;  // one query covers a day at most
  l.page_rows = static_cast<int64_t>(kAdvFillsPageLimit);
  l.cursor_paging = 1;  // newest first within a window, followed by cursor
  return l;
}

using ArpPage = ReplayPage<AdvFillRow>;

bool arp_good(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

}  // namespace

void CoinbaseAdvancedVenue::setup_replay() {
  ReplaySchedulerBase::Hooks hooks;
  hooks.ready = [this] { return replay_ready(); };
  hooks.now = [this] { return venue_now_ms(); };
  hooks.query = [this](const ReplayQuery& q) { return query_fills(q); };
  // An open-order round waiting for the fills starts once they are in.
  hooks.done = [this](bool complete) { reconcile_.on_replay_done(complete); };
  hooks.lookup = [this](const ReplayLookup& l) { return lookup_order(l); };
  replay_.setup(config_.name, "fill(s)", std::move(hooks), arp_limits());
  watch_owed_replay(replay_);
  watch_settle_round(reconcile_);
  replay_.row_hook = [this](uint64_t, const AdvFillRow& row) { return apply_fill_row(row); };
  replay_.order_ref_hook = [this](uint64_t, const AdvFillRow& row) {
    return fill_row_order_ref(row);
  };
  replay_.resize_streams(1);  // one query covers every product of the venue
}

bool CoinbaseAdvancedVenue::replay_ready() const noexcept {
  return may_trade() && !config_.api_key.empty() && connected_ != 0 && rest_ != nullptr &&
         rest_hard_stop_ == 0 && !instrument_ids_.empty();
}

void CoinbaseAdvancedVenue::start_fills_replay() {
  replay_.set_armed(may_trade() && !config_.api_key.empty() && event_writer_ != nullptr);
  // Without a replay_fills the replay covers what happened since this connect.
  replay_.set_default_start(venue_now_ms());
}

void CoinbaseAdvancedVenue::stop_fills_replay() { replay_.restart(); }

bool CoinbaseAdvancedVenue::replay_fills(int64_t since) { return replay_.replay_from(since); }

void CoinbaseAdvancedVenue::seed_replay(int64_t start, std::vector<std::string> execution_ids) {
  replay_.mark_known(start, std::move(execution_ids));
}

bool CoinbaseAdvancedVenue::audit_fills() { return replay_.kick_owed(); }

bool CoinbaseAdvancedVenue::query_fills(const ReplayQuery& query) noexcept {
  if (rest_ == nullptr || rest_hard_stop_ != 0) return false;
  bool queued = false;
  try {
    const std::vector<std::string> products = product_ids();
    queued = rest_request("GET",
                          adv_fills_target(products.data(), products.size(), query.window_start,
                                           query.window_end, query.cursor),
                          {}, true,
                          [this, query](const net::HttpResponse& r) { on_fills_page(query, r); });
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: as if the queue were full
  }
  return queued || refuse_fills_query(status_.replay_failures, config_.name);
}

void CoinbaseAdvancedVenue::on_fills_page(const ReplayQuery& query,
                                          const net::HttpResponse& r) noexcept {
  if (!replay_.is_current(query)) return;  // an older run's, or a superseded query's
  std::string error;
  try {
    if (!arp_good(r)) {
      error = rest_failure_text(r);
    } else {
      std::vector<AdvFillRow> rows;
      ArpPage page;
      error = parse_adv_fills_page(r.body, rows, page.cursor);
      if (error.empty()) {
        page.more = rows.size() >= kAdvFillsPageLimit && !page.cursor.empty();
        page.rows.reserve(rows.size());
        for (AdvFillRow& row : rows) {
          const int64_t time = replay_row_time(row.trade_time_ms, query.window_start);
          std::string key = row.trade_id;
          page.rows.push_back(ArpPage::Entry{time, 0, std::move(key), std::move(row)});
        }
        replay_.take_page(query, page);
        return;
      }
    }
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
  }
  ++rest_errors_;
  ++status_.replay_failures;
  QUOVIX_LOG_ERROR(
      "{}: GET fills failed ({}); this reconciliation cannot book the fills the user channel "
      "missed",
      config_.name, error);
  if (r.error == net::NetError::none) {
    const std::string text = reply_message_text(r.body);
    apply_failure_action(classify_reply_error(r.status, text).policy, r.status, text);
  }
  replay_.on_query_failed(query);
}

std::string CoinbaseAdvancedVenue::fill_row_order_ref(const AdvFillRow& row) const {
  // A UUID the index names is settled; anything else is the venue's to tell.
  if (row.order_id.empty() || order_ids_.find(row.order_id) != 0) return {};
  return row.order_id;
}

bool CoinbaseAdvancedVenue::apply_fill_row(const AdvFillRow& row) noexcept {
  const uint32_t instrument = instrument_for_product(row.product_id);
  if (instrument == kAdvNoInstrument) return false;  // a product this session does not trade
  const uint64_t client_order_id = order_ids_.find(row.order_id);
  FillFields f;
  f.client_order_id = ClientOrderId{client_order_id};
  f.venue_order_id = row.order_id;
  f.trade_id = row.trade_id;
  f.side = row.side == "SELL" ? 1 : 0;
  f.price = row.price;
  f.qty = row.size;
  f.fee = row.commission;
  f.liquidity = row.liquidity_indicator == "MAKER" ? FillLiquidity::Maker : FillLiquidity::Taker;
  f.trade_ms = row.trade_time_ms;
  if (!publish_replayed_fill(event_writer_, venue_id_, config_.name, InstrumentId{instrument}, f,
                             replay_, marks_)) {
    return false;
  }
  ++orders_.order_events;
  ++status_.replayed_fills;
  reconcile_.balance_tick();
  return true;
}

bool CoinbaseAdvancedVenue::lookup_order(const ReplayLookup& lookup) noexcept {
  if (rest_ == nullptr || rest_hard_stop_ != 0 || lookup.order_ref.empty()) return false;
  try {
    return rest_request("GET", adv_order_target(lookup.order_ref), {}, true,
                        [this, lookup](const net::HttpResponse& r) { on_lookup_reply(lookup, r); });
  } catch (const std::exception&) {
    return false;  // no memory for the request: as if the queue were full
  }
}

void CoinbaseAdvancedVenue::on_lookup_reply(const ReplayLookup& lookup,
                                            const net::HttpResponse& r) noexcept {
  if (connected_ == 0) return;
  bool read = false;
  AdvOrderRow row;
  try {
    // An answer about another order says nothing about this one.
    read = arp_good(r) && parse_adv_order_reply(r.body, row).empty() &&
           row.order_id == lookup.order_ref;
  } catch (const std::exception&) {
    read = false;
  }
  if (!read) {
    ++rest_errors_;
    QUOVIX_LOG_WARN("{}: order {} lookup failed: status={}; its fill names no order yet",
                    config_.name, lookup.order_ref, r.status);
    replay_.on_lookup_reply(lookup, false);
    return;
  }
  // Answered either way: an order not of this system keeps its fills naming no order.
  const ParsedClientOrderId client = parse_client_order_id(row.client_order_id);
  if (client.ok) remember_order_id(lookup.order_ref, client.id.get());
  replay_.on_lookup_reply(lookup, true);
}

}  // namespace quovix::venues::coinbase
