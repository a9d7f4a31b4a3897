// The Lighter venue object: construction with its key and limits, readiness, attach and the
// test seams.

#include "quovix/venues/lighter/lighter_venue.hpp"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>

#include "lt_links.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/lighter/lighter_md_feed.hpp"
#include "quovix/venues/rest_channel.hpp"

namespace quovix::venues::lighter {
namespace {

void lv_wipe(std::string& s) noexcept {
  if (s.capacity() != 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace

LighterVenue::LighterVenue(VenueId id, LighterVenueConfig config, RandomSource random)
    : venue_id_(id),
      config_(std::move(config)),
      signer_(config_.private_key, random),
      alive_(std::make_shared<int>(0)) {
  // The signer holds the key; no text of it stays behind, here or in the moved-from record.
  lv_wipe(config_.private_key);
  lv_wipe(config.private_key);
  private_side_ = lighter::private_side(config_, signer_.has_key());
  install_lighter_rate_windows(rate_, lighter_rate_windows(config_));
  dms_window_ms_ = dms_window_ms(config_);
  dms_refresh_ns_ = dms_refresh_ns(config_);
}

// The tick timer and the liveness token go first, so that no callback reaches a venue
// being torn down; the connections then go before the feed (member order).
LighterVenue::~LighterVenue() {
  if (tick_timer_ != 0 && reactor_ != nullptr) reactor_->cancel_timer(tick_timer_);
  tick_timer_ = 0;
  alive_.reset();
}

void LighterVenue::LinksDelete::operator()(Links* p) const noexcept { delete p; }
void LighterVenue::MdFeedDelete::operator()(LighterMdFeed* p) const noexcept { delete p; }

LighterVenue::Links& LighterVenue::links() {
  if (!links_) links_.reset(new Links(*this));
  return *links_;
}

VenueReadiness LighterVenue::readiness() const noexcept {
  VenueReadiness r;
  r.amends = config_.supports_replace ? 1 : 0;
  r.ready = 1;
  r.ws_orders = config_.ws_orders ? 1 : 0;
  r.private_stream = private_side_ ? 1 : 0;
  return r;
}

void LighterVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                          RingWriter* market_data, RingWriter* order_events, MsgRing* orders) {
  symbols_ = symbols;
  instruments_ = instruments;
  md_writer_ = market_data;
  event_writer_ = order_events;
  order_ring_ = orders;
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

void LighterVenue::set_clocks_for_test(Clock wall_ms, Clock monotonic_ns) {
  clocks_.set(std::move(wall_ms), std::move(monotonic_ns));
}

}  // namespace quovix::venues::lighter
