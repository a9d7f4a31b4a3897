// The md channel on the venue's network thread: the subscription set, the connection and
// how its states become the venue's md link state, the subscriptions of each open session,
// the single-book resubscriptions, and what a frame asks of the venue after the feed took it.

#include <cstring>
#include <string>
#include <string_view>

#include "gate_links.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/connection_options.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/gate/gate_md_feed.hpp"
#include "venues/gate/ws_requests.hpp"

namespace quovix::venues::gate {
namespace {

constexpr uint64_t kGmdMalformedLogFirst = 5;
constexpr uint64_t kGmdMalformedLogEvery = 1000;
// The refused subscription's reply, as much as the log line shows.
constexpr std::size_t kGmdReplyShown = 200;

// Ten digits after {"time": at the front of every request the venue stores.
bool gmd_stamp(char* text, std::size_t len, int64_t venue_s) noexcept {
  constexpr std::string_view kLead = R"({"time":0000000000)";
  if (len < kLead.size() || std::memcmp(text, kLead.data(), kLead.size()) != 0) return false;
  if (venue_s < 0 || venue_s > 9'999'999'999) return false;
  for (std::size_t i = 0; i < kSubscribeTimeDigits; ++i) {
    text[kSubscribeTimeOffset + kSubscribeTimeDigits - 1 - i] = static_cast<char>('0' + venue_s % 10);
    venue_s /= 10;
  }
  return true;
}

}  // namespace

void GateUsdtVenue::subscribe(const uint32_t* instruments, std::size_t count) {
  for (std::size_t i = 0; symbols_ != nullptr && i < count; ++i) {
    const uint32_t id = instruments[i];
    const bool named = id < InstrumentIndex::kMaxInstruments && !symbols_->upper(id).empty() &&
                       symbols_->find(venue_id_.get(), symbols_->upper(id)) == static_cast<int32_t>(id);
    if (!named && !venue_id_.is_none()) continue;
    bool have = false;
    for (const uint32_t s : subscribed_) have = have || s == id;
    if (have) continue;
    subscribed_.push_back(id);
    if (!named || md_ == nullptr) continue;
    (void)md_->add_book(id);
    md_->funding().interval_ns[id] = funding_interval_ns_[id];
    md_->funding().next_ms[id] = funding_next_ms_[id];
  }
  status_.books_subscribed = static_cast<uint32_t>(subscribed_.size());
  if (rest_ != nullptr) rest_->set_max_queue(RestChannel::venue_queue(subscribed_.size()));
  if (connected_ == 0) return;
  // The whole set goes again on a fresh session.
  close_md_connection();
  open_md_connection();
}

void GateUsdtVenue::open_md_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  rebuild_link(l.md, *reactor_, make_connection_options(config_, false, false), l.md_handler);
  l.md.start();
}

void GateUsdtVenue::close_md_connection() noexcept {
  // Connection::stop reports Closing, sends the close frame on an open session, cancels
  // the timers, buries the sessions and reports Idle.
  if (links_) links_->md.stop();
}

void GateUsdtVenue::on_md_state(uint8_t connection_state) noexcept {
  md_books_link_report(md_link_, status_.md_state, md_backoffs_, connection_state,
                       MdLinkReporter{md_writer_, venue_id_, config_.name},
                       md_ != nullptr ? &md_->books() : nullptr, monotonic_ns());
}

bool GateUsdtVenue::send_md_stamped(const char* data, std::size_t len) noexcept {
  if (len > sizeof request_) return false;
  std::memcpy(request_, data, len);
  (void)gmd_stamp(request_, len, venue_now_ms() / 1000);
  if (md_sends_ != nullptr) md_sends_->emplace_back(request_, len);
  if (!links_) return false;
  return links_->md.send_text(request_, len, links_->md_send_failures);
}

void GateUsdtVenue::on_md_open() noexcept {
  if (md_ == nullptr) return;
  for (const std::string& req : md_->requests()) {
    if (!send_md_stamped(req.data(), req.size())) {
      QUOVIX_LOG_ERROR("{}: could not send a subscription", config_.name);
    }
  }
  md_->books().start_all(monotonic_ns());
}

void GateUsdtVenue::resubscribe_thunk(void* venue, uint32_t instrument) noexcept {
  static_cast<GateUsdtVenue*>(venue)->resubscribe_book(instrument);
}

void GateUsdtVenue::resubscribe_book(uint32_t instrument) noexcept {
  if (md_ == nullptr || !links_ || !links_->md.up()) return;
  char text[kBookRequestBytes];
  for (const bool sub : {false, true}) {
    const std::size_t len = md_->write_book_request(sub, instrument, text, sizeof text);
    if (len != 0) (void)send_md_stamped(text, len);
  }
  QUOVIX_LOG_INFO("{}: resubscribing {} for a fresh snapshot", config_.name,
                  md_->contract(instrument));
}

void GateUsdtVenue::resync_books() {
  if (md_ == nullptr || md_link_ != kLinkLive) return;
  md_->books().resync_all(monotonic_ns());
}

void GateUsdtVenue::on_md_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->md_recorder.is_open()) links_->md_recorder.write(recv_ns, frame);
  if (md_ == nullptr) return;
  const GateMdOutcome out = md_->on_text(frame.size(), frame.data(), recv_ns);
  last_md_ns_ = recv_ns;
  if (out.subscribe_rejected) {
    QUOVIX_LOG_ERROR("{}: market-data subscribe rejected: {}", config_.name,
                     frame.substr(0, kGmdReplyShown));
  }
  if (out.result.status == kDecodeMalformed) {
    const uint64_t n = ++md_malformed_;
    if (n <= kGmdMalformedLogFirst || n % kGmdMalformedLogEvery == 0) {
      QUOVIX_LOG_WARN("{}: malformed market-data frame ({} so far)", config_.name, n);
    }
  }
}

}  // namespace quovix::venues::gate
