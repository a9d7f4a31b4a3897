// The md channel on the venue's network thread: the subscription set and its books, the
// connection and how its states become the venue's md link state, the subscription of each
// open session (signed on level2), the single-product depth resubscriptions for a fresh
// snapshot, and the frames handed to the feed.

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "cb_common_md.hpp"
#include "cbx_links.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/links/md_slot.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/coinbase/exchange_md_feed.hpp"
#include "venues/coinbase/exchange_replies.hpp"

namespace quovix::venues::coinbase {
namespace {

// An "error" frame of a signed subscription is read as a refused signed request.
constexpr int32_t kCmdSignedRefusalStatus = 401;

}  // namespace

void CoinbaseExchangeVenue::subscribe(const uint32_t* instruments, std::size_t count) {
  if (symbols_ == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    const uint32_t id = instruments[i];
    // Only this venue's instruments: the index finds the symbol under this venue.
    if (id >= kExInstruments || symbols_->upper(id).empty() ||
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
  // The whole set goes again on fresh sessions.
  if (md_connection_exists()) {
    close_md_connection();
    open_md_connection();
  }
  // The user subscription names every product too; open_user_connection replaces the
  // session on purpose, which cancels nothing.
  if (user_connection_exists()) open_user_connection();
}

void CoinbaseExchangeVenue::open_md_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  start_coinbase_md(l, *reactor_, exchange_connection_options(config_, config_.ws_url),
                    kExMdRecvBufferBytes);
}

void CoinbaseExchangeVenue::close_md_connection() noexcept { stop_md_link(links_); }

uint64_t CoinbaseExchangeVenue::md_send_failures() const noexcept {
  return md_link_send_failures(links_);
}

bool CoinbaseExchangeVenue::md_connection_exists() const noexcept { return md_link_exists(links_); }

void CoinbaseExchangeVenue::on_md_state(uint8_t connection_state) noexcept {
  md_feed_link_report(md_link_, status_.md_state, md_backoffs_, connection_state,
                      MdLinkReporter{md_writer_, venue_id_, config_.name}, feed_.get(),
                      monotonic_ns());
}

bool CoinbaseExchangeVenue::send_md(const std::string& text) noexcept {
  const std::string* out = &text;
  std::string signed_text;
  if (signs_subscriptions()) {
    try {
      signed_text = ws_auth_fields(signer_, venue_time_ms().first, text);
    } catch (const std::exception&) {
      return false;  // no memory for the signed copy: the frame does not go unsigned
    }
    out = &signed_text;
  }
  if (md_sends_ != nullptr) md_sends_->push_back(*out);
  if (!links_) return false;
  return links_->md.send_text(out->data(), out->size(), links_->md_send_failures);
}

void CoinbaseExchangeVenue::on_md_open() noexcept {
  if (feed_ == nullptr) return;
  const std::string& text = feed_->subscribe_text();
  if (!text.empty() && !send_md(text)) {
    QUOVIX_LOG_ERROR("{}: could not send a subscription", config_.name);
  }
  feed_->open_all(monotonic_ns());
}

void CoinbaseExchangeVenue::resubscribe_callback(void* venue, uint32_t instrument) noexcept {
  static_cast<CoinbaseExchangeVenue*>(venue)->resubscribe(instrument);
}

void CoinbaseExchangeVenue::resubscribe(uint32_t instrument) noexcept {
  resubscribe_for_snapshot(feed_.get(), links_, instrument, config_.name, symbols_,
                           [this](const std::string& text) { return send_md(text); });
}

void CoinbaseExchangeVenue::resync_books() {
  if (feed_ == nullptr || md_link_ != kLinkLive) return;
  feed_->resync_all(monotonic_ns());
}

void CoinbaseExchangeVenue::on_md_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->md_recorder.is_open()) links_->md_recorder.write(recv_ns, frame);
  ++md_frames_;
  last_md_ns_ = recv_ns;
  if (feed_ == nullptr) return;
  const MdFrame& f = feed_->on_text(frame.size(), frame.data(), recv_ns);
  if (f.control != kExMdControlError) return;
  QUOVIX_LOG_ERROR("{}: market-data request refused: {} ({})", config_.name, f.message, f.reason);
  if (!signs_subscriptions()) return;
  // A signature out of the venue's time window: measure the clock now, not at the tick.
  const RejectVerdict verdict =
      classify_exchange_error(kCmdSignedRefusalStatus, f.reason.empty() ? f.message : f.reason);
  if (verdict.error_class() == RestPolicy::ClockRefresh) {
    clock_refresh_wanted_ = 1;
    request_server_time();
  }
}

}  // namespace quovix::venues::coinbase
