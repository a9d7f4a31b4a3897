// The Hyperliquid venue object: construction with its signing key and limits, readiness,
// attach and the test clocks.

#include "venues/hyperliquid/hyperliquid_venue.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "hl_account_side.hpp"
#include "hl_guard_side.hpp"
#include "hl_links.hpp"
#include "hl_order_side.hpp"
#include "hl_private_side.hpp"
#include "hl_reply_side.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/replay/reconcile_requests.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/hyperliquid/hl_md_feed.hpp"
#include "venues/hyperliquid/info.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr int64_t kHvNsPerS = 1'000'000'000;
constexpr int64_t kHvNsPerMs = 1'000'000;
constexpr int64_t kHvNsPerMin = 60 * kHvNsPerS;
constexpr int64_t kHvRefreshFloorNs = 500'000'000;
// The share of each window the limiter admits: a tenth stays in hand for the venue's count.
constexpr double kHvRateShare = 0.9;

}  // namespace

HyperliquidVenue::HyperliquidVenue(VenueId id, HyperliquidVenueConfig config)
    : venue_id_(id), config_(std::move(config)) {
  // No secret at all is a venue without a key, not a refused one.
  ParsedSigningKey parsed;
  if (!config_.api_secret.empty()) parsed = parse_signing_key(config_.api_secret);
  key_ = std::move(parsed.key);
  signer_address_ = std::move(parsed.address);
  key_error_ = std::move(parsed.error);
  // Nothing keeps the secret's text: the key holds its bytes. A short secret moved out of
  // config left its bytes in the inline buffer.
  wipe_secret(config_.api_secret);
  wipe_secret(config.api_secret);
  if (config_.api_key.empty() && key_ != nullptr) config_.api_key = signer_address_;
  // The factory checked the vault's text.
  (void)make_action_signer(key_.get(), parsed.address_bytes, config_.mainnet, config_.vault_address,
                           signer_);

  rate_.weight_share = kHvRateShare;
  rate_.order_share = kHvRateShare;
  if (config_.posts_per_minute != 0) {
    (void)rate_.install_weight_window(config_.posts_per_minute, kHvNsPerMin);
  }
  if (config_.orders_per_second != 0) {
    (void)rate_.install_order_window(config_.orders_per_second, kHvNsPerS);
  }
  if (config_.dead_mans_switch_s > 0) {
    dms_window_ms_ = config_.dead_mans_switch_s * 1000;
    dms_refresh_ns_ = std::max(kHvRefreshFloorNs, dms_window_ms_ * kHvNsPerMs / 3);
  }
  posts_ = std::make_unique<Pending[]>(kPostSlots);
  order_side_.reset(new OrderSide());
  reply_side_.reset(new ReplySide());
  private_side_.reset(new PrivateSide());
  account_side_.reset(new AccountSide());
  guard_side_.reset(new GuardSide());
  OrderSide::on_construct(*this);
  ReplySide::on_construct(*this);
  PrivateSide::on_construct(*this);
  AccountSide::on_construct(*this);
  GuardSide::on_construct(*this);
}

// Callbacks end first; the connections then go before the feed (member order).
HyperliquidVenue::~HyperliquidVenue() { end_callbacks(); }

void HyperliquidVenue::LinksDelete::operator()(Links* p) const noexcept { delete p; }
void HyperliquidVenue::MdFeedDelete::operator()(HlMdFeed* p) const noexcept { delete p; }
void HyperliquidVenue::SideDelete::operator()(OrderSide* p) const noexcept { delete p; }
void HyperliquidVenue::SideDelete::operator()(ReplySide* p) const noexcept { delete p; }
void HyperliquidVenue::SideDelete::operator()(PrivateSide* p) const noexcept { delete p; }
void HyperliquidVenue::SideDelete::operator()(AccountSide* p) const noexcept { delete p; }
void HyperliquidVenue::SideDelete::operator()(GuardSide* p) const noexcept { delete p; }

HyperliquidVenue::Links& HyperliquidVenue::links() { return built_on_first_use(links_, *this); }

VenueReadiness HyperliquidVenue::readiness() const noexcept {
  return venue_readiness(config_.supports_replace, config_.order_api_ws, may_trade());
}

void HyperliquidVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                              RingWriter* market_data, RingWriter* order_events, MsgRing* orders) {
  bind_rings(symbols, instruments, market_data, order_events, orders);
  // A second attach starts from a fresh feed: the old books belong to the old rings.
  md_.reset();
  md_.reset(new HlMdFeed(symbols, venue_id_.get(), config_.name, config_.dex, market_data,
                         &resubscribe_thunk, this,
                         HlMdChannels{config_.l2_book, config_.bbo, config_.trades}));
  for (const uint32_t id : subscribed_) {
    if (id < kHlInstruments) (void)md_->add_book(id, coins_[id]);
  }
  reconcile_.attach(config_.name, venue_id_.get(), order_events, instruments);
}

// ---- shared steps of the trading side ----

uint32_t HyperliquidVenue::free_posts() noexcept {
  uint32_t freed = 0;
  for (uint32_t i = 0; i < kPostSlots; ++i) {
    if (posts_[i].post_id == 0) continue;
    posts_[i] = Pending{};
    ++freed;
  }
  return freed;
}

void HyperliquidVenue::ask_reconcile(uint8_t reason) noexcept {
  ++trade_counters_.reconcile_asks;
  request_reconcile_round(reconcile_, config_.name, reason);
}

bool HyperliquidVenue::post_event(const uint8_t* event, std::size_t length) noexcept {
  if (push_order_event(event_writer_, marks_, config_.name, event, length,
                       trade_counters_.events_published, trade_counters_.events_dropped)) {
    return true;
  }
  ask_reconcile();
  return false;
}

void HyperliquidVenue::publish_refusal(bool cancel, uint32_t instrument, uint64_t client_order_id,
                                       RejectReason reason, std::string_view text) noexcept {
  marks_.answer(client_order_id);
  bool published = false;
  if (event_writer_ != nullptr) {
    // A cancel of an order never placed, canceled or filled: which, its executions tell.
    const uint8_t flags =
        cancel && reason == RejectReason::VenueUnknownOrder ? kRejectOutcomeOpen : 0;
    published = cancel ? emit_cancel_reject(*event_writer_, venue_id_, InstrumentId{instrument},
                                            ClientOrderId{client_order_id}, reason, 0, text, flags)
                       : emit_order_reject(*event_writer_, venue_id_, InstrumentId{instrument},
                                           ClientOrderId{client_order_id}, reason, 0, text);
  }
  if (published) {
    ++trade_counters_.events_published;
    return;
  }
  ++trade_counters_.events_dropped;
  QUOVIX_LOG_ERROR("{}: order event of type {} not published; asking a reconcile", config_.name,
                   cancel ? 8 : 6);
  ask_reconcile();
}

void HyperliquidVenue::reject_entries(std::span<const Entry> entries, RejectReason reason,
                                      std::string_view text) noexcept {
  for (const Entry& e : entries) {
    const bool cancel = e.kind == 1;
    if (!cancel) (void)shadows_.erase(e.client_order_id);
    publish_refusal(cancel, e.instrument, e.client_order_id, reason, text);
  }
}

// Adds to what publish_status staged of the md side.
void HyperliquidVenue::stage_trading_status() noexcept {
  const OrderSide::Counters& oc = order_side_->counters;
  status_.orders = static_cast<int64_t>(oc.orders_sent);
  status_.cancels = static_cast<int64_t>(oc.cancels_sent);
  status_.replaces = static_cast<int64_t>(oc.modifies_sent);
  status_.order_events = static_cast<int64_t>(trade_counters_.events_published);
  status_.dropped += static_cast<int64_t>(trade_counters_.events_dropped);
  status_.malformed += static_cast<int64_t>(reply_side_->malformed_frames +
                                            private_side_->counters.malformed_frames);
  uint64_t link_failures = oc.failed_sends;
  if (links_) link_failures += links_->private_send_failures + links_->trade_send_failures;
  status_.send_failures += static_cast<int64_t>(link_failures);
  status_.shadows = static_cast<int64_t>(shadows_.size());
  status_.refused = static_cast<int64_t>(order_side_->table_latch.refused);
  status_.swept = static_cast<int64_t>(reconcile_.shadows_dropped());
  oc.rate_refused.copy_to(status_);
  status_.rate_pauses = static_cast<int64_t>(rate_.penalties);
  status_.replay_runs = static_cast<int64_t>(replay_.runs());
  status_.replay_failures = static_cast<int64_t>(account_side_->counters.replay_failures);
}

void HyperliquidVenue::order_outcome_unknown(uint64_t client_order_id,
                                             std::string_view why) noexcept {
  marks_.answer(client_order_id);
  ++trade_counters_.unknown_outcomes;
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{client_order_id});
  QUOVIX_LOG_WARN("{}: order {} outcome unknown ({}); asking the venue to reconcile", config_.name,
                  id.view(), why);
  ask_reconcile();
}

void HyperliquidVenue::cancel_outcome_unknown(uint64_t client_order_id,
                                              std::string_view why) noexcept {
  ++trade_counters_.unknown_outcomes;
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{client_order_id});
  QUOVIX_LOG_WARN("{}: cancel of order {} outcome unknown ({}); asking the venue to reconcile",
                  config_.name, id.view(), why);
  ask_reconcile();
}

bool HyperliquidVenue::send_rest(std::string_view method, std::string_view target,
                                 std::string_view headers, std::string_view body,
                                 std::function<void(const net::HttpResponse&)> reply) {
  if (rest_sender_) return rest_sender_(method, target, headers, body, std::move(reply));
  return rest_ != nullptr && rest_->request(method, target, std::move(reply), headers, body);
}

void HyperliquidVenue::set_clocks_for_test(Clock wall_ms, Clock monotonic_ns) {
  clocks_.set(std::move(wall_ms), std::move(monotonic_ns));
}

}  // namespace quovix::venues::hyperliquid
