// The market-data path on the venue thread: the receive back end and its drain, each
// datagram through the MoldUDP64 feed, the messages by the feed's state (buffered for a
// snapshot, applied to the books, dropped), the book publication once per datagram, the
// re-request socket, and the poll that drives every timer of the venue.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "quovix/core/clock.hpp"
#include "quovix/log/logger.hpp"
#include "venues/nasdaq/nasdaq_venue.hpp"

namespace quovix::venues::nasdaq {

namespace {

constexpr int64_t kFdTimerCadenceNs = 500'000;
constexpr int64_t kFdSessionCadenceNs = 100'000'000;
constexpr int64_t kFdRetryNs = 1'000'000'000;
constexpr int64_t kFdStatsCadenceNs = 1'000'000'000;
constexpr std::size_t kFdReplyBuffer = 2048;

uint64_t fd_tsc() noexcept { return TscClock::tsc_source(); }


}  // namespace

// ---- receive back end ----

void NasdaqItchVenue::open_receive() {
  if (receive_opened_) return;
  const std::size_t lines = has_line_b() ? 2 : 1;
  switch (config_.rx_backend) {
    case RxBackend::Kernel:
      break;
    case RxBackend::AfXdp:
      open_af_xdp();
      receive_opened_ = true;
      return;
    case RxBackend::Dpdk: {
      for (std::size_t i = 0; i < lines; ++i) {
        const NasdaqItchLine& l = config_.lines[i];
        uint32_t addr = 0;
        if (!net::parse_ipv4(l.group.data(), l.group.size(), addr)) {
          throw std::runtime_error(config_.name + ": bad group " + l.group);
        }
        if (!l.source.empty() && !net::parse_ipv4(l.source.data(), l.source.size(), addr)) {
          throw std::runtime_error(config_.name + ": bad source " + l.source);
        }
      }
      throw std::runtime_error(config_.name +
                               ": dpdk: built without DPDK (configure with -DQUOVIX_WITH_DPDK=ON)");
    }
  }
  if (config_.hw_timestamps) {
    for (std::size_t i = 0; i < lines; ++i) {
      const std::string& ifname = config_.lines[i].interface;
      const int err = -request_hw_timestamps(ifname);
      if (err != 0) {
        QUOVIX_LOG_WARN("{}: hw_timestamps on {}: {} (kernel timestamps only)", config_.name,
                        ifname, std::string_view(std::strerror(err)));
      }
    }
  }
  KernelRxConfig kc;
  for (std::size_t i = 0; i < lines; ++i) {
    const NasdaqItchLine& l = config_.lines[i];
    kc.lines.push_back(RxLine{l.interface, l.group, l.port, l.source});
  }
  kc.rcvbuf = config_.rcvbuf;
  kc.batch = config_.batch;
  kc.max_datagram = 2048;
  kc.timestamping = true;
  kc.busy_poll = config_.busy_poll;
  kc.busy_poll_us = 50;
  kc.busy_poll_budget = 0;
  auto rx = std::make_unique<KernelRx>();
  const RxOpenResult r = rx->open(kc);
  if (r.code != 0) throw std::runtime_error(rx_open_error_text(config_.name, kc, r));
  if (config_.busy_poll &&
      (r.busy_poll_rc != 0 || r.prefer_busy_poll_rc != 0 || r.busy_poll_budget_rc != 0)) {
    QUOVIX_LOG_WARN(
        "{}: busy-poll socket options refused (SO_BUSY_POLL {}, SO_PREFER_BUSY_POLL {}, "
        "SO_BUSY_POLL_BUDGET {}); polling from user space",
        config_.name, r.busy_poll_rc, r.prefer_busy_poll_rc, r.busy_poll_budget_rc);
  }
  kernel_rx_ = std::move(rx);
  receive_opened_ = true;
}

void NasdaqItchVenue::open_af_xdp() {
  const std::size_t lines = has_line_b() ? 2 : 1;
  AfXdpConfig xc;
  for (std::size_t i = 0; i < lines; ++i) {
    const NasdaqItchLine& l = config_.lines[i];
    XdpSubscription sub;
    sub.interface = l.interface;
    if (!net::parse_ipv4(l.group.data(), l.group.size(), sub.group)) {
      throw std::runtime_error(config_.name + ": bad group " + l.group);
    }
    sub.port = l.port;
    if (!l.source.empty() && !net::parse_ipv4(l.source.data(), l.source.size(), sub.source)) {
      throw std::runtime_error(config_.name + ": bad source " + l.source);
    }
    xc.subscriptions.push_back(std::move(sub));
  }
  if (!config_.queues.empty()) {
    for (const XdpSubscription& sub : xc.subscriptions) {
      bool seen = false;
      for (const XdpInterfaceQueues& q : xc.interface_queues) seen = seen || q.interface == sub.interface;
      if (!seen) xc.interface_queues.push_back(XdpInterfaceQueues{sub.interface, config_.queues});
    }
  }
  xc.frame_count = 4096;
  xc.frame_size = 4096;
  xc.batch = config_.batch;
  xc.mode = config_.xdp_mode;
  xc.busy_poll = config_.busy_poll;
  xc.busy_poll_us = 20;
  xc.busy_poll_budget = 64;
  auto rx = std::make_unique<AfXdpRx>();
  if (rx->open(xc) != 0) throw std::runtime_error(config_.name + ": af_xdp: " + rx->error());
  for (const std::string& w : rx->warnings()) {
    QUOVIX_LOG_WARN("{}: af_xdp: {}", config_.name, w);
  }
  for (const XdpInterface& i : rx->interfaces()) {
    QUOVIX_LOG_INFO("{}: af_xdp on {} in {} mode", config_.name, i.name, xdp_mode_word(i.mode));
  }
  af_xdp_ = std::move(rx);
}

void NasdaqItchVenue::SourceIo::on_readable() { venue->drain_sources(); }

void NasdaqItchVenue::drain_sources() noexcept {
  const auto take = [this](const uint8_t* bytes, std::size_t len, const RecvInfo& info) {
    on_datagram(bytes, len, info);
  };
  if (kernel_rx_ != nullptr) (void)kernel_rx_->drain(take);
  if (af_xdp_ != nullptr) (void)af_xdp_->drain(take);
}

void NasdaqItchVenue::RerequestIo::on_readable() { venue->read_rerequest_replies(); }

void NasdaqItchVenue::read_rerequest_replies() noexcept {
  while (rerequest_fd_ >= 0 && reply_buffer_) {
    const ssize_t n = ::recv(rerequest_fd_, reply_buffer_.get(), kFdReplyBuffer, MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) rerequest_errno_ = errno;
      return;
    }
    // Longer than the buffer: what fitted is not the whole packet.
    if (static_cast<std::size_t>(n) > kFdReplyBuffer) continue;
    RecvInfo info{};
    info.tsc = fd_tsc();
    info.wall_ns = wall_clock_ns();
    info.line = 2;
    on_datagram(reply_buffer_.get(), static_cast<std::size_t>(n), info);
  }
}

// ---- per datagram ----

void NasdaqItchVenue::on_datagram(const uint8_t* bytes, std::size_t len,
                                  const RecvInfo& info) noexcept {
  feed_counters_.bytes += len;
  int64_t recv_ts = info.wall_ns;
  if (info.kernel_ns != 0) {
    recv_ts = info.kernel_ns;
    if (info.kernel_ns < info.wall_ns && feed_state_ == FeedState::Live) {
      rx_latency_.record(static_cast<uint64_t>(info.wall_ns - info.kernel_ns));
    }
  }
  if (config_.hw_clock_phc && info.hw_ns != 0) recv_ts = info.hw_ns;
  const uint64_t ordinal = ++feed_counters_.datagrams;
  if (feed_state_ == FeedState::Down || feed_state_ == FeedState::Lost || feed_ == nullptr) return;
  if (feed_state_ == FeedState::Live && bridge_ != nullptr) {
    // The books' order slots of the whole datagram are fetched before any is applied.
    MoldPacket p;
    if (parse_mold_packet(bytes, len, p) && p.kind == MoldKind::kMessages) {
      MoldBlockReader blocks(p.blocks, p.block_bytes);
      MoldMessage m;
      while (blocks.next(m)) bridge_->prefetch_message(m.data, m.len);
    }
  }
  const int64_t now = now_ns();
  const DatagramMeta meta{info.tsc, recv_ts, ordinal, info.line};
  feed_->on_packet(bytes, len, meta, now);
  after_datagram();
}

void NasdaqItchVenue::after_datagram() noexcept {
  publish_pending();
  if (feed_state_ == FeedState::Live) check_inconsistency();
}

void NasdaqItchVenue::publish_pending() noexcept {
  if (!changes_pending_ || bridge_ == nullptr) return;
  bridge_->publish_changed();
  changes_pending_ = false;
}

void NasdaqItchVenue::check_inconsistency() noexcept {
  if (bridge_ == nullptr) return;
  const uint64_t now = bridge_->inconsistencies();
  if (now == inconsistency_baseline_) return;
  inconsistency_baseline_ = now;
  rebuild_books("L3 book inconsistency");
}

void NasdaqItchVenue::FeedSink::mold_message(uint64_t sequence, const uint8_t* msg, uint16_t len,
                                             const DatagramMeta& meta) noexcept {
  venue->deliver(sequence, msg, len, meta);
}

void NasdaqItchVenue::deliver(uint64_t sequence, const uint8_t* msg, uint16_t len,
                              const DatagramMeta& meta) noexcept {
  if (meta.line == 2) ++feed_counters_.rerequested;
  switch (feed_state_) {
    case FeedState::Snapshot:
      if (!config_.glimpse_url.empty()) {
        if (glimpse_retry_at_ == 0) buffer_message(sequence, msg, len, meta);
        return;
      }
      // Without a snapshot source only a stream from its very first message will do.
      if (sequence != 1) {
        ++feed_counters_.dropped_no_glimpse;
        return;
      }
      books_live(1);
      break;
    case FeedState::Live:
      break;
    default:
      return;
  }
  if (feed_state_ != FeedState::Live || sequence < live_from_) return;
  if (changes_pending_ && meta.ordinal != pending_ordinal_) publish_pending();
  changes_pending_ = true;
  pending_ordinal_ = meta.ordinal;
  if (trigger_sequences_ != nullptr && meta.tsc != 0) trigger_sequences_->store(meta.tsc, sequence);
  day_on_message(msg, len);
  bridge_->apply_message(sequence, msg, len, itch::ItchStamp{meta.tsc, meta.recv_ts});
}

void NasdaqItchVenue::FeedSink::mold_lost(uint64_t count, uint64_t from, uint64_t target) noexcept {
  venue->on_lost(count, from, target);
}

void NasdaqItchVenue::on_lost(uint64_t, uint64_t, uint64_t target) noexcept {
  if (target > lost_until_) lost_until_ = target;
  if (feed_state_ == FeedState::Live) {
    rebuild_books("unrecoverable gap");
  } else if (feed_state_ == FeedState::Snapshot && config_.glimpse_url.empty()) {
    stop_feed("the stream did not start at sequence 1 and there is no glimpse_url");
  }
}

void NasdaqItchVenue::FeedSink::mold_send_request(
    const uint8_t request[mold_wire::kRequestBytes]) noexcept {
  NasdaqItchVenue& v = *venue;
  if (v.rerequest_fd_ < 0) return;
  for (;;) {
    const ssize_t n = ::send(v.rerequest_fd_, request, mold_wire::kRequestBytes, MSG_NOSIGNAL);
    if (n >= 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) v.rerequest_errno_ = errno;
    return;
  }
}

void NasdaqItchVenue::FeedSink::mold_session_changed(std::string_view adopted,
                                                     std::string_view other) noexcept {
  std::string reason = "the MoldUDP64 session changed from ";
  reason.append(adopted).append(" to ").append(other);
  venue->stop_feed(reason);
}

// ---- poll: every timer of the venue ----

void NasdaqItchVenue::poll() {
  if (!connected_) return;
  if (config_.busy_poll) drain_sources();
  const int64_t now = now_ns();
  if (now < next_timer_check_) return;
  next_timer_check_ = now + kFdTimerCadenceNs;
  if (feed_ != nullptr && feed_state_ != FeedState::Lost && feed_state_ != FeedState::Down &&
      feed_->poll(now)) {
    after_datagram();
  }
  if (feed_state_ == FeedState::Live && publish_outstanding_ && bridge_ != nullptr) {
    if (bridge_->publish_all()) publish_outstanding_ = false;
  }
  if (glimpse_retry_at_ != 0 && now >= glimpse_retry_at_ && feed_state_ == FeedState::Snapshot) {
    start_snapshot();
  }
  if (ouch_link_ != nullptr) {
    if (ouch_retry_at_ != 0 && now >= ouch_retry_at_) connect_order_session();
    // Replies left behind by a full ring are offered again.
    if (ouch_link_->held() != 0 && ouch_session_.active) ouch_link_->reoffer();
    if (reconcile_owed_) empty_reconcile();
  }
  if (now >= next_session_tick_) {
    next_session_tick_ = now + kFdSessionCadenceNs;
    session_tick(now);
    publish_status();
  }
  if (af_xdp_ != nullptr && now >= next_stats_) {
    next_stats_ = now + kFdStatsCadenceNs;
    af_xdp_stats_rc_ = af_xdp_->refresh_stats();
  }
}

void NasdaqItchVenue::session_tick(int64_t now) noexcept {
  if (glimpse_session_.active &&
      soup_tick(glimpse_session_, now, soup_send_to(*glimpse_link_)) == SoupTickResult::Closed &&
      glimpse_phase_ != GlimpsePhase::Complete) {
    glimpse_phase_ = GlimpsePhase::Idle;
    QUOVIX_LOG_WARN("{}: GLIMPSE session timed out; retrying", config_.name);
    glimpse_session_.active = false;
    glimpse_link_->close();
    if (bridge_ != nullptr) bridge_->reset_books();
    glimpse_retry_later();
  }
  if (ouch_link_ != nullptr && ouch_session_.active &&
      soup_tick(ouch_session_, now, soup_send_to(*ouch_link_)) == SoupTickResult::Closed) {
    QUOVIX_LOG_WARN("{}: OUCH session down (reason {})", config_.name,
                    static_cast<int>(ouch_session_.close_reason));
    ouch_link_->close();
    ouch_session_.active = false;
    order_session_lost();
    if (!closed_by_cancel_all_.load(std::memory_order_acquire)) {
      ouch_retry_at_ = now + kFdRetryNs;
    }
  }
}

void NasdaqItchVenue::connect_order_session() noexcept {
  ouch_retry_at_ = 0;
  if (closed_by_cancel_all_.load(std::memory_order_acquire) || ouch_link_ == nullptr ||
      reactor_ == nullptr) {
    return;
  }
  ouch_session_.active = false;
  if (!ouch_link_->connect(*reactor_, ouch_endpoint_)) {
    QUOVIX_LOG_WARN("{}: cannot connect to OUCH at {}; retrying", config_.name, config_.ouch_url);
    ouch_retry_at_ = now_ns() + kFdRetryNs;
  }
}

}  // namespace quovix::venues::nasdaq
