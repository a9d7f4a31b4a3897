// GLIMPSE: the books built from a snapshot while the multicast messages wait in the
// recovery buffer, then the buffered messages after the snapshot applied, the feed joined
// at the snapshot's sequence and the books live. Anything that would leave a book wrong
// takes another snapshot; a buffer that overflows on two attempts in a row stops the feed.

#include <cstring>
#include <string_view>

#include "quovix/core/clock.hpp"
#include "quovix/log/logger.hpp"
#include "venues/nasdaq/nasdaq_venue.hpp"

namespace quovix::venues::nasdaq {

namespace {

constexpr int64_t kGlRetryNs = 1'000'000'000;

// An ITCH message's Timestamp: 6 bytes big-endian at offset 5.
uint64_t gl_timestamp(const uint8_t* msg) noexcept {
  uint64_t v = 0;
  for (int i = 5; i < 11; ++i) v = (v << 8) | msg[i];
  return v;
}

std::string_view gl_error_text(int code) noexcept {
  return code == 0 ? std::string_view("closed") : std::string_view(std::strerror(code));
}

}  // namespace

void NasdaqItchVenue::glimpse_retry_later() noexcept { glimpse_retry_at_ = now_ns() + kGlRetryNs; }

void NasdaqItchVenue::start_snapshot() noexcept {
  glimpse_session_.active = false;
  glimpse_link_->close();
  glimpse_phase_ = GlimpsePhase::Idle;
  if (bridge_ != nullptr) {
    bridge_->reset_books();
    bridge_->set_source_day(0);
  }
  changes_pending_ = false;
  publish_outstanding_ = false;
  recovery_.clear();
  inconsistency_baseline_ = bridge_ != nullptr ? bridge_->inconsistencies() : 0;
  lost_until_ = 0;
  glimpse_retry_at_ = 0;
  ++glimpse_counters_.attempts;
  if (reactor_ == nullptr || !glimpse_link_->connect(*reactor_, glimpse_endpoint_)) {
    QUOVIX_LOG_WARN("{}: cannot connect to GLIMPSE at {}; retrying", config_.name,
                    config_.glimpse_url);
    glimpse_retry_later();
  }
}

void NasdaqItchVenue::GlimpseLink::on_connected() {
  NasdaqItchVenue& v = *venue;
  v.end_of_snapshot_ = 0;
  if (send_login_request(v.glimpse_session_, v.glimpse_settings_, 1, v.now_ns(),
                         soup_send_to(*v.glimpse_link_))) {
    v.glimpse_phase_ = GlimpsePhase::LoginSent;
    return;
  }
  QUOVIX_LOG_WARN("{}: GLIMPSE login could not be sent; retrying", v.config_.name);
  v.glimpse_session_.active = false;
  v.glimpse_link_->close();
  v.glimpse_retry_later();
}

std::size_t NasdaqItchVenue::GlimpseLink::on_data(const uint8_t* bytes, std::size_t n) {
  NasdaqItchVenue& v = *venue;
  if (!v.glimpse_session_.active) return n;
  v.glimpse_recv_ts_ = v.wall_clock_();
  const std::size_t consumed = soup_receive(v.glimpse_session_, bytes, n, *this);
  if (v.glimpse_phase_ == GlimpsePhase::Complete) {
    v.join_snapshot();
    return n;
  }
  if (v.glimpse_phase_ == GlimpsePhase::Idle) {
    QUOVIX_LOG_WARN("{}: GLIMPSE session closed (reason {}); retrying", v.config_.name,
                    static_cast<int>(v.glimpse_session_.close_reason));
    v.glimpse_session_.active = false;
    v.glimpse_link_->close();
    if (v.bridge_ != nullptr) v.bridge_->reset_books();
    v.glimpse_retry_later();
    return n;
  }
  return consumed;
}

void NasdaqItchVenue::GlimpseLink::on_packet(char, const uint8_t*, std::size_t) {
  NasdaqItchVenue& v = *venue;
  if (v.glimpse_phase_ == GlimpsePhase::Complete) return;
  if (v.glimpse_session_.state == SoupState::Down) {
    v.glimpse_phase_ = GlimpsePhase::Idle;
  } else if (v.glimpse_session_.logged_in() && v.glimpse_phase_ == GlimpsePhase::LoginSent) {
    v.glimpse_phase_ = GlimpsePhase::Snapshot;
  }
}

bool NasdaqItchVenue::GlimpseLink::on_sequenced(uint64_t, const uint8_t* payload,
                                                std::size_t len) {
  NasdaqItchVenue& v = *venue;
  if (v.glimpse_phase_ != GlimpsePhase::Snapshot) return true;
  if (len == 0 || payload[0] != 'G') {
    ++v.glimpse_counters_.messages;
    if (v.bridge_ == nullptr) return true;
    // The snapshot is one day's state, and its System Event is that day's latest: its time
    // against the receipt tells the day (yesterday's read after midnight), which then
    // dates every message after it. Until it comes, a message is dated by its receipt.
    if (len >= 12 && payload[0] == 'S' && v.bridge_->source_day() == 0) {
      v.bridge_->set_source_day(v.day_.midnight_of(gl_timestamp(payload), v.glimpse_recv_ts_));
    }
    v.bridge_->apply_message(0, payload, len, itch::ItchStamp{0, v.glimpse_recv_ts_});
    return true;
  }
  uint64_t sequence = 0;
  if (!parse_end_of_snapshot(payload, len, sequence)) {
    ++v.glimpse_counters_.malformed_end;
    return true;
  }
  v.end_of_snapshot_ = sequence;
  ++v.glimpse_counters_.end_of_snapshot;
  v.glimpse_phase_ = GlimpsePhase::Complete;
  v.glimpse_session_.now = v.now_ns();
  (void)soup_logout(v.glimpse_session_, soup_send_to(*v.glimpse_link_));
  return true;
}

void NasdaqItchVenue::GlimpseLink::on_close(int code) {
  NasdaqItchVenue& v = *venue;
  v.glimpse_session_.active = false;
  if (v.glimpse_phase_ != GlimpsePhase::Complete) v.glimpse_phase_ = GlimpsePhase::Idle;
  if (v.feed_state_ == FeedState::Snapshot && !v.config_.glimpse_url.empty()) {
    QUOVIX_LOG_WARN("{}: GLIMPSE connection to {} lost ({}); retrying", v.config_.name,
                    v.config_.glimpse_url, gl_error_text(code));
    if (v.bridge_ != nullptr) v.bridge_->reset_books();
    v.glimpse_retry_later();
  }
}

void NasdaqItchVenue::snapshot_unusable(std::string_view reason, bool wait) noexcept {
  QUOVIX_LOG_WARN("{}: snapshot to {} not usable ({}); taking another", config_.name,
                  end_of_snapshot_, reason);
  if (!wait) {
    start_snapshot();
    return;
  }
  if (bridge_ != nullptr) bridge_->reset_books();
  recovery_.clear();
  glimpse_retry_later();
}

void NasdaqItchVenue::join_snapshot() noexcept {
  glimpse_session_.active = false;
  glimpse_link_->close();
  if (bridge_ != nullptr) bridge_->set_source_day(0);
  if (feed_state_ != FeedState::Snapshot || bridge_ == nullptr || feed_ == nullptr) return;
  const uint64_t s = end_of_snapshot_;
  if (s < lost_until_) {
    snapshot_unusable("messages after End of Snapshot were lost", false);
    return;
  }
  if (bridge_->inconsistencies() != inconsistency_baseline_) {
    snapshot_unusable("the snapshot is inconsistent", true);
    return;
  }
  uint64_t next = s;
  bool hole = false;
  for (RecoveryRecord record : recovery_) {
    const RecoveryRecordHeader& h = record.header();
    for (RecoveryMessage m : record) {
      if (m.sequence < s) continue;
      if (m.sequence != next) {
        hole = true;
        break;
      }
      day_on_message(m.bytes, m.length);
      bridge_->apply_message(m.sequence, m.bytes, m.length, itch::ItchStamp{h.tsc, h.recv_ts});
      ++next;
    }
    bridge_->publish_changed();
    if (hole) break;
  }
  const uint32_t records = recovery_.record_count();
  recovery_.clear();
  if (hole) {
    snapshot_unusable("the buffered messages have a hole", false);
    return;
  }
  if (bridge_->inconsistencies() != inconsistency_baseline_) {
    snapshot_unusable("buffered messages do not apply to it", true);
    return;
  }
  const uint64_t f = feed_->next();
  if (f != 0 && next < f && config_.rerequest.empty()) {
    snapshot_unusable("the buffer does not reach back to it and there is no rerequest", false);
    return;
  }
  if (f == 0 || next < f) feed_->reset_to(next, feed_->last_activity());
  QUOVIX_LOG_INFO("{}: GLIMPSE snapshot to sequence {} applied with {} buffered datagram(s)",
                  config_.name, s, records);
  books_live(next);
}

void NasdaqItchVenue::books_live(uint64_t sequence) noexcept {
  live_from_ = sequence;
  feed_state_ = FeedState::Live;
  overflow_streak_ = 0;
  if (bridge_ != nullptr) {
    bridge_->set_current(itch::ItchStamp{TscClock::tsc_source(), wall_clock_ns()});
    publish_outstanding_ = !bridge_->publish_all();
    inconsistency_baseline_ = bridge_->inconsistencies();
  }
  if (has_been_live_ && !config_.glimpse_url.empty()) ++feed_counters_.recoveries;
  has_been_live_ = true;
  QUOVIX_LOG_INFO("{}: books live from sequence {}", config_.name, sequence);
}

void NasdaqItchVenue::rebuild_books(std::string_view reason) noexcept {
  publish_pending();
  if (config_.glimpse_url.empty()) {
    stop_feed(reason);
    return;
  }
  ++feed_counters_.rebuilds;
  QUOVIX_LOG_WARN("{}: {}: rebuilding the books from GLIMPSE", config_.name, reason);
  feed_state_ = FeedState::Snapshot;
  start_snapshot();
}

void NasdaqItchVenue::buffer_message(uint64_t sequence, const uint8_t* msg, uint16_t len,
                                     const DatagramMeta& meta) noexcept {
  if (recovery_.append(sequence, msg, len, meta) == AppendResult::Appended) return;
  ++feed_counters_.buffer_overflows;
  ++overflow_streak_;
  if (overflow_streak_ > 1) {
    stop_feed("the recovery buffer overflowed twice in a row");
    return;
  }
  QUOVIX_LOG_WARN("{}: recovery buffer full ({} datagrams) during a snapshot: restarting it",
                  config_.name, recovery_.record_count());
  start_snapshot();
}

}  // namespace quovix::venues::nasdaq
