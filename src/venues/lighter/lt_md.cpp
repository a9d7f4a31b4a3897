// The md channel on the venue's network thread: the subscription set with each market, the
// connection and how its states become the venue's md link state, the subscriptions of each
// open session, the single-book resubscriptions, and what a frame asks of the venue after
// the feed took it.

#include <string>
#include <string_view>

#include "lt_links.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/links/md_slot.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/lighter/lighter_md_feed.hpp"

namespace quovix::venues::lighter {
void LighterVenue::subscribe(const uint32_t* instruments, std::size_t count) {
  for (std::size_t i = 0; symbols_ != nullptr && i < count; ++i) {
    const uint32_t id = instruments[i];
    if (id >= kLtInstruments || symbols_->upper(id).empty() ||
        symbols_->find(venue_id_.get(), symbols_->upper(id)) != static_cast<int32_t>(id)) {
      continue;
    }
    bool have = false;
    for (const uint32_t s : subscribed_) have = have || s == id;
    if (have) continue;
    const std::string_view symbol = instruments_ != nullptr && id < instruments_->count
                                        ? instruments_->instruments[id].symbol_view()
                                        : symbols_->upper(id);
    if (market_slots_[id].known == 0) {
      QUOVIX_LOG_ERROR("{}: {} has no market index (no reference data): not subscribed",
                       config_.name, symbol);
      continue;
    }
    if (market_symbols_[id].empty()) market_symbols_[id] = std::string(symbol);
    subscribed_.push_back(id);
    if (md_ != nullptr)
      (void)md_->add_book(id, market_symbols_[id], market_slots_[id].market_index);
  }
  note_books_subscribed(status_, rest_.get(), subscribed_.size());
  if (connected_ == 0) return;
  renew_md_session(links_, [this] { open_md_connection(); });
}

void LighterVenue::open_md_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  rebuild_link(l.md, *reactor_, lighter_connection_options(config_, false), l.md_handler);
}

void LighterVenue::close_md_connection() noexcept { stop_md_link(links_); }

uint64_t LighterVenue::md_send_failures() const noexcept { return md_link_send_failures(links_); }

uint8_t LighterVenue::md_link() const noexcept { return md_ != nullptr ? md_->link() : 0; }

bool LighterVenue::md_connection_exists() const noexcept { return md_link_exists(links_); }

void LighterVenue::on_md_state(uint8_t connection_state) noexcept {
  if (md_ == nullptr) return;
  // The feed reports the link to the engine and restarts or stops its books.
  md_->on_state(connection_state, monotonic_ns());
}

bool LighterVenue::send_md(const char* data, std::size_t len) noexcept {
  if (md_sends_ != nullptr) md_sends_->emplace_back(data, len);
  if (!links_) return false;
  return links_->md.send_text(data, len, links_->md_send_failures);
}

void LighterVenue::on_md_open() noexcept {
  if (md_ == nullptr) return;
  md_->on_open(
      [](void* venue, std::string_view text) {
        return static_cast<LighterVenue*>(venue)->send_md(text.data(), text.size());
      },
      this, monotonic_ns());
}

void LighterVenue::resubscribe_thunk(void* venue, uint32_t instrument) noexcept {
  static_cast<LighterVenue*>(venue)->resubscribe_book(instrument);
}

void LighterVenue::resubscribe_book(uint32_t instrument) noexcept {
  if (!links_ || !links_->md.up()) return;
  if (md_ != nullptr && config_.order_book && instrument < kLtInstruments) {
    if (const auto* texts = md_->resubscription(instrument)) {
      for (const std::string& text : *texts) (void)send_md(text.data(), text.size());
    }
  }
  QUOVIX_LOG_INFO("{}: resubscribing market {} for a fresh book", config_.name,
                  instrument < kLtInstruments ? market_slots_[instrument].market_index : 0);
}

void LighterVenue::resync_books() {
  if (md_ != nullptr) md_->resync_books(monotonic_ns());
}

// The feed reads, counts and logs the frame (malformed ones and the venue's errors too).
void LighterVenue::on_md_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (md_ != nullptr) (void)md_->on_text(frame.size(), frame.data(), recv_ns);
}

}  // namespace quovix::venues::lighter
