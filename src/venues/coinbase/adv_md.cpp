// The md channel on the venue's network thread: the subscription set, the connection and
// how its states become the venue's md link state, the subscriptions of each open
// session, the single-product level2 resubscriptions for a fresh snapshot, and the frames
// handed to the feed.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "adv_links.hpp"
#include "cb_common_md.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/coinbase/advanced_md_feed.hpp"
#include "quovix/venues/links/md_slot.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues::coinbase {

void CoinbaseAdvancedVenue::subscribe(const uint32_t* instruments, std::size_t count) {
  if (symbols_ == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    const uint32_t id = instruments[i];
    // Only this venue's instruments: the index finds the symbol under this venue.
    if (id >= kAdvInstruments || symbols_->upper(id).empty() ||
        symbols_->find(venue_id_.get(), symbols_->upper(id)) != static_cast<int32_t>(id)) {
      continue;
    }
    if (std::find(instrument_ids_.begin(), instrument_ids_.end(), id) != instrument_ids_.end()) {
      continue;
    }
    instrument_ids_.push_back(id);
    if (feed_ != nullptr) (void)feed_->add_book(id, symbols_->upper(id));
  }
  note_books_subscribed(status_, rest_.get(), instrument_ids_.size());
  if (connected_ == 0) return;
  // The whole set goes again on a fresh session.
  close_md_connection();
  make_md_connection();
  if (!links_ || !links_->user.exists()) return;
  // The user subscription names every product too; replacing it on purpose cancels nothing.
  user_rebuilding_ = 1;
  close_user_connection();
  user_rebuilding_ = 0;
  open_user_connection();
}

void CoinbaseAdvancedVenue::make_md_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  start_coinbase_md(l, *reactor_, advanced_connection_options(config_, config_.ws_url),
                    kAdvMdRecvBufferBytes);
}

void CoinbaseAdvancedVenue::close_md_connection() noexcept { stop_md_link(links_); }

uint64_t CoinbaseAdvancedVenue::md_send_failures() const noexcept {
  return md_link_send_failures(links_);
}

bool CoinbaseAdvancedVenue::md_connection_exists() const noexcept { return md_link_exists(links_); }

void CoinbaseAdvancedVenue::on_md_state(uint8_t connection_state) noexcept {
  md_feed_link_report(md_link_, status_.md_state, md_backoffs_, connection_state,
                      MdLinkReporter{md_writer_, venue_id_, config_.name}, feed_.get(),
                      monotonic_ns());
}

bool CoinbaseAdvancedVenue::send_md(const std::string& text) noexcept {
  if (md_sends_ != nullptr) md_sends_->push_back(text);
  if (!links_) return false;
  return links_->md.send_text(text.data(), text.size(), links_->md_send_failures);
}

void CoinbaseAdvancedVenue::on_md_open() noexcept {
  if (feed_ == nullptr) return;
  feed_->open_all(monotonic_ns());
  for (const std::string& req : feed_->requests()) {
    if (!send_md(req)) QUOVIX_LOG_ERROR("{}: could not send a subscription", config_.name);
  }
}

void CoinbaseAdvancedVenue::resubscribe_thunk(void* venue, uint32_t instrument) noexcept {
  static_cast<CoinbaseAdvancedVenue*>(venue)->resubscribe_product(instrument);
}

void CoinbaseAdvancedVenue::resubscribe_product(uint32_t instrument) noexcept {
  resubscribe_for_snapshot(feed_.get(), links_, instrument, config_.name, symbols_,
                           [this](const std::string& text) { return send_md(text); });
}

void CoinbaseAdvancedVenue::resync_books() {
  if (feed_ == nullptr || md_link_ != kLinkLive) return;
  feed_->resync_all(monotonic_ns());
}

void CoinbaseAdvancedVenue::on_md_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->md_recorder.is_open()) links_->md_recorder.write(recv_ns, frame);
  ++md_frames_;
  last_md_ns_ = recv_ns;
  if (feed_ != nullptr) (void)feed_->on_text(frame.size(), frame.data(), recv_ns);
}

}  // namespace quovix::venues::coinbase
