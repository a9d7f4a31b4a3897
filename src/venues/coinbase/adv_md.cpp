// The md channel on the venue's network thread: the subscription set, the connection and
// how its states become the venue's md link state, the subscriptions of each open
// session, the single-product level2 resubscriptions for a fresh snapshot, and the frames
// handed to the feed.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "adv_links.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/coinbase/advanced_md_feed.hpp"
#include "quovix/venues/rest_channel.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr std::string_view kAmdUserAgent = "User-Agent: quovix\r\n";

}  // namespace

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
  status_.books_subscribed = static_cast<uint32_t>(instrument_ids_.size());
  if (rest_ != nullptr) rest_->set_max_queue(RestChannel::venue_queue(instrument_ids_.size()));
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
  net::ConnectionOptions o = advanced_connection_options(config_, config_.ws_url);
  // A level2 snapshot of a deep book arrives as one frame.
  o.recv_buffer_bytes = kAdvMdRecvBufferBytes;
  o.extra_headers = std::string(kAmdUserAgent);
  l.start_md(*reactor_, std::move(o));
}

void CoinbaseAdvancedVenue::close_md_connection() noexcept {
  // Connection::stop reports Closing, sends the close frame on an open session, cancels
  // the timers, buries the sessions and reports Idle.
  if (links_) links_->md.stop();
}

uint64_t CoinbaseAdvancedVenue::md_send_failures() const noexcept {
  return links_ ? links_->md_send_failures : 0;
}

bool CoinbaseAdvancedVenue::md_connection_exists() const noexcept {
  return links_ && links_->md.exists();
}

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
  // Off the air the book waits: the next open subscribes everything afresh.
  if (feed_ == nullptr || !links_ || !links_->md.up()) return;
  const std::array<std::string, 2>* texts = feed_->resubscription(instrument);
  if (texts == nullptr) return;
  for (const std::string& t : *texts) (void)send_md(t);
  QUOVIX_LOG_INFO("{}: resubscribing {} for a fresh snapshot", config_.name,
                  symbols_ != nullptr ? symbols_->upper(instrument) : std::string_view());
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
