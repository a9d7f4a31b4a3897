// The md channel on the venue's network thread: the subscription set, the connection and
// how its states become the venue's md link state, the subscriptions and clock request of
// each open session, the single-book resubscriptions for a fresh snapshot, and what a
// frame asks of the venue after the feed took it (the malformed-frame log, the clock
// offset, refused requests).

#include <algorithm>
#include <string>
#include <string_view>

#include "gm_links.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/gemini/gm_md_feed.hpp"
#include "venues/gemini/md_messages.hpp"
#include "venues/gemini/order_requests.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr uint64_t kGmdMalformedLogFirst = 5;
constexpr uint64_t kGmdMalformedLogEvery = 1000;
constexpr int64_t kGmdOffsetWarnMs = 1000;
constexpr int32_t kGmdReplyOk = 200;
constexpr std::string_view kGmdSnapshotQuery = "snapshot=-1";
constexpr std::string_view kGmdTime = "time";

}  // namespace

void GeminiVenue::subscribe(const uint32_t* instruments, std::size_t count) {
  for (std::size_t i = 0; symbols_ != nullptr && i < count; ++i) {
    const uint32_t id = instruments[i];
    if (id >= kGmInstruments || symbols_->upper(id).empty() ||
        symbols_->find(venue_id_.get(), symbols_->upper(id)) != static_cast<int32_t>(id)) {
      continue;
    }
    if (std::find(instrument_ids_.begin(), instrument_ids_.end(), id) != instrument_ids_.end()) {
      continue;
    }
    instrument_ids_.push_back(id);
    if (feed_ != nullptr) (void)feed_->add_book(id, symbols_->lower(id), perpetual(id));
  }
  status_.books_subscribed = static_cast<uint32_t>(instrument_ids_.size());
  resize_trade_streams();  // account side: a trade replay stream per instrument
  if (rest_ != nullptr) rest_->set_max_queue(RestChannel::venue_queue(instrument_ids_.size()));
  if (connected_ == 0) return;
  // The whole set goes again on a fresh session.
  close_md_connection();
  start_md_connection();
}

void GeminiVenue::start_md_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  rebuild_link(l.md, *reactor_,
               gemini_connection_options(config_, append_query(config_.ws_url, kGmdSnapshotQuery)),
               l.md_handler);
  l.md.start();
}

void GeminiVenue::close_md_connection() noexcept {
  // Connection::stop reports Closing, sends the close frame on an open session, cancels
  // the timers, buries the sessions and reports Idle.
  if (links_) links_->md.stop();
}

uint64_t GeminiVenue::md_send_failures() const noexcept {
  return links_ ? links_->md_send_failures : 0;
}

bool GeminiVenue::md_connection_exists() const noexcept { return links_ && links_->md.exists(); }

void GeminiVenue::on_md_state(uint8_t connection_state) noexcept {
  md_books_link_report(md_link_, status_.md_state, md_backoffs_, connection_state,
                       MdLinkReporter{md_writer_, venue_id_, config_.name},
                       feed_ != nullptr ? &feed_->books() : nullptr, monotonic_ns());
  // A clock request of a session that is gone is never answered.
  if (md_link_ == kLinkDown || md_link_ == kLinkConnecting) time_request_pending_ = 0;
}

bool GeminiVenue::send_md(const char* data, std::size_t len) noexcept {
  if (md_sends_ != nullptr) md_sends_->emplace_back(data, len);
  if (!links_) return false;
  return links_->md.send_text(data, len, links_->md_send_failures);
}

void GeminiVenue::on_md_open() noexcept {
  if (feed_ == nullptr) return;
  feed_->open_all(monotonic_ns());
  for (const std::string& req : feed_->requests()) {
    if (!send_md(req.data(), req.size())) {
      QUOVIX_LOG_ERROR("{}: could not send a subscription", config_.name);
    }
  }
  time_request_pending_ = 0;
  char text[kRequestBytes];
  const std::size_t n = write_method_request(kGmdTime, kGmdTime, text, sizeof text);
  time_request_pending_ = n != 0 && send_md(text, n) ? 1 : 0;
}

void GeminiVenue::request_server_time() noexcept {
  if (time_request_pending_ != 0 || !links_ || !links_->md.up()) return;
  char text[kRequestBytes];
  const std::size_t n = write_method_request(kGmdTime, kGmdTime, text, sizeof text);
  if (n != 0 && send_md(text, n)) time_request_pending_ = 1;
}

void GeminiVenue::resubscribe_thunk(void* venue, uint32_t instrument) noexcept {
  static_cast<GeminiVenue*>(venue)->resubscribe_book(instrument);
}

void GeminiVenue::resubscribe_book(uint32_t instrument) noexcept {
  // Off the air the book waits: the next open subscribes everything afresh.
  if (feed_ == nullptr || !links_ || !links_->md.up()) return;
  if (GmBook* b = feed_->book(instrument)) {
    b->resubscribing = true;
    b->awaiting_snapshot = false;
    char text[kGmBookRequestBytes];
    for (const bool sub : {false, true}) {
      const std::size_t len = feed_->write_book_request(sub, instrument, text);
      if (len != 0) (void)send_md(text, len);
    }
  }
  QUOVIX_LOG_INFO("{}: resubscribing {} for a fresh snapshot", config_.name,
                  symbols_ != nullptr ? symbols_->upper(instrument) : std::string_view());
}

void GeminiVenue::resync_books() {
  if (feed_ == nullptr || md_link_ != kLinkLive) return;
  feed_->books().resync_all(monotonic_ns());
}

void GeminiVenue::on_md_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->md_recorder.is_open()) links_->md_recorder.write(recv_ns, frame);
  if (feed_ == nullptr) return;
  const MdFrameResult& r = feed_->on_text(frame.size(), frame.data(), recv_ns);
  if (r.status == kMdMalformed && !r.has_id) {
    const uint64_t n = ++md_malformed_;
    if (n <= kGmdMalformedLogFirst || n % kGmdMalformedLogEvery == 0) {
      QUOVIX_LOG_WARN("{}: malformed market-data frame ({} so far)", config_.name, n);
    }
  }
  ++md_frames_;
  last_md_ns_ = recv_ns;
  if (r.has_id) take_md_reply(r);
}

void GeminiVenue::take_md_reply(const MdFrameResult& r) noexcept {
  if (r.id() == kGmdTime) {
    time_request_pending_ = 0;
    if (r.server_time <= 0) return;
    const int64_t offset = r.server_time - wall_ms();
    (void)nonces_.set_clock_offset_ms(offset);
    status_.clock_offset_ms = offset;
    clock_offset_at_ns_ = monotonic_ns();
    if (offset < -kGmdOffsetWarnMs || offset > kGmdOffsetWarnMs) {
      QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms (nonces allow 30 s)", config_.name,
                      offset);
    }
    return;
  }
  if (r.reply_status == kGmdReplyOk) return;
  // A number id (none of ours) is named by its digits.
  const std::string id =
      r.id_len != 0 || r.id_number < 0 ? std::string(r.id()) : std::to_string(r.id_number);
  QUOVIX_LOG_ERROR("{}: market-data request {} refused: {} {} {}", config_.name, id, r.reply_status,
                   r.error_code, r.message());
}

}  // namespace quovix::venues::gemini
