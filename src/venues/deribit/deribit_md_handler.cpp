// The md channel on the venue's network thread: its connection, how its states become the
// venue's md link state, the heartbeat and subscribe requests of each open session, and
// what a frame asks of the venue after the feed took it (the test_request answer, the
// failed requests, the malformed count).

#include <string>
#include <string_view>

#include "deribit_links.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/connection_options.hpp"
#include "quovix/venues/deribit/deribit_md_feed.hpp"
#include "venues/deribit/requests.hpp"

namespace quovix::venues::deribit {
namespace {

constexpr uint64_t kDmhMalformedLogFirst = 5;
constexpr uint64_t kDmhMalformedLogEvery = 1000;
// The failed subscription's reply, as much as the log line shows.
constexpr std::size_t kDmhReplyShown = 300;

}  // namespace

void DeribitVenue::open_md_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  rebuild_link(l.md, *reactor_, deribit_md_options(config_), l.md_handler);
  l.md.start();
}

void DeribitVenue::close_md_connection() noexcept {
  // Connection::stop reports Closing, sends the close frame on an open session, cancels
  // the timers, buries the sessions and reports Idle.
  if (links_) links_->md.stop();
}

void DeribitVenue::on_md_state(uint8_t connection_state) noexcept {
  md_books_link_report(md_link_, status_.md_state, md_backoffs_, connection_state,
                       MdLinkReporter{md_writer_, venue_id_, config_.name},
                       md_ != nullptr ? &md_->books() : nullptr, monotonic_ns());
}

void DeribitVenue::on_md_open() noexcept {
  const std::size_t len = write_set_heartbeat(config_.heartbeat_interval_s, request_);
  if (len == 0 || !send_md_text(request_, len)) {
    QUOVIX_LOG_ERROR("{}: could not enable heartbeats on the md channel", config_.name);
  }
  if (md_ == nullptr) return;
  for (const std::string& req : md_->requests()) {
    if (!send_md_text(req.data(), req.size())) {
      QUOVIX_LOG_ERROR("{}: could not send a subscription", config_.name);
    }
  }
  md_->books().start_all(monotonic_ns());
}

void DeribitVenue::on_md_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->recorders[kDeribitRoleMd].is_open()) {
    links_->recorders[kDeribitRoleMd].write(recv_ns, frame);
  }
  if (md_ == nullptr) return;
  const MdFrameOutcome out = md_->on_text(frame.size(), frame.data(), recv_ns);
  const MdFrameResult& r = *out.result;
  ++md_frames_;
  last_md_ns_ = recv_ns;
  if (r.message_class == MdMessageClass::TestRequest) {
    // Only counted when it cannot go: the next test_request asks again.
    const std::size_t len = write_public_test(request_);
    if (len != 0) (void)send_md_text(request_, len);
    return;
  }
  if (out.subscription_incomplete) {
    QUOVIX_LOG_ERROR("{}: market-data subscription incomplete or rejected: {}", config_.name,
                     frame.substr(0, kDmhReplyShown));
  } else if (r.kind == MdFrameKind::ErrorReply) {
    // A text id is not one of ours, but the log names it as it came.
    if (r.id >= 0 || r.id_text.empty()) {
      QUOVIX_LOG_WARN("{}: md request {} failed: {} {}", config_.name, r.id, r.error_code,
                      r.error_message);
    } else {
      QUOVIX_LOG_WARN("{}: md request \"{}\" failed: {} {}", config_.name, r.id_text,
                      r.error_code, r.error_message);
    }
  }
  if (r.kind == MdFrameKind::Malformed) {
    const uint64_t n = ++md_malformed_;
    if (n <= kDmhMalformedLogFirst || n % kDmhMalformedLogEvery == 0) {
      QUOVIX_LOG_WARN("{}: malformed market-data frame ({} so far)", config_.name, n);
    }
  }
}

bool DeribitVenue::send_md_text(const char* data, std::size_t len) noexcept {
  if (!links_) return false;
  return links_->md.send_text(data, len, links_->md_send_failures);
}

void DeribitVenue::resync_books() {
  if (md_ == nullptr || md_link_ != kLinkLive) return;
  md_->books().resync_all(monotonic_ns());
}

}  // namespace quovix::venues::deribit
