// What the md channel carries: the engine's rings and the feed attach builds, the
// instruments subscribe takes and the book entry each gets, and the resubscription of one
// book's channel for a fresh snapshot.

#include <algorithm>
#include <memory>
#include <string_view>

#include "deribit_links.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/deribit/deribit_md_feed.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues::deribit {

void DeribitVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                          RingWriter* market_data, RingWriter* order_events, MsgRing* orders) {
  // The new feed is whole before anything of the venue changes: a failure leaves the old.
  std::unique_ptr<DeribitMdFeed, MdFeedDelete> feed;
  if (market_data != nullptr) {
    feed.reset(
        new DeribitMdFeed(symbols, instruments, venue_id_.get(), config_.name, market_data,
                          &DeribitVenue::resubscribe_thunk, this,
                          DeribitMdFeed::Intervals{config_.book_interval, config_.ticker_interval,
                                                   config_.trades_interval}));
  }
  symbols_ = symbols;
  instruments_ = instruments;
  md_writer_ = market_data;
  event_writer_ = order_events;
  order_ring_ = orders;
  if (instruments != nullptr) {
    // Instruments the reference data gave no tick bands keep their configured tick.
    for (uint32_t i = 0; i < instruments->count && i < kDeribitInstruments; ++i) {
      const Instrument& ins = instruments->instruments[i];
      if (ins.venue == venue_id_.get() && tick_steps_[i].base_tick < 1) {
        tick_steps_[i].base_tick = ins.tick;
      }
    }
  }
  // The subscribed list stays: ids in it get no entry in the new feed.
  md_ = std::move(feed);
  reconcile_.attach(config_.name, venue_id_.get(), event_writer_, instruments_);
}

void DeribitVenue::subscribe(const uint32_t* instruments, std::size_t count) {
  const uint8_t own = venue_id_.get();
  bool added = false;
  for (std::size_t i = 0; symbols_ != nullptr && i < count; ++i) {
    const uint32_t id = instruments[i];
    const std::string_view sym =
        id < InstrumentIndex::kMaxInstruments ? symbols_->upper(id) : std::string_view();
    // Known to the index under this venue: the index finds the id again by its symbol.
    const bool ours = !sym.empty() && symbols_->find(own, sym) == static_cast<int32_t>(id);
    if (!ours && own != VenueId::kNone) continue;
    if (std::find(subscribed_.begin(), subscribed_.end(), id) != subscribed_.end()) continue;
    subscribed_.push_back(id);
    added = true;
    if (md_ != nullptr && !sym.empty() && md_->entry(id) == nullptr) (void)md_->add_entry(id, sym);
  }
  status_.books_subscribed = static_cast<uint32_t>(subscribed_.size());
  if (rest_) rest_->set_max_queue(RestChannel::venue_queue(subscribed_.size()));
  // The new requests go out on the next open: a connected venue opens md again, and the
  // private channel with it, whose user channels follow the instrument kinds.
  if (added && connected_ != 0) {
    close_md_connection();
    open_md_connection();
    if (links_ && links_->priv.exists()) open_private_channel();
  }
}

void DeribitVenue::resubscribe_thunk(void* venue, uint32_t instrument) noexcept {
  static_cast<DeribitVenue*>(venue)->resubscribe_book(instrument);
}

void DeribitVenue::resubscribe_book(uint32_t instrument) noexcept {
  if (!links_ || !links_->md.up() || md_ == nullptr) return;
  // The request buffer, not a string: this runs on the frame path.
  std::size_t len = md_->write_book_request(false, instrument, request_, sizeof request_);
  if (len != 0) (void)send_md_text(request_, len);
  len = md_->write_book_request(true, instrument, request_, sizeof request_);
  if (len != 0) (void)send_md_text(request_, len);
  const std::string_view sym = symbols_ != nullptr && instrument < InstrumentIndex::kMaxInstruments
                                   ? symbols_->upper(instrument)
                                   : std::string_view();
  QUOVIX_LOG_INFO("{}: resubscribing {} for a fresh snapshot", config_.name, sym);
}

}  // namespace quovix::venues::deribit
