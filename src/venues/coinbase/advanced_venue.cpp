// The Coinbase Advanced Trade venue object: construction with its key and order window,
// attach, the product lookups, the factory and the kind's registry row.

#include "venues/coinbase/advanced_venue.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "adv_links.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/coinbase/advanced_md_feed.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::venues::coinbase {
namespace {

// Widens the wall clock's milliseconds to the nanoseconds jwt_now_s is handed in venue_now_s.
constexpr int64_t kAvNsPerMs = 1'000'000;

}  // namespace

// signer_ and rest_host_ are built from config_, not from the moved-from parameter, so config_
// must stay declared before both in the class.
CoinbaseAdvancedVenue::CoinbaseAdvancedVenue(VenueId id, AdvancedVenueConfig config)
    : venue_id_(id),
      config_(std::move(config)),
      signer_(config_.api_key, config_.api_secret),
      rest_host_(advanced_rest_host(config_)) {
  // The signer wiped config_'s secret; a short one moved out of config left its bytes in
  // the parameter's inline buffer.
  wipe_secret(config.api_secret);
  share_venue_rate(rate_, config_.order_rate_threshold, config_.orders_per_second);
  setup_replay();
}

// Callbacks end first; the connections then go before the feed (member order).
CoinbaseAdvancedVenue::~CoinbaseAdvancedVenue() { end_callbacks(); }

// Links and the feed are only forward-declared in the header; their deleters live here, where both
// types are complete and delete can run the destructors.
void CoinbaseAdvancedVenue::LinksDelete::operator()(Links* p) const noexcept { delete p; }
void CoinbaseAdvancedVenue::FeedDelete::operator()(AdvancedMdFeed* p) const noexcept { delete p; }

CoinbaseAdvancedVenue::Links& CoinbaseAdvancedVenue::links() {
  return built_on_first_use(links_, *this);
}

VenueReadiness CoinbaseAdvancedVenue::readiness() const noexcept {
  return advanced_readiness(config_, signer_);
}

void CoinbaseAdvancedVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                                   RingWriter* market_data, RingWriter* order_events,
                                   MsgRing* orders) {
  bind_rings(symbols, instruments, market_data, order_events, orders);
  // A second attach starts from a fresh feed: the old books belong to the old rings.
  feed_.reset();
  // The separate reset above destroys the old feed before this one is constructed; reset(new ...)
  // alone would build the new feed while the old one still existed.
  feed_.reset(new AdvancedMdFeed(symbols, venue_id_.get(), config_.name, market_data,
                                 &resubscribe_thunk, this));
  for (const uint32_t id : instrument_ids_) {
    // Ids from kAdvInstruments (256) up get no book: 255 is added, 256 is passed over.
    if (id < kAdvInstruments) (void)feed_->add_book(id, symbols->upper(id));
  }
  build_user_feed();
}

uint32_t CoinbaseAdvancedVenue::instrument_for_product(std::string_view product) const noexcept {
  if (symbols_ == nullptr) return kAdvNoInstrument;
  const int32_t id = symbols_->find(venue_id_.get(), product);
  // Tested before the cast, since -1 would turn into 4294967295 as an unsigned id.
  if (id < 0) return kAdvNoInstrument;
  // A symbol the index knows is not enough: the id must also be among this venue's subscribed
  // instruments.
  const bool ours = std::find(instrument_ids_.begin(), instrument_ids_.end(),
                              static_cast<uint32_t>(id)) != instrument_ids_.end();
  return ours ? static_cast<uint32_t>(id) : kAdvNoInstrument;
}

std::vector<std::string> CoinbaseAdvancedVenue::product_ids() const {
  std::vector<std::string> out;
  out.reserve(instrument_ids_.size());
  for (const uint32_t id : instrument_ids_) {
    // An id without a symbol still adds an empty string, so out[i] always belongs to
    // instrument_ids_[i].
    out.emplace_back(symbols_ != nullptr && id < kAdvInstruments ? symbols_->upper(id)
                                                                 : std::string_view());
  }
  return out;
}

int64_t CoinbaseAdvancedVenue::venue_now_s() const noexcept {
  // The offset goes in separately, still in milliseconds. A wall clock of 1,700,000,000,000 ms
  // becomes 1.7e18 ns, within int64_t's limit of about 9.22e18.
  return jwt_now_s(clocks_.wall_ms() * kAvNsPerMs, clock_offset_ms());
}

void CoinbaseAdvancedVenue::set_clock_offset(int64_t offset_ms) noexcept {
  (void)clock_offset_ms_.exchange(offset_ms, std::memory_order_acq_rel);
  // Stamped from the monotonic clock, so a step of the wall clock does not distort the offset's
  // age.
  clock_offset_at_ns_ = monotonic_ns();
  // Staged only: read_status reads status_block_, not this field.
  status_.clock_offset_ms = offset_ms;
}

void CoinbaseAdvancedVenue::set_clocks_for_test(Clock wall_ms, Clock monotonic_ns) {
  // reconcile_ and replay_ call the venue's monotonic_ns() each time they need the time, so they
  // follow the replaced clock too.
  clocks_.set(std::move(wall_ms), std::move(monotonic_ns));
}

std::unique_ptr<Venue> make_coinbase_advanced_venue(VenueId id, const VenueConfig& config,
                                                    const VenueFactoryContext& context) {
  return make_keyed_venue<CoinbaseAdvancedVenue>(id, make_advanced_config(config, context));
}

const VenueKind& coinbase_advanced_kind() noexcept {
  // Built once, on the first call, even when threads race to it; the returned reference stays
  // valid until static destruction.
  static const VenueKind kind =
      make_venue_kind(kind_rows::kCoinbaseAdvanced, advanced_keys(), &make_coinbase_advanced_venue);
  return kind;
}

}  // namespace quovix::venues::coinbase
