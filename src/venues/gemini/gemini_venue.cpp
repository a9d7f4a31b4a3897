// The Gemini venue object: construction with its credentials and order window, attach,
// the instrument lookups, the factory and the kind's registry row.

#include "venues/gemini/gemini_venue.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "gm_links.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "venues/gemini/gm_md_feed.hpp"
#include "venues/gemini/order_frames.hpp"

namespace quovix::venues::gemini {
namespace {}  // namespace

GeminiVenue::GeminiVenue(VenueId id, GeminiVenueConfig config)
    : venue_id_(id),
      config_(std::move(config)),
      credentials_(config_.api_key, config_.api_secret),
      heartbeat_(gemini_heartbeat(config_)) {
  // The credentials wiped config_'s secret; a short one moved out of config left its
  // bytes in the parameter's inline buffer.
  wipe_secret(config.api_secret);
  // The venue holds the key's last nonce against every session that signs with it: the
  // next process, and the other venues of this one, go on from the same word.
  if (!config_.state_dir.empty() && may_trade()) {
    try {
      nonce_floor_ = std::make_unique<KeyFloor>(config_.state_dir, "gemini", config_.api_key);
    } catch (const std::exception& e) {
      throw std::runtime_error("venues." + config_.name + ".api_key: " + e.what());
    }
    nonces_.share_last_nonce(nonce_floor_->word());
  }
  share_venue_rate(rate_, config_.rate_threshold, config_.orders_per_second);
  install_account_side();  // account side: the replays' hooks
}

// Callbacks end first; the connections then go before the feed (member order).
GeminiVenue::~GeminiVenue() { end_callbacks(); }

void GeminiVenue::LinksDelete::operator()(Links* p) const noexcept { delete p; }
void GeminiVenue::MdFeedDelete::operator()(MdFeed* p) const noexcept { delete p; }

GeminiVenue::Links& GeminiVenue::links() { return built_on_first_use(links_, *this); }

VenueReadiness GeminiVenue::readiness() const noexcept {
  VenueReadiness r = gemini_readiness(config_);
  // The configuration's secret is gone by now: the credentials say whether there was one.
  r.private_stream = may_trade() ? 1 : 0;
  return r;
}

void GeminiVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                         RingWriter* market_data, RingWriter* order_events, MsgRing* orders) {
  bind_rings(symbols, instruments, market_data, order_events, orders);
  // account side: the driver's rows go to the order-event ring, its balances per asset.
  reconcile_.attach(config_.name, venue_id_.get(), order_events, instruments);
  // order side: the order socket's decoder, for a venue that may trade.
  order_decoder_.reset();
  if (may_trade()) order_decoder_.reset(new OrderDecoder(symbols, venue_id_.get()));
  // A second attach starts from a fresh feed: the old books belong to the old rings.
  feed_.reset();
  feed_.reset(
      new MdFeed(symbols, venue_id_.get(), config_.name, market_data, &resubscribe_thunk, this));
  for (const uint32_t id : instrument_ids_) {
    if (id < kGmInstruments) (void)feed_->add_book(id, symbols->lower(id), perpetual(id));
  }
}

int32_t GeminiVenue::instrument_for_symbol(std::string_view symbol) const noexcept {
  if (symbols_ == nullptr) return -1;
  const int32_t id = symbols_->find(venue_id_.get(), symbol);
  if (id < 0) return -1;
  const bool ours = std::find(instrument_ids_.begin(), instrument_ids_.end(),
                              static_cast<uint32_t>(id)) != instrument_ids_.end();
  return ours ? id : -1;
}

bool GeminiVenue::perpetual(uint32_t instrument) const noexcept {
  return instruments_ != nullptr && instrument < instruments_->count &&
         instruments_->instruments[instrument].asset_class == AssetClass::Perpetual;
}

bool GeminiVenue::trades_perpetuals() const noexcept {
  return std::any_of(instrument_ids_.begin(), instrument_ids_.end(),
                     [this](uint32_t id) { return perpetual(id); });
}

void GeminiVenue::set_clocks_for_test(Clock wall_ms, Clock monotonic_ns) {
  clocks_.set(std::move(wall_ms), std::move(monotonic_ns));
}

std::unique_ptr<Venue> make_gemini_venue(VenueId id, const VenueConfig& config,
                                         const VenueFactoryContext& context) {
  return make_keyed_venue<GeminiVenue>(id, make_gemini_config(config, context));
}

const VenueKind& gemini_kind() noexcept {
  static const VenueKind kind =
      make_venue_kind(kind_rows::kGemini, gemini_keys(), &make_gemini_venue);
  return kind;
}

}  // namespace quovix::venues::gemini
