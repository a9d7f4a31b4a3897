// The md channel on the venue's network thread: the subscription set with each coin and
// dex, the connection and how its states become the venue's md link state, the
// subscriptions of each open session, the single-book resubscriptions, and what a frame
// asks of the venue after the feed took it.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "hl_links.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/links/md_slot.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/hyperliquid/hl_md_feed.hpp"
#include "venues/hyperliquid/info.hpp"

namespace quovix::venues::hyperliquid {
namespace {

// The first five malformed frames are each logged, then one in every thousand: counts 1 to 5,
// 1000, 2000 and so on. A venue that keeps sending bad frames thus cannot flood the log.
constexpr uint64_t kHmdMalformedLogFirst = 5;
constexpr uint64_t kHmdMalformedLogEvery = 1000;

}  // namespace

// A coin already stored wins, so the name is worked out once and stays fixed for later calls. The
// instrument must be below kHlInstruments, since coins_ is indexed unchecked, and symbols_ must be
// set whenever the table does not cover the id.
std::string HyperliquidVenue::coin_of(uint32_t instrument) const {
  if (!coins_[instrument].empty()) return coins_[instrument];
  // The table keeps the symbol as written; the index only its upper and lower case.
  const std::string_view symbol = instruments_ != nullptr && instrument < instruments_->count
                                      ? instruments_->instruments[instrument].symbol_view()
                                      : symbols_->upper(instrument);
  // A symbol that names its dex is kept whole. With config_.dex "abc", "GOLD" becomes "abc:GOLD"
  // while "xyz:GOLD" stays as it is.
  if (symbol.find(':') == std::string_view::npos && !config_.dex.empty()) {
    return fmt::format("{}:{}", config_.dex, symbol);
  }
  return std::string(symbol);
}

// Adds to the subscription set and sends nothing itself: the texts go out from on_md_open. Ids
// already subscribed are skipped, so overlapping calls are harmless, and without symbols_ the loop
// adds nothing.
void HyperliquidVenue::subscribe(const uint32_t* instruments, std::size_t count) {
  for (std::size_t i = 0; symbols_ != nullptr && i < count; ++i) {
    const uint32_t id = instruments[i];
    // The range test comes first because it guards the lookups behind it and the coins_ access
    // below. The last test requires the symbol to lead back to this same id, so an id whose name
    // resolves to another instrument gets no book.
    if (id >= kHlInstruments || symbols_->upper(id).empty() ||
        symbols_->find(venue_id_.get(), symbols_->upper(id)) != static_cast<int32_t>(id)) {
      continue;
    }
    bool have = false;
    for (const uint32_t s : subscribed_) have = have || s == id;
    if (have) continue;
    coins_[id] = coin_of(id);
    subscribed_.push_back(id);
    const std::string_view dex = dex_prefix(coins_[id]);
    bool listed = false;
    for (const std::string& d : dexes_) listed = listed || d == dex;
    // Each dex is listed once. The cancel-all walks dexes_ with one open-orders request per entry,
    // so a dex left out here would keep its orders.
    if (!listed) dexes_.emplace_back(dex);
    if (md_ != nullptr) (void)md_->add_book(id, coins_[id]);
  }
  note_books_subscribed(status_, rest_.get(), subscribed_.size());
  // Before connecting, recording the set is enough. Afterwards the session is renewed, even when
  // the call added no new instrument.
  if (connected_ == 0) return;
  renew_md_session(links_, [this] { open_md_connection(); });
}

void HyperliquidVenue::open_md_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  rebuild_link(l.md, *reactor_, hyperliquid_connection_options(config_, false), l.md_handler);
}

void HyperliquidVenue::close_md_connection() noexcept { stop_md_link(links_); }

uint64_t HyperliquidVenue::md_send_failures() const noexcept {
  return md_link_send_failures(links_);
}

bool HyperliquidVenue::md_connection_exists() const noexcept { return md_link_exists(links_); }

void HyperliquidVenue::on_md_state(uint8_t connection_state) noexcept {
  md_books_link_report(md_link_, status_.md_state, md_backoffs_, connection_state,
                       MdLinkReporter{md_writer_, venue_id_, config_.name},
                       md_ != nullptr ? &md_->books() : nullptr, monotonic_ns());
}

// The text is noted in md_sends_ before the link is looked at, so that list holds attempts,
// including those that return false.
bool HyperliquidVenue::send_md(const char* data, std::size_t len) noexcept {
  if (md_sends_ != nullptr) md_sends_->emplace_back(data, len);
  if (!links_) return false;
  return links_->md.send_text(data, len, links_->md_send_failures);
}

// Sends the whole request list for a newly opened session. A failed send is logged and the loop
// goes on, so one lost subscription does not hold back the other coins.
void HyperliquidVenue::on_md_open() noexcept {
  if (md_ == nullptr) return;
  for (const std::string& req : md_->requests()) {
    if (!send_md(req.data(), req.size())) {
      QUOVIX_LOG_ERROR("{}: could not send a subscription", config_.name);
    }
  }
  // Runs after the subscriptions were attempted, whether or not they all went out, and only with
  // l2_book on, as l2Book frames are what fill the books.
  if (config_.l2_book) md_->books().start_all(monotonic_ns());
}

// Fits the plain function pointer and context that the feed hands to its books; the context must
// be the HyperliquidVenue itself.
void HyperliquidVenue::resubscribe_thunk(void* venue, uint32_t instrument) noexcept {
  static_cast<HyperliquidVenue*>(venue)->resubscribe_book(instrument);
}

void HyperliquidVenue::resubscribe_book(uint32_t instrument) noexcept {
  if (md_ == nullptr || !links_ || !links_->md.up()) return;
  if (config_.l2_book) {
    char text[kSubscriptionBytes];
    // The order matters: false writes the unsubscribe, true the subscribe that brings a whole new
    // book. Reversed, the pair would end with the coin unsubscribed.
    for (const bool sub : {false, true}) {
      const std::size_t len = md_->write_book_request(sub, instrument, text);
      if (len != 0) (void)send_md(text, len);
    }
  }
  QUOVIX_LOG_INFO("{}: resubscribing {} for a fresh book", config_.name,
                  instrument < kHlInstruments ? std::string_view(coins_[instrument])
                                              : std::string_view());
}

void HyperliquidVenue::resync_books() {
  if (md_ == nullptr || md_link_ != kLinkLive) return;
  md_->books().resync_all(monotonic_ns());
}

void HyperliquidVenue::on_md_text(std::string_view frame, int64_t recv_ns) noexcept {
  // Recorded ahead of decoding, so the recording also holds frames the decoder rejects and those
  // arriving while no feed exists.
  if (links_ && links_->md_recorder.is_open()) links_->md_recorder.write(recv_ns, frame);
  if (md_ == nullptr) return;
  const HyperliquidDecodeResult r = md_->on_text(frame.size(), frame.data(), recv_ns);
  // Any frame given to the feed moves this time on, malformed ones included: it tells that the
  // connection delivers, not that the data was usable.
  last_md_ns_ = recv_ns;
  if (r.status == kDecodeMalformed) {
    const uint64_t n = ++md_malformed_;
    if (n <= kHmdMalformedLogFirst || n % kHmdMalformedLogEvery == 0) {
      QUOVIX_LOG_WARN("{}: malformed market-data frame ({} so far)", config_.name, n);
    }
  } else if (r.status == kDecodeVenueError) {
    QUOVIX_LOG_ERROR("{}: market-data error: {}", config_.name, md_->last_error());
  }
}

}  // namespace quovix::venues::hyperliquid
