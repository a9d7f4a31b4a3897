// The Coinbase Exchange venue object: construction with its signer and order window,
// attach and the md feed, readiness, the product lookup, the venue clock, the factory
// (which refuses a table that could trade until order entry exists) and the kind's
// registry row.

#include "venues/coinbase/coinbase_venue.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "cbx_links.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "venues/coinbase/exchange_md_feed.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr int64_t kCxNsPerMs = 1'000'000;

}  // namespace

CoinbaseExchangeVenue::CoinbaseExchangeVenue(VenueId id, CoinbaseVenueConfig config)
    : venue_id_(id),
      config_(std::move(config)),
      signer_(config_.api_key, config_.api_secret, config_.api_passphrase) {
  // The signer wiped config_'s secret; a short one moved out of config left its bytes in
  // the parameter's inline buffer.
  wipe_secret(config.api_secret);
  share_venue_rate(rate_, config_.rate_share, config_.orders_per_second);
  setup_replay();
}

// Callbacks end first; the connections then go before the feed (member order).
CoinbaseExchangeVenue::~CoinbaseExchangeVenue() { end_callbacks(); }

void CoinbaseExchangeVenue::LinksDelete::operator()(Links* p) const noexcept { delete p; }
void CoinbaseExchangeVenue::FeedDelete::operator()(CoinbaseMdFeed* p) const noexcept { delete p; }

CoinbaseExchangeVenue::Links& CoinbaseExchangeVenue::links() {
  return built_on_first_use(links_, *this);
}

VenueReadiness CoinbaseExchangeVenue::readiness() const noexcept {
  return exchange_readiness(config_, signer_);
}

void CoinbaseExchangeVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                                   RingWriter* market_data, RingWriter* order_events,
                                   MsgRing* orders) {
  bind_rings(symbols, instruments, market_data, order_events, orders);
  // A second attach starts from a fresh feed: the old books belong to the old rings.
  feed_.reset();
  feed_.reset(new CoinbaseMdFeed(symbols, venue_id_.get(), config_.name, market_data,
                                 &resubscribe_callback, this, config_.depth_channel));
  for (const uint32_t id : instrument_ids_) {
    if (id < kExInstruments) (void)feed_->add_book(id, symbols->upper(id));
  }
  build_user_decoder();
  build_order_encoder();
}

bool CoinbaseExchangeVenue::keys_usable() const noexcept {
  return !config_.api_key.empty() && !config_.api_passphrase.empty() && signer_.ready();
}

bool CoinbaseExchangeVenue::may_trade() const noexcept { return !config_.dry_run && keys_usable(); }

bool CoinbaseExchangeVenue::signs_subscriptions() const noexcept {
  return config_.depth_channel == kExchangeDepthLevel2 && keys_usable();
}

uint32_t CoinbaseExchangeVenue::find_product(std::string_view product) const noexcept {
  if (symbols_ == nullptr) return kExNoInstrument;
  const int32_t id = symbols_->find(venue_id_.get(), product);
  if (id < 0) return kExNoInstrument;
  const bool ours = std::find(instrument_ids_.begin(), instrument_ids_.end(),
                              static_cast<uint32_t>(id)) != instrument_ids_.end();
  return ours ? static_cast<uint32_t>(id) : kExNoInstrument;
}

std::pair<int64_t, int64_t> CoinbaseExchangeVenue::venue_time_ms() const noexcept {
  const int64_t wall = clocks_.wall_ms();
  return {exchange_clock_ms(wall * kCxNsPerMs, clock_offset_ms()), wall};
}

void CoinbaseExchangeVenue::set_clock_offset(int64_t offset_ms) noexcept {
  (void)clock_offset_ms_.exchange(offset_ms, std::memory_order_acq_rel);
  clock_measured_ns_ = monotonic_ns();
  status_.clock_offset_ms = offset_ms;
}

void CoinbaseExchangeVenue::set_clocks_for_test(Clock wall_ms, Clock monotonic_ns) {
  clocks_.set(std::move(wall_ms), std::move(monotonic_ns));
}

std::unique_ptr<Venue> make_coinbase_exchange_venue(VenueId id, const VenueConfig& config,
                                                    const VenueFactoryContext& context) {
  return make_keyed_venue<CoinbaseExchangeVenue>(id, make_exchange_config(config, context));
}

const VenueKind& coinbase_exchange_kind() noexcept {
  static const VenueKind kind =
      make_venue_kind(kind_rows::kCoinbaseExchange, exchange_keys(), &make_coinbase_exchange_venue);
  return kind;
}

}  // namespace quovix::venues::coinbase
