// The account stream: its link states and the rounds they ask for, the two account
// subscriptions with the auth token and Live on their second confirmation, and what its
// messages bring: order states become acknowledgements and ends, trades become fills. An
// end whose fills have not all come is held on its shadow until they have (or the tick's
// wait runs out). The trades a "subscribed/" message carries are replayed fills: they are
// what the account traded while no session was open. Venue thread only; the message path
// allocates nothing and never throws.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "lt_links.hpp"
#include "lt_private_side.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/private_link_report.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr int64_t kLpNsPerUs = 1000;
constexpr int64_t kLpNsPerMs = 1'000'000;
constexpr std::size_t kLpMalformedPreview = 200;
constexpr std::size_t kLpSubscribeBytes = 512;
constexpr std::size_t kLpIdText = 24;
constexpr std::size_t kLpTradeText = 24;
constexpr uint32_t kLpNoInstrument = 0xffff'ffffu;

// A reason byte of the end states 3 ("canceled-..." before the order ever rested).
struct LpRefusal {
  std::string_view status;
  RejectReason reason;
};
constexpr LpRefusal kLpRefusals[] = {
    {"canceled-post-only", RejectReason::PostOnlyWouldCross},
    {"canceled-margin-not-allowed", RejectReason::InsufficientBalance},
    {"canceled-invalid-balance", RejectReason::InsufficientBalance},
    {"canceled-self-trade", RejectReason::SelfTradePrevention},
};

RejectReason lp_refusal_reason(std::string_view status) noexcept {
  for (const LpRefusal& r : kLpRefusals) {
    if (r.status == status) return r.reason;
  }
  return RejectReason::VenueReject;
}

bool lp_mentions_auth(std::string_view text) noexcept {
  constexpr std::string_view kWord = "auth";
  if (text.size() < kWord.size()) return false;
  for (std::size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < kWord.size()) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kWord[k]) break;
      ++k;
    }
    if (k == kWord.size()) return true;
  }
  return false;
}

// x 1000 (venue microseconds to ns), 0 when not positive or out of range.
int64_t lp_us_to_ns(int64_t us) noexcept {
  int64_t ns = 0;
  if (us <= 0 || __builtin_mul_overflow(us, kLpNsPerUs, &ns)) return 0;
  return ns;
}

int64_t lp_ms_to_ns(int64_t ms) noexcept {
  int64_t ns = 0;
  if (ms <= 0 || __builtin_mul_overflow(ms, kLpNsPerMs, &ns)) return 0;
  return ns;
}

// usd_amount x fee / 1e6 in 128 bits, truncated toward zero; clamped to 64 bits.
int64_t lp_fee(int64_t usd_amount, int64_t fee_ppm) noexcept {
  const __int128 q = static_cast<__int128>(usd_amount) * fee_ppm / 1'000'000;
  if (q > INT64_MAX) return INT64_MAX;
  if (q < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(q);
}

}  // namespace

void LighterVenue::PrivateSide::on_construct(LighterVenue& v) {
  PrivateSide& side = *v.private_stream_;
  side.reader = std::make_unique<MessageReader>(v.config_.account_index, kAccountReaderBytes);
  side.booked = std::make_unique<BookedTrade[]>(kBookedTradeSlots);
  if (v.private_side_) side.open_lags.reserve(kLatencySamplesMax);
}

// ---- link states ----

void LighterVenue::on_private_state(uint8_t connection_state) noexcept {
  // A reconnect is a loss to the engine, never Connecting.
  take_private_link_report(
      private_link_, status_.user_state, private_ever_live_, connection_state, event_writer_,
      venue_id_, config_.name,
      [this](uint8_t reason) {
        // Live only once the channels are confirmed: their snapshots brought the trades.
        private_lost_ms_ = 0;
        ask_reconcile(reason);
      },
      [this] {
        // Back from a silence: nothing was lost that the engine must hear about.
        if (private_ever_live_ == 0) ask_reconcile(kReconcileStartupSweep);
        private_ever_live_ = 1;
      },
      [this] {
        private_stream_->confirmations = 0;
        if (private_lost_ms_ == 0) private_lost_ms_ = wall_ms();
      });
}

// ---- the subscriptions ----

bool LighterVenue::send_private(const char* data, std::size_t len) noexcept {
  PrivateSide& side = *private_stream_;
  if (side.sends != nullptr) {
    try {
      side.sends->emplace_back(data, len);
    } catch (const std::exception&) {
      // a test's record only
    }
  }
  if (!links_) return false;
  return links_->priv.send_text(data, len, links_->private_send_failures);
}

void LighterVenue::on_private_open() noexcept {
  PrivateSide& side = *private_stream_;
  side.confirmations = 0;
  const std::string& token = current_auth_token();
  if (token.empty()) {
    fatal_venue_error("could not sign the auth token");
    return;
  }
  // The orders channel carries the token; the text is wiped once sent (the recorder only
  // ever sees what the connection receives).
  char orders[kLpSubscribeBytes];
  char trades[kLpSubscribeBytes];
  const auto o = fmt::format_to_n(orders, sizeof orders - 1,
                                  "{{\"type\":\"{}\",\"channel\":\"{}/{}\",\"auth\":\"{}\"}}",
                                  "subscribe", "account_all_orders", config_.account_index, token);
  const auto t =
      fmt::format_to_n(trades, sizeof trades - 1, "{{\"type\":\"{}\",\"channel\":\"{}/{}\"}}",
                       "subscribe", "account_all_trades", config_.account_index);
  bool sent = false;
  if (o.size < sizeof orders && t.size < sizeof trades) {
    sent = send_private(orders, o.size) && send_private(trades, t.size);
  }
  OPENSSL_cleanse(orders, sizeof orders);
  if (!sent) {
    ++side.counters.subscribe_failures;
    // No retry: the connection's watchdog replaces a session that never turns Live.
    QUOVIX_LOG_ERROR("{}: could not subscribe the account channels", config_.name);
  }
}

void LighterVenue::PrivateSide::on_confirmation(LighterVenue& v) noexcept {
  PrivateSide& side = *v.private_stream_;
  ++side.counters.confirmations;
  if (++side.confirmations < kAccountConfirmationsForLive) return;
  ++side.counters.live_asks;
  if (!v.links_) return;
  // mark_live takes the newest session (a reconnect's candidate) if it still waits.
  if (v.links_->priv.plain) v.links_->priv.plain->mark_live();
  if (v.links_->priv.tls) v.links_->priv.tls->mark_live();
}

// ---- messages ----

void LighterVenue::on_private_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->private_recorder.is_open()) links_->private_recorder.write(recv_ns, frame);
  PrivateSide& side = *private_stream_;
  MessageReader& reader = *side.reader;
  const WsMessage m = parse_ws_message(reader, frame.size(), frame.data());
  switch (m.kind) {
    case WsKind::Ignore:
      if (!m.subscribed) return;
      // What the account traded while no session was open: the engine drops what it
      // booked already by trade id. Its orders are the reconcile round's to repair.
      for (const AccountTradeRow& row : reader.trade_rows)
        PrivateSide::on_trade_row(*this, row, true);
      PrivateSide::on_confirmation(*this);
      return;
    case WsKind::Orders:
      for (const OrderRow& row : reader.order_rows) PrivateSide::on_order_row(*this, row);
      return;
    case WsKind::Trades:
      for (const AccountTradeRow& row : reader.trade_rows) {
        PrivateSide::on_trade_row(*this, row, false);
      }
      return;
    case WsKind::Reply:
    case WsKind::ErrorWithoutId:
      ++side.counters.channel_errors;
      QUOVIX_LOG_ERROR("{}: private channel error {}: {}", config_.name, m.reply.code,
                       m.reply.message);
      if (lp_mentions_auth(m.reply.message)) fatal_venue_error(m.reply.message);
      return;
    case WsKind::Unreadable:
      ++side.counters.malformed;
      QUOVIX_LOG_WARN("{}: malformed private frame: {}", config_.name,
                      frame.substr(0, kLpMalformedPreview));
      return;
  }
}

uint64_t LighterVenue::PrivateSide::resolve(LighterVenue& v, int64_t client_order_index) noexcept {
  if (client_order_index <= 0) return 0;
  const auto index = static_cast<uint64_t>(client_order_index);
  if (const AliasSlot* a = v.aliases_.find(index)) return a->client_order_id;
  return index;
}

void LighterVenue::PrivateSide::on_order_row(LighterVenue& v, const OrderRow& row) noexcept {
  PrivateSide& side = *v.private_stream_;
  const uint64_t id = resolve(v, row.client_order_index);
  OrderShadow* s = id != 0 ? v.shadows_.find(id) : nullptr;
  if (s == nullptr) {
    ++side.counters.rows_skipped;  // an order of another system, or one already forgotten
    return;
  }
  if (row.order_index != 0) s->venue_order_index = row.order_index;
  s->seen = 1;
  const int64_t t = lp_us_to_ns(row.transaction_time);
  const std::string_view status = row.status;
  if (status == "open") {
    if (s->acked != 0) return;
    if (row.transaction_time > 0 && s->sent_at > 0 && side.open_lags.size() < kLatencySamplesMax) {
      side.open_lags.push_back((t - s->sent_at) / kLpNsPerMs);
    }
    v.ack_shadow(id, *s, t);
    return;
  }
  if (status == "filled") {
    // The fills come from the trades.
    if (s->acked == 0) v.ack_shadow(id, *s, t);
    return;
  }
  if (status == "canceled") {
    if (s->end_state != kEndLive) return;
    if (s->acked == 0) v.ack_shadow(id, *s, t);
    record_end(v, id, *s, row, kEndCanceled);
    return;
  }
  if (status.starts_with("canceled-")) {
    if (s->end_state != kEndLive) return;
    if (s->acked != 0 || row.filled_amount > 0 || s->booked_fills > 0) {
      if (s->acked == 0) v.ack_shadow(id, *s, t);
      record_end(v, id, *s, row, kEndByVenue);
      return;
    }
    // It never rested: the venue refused it.
    s->end_state = kEndRefused;
    s->end_reason = static_cast<uint8_t>(lp_refusal_reason(status));
    s->venue_filled_at_end = 0;
    s->end_seen_at = v.monotonic_ns();
    s->venue_end_time_us = row.transaction_time;
    QUOVIX_LOG_INFO("{}: order {} ended by the venue: {}", v.config_.name, id, status);
    v.finish_order(id, *s);
  }
}

void LighterVenue::PrivateSide::record_end(LighterVenue& v, uint64_t id, OrderShadow& s,
                                           const OrderRow& row, uint8_t end_state) noexcept {
  s.end_state = end_state;
  s.venue_filled_at_end = row.filled_amount;
  s.end_seen_at = v.monotonic_ns();
  s.venue_end_time_us = row.transaction_time;
  // Held until the fills the venue counted have been booked: the end must follow them.
  if (s.booked_fills >= s.venue_filled_at_end) v.finish_order(id, s);
}

bool LighterVenue::PrivateSide::first_booking(PrivateSide& side, uint64_t trade_id,
                                              uint8_t is_ask) noexcept {
  const uint64_t key = trade_id ^ (static_cast<uint64_t>(is_ask) << 63);
  BookedTrade& slot = side.booked[(key * 0x9E3779B97F4A7C15ull) >> 52];
  static_assert(kBookedTradeSlots == std::size_t{1} << 12);
  if (slot.used != 0 && slot.trade_id == trade_id && slot.is_ask == is_ask) return false;
  slot = BookedTrade{trade_id, is_ask, 1};
  return true;
}

void LighterVenue::PrivateSide::forget_booking(PrivateSide& side, uint64_t trade_id,
                                               uint8_t is_ask) noexcept {
  const uint64_t key = trade_id ^ (static_cast<uint64_t>(is_ask) << 63);
  BookedTrade& slot = side.booked[(key * 0x9E3779B97F4A7C15ull) >> 52];
  if (slot.used != 0 && slot.trade_id == trade_id && slot.is_ask == is_ask) slot = BookedTrade{};
}

void LighterVenue::PrivateSide::on_trade_row(LighterVenue& v, const AccountTradeRow& row,
                                             bool replayed) noexcept {
  PrivateSide& side = *v.private_stream_;
  // A trade seen twice (an update, then a new session's snapshot) is booked once.
  if (!first_booking(side, row.trade_id, row.is_ask)) {
    ++side.counters.repeated_trades;
    return;
  }
  const uint64_t id = resolve(v, row.client_order_index);
  OrderShadow* s = id != 0 ? v.shadows_.find(id) : nullptr;
  uint32_t instrument = kLpNoInstrument;
  if (s != nullptr) {
    if (s->instrument == kLpNoInstrument) {
      forget_booking(side, row.trade_id, row.is_ask);
      return;
    }
    instrument = s->instrument;
    if (row.order_index != 0) s->venue_order_index = row.order_index;
    if (s->acked == 0) v.ack_shadow(id, *s, lp_ms_to_ns(row.timestamp_ms));
  } else {
    const std::vector<int32_t>& markets = v.market_instruments_;
    if (row.market_id < 0 || static_cast<uint64_t>(row.market_id) >= markets.size() ||
        markets[static_cast<std::size_t>(row.market_id)] < 0) {
      ++side.counters.trades_unmapped;
      forget_booking(side, row.trade_id, row.is_ask);
      return;
    }
    instrument = static_cast<uint32_t>(markets[static_cast<std::size_t>(row.market_id)]);
  }

  char order_text[kLpIdText];
  const auto oe = std::to_chars(order_text, order_text + sizeof order_text, row.order_index);
  char trade_text[kLpTradeText];
  auto te = std::to_chars(trade_text, trade_text + sizeof trade_text - 1, row.trade_id);
  // Both sides of a self-trade are the account's: the bid's execution id differs.
  if (row.second_of_pair != 0) *te.ptr++ = 'b';
  const std::string_view trade_id(trade_text, static_cast<std::size_t>(te.ptr - trade_text));

  FillFields f;
  f.client_order_id = ClientOrderId{id};
  f.venue_order_id = std::string_view(order_text, static_cast<std::size_t>(oe.ptr - order_text));
  f.trade_id = trade_id;
  f.side = row.is_ask != 0 ? 1 : 0;
  f.price = row.price;
  f.qty = row.size;
  f.fee = lp_fee(row.usd_amount, row.fee);
  f.fee_asset = FeeAsset::Quote;
  f.liquidity = row.is_maker != 0 ? FillLiquidity::Maker : FillLiquidity::Taker;
  f.trade_ms = row.timestamp_ms;
  if (s != nullptr) {
    f.cumulative = s->booked_fills + row.size;
    f.remaining = std::max<int64_t>(0, s->quantity - f.cumulative);
  } else {
    f.cumulative = row.size;
    f.remaining = 0;
  }
  if (id != 0) v.marks_.answer(id);
  const bool posted =
      v.event_writer_ != nullptr &&
      (replayed ? emit_fill(*v.event_writer_, v.venue_id_, InstrumentId{instrument}, f)
                : emit_live_fill(*v.event_writer_, v.venue_id_, InstrumentId{instrument}, f));
  if (!posted) {
    // Not booked: the shadow keeps what the engine has; the round's position row corrects
    // the engine, and a later snapshot of the trades may bring it again.
    forget_booking(side, row.trade_id, row.is_ask);
    ++side.counters.fills_refused;
    ++v.trade_counters_.events_dropped;
    QUOVIX_LOG_WARN(
        "{}: fill {} of order {} not delivered (event ring full); asking the venue to reconcile",
        v.config_.name, trade_id, id);
    v.ask_reconcile(kReconcileOrdinary);
    return;
  }
  ++v.trade_counters_.events_published;
  ++side.counters.fills_booked;
  if (replayed) ++side.counters.fills_replayed;
  if (s == nullptr) return;
  s->booked_fills += row.size;
  if (s->end_state != kEndLive) {
    if (s->booked_fills >= s->venue_filled_at_end) v.finish_order(id, *s);
  } else if (f.remaining == 0) {
    v.erase_shadow(id);
  }
}

}  // namespace quovix::venues::lighter
