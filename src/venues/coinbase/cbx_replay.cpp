// The fill replay: the account's fills re-read over signed REST (GET /fills, one stream
// per instrument) by the replay scheduler, page by page with the venue's cursor, each fill
// not booked yet handed to the engine once. A fill of an order neither the user channel's
// table nor the venue-order-id index names waits for a look-up of that order
// (GET /orders/<id>), whose client_oid tells whether it is one of this system's. The run
// before every open-order round is the fill audit.

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/replay/replay_fill.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/exchange_replies.hpp"
#include "venues/coinbase/exchange_user_frames.hpp"

#include "cb_common_replay.hpp"

namespace quovix::venues::coinbase {
namespace {

// The venue's page size: a page this long may have more behind it.
constexpr uint64_t kXrpPageRows = 100;

ReplayLimits xrp_limits() noexcept {
  ReplayLimits l;
  l.max_window_ms = 86'400'000;  // one query covers a day at most
  l.history_ms = 0;              // no horizon: the venue keeps the account's fills
  l.recent_ms = 0;
  l.archive_keeps_window = 1;
  l.page_rows = static_cast<int64_t>(kXrpPageRows);
  l.cursor_paging = 1;  // newest first within a window, followed by CB-AFTER
  l.max_cursor_pages = 20;
  l.max_pages = 100;
  l.settle_ms = 60'000;
  l.interval_ns = 60'000'000'000;
  l.max_lookups = 16;
  return l;
}

using XrpPage = ReplayPage<FillRow>;

bool xrp_good(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

// The client order a venue order id names: the user channel's table decides when it holds
// the order (0 there is an order of someone else), else the venue-order-id index; 0 none.
uint64_t xrp_client_order(const UserDecoder* decoder, const OrderIdIndex& index,
                          std::string_view order_id) noexcept {
  if (decoder != nullptr) {
    if (const KnownOrder* known = decoder->find(order_id)) return known->client_order_id;
  }
  return index.find(order_id);
}

void xrp_append_time(std::string& target, std::string_view key, int64_t ms) {
  const std::array<char, 24> text = format_utc_timestamp_ms(ms);
  target += key;
  target.append(text.data(), text.size());
}

}  // namespace

void CoinbaseExchangeVenue::setup_replay() {
  ReplaySchedulerBase::Hooks hooks;
  hooks.ready = [this] {
    // Instruments subscribed since the last run get their streams before it starts.
    if (!replay_.running() && replay_.stream_count() != instrument_ids_.size()) {
      replay_.resize_streams(instrument_ids_.size());
    }
    return replay_can_run();
  };
  hooks.now = [this] { return venue_time_ms().first; };
  hooks.query = [this](const ReplayQuery& q) { return query_fills(q); };
  // An open-order round waiting for the fills starts once they are in.
  hooks.done = [this](bool complete) { on_replay_done(complete); };
  hooks.lookup = [this](const ReplayLookup& l) { return lookup_order(l); };
  replay_.setup(config_.name, "fill(s)", std::move(hooks), xrp_limits());
  watch_owed_replay(replay_);
  watch_settle_round(reconcile_);
  replay_.row_hook = [this](uint64_t stream, const FillRow& row) {
    return apply_fill_row(stream, row);
  };
  replay_.order_ref_hook = [this](uint64_t stream, const FillRow& row) {
    return fill_row_order_ref(stream, row);
  };
}

void CoinbaseExchangeVenue::start_fills_replay() {
  if (!replay_.running()) replay_.resize_streams(instrument_ids_.size());
  replay_.set_armed(may_trade() && event_writer_ != nullptr);
  // Without a replay_fills the replay covers what happened since this connect.
  replay_.set_default_start(venue_time_ms().first);
}

void CoinbaseExchangeVenue::stop_fills_replay() { replay_.restart(); }

bool CoinbaseExchangeVenue::replay_fills(int64_t since) { return replay_.replay_from(since); }

void CoinbaseExchangeVenue::seed_replay(int64_t start, std::vector<std::string> execution_ids) {
  replay_.mark_known(start, std::move(execution_ids));
}

bool CoinbaseExchangeVenue::audit_fills() { return replay_.kick_owed(); }

bool CoinbaseExchangeVenue::query_fills(const ReplayQuery& query) noexcept {
  if (rest_ == nullptr || rest_fatal_ != 0) return false;
  if (query.stream >= instrument_ids_.size()) return false;
  bool queued = false;
  try {
    const uint32_t instrument = instrument_ids_[query.stream];
    std::string target = "/fills?product_id=";
    if (symbols_ != nullptr && instrument < kExInstruments) target += symbols_->upper(instrument);
    if (query.window_start > 0) xrp_append_time(target, "&start_date=", query.window_start);
    if (query.window_end > 0) xrp_append_time(target, "&end_date=", query.window_end);
    if (!query.cursor.empty()) {
      target += "&after=";
      target += query.cursor;
    }
    target += "&limit=";
    target += std::to_string(kXrpPageRows);
    queued = rest_request("GET", target, {}, true,
                          [this, query](const net::HttpResponse& r) { on_fills_page(query, r); });
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: as if the queue were full
  }
  return queued || refuse_fills_query(replay_failures_, config_.name);
}

void CoinbaseExchangeVenue::on_fills_page(const ReplayQuery& query,
                                          const net::HttpResponse& r) noexcept {
  if (!replay_.is_current(query)) return;  // an older run's, or a superseded query's
  std::string error;
  try {
    if (!xrp_good(r)) {
      error = rest_failure_text(r);
    } else {
      std::vector<FillRow> rows;
      error = parse_fills_page(r.body, rows);
      if (error.empty()) {
        XrpPage page;
        page.more = rows.size() >= kXrpPageRows;
        const std::string_view after = r.header("CB-AFTER");
        if (!after.empty()) {
          page.cursor = after;
        } else if (!rows.empty()) {
          page.cursor = std::to_string(rows.back().trade_id);
        }
        page.rows.reserve(rows.size());
        for (FillRow& row : rows) {
          const int64_t time = replay_row_time(row.created_ms, query.window_start);
          std::string key = std::to_string(row.trade_id);
          page.rows.push_back(XrpPage::Entry{time, 0, std::move(key), std::move(row)});
        }
        replay_.take_page(query, page);
        return;
      }
    }
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
  }
  ++rest_errors_;
  ++replay_failures_;
  QUOVIX_LOG_ERROR(
      "{}: GET /fills failed ({}); this reconciliation cannot book the fills the user channel "
      "missed",
      config_.name, error);
  if (r.error == net::NetError::none) {
    try {
      const std::string message = reply_message(r.body);
      on_error_reply(static_cast<uint8_t>(classify_exchange_error(r.status, message).error_class()),
                     r.status, message);
    } catch (const std::exception&) {
      // No memory for the venue's message: the page is asked again all the same.
    }
  }
  replay_.on_query_failed(query);
}

std::string CoinbaseExchangeVenue::fill_row_order_ref(uint64_t, const FillRow& row) const {
  // Named already, by the channel or a look-up: nothing to ask. Anything else (a text that
  // is no UUID included) is the venue's to tell.
  if (row.order_id.empty() ||
      xrp_client_order(user_decoder_.get(), venue_order_ids_, row.order_id) != 0) {
    return {};
  }
  return row.order_id;
}

bool CoinbaseExchangeVenue::apply_fill_row(uint64_t stream, const FillRow& row) noexcept {
  if (stream >= instrument_ids_.size()) return false;
  const uint32_t instrument = instrument_ids_[stream];
  // A fill of another product is not this stream's to book.
  if (!row.product_id.empty() && find_product(row.product_id) != instrument) return false;
  const uint64_t client_order_id =
      xrp_client_order(user_decoder_.get(), venue_order_ids_, row.order_id);
  char trade_id[kIntMaxChars];
  const std::size_t trade_len = format_int(row.trade_id, trade_id);
  FillFields f;
  f.client_order_id = ClientOrderId{client_order_id};
  f.venue_order_id = row.order_id;
  f.trade_id = std::string_view(trade_id, trade_len);
  f.side = row.side == "sell" ? 1 : 0;
  f.price = row.price;
  f.qty = row.size;
  f.fee = row.fee;
  f.liquidity = row.liquidity == "M" ? FillLiquidity::Maker : FillLiquidity::Taker;
  f.trade_ms = row.created_ms;
  if (!publish_replayed_fill(event_writer_, venue_id_, config_.name, InstrumentId{instrument}, f,
                             replay_, marks_)) {
    return false;
  }
  ++orders_.order_events;
  ++replayed_fills_;
  // The next tick asks the balances again.
  balances_wanted_.store(true, std::memory_order_relaxed);
  return true;
}

bool CoinbaseExchangeVenue::lookup_order(const ReplayLookup& lookup) noexcept {
  if (rest_ == nullptr || rest_fatal_ != 0 || uuid_key(lookup.order_ref) == 0) {
    return false;
  }
  try {
    return rest_request("GET", "/orders/" + lookup.order_ref, {}, true,
                        [this, lookup](const net::HttpResponse& r) { on_lookup_reply(lookup, r); });
  } catch (const std::exception&) {
    return false;  // no memory for the request: as if the queue were full
  }
}

void CoinbaseExchangeVenue::on_lookup_reply(const ReplayLookup& lookup,
                                            const net::HttpResponse& r) noexcept {
  if (connected_ == 0) return;
  bool read = false;
  OrderRecord order;
  try {
    // An answer about another order says nothing about this one.
    read = xrp_good(r) && parse_order_reply(r.body, order).empty() && order.id == lookup.order_ref;
  } catch (const std::exception&) {
    read = false;
  }
  if (!read) {
    ++rest_errors_;
    std::string message;
    try {
      message = reply_message(r.body);
    } catch (const std::exception&) {
      message.clear();
    }
    QUOVIX_LOG_WARN("{}: GET /orders/{} failed: status={} {}; its fill names no order yet",
                    config_.name, lookup.order_ref, r.status, message);
    replay_.on_lookup_reply(lookup, false);
    return;
  }
  // Answered either way: an order not of this system keeps its fills naming no order.
  if (const std::optional<uint64_t> client = decode_client_oid(order.client_oid)) {
    remember_venue_order_id(lookup.order_ref, *client);
  }
  replay_.on_lookup_reply(lookup, true);
}

}  // namespace quovix::venues::coinbase
