// The Lighter venue object: construction with its key and limits, readiness, attach and the
// test seams.

#include "venues/lighter/lighter_venue.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "lt_guard_side.hpp"
#include "lt_links.hpp"
#include "lt_order_side.hpp"
#include "lt_private_side.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/replay/reconcile_requests.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/lighter/lighter_md_feed.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr int64_t kLvExpiryMs = 599'000;
constexpr int64_t kLvMsPerS = 1000;
// More transactions than the venue's highest rate (4,000 a minute) sends in two years with
// none of them counted: a floor further ahead of the venue's count is none a session wrote.
constexpr int64_t kLtFloorLeadMax = int64_t{1} << 32;

}  // namespace

LighterVenue::LighterVenue(VenueId id, LighterVenueConfig config, RandomSource random)
    : venue_id_(id), config_(std::move(config)), signer_(config_.private_key, random) {
  // The signer holds the key; no text of it stays behind, here or in the moved-from record.
  wipe_secret(config_.private_key);
  wipe_secret(config.private_key);
  private_side_ = lighter::private_side(config_, signer_.has_key());
  install_lighter_rate_windows(rate_, lighter_rate_windows(config_));
  dms_window_ms_ = dms_window_ms(config_);
  dms_refresh_ns_ = dms_refresh_ns(config_);
  pending_ = std::make_unique<Pending[]>(kPendingSlots);
  order_side_.reset(new OrderSide());
  private_stream_.reset(new PrivateSide());
  guard_side_.reset(new GuardSide());
  OrderSide::on_construct(*this);
  PrivateSide::on_construct(*this);
  GuardSide::on_construct(*this);
  watch_settle_round(reconcile_);
}

// Callbacks end first; the connections then go before the feed (member order).
LighterVenue::~LighterVenue() {
  end_callbacks();
  drop_auth_token();
}

void LighterVenue::LinksDelete::operator()(Links* p) const noexcept { delete p; }
void LighterVenue::MdFeedDelete::operator()(LighterMdFeed* p) const noexcept { delete p; }
void LighterVenue::SideDelete::operator()(OrderSide* p) const noexcept { delete p; }
void LighterVenue::SideDelete::operator()(PrivateSide* p) const noexcept { delete p; }
void LighterVenue::SideDelete::operator()(GuardSide* p) const noexcept { delete p; }

LighterVenue::Links& LighterVenue::links() { return built_on_first_use(links_, *this); }

VenueReadiness LighterVenue::readiness() const noexcept {
  return venue_readiness(config_.supports_replace, config_.ws_orders, private_side_);
}

void LighterVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                          RingWriter* market_data, RingWriter* order_events, MsgRing* orders) {
  bind_rings(symbols, instruments, market_data, order_events, orders);
  // A second attach starts from a fresh feed: the old books belong to the old rings.
  md_.reset();
  md_.reset(new LighterMdFeed(venue_id_.get(), config_.name, market_data, &resubscribe_thunk, this,
                              LighterMdChannels{config_.order_book, config_.ticker, config_.trades},
                              &market_instruments_));
  for (const uint32_t id : subscribed_) {
    (void)md_->add_book(id, market_symbols_[id], market_slots_[id].market_index);
  }
  if (links_) md_->set_recorder(&links_->md_recorder);
  reconcile_.attach(config_.name, venue_id_.get(), order_events, instruments);
}

void LighterVenue::bind_market(uint32_t instrument, const MarketSlot& slot, std::string symbol) {
  if (instrument >= kLtInstruments) return;
  market_slots_[instrument] = slot;
  market_slots_[instrument].known = 1;
  market_symbols_[instrument] = std::move(symbol);
  if (market_instruments_.size() <= slot.market_index) {
    market_instruments_.resize(std::size_t{slot.market_index} + 1, -1);
  }
  market_instruments_[slot.market_index] = static_cast<int32_t>(instrument);
}

void LighterVenue::set_market_for_test(uint32_t instrument, MarketSlot slot, std::string symbol) {
  bind_market(instrument, slot, std::move(symbol));
}

// ---- shared steps of the trading side ----

uint64_t LighterVenue::take_request_id() noexcept {
  const uint64_t id = next_request_id_++;
  if (next_request_id_ == 0) next_request_id_ = 1;
  return id;
}

uint32_t LighterVenue::free_pending() noexcept {
  uint32_t freed = 0;
  for (std::size_t i = 0; i < kPendingSlots; ++i) {
    if (pending_[i].request_id == 0) continue;
    pending_[i] = Pending{};
    ++freed;
  }
  return freed;
}

// One compare-exchange takes the nonce, so the kill switch on its own thread and the venue
// thread never sign with the same one.
bool LighterVenue::make_tx_header(TxHeader& out) noexcept {
  const std::atomic_ref<int64_t> word = next_nonce_ref();
  int64_t n = word.load(std::memory_order_acquire);
  do {
    // Unknown, or at the floor's ceiling (a cut floor page): nothing is signed.
    if (n < 0 || n >= key_floor_layout::kCeiling) return false;
  } while (
      !word.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_acquire));
  out = TxHeader{};
  out.account_index = config_.account_index;
  out.api_key_index = static_cast<uint8_t>(config_.api_key_index);
  out.expired_at = wall_ms() + kLvExpiryMs;
  out.nonce = n;
  if (config_.skip_nonce) {
    out.attribute_count = 1;
    out.attributes[0] = TxAttribute{kAttrSkipNonce, 1};
  }
  return true;
}

// The word only rises: with skip_nonce a nonce the venue refused leaves a gap it accepts,
// and a nonce another process on the slot took is above the venue's count until the venue
// sees it, so a smaller answer must not take the counter back. Without gaps the venue takes
// only its own count: a smaller answer lands, by one compare-and-swap, only over the value
// the question was asked at (no nonce taken since, here or by another process).
void LighterVenue::install_nonce(int64_t nonce, int64_t asked_at) noexcept {
  if (nonce < 0 || nonce >= key_floor_layout::kCeiling) return;
  const std::atomic_ref<int64_t> word = next_nonce_ref();
  int64_t current = word.load(std::memory_order_acquire);
  if (!config_.skip_nonce && asked_at >= 0 && current >= 0 && nonce < current) {
    (void)word.compare_exchange_strong(asked_at, nonce, std::memory_order_acq_rel,
                                       std::memory_order_acquire);
    return;
  }
  do {
    if (current >= 0 && nonce <= current) return;
  } while (!word.compare_exchange_weak(current, nonce, std::memory_order_acq_rel,
                                       std::memory_order_acquire));
}

void LighterVenue::adopt_next_nonce(int64_t next) {
  if (!config_.state_dir.empty() && !nonce_floor_) {
    // The slot is the venue's account and key index on this venue's network.
    const std::string slot = config_.rest_url + "\n" + std::to_string(config_.account_index) +
                             "\n" + std::to_string(config_.api_key_index);
    try {
      nonce_floor_ = std::make_unique<KeyFloor>(config_.state_dir, "lighter", slot);
    } catch (const std::exception& e) {
      throw std::runtime_error("venues." + config_.name + ".api_key_index: " + e.what());
    }
    const int64_t floor = nonce_floor_->load();
    if (next >= 0 && floor - next > kLtFloorLeadMax) {
      const std::string path = nonce_floor_->path();
      nonce_floor_.reset();
      throw std::runtime_error(
          "venues." + config_.name + ".api_key_index: key floor file " + path + " holds nonce " +
          std::to_string(floor) + ", " + std::to_string(floor - next) +
          " ahead of the venue's next nonce " + std::to_string(next) +
          " for the slot, more than any session can have sent unseen: remove the file once no "
          "process uses the key");
    }
    next_nonce_word_ = nonce_floor_->word();
  }
  // Every nonce the floor holds may have gone out unseen by the venue yet: the count stays
  // above it.
  install_nonce(next);
}

// The slot's floor file cut or replaced under the session: the word is no longer the one
// other processes step. The venue is asked for its count again (the kill switch does) and
// the venue stops through the kill road.
void LighterVenue::watch_nonce_floor() noexcept {
  if (!nonce_floor_ || !nonce_floor_->lost(config_.name)) return;
  next_nonce_ref().store(-1, std::memory_order_release);
  fatal_venue_error("key floor file cut or replaced");
}

void LighterVenue::ask_reconcile(uint8_t reason) noexcept {
  ++trade_counters_.reconcile_asks;
  request_reconcile_round(reconcile_, config_.name, reason);
}

bool LighterVenue::post_event(const uint8_t* event, std::size_t length) noexcept {
  if (push_order_event(event_writer_, marks_, config_.name, event, length,
                       trade_counters_.events_published, trade_counters_.events_dropped)) {
    return true;
  }
  ask_reconcile();
  return false;
}

void LighterVenue::fatal_venue_error(std::string_view text) noexcept {
  if (fatal_ != 0) return;
  fatal_ = 1;
  QUOVIX_LOG_ERROR("{}: fatal venue error ({}); order entry disabled", config_.name, text);
  (void)report_venue_fatal(fatal_report_, event_writer_, venue_id_, config_.name,
                           KillReason::VenueFatal);
}

const std::string& LighterVenue::current_auth_token() noexcept {
  const int64_t now_s = wall_ms() / kLvMsPerS;
  if (auth_token_.empty() || now_s >= auth_deadline_s_ - config_.auth_ttl_s / 2) {
    drop_auth_token();
    const int64_t deadline = now_s + config_.auth_ttl_s;
    auth_token_ = make_auth_token(signer_, deadline, config_.account_index,
                                  static_cast<uint8_t>(config_.api_key_index));
    auth_deadline_s_ = auth_token_.empty() ? 0 : deadline;
  }
  return auth_token_;
}

// The token is a bearer credential for hours: its text goes when it does.
void LighterVenue::drop_auth_token() noexcept {
  wipe_secret(auth_token_);
  auth_deadline_s_ = 0;
}

bool LighterVenue::send_rest(std::string_view method, std::string_view target,
                             std::string_view headers, std::string_view body,
                             std::function<void(const net::HttpResponse&)> reply) {
  if (rest_sender_) return rest_sender_(method, target, headers, body, std::move(reply));
  return rest_ != nullptr && rest_->request(method, target, std::move(reply), headers, body);
}

bool LighterVenue::get(std::string_view target, bool authenticated, GetReply on_reply) {
  if (!has_rest_road()) return false;
  std::string headers;
  if (authenticated) {
    headers = "Authorization: ";
    headers += current_auth_token();
    headers += "\r\n";
  }
  const bool queued = send_rest("GET", target, headers, {},
                                [this, alive = std::weak_ptr<int>(alive_),
                                 on_reply = std::move(on_reply)](const net::HttpResponse& r) {
                                  if (alive.expired()) return;
                                  ++rest_replies_;
                                  const bool ok = r.error == net::NetError::none;
                                  if (!ok) ++rest_failures_;
                                  on_reply(ok, r.body);
                                });
  wipe_secret(headers);
  return queued;
}

void LighterVenue::set_clocks_for_test(Clock wall_ms, Clock monotonic_ns) {
  clocks_.set(std::move(wall_ms), std::move(monotonic_ns));
}

}  // namespace quovix::venues::lighter
