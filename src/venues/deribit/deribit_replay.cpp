// The fill replay: the account's trades per currency and time window, asked on the private
// connection with private/get_user_trades_by_currency_and_time and booked once each (a
// trade id is unique across the account, so it is the row's key as the store keeps it).

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "deribit_account_side.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/deribit/private_frame.hpp"

namespace quovix::venues::deribit {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// Windows are open-ended; one older than 23 hours must be asked with "historical".
ReplayLimits rpl_limits() noexcept {
  ReplayLimits l;
  l.max_window_ms = 0;
  l.history_ms = 0;
  l.recent_ms = 82'800'000;
  l.archive_keeps_window = 1;
  l.page_rows = 0;  // the reply says whether more follow
  l.cursor_paging = 0;
  l.max_cursor_pages = 20;
  l.max_pages = 100;
  l.settle_ms = 60'000;
  l.interval_ns = 60'000'000'000;
  l.max_lookups = 16;
  return l;
}

// An open window asks up to a minute past the reference, so that the venue's clock running
// ahead of ours loses nothing.
constexpr int64_t kRplOpenEndMs = 60'000;
constexpr int64_t kRplPageTrades = 1000;

// {"result":{"trades":[...],"has_more":bool}} into page: the session's trades, in reply
// order, with their texts copied. False when anything could not be read.
bool rpl_read_page(od::parser& parser, std::string_view text,
                   const InstrumentIndex& symbols, const InstrumentTable& instruments,
                   uint8_t venue, DeribitReplayPage& page) {
  page.rows.clear();
  page.cursor.clear();
  od::document doc;
  od::object root;
  od::object result;
  const simdjson::padded_string_view view(text.data(), text.size(), text.size() + kMdFramePadding);
  if (parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS ||
      root.find_field_unordered("result").get_object().get(result) != SUCCESS) {
    return false;
  }
  bool has_trades = false;
  bool has_more = false;
  for (auto field : result) {
    std::string_view key;
    if (field.unescaped_key().get(key) != SUCCESS) return false;
    if (key == "trades") {
      od::array trades;
      if (field.value().get_array().get(trades) != SUCCESS) return false;
      has_trades = true;
      for (auto item : trades) {
        od::object o;
        if (std::move(item).get_object().get(o) != SUCCESS) return false;
        UserTradeRecord record;
        bool ours = false;
        if (!parse_user_trades(o, symbols, instruments, venue, record, ours)) return false;
        if (!ours) continue;
        DeribitReplayPage::Entry& e = page.rows.emplace_back();
        e.time = record.timestamp_ms;
        e.key.assign(record.trade_id);
        e.row.trade_id.assign(record.trade_id);
        e.row.order_id.assign(record.order_id);
        record.trade_id = {};
        record.order_id = {};
        e.row.record = record;
      }
    } else if (key == "has_more") {
      if (field.value().get_bool().get(page.more) != SUCCESS) return false;
      has_more = true;
    }
    // Any other member is skipped as the walk moves on.
  }
  return has_trades && has_more;
}

}  // namespace

DeribitVenue::AccountSide::AccountSide(DeribitVenue& v)
    : venue(&v), replay([&v] { return v.monotonic_ns(); }) {
  ReplaySchedulerBase::Hooks hooks;
  hooks.ready = [&v] { return replay_ready(v); };
  hooks.now = [&v] { return v.venue_clock_ms().venue_ms; };
  hooks.query = [&v](const ReplayQuery& q) { return query_executions(v, q); };
  hooks.done = [&v](bool ok) { on_replay_done(v, ok); };
  replay.setup(v.config_.name, "execution(s)", std::move(hooks), rpl_limits());
  replay.row_hook = [&v](uint64_t, const DeribitReplayRow& row) {
    return apply_replayed_trade(v, row);
  };
  const std::size_t streams = v.config_.currencies.size();
  replay.resize_streams(streams);
  last_query.resize(streams);
  outstanding_id.assign(streams, 0);
  // The configuration does not change: a traded account's replay is armed from the start,
  // and its ready hook waits for connect and the private channel.
  replay.set_armed(v.config_.trades_account());
}

ReplaySchedulerBase& DeribitVenue::fill_replay() noexcept { return account_side_->replay; }

bool DeribitVenue::AccountSide::replay_ready(const DeribitVenue& v) noexcept {
  return !v.config_.dry_run && v.connected() && v.private_ready() && !v.config_.currencies.empty();
}

bool DeribitVenue::AccountSide::query_executions(DeribitVenue& v, const ReplayQuery& q) noexcept {
  const std::vector<std::string>& currencies = v.config_.currencies;
  if (q.stream >= currencies.size() || !v.private_ready()) return false;
  AccountSide& a = *v.account_side_;
  const int64_t id = kIdReplayFirst + static_cast<int64_t>(q.stream) +
                     static_cast<int64_t>(a.queries_sent * currencies.size());
  ++a.queries_sent;
  bool sent = false;
  try {
    a.last_query[q.stream] = q;
    a.outstanding_id[q.stream] = id;
    JsonWriter w(v.request_, kRequestBufferBytes);
    begin_request(w, id, "private/get_user_trades_by_currency_and_time");
    w.key("currency").string_value(currencies[q.stream]);
    w.key("kind").string_value("any");
    w.key("start_timestamp").int_value(q.window_start < 1 ? 1 : q.window_start);
    w.key("end_timestamp").int_value(q.window_end != 0 ? q.window_end : q.now + kRplOpenEndMs);
    w.key("count").int_value(kRplPageTrades);
    w.key("sorting").string_value("asc");
    w.key("historical").bool_value(q.archive);
    const std::size_t len = write_access_token(w, v.access_token());
    sent = len != 0 && v.send_private(v.request_, len);
  } catch (const std::exception&) {
    sent = false;  // no memory for the query's copy
  }
  if (sent) return true;
  ++v.status_.replay_failures;
  QUOVIX_LOG_ERROR("{}: could not ask for the {} executions", v.config_.name,
                   currencies[q.stream]);
  return false;
}

void DeribitVenue::handle_executions_response(std::string_view text,
                                              const RpcHeader& header) noexcept {
  AccountSide& a = *account_side_;
  const auto n = static_cast<int64_t>(config_.currencies.size());
  if (n == 0 || header.id < kIdReplayFirst) return;
  const auto stream = static_cast<std::size_t>((header.id - kIdReplayFirst) % n);
  if (stream >= a.outstanding_id.size() || a.outstanding_id[stream] != header.id) return;
  const ReplayQuery& query = a.last_query[stream];
  if (!a.replay.is_current(query)) return;
  if (header.has_error) {
    QUOVIX_LOG_ERROR(
        "{}: get_user_trades_by_currency_and_time failed: {} {}; this reconciliation cannot "
        "book the fills the private stream missed",
        config_.name, header.error_code, header.error_message);
    ++status_.replay_failures;
    a.replay.on_query_failed(query);
    return;
  }
  bool read = false;
  try {
    read = symbols_ != nullptr && instruments_ != nullptr &&
           rpl_read_page(private_parser(), text, *symbols_, *instruments_,
                         venue_id_.get(), a.page);
    if (read) {
      // take_page may send the next query, which overwrites the stored one.
      const ReplayQuery asked = query;
      a.replay.take_page(asked, a.page);
      a.page.rows.clear();
      return;
    }
  } catch (const std::exception&) {
    read = false;  // no memory for the page
  }
  a.page.rows.clear();
  QUOVIX_LOG_ERROR("{}: get_user_trades_by_currency_and_time reply could not be parsed",
                   config_.name);
  ++status_.replay_failures;
  a.replay.on_query_failed(query);
}

bool DeribitVenue::AccountSide::apply_replayed_trade(DeribitVenue& v,
                                                     const DeribitReplayRow& row) noexcept {
  const UserTradeRecord& t = row.record;
  if (t.instrument == kNoInstrumentIndex) return false;
  uint64_t client_order_id = t.client_order_id;
  if (client_order_id != 0) {
    // An edited order's trades carry the first order's label.
    const uint64_t latest = v.labels_.find(client_order_id);
    if (latest != 0) client_order_id = latest;
  }
  uint8_t side = t.side;
  const OrderShadow* order = client_order_id != 0 ? v.orders_.find(client_order_id) : nullptr;
  if (order != nullptr) side = order->side != 0 ? 1 : 0;
  FillFields f;
  f.client_order_id = ClientOrderId{client_order_id};
  f.venue_order_id = row.order_id;
  f.trade_id = row.trade_id;
  f.side = side;
  f.price = t.price;
  f.qty = t.quantity;
  f.fee = t.fee;
  f.fee_asset = static_cast<FeeAsset>(t.fee_asset);
  f.liquidity = static_cast<FillLiquidity>(t.liquidity);
  f.trade_ms = t.timestamp_ms;
  if (v.event_writer_ == nullptr ||
      !emit_fill(*v.event_writer_, v.venue_id_, InstrumentId{t.instrument}, f)) {
    v.account_side_->replay.row_unpublished();  // read again by the retry, not lost
    return false;
  }
  ++v.status_.order_events;
  ++v.status_.replayed_fills;
  return true;
}

// A snapshot round waiting for the replay starts now.
void DeribitVenue::AccountSide::on_replay_done(DeribitVenue& v, bool ok) noexcept {
  v.reconcile_.on_replay_done(ok);
}

bool DeribitVenue::replay_fills(int64_t since) {
  ReplayScheduler<DeribitReplayRow>& replay = account_side_->replay;
  if (since > 0) {
    if (replay.running()) return replay.armed();
    replay.rewind(since);
  }
  return replay.kick_owed();
}

void DeribitVenue::seed_replay(int64_t start, std::vector<std::string> execution_ids) {
  account_side_->replay.mark_known(start, std::move(execution_ids));
}

void DeribitVenue::tick_account(int64_t now) noexcept { account_side_->replay.check_timeouts(now); }

void DeribitVenue::disconnect_account() noexcept {
  AccountSide& a = *account_side_;
  a.replay.restart();
  a.replay.set_armed(config_.trades_account());
  a.outstanding_id.assign(a.outstanding_id.size(), 0);
  a.snapshot_outstanding = 0;
  a.snapshot_failed = false;
  a.balance_in_flight = false;
}

}  // namespace quovix::venues::deribit
