// OUCH order entry and replies: the engine's commands batched into one write on the order
// link, the local refusals, and the SoupBinTCP session of the order link with its replies
// decoded into events, the order channel's link state and the empty reconcile rounds of a
// session that is down.

#include <cstring>
#include <string_view>

#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "venues/nasdaq/nasdaq_venue.hpp"

namespace quovix::venues::nasdaq {

namespace {

constexpr uint32_t kOqBatch = 64;
constexpr int64_t kOqRetryNs = 1'000'000'000;
constexpr uint8_t kOqNew = 0;
constexpr uint8_t kOqCancel = 1;
constexpr uint8_t kOqReplace = 2;

uint64_t oq_tsc() noexcept { return TscClock::tsc_source(); }

std::string_view oq_error_text(int code) noexcept {
  return code == 0 ? std::string_view("closed") : std::string_view(std::strerror(code));
}

}  // namespace

// ---- taking commands ----

void NasdaqItchVenue::drain_commands() {
  if (orders_ == nullptr || in_batch_) return;
  drain_order_ring(
      *orders_, config_.name, kOqBatch, [this] { begin_batch(); },
      [this](const uint8_t* p) { take_command(p); }, [this] { end_batch(); });
}

void NasdaqItchVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  if (commands == nullptr || in_batch_) return;
  send_command_batches(
      commands, count, kOqBatch, [this] { begin_batch(); },
      [this](const uint8_t* p) { take_command(p); }, [this] { end_batch(); });
}

void NasdaqItchVenue::begin_batch() noexcept {
  in_batch_ = true;
  sent_count_ = 0;
  if (ouch_link_ != nullptr) ouch_link_->set_holding(true);
  latency_.in_batch = true;
  latency_.batch_count = 0;
}

void NasdaqItchVenue::take_command(const uint8_t* message) noexcept {
  OrderCommandView view;
  switch (read_ring_command(message, config_.name, view)) {
    case RingCommand::Reconcile:
      if (venue_events_ != nullptr && !order_session_up_) empty_reconcile();
      return;
    case RingCommand::Skip:
      return;
    case RingCommand::Order:
      break;
  }
  if (view.kind != kOqCancel) marks_.note_sent(view.client_order_id, now_ns());
  encode_order(view, reinterpret_cast<const CommandHead*>(message)->origin_stamp);
}

void NasdaqItchVenue::end_batch() noexcept {
  if (ouch_link_ != nullptr) {
    ouch_link_->set_holding(false);
    if (ouch_link_->fd() < 0) {
      report_unsent_batch();
    } else if (ouch_link_->queued() != 0 && !ouch_link_->write_interest()) {
      if (!ouch_link_->flush()) {
        report_unsent_batch();
      } else if (ouch_link_->queued() != 0) {
        ouch_link_->set_write_interest(true);
      }
    }
  }
  latency_.book_batch(oq_tsc());
  sent_count_ = 0;
  in_batch_ = false;
}

// ---- one command ----

void NasdaqItchVenue::reject_locally(const OrderCommandView& cmd, RejectReason code,
                                     std::string_view text) noexcept {
  ++ouch_counters_.refused;
  if (venue_events_ == nullptr) return;
  const bool ok =
      cmd.kind == kOqCancel
          ? emit_cancel_reject(*venue_events_, id_, InstrumentId{cmd.instrument},
                               ClientOrderId{cmd.client_order_id}, code, 0, text)
          : emit_order_reject(*venue_events_, id_, InstrumentId{cmd.instrument},
                              ClientOrderId{cmd.client_order_id}, code, 0, text);
  if (!ok) ++ouch_counters_.events_dropped;
}

void NasdaqItchVenue::encode_order(const OrderCommandView& cmd, uint64_t engine_stamp) noexcept {
  const bool cancel = cmd.kind == kOqCancel;
  if (!cancel) ++ouch_counters_.commands;
  if (encoder_ == nullptr) {
    reject_locally(cmd, RejectReason::VenueReject, "order_entry = none");
    return;
  }
  if (!ouch_session_.active || !order_session_up_) {
    reject_locally(cmd, cancel ? RejectReason::VenueUnknownOrder : RejectReason::VenueReject,
                   "OUCH session down");
    return;
  }
  const uint64_t build_start = oq_tsc();
  const uint64_t trigger = !cancel && trigger_sequences_ != nullptr && engine_stamp != 0
                               ? trigger_sequences_->find(engine_stamp)
                               : 0;
  uint8_t packet[kOuchMaxPacket + 16];
  const OuchEncoded enc = encoder_->encode(cmd, trigger, packet);
  if (!enc.ok()) {
    if (enc.code == RejectReason::OrderTableFull) {
      warn_order_table_full(order_table_latch_, config_.name, encoder_->refs().size());
    }
    reject_locally(cmd, enc.code, enc.text);
    return;
  }
  if (!ouch_session_.logged_in()) {
    reject_locally(cmd, RejectReason::VenueReject, "OUCH send failed");
    return;
  }
  if (!ouch_link_->send(packet, enc.length)) {
    if (ouch_session_.active) soup_close(ouch_session_, SoupCloseReason::SendFailed);
    reject_locally(cmd, RejectReason::VenueReject, "OUCH send failed");
    ouch_session_closed();
    return;
  }
  ouch_session_.last_sent = now_ns();
  const uint64_t build_end = oq_tsc();
  latency_.note(engine_stamp, build_start, build_end, build_end);
  if (sent_count_ < kOqBatch) sent_[sent_count_++] = {cmd.kind, cmd.instrument, cmd.client_order_id};
  uint64_t& written = cmd.kind == kOqNew       ? ouch_counters_.news
                      : cmd.kind == kOqReplace ? ouch_counters_.replaces
                                               : ouch_counters_.cancels;
  ++written;
}

void NasdaqItchVenue::report_unsent_batch() noexcept {
  for (uint32_t i = 0; i < sent_count_; ++i) {
    const SentRecord& r = sent_[i];
    ++ouch_counters_.not_written;
    uint64_t& written = r.kind == kOqNew       ? ouch_counters_.news
                        : r.kind == kOqReplace ? ouch_counters_.replaces
                                               : ouch_counters_.cancels;
    if (written > 0) --written;
    if (venue_events_ == nullptr) continue;
    const bool ok = r.kind == kOqCancel
                        ? emit_cancel_reject(*venue_events_, id_, InstrumentId{r.instrument},
                                             ClientOrderId{r.client_order_id},
                                             RejectReason::TransportFull, 0,
                                             "order batch not written")
                        : emit_order_reject(*venue_events_, id_, InstrumentId{r.instrument},
                                            ClientOrderId{r.client_order_id},
                                            RejectReason::TransportFull, 0,
                                            "order batch not written");
    if (!ok) ++ouch_counters_.events_dropped;
  }
  sent_count_ = 0;
}

// ---- the order session ----

void NasdaqItchVenue::OuchLink::on_connected() {
  NasdaqItchVenue& v = *venue;
  // The first login asks for the start; a re-login to the same session for what it has
  // not taken yet, so only missed replies come again.
  const uint64_t ask = v.ouch_session_name_.empty() ? 1 : v.ouch_expected_;
  if (!send_login_request(v.ouch_session_, v.ouch_settings_, ask, v.now_ns(),
                          soup_send_to(*v.ouch_link_))) {
    v.ouch_session_.active = false;
    v.ouch_link_->close();
    v.ouch_retry_at_ = v.now_ns() + kOqRetryNs;
  }
}

std::size_t NasdaqItchVenue::OuchLink::on_data(const uint8_t* bytes, std::size_t n) {
  NasdaqItchVenue& v = *venue;
  if (!v.ouch_session_.active) return n;
  v.ouch_recv_ts_ = v.wall_clock_();
  const std::size_t consumed = soup_receive(v.ouch_session_, bytes, n, *this);
  if (!v.ouch_session_.active && v.ouch_session_.state == SoupState::Down) {
    QUOVIX_LOG_WARN("{}: OUCH session closed (reason {})", v.config_.name,
                    static_cast<int>(v.ouch_session_.close_reason));
    v.ouch_link_->close();
    v.ouch_session_closed();
    return n;
  }
  return consumed;
}

void NasdaqItchVenue::OuchLink::on_packet(char type, const uint8_t*, std::size_t) {
  NasdaqItchVenue& v = *venue;
  if (!v.ouch_session_.logged_in()) return;
  if (type == soup::kLoginAccepted) {
    const std::string_view name = v.ouch_session_.session.view();
    if (name != v.ouch_session_name_) {
      // Another session: its numbering starts where its Login Accepted says.
      v.ouch_session_name_.assign(name);
      v.ouch_expected_ = v.ouch_session_.next_sequence;
    }
  }
  if (type == soup::kLoginAccepted || type == soup::kDebug || type == soup::kServerHeartbeat ||
      type == soup::kSequencedData || type == soup::kUnsequencedData) {
    v.mark_order_session_up();
  }
}

bool NasdaqItchVenue::OuchLink::on_sequenced(uint64_t sequence, const uint8_t* payload,
                                             std::size_t len) {
  NasdaqItchVenue& v = *venue;
  // A server that replays more than was asked for: those were taken already.
  if (sequence < v.ouch_expected_) return true;
  if (v.decoder_ == nullptr || v.venue_events_ == nullptr) {
    v.ouch_expected_ = sequence + 1;
    return true;
  }
  v.decoder_->set_sequence(sequence);
  switch (v.decoder_->on_message(payload, len, v.ouch_recv_ts_, *v.venue_events_)) {
    case DecodeResult::RingFull:
      ++v.ouch_counters_.held_replies;
      return false;
    case DecodeResult::Malformed:
    case DecodeResult::UnknownType:
      ++v.ouch_counters_.reply_refused;
      break;
    case DecodeResult::Applied:
    case DecodeResult::Counted:
      break;
  }
  v.ouch_expected_ = sequence + 1;
  return true;
}

void NasdaqItchVenue::OuchLink::on_close(int code) {
  NasdaqItchVenue& v = *venue;
  if (v.closed_by_cancel_all_.load(std::memory_order_acquire)) {
    QUOVIX_LOG_INFO("{}: OUCH connection closed by cancel_all", v.config_.name);
  } else {
    QUOVIX_LOG_WARN("{}: OUCH connection to {} lost ({})", v.config_.name, v.config_.ouch_url,
                    oq_error_text(code));
  }
  v.ouch_session_closed();
}

void NasdaqItchVenue::ouch_session_closed() noexcept {
  ouch_session_.active = false;
  order_session_lost();
  if (!closed_by_cancel_all_.load(std::memory_order_acquire) && connected_) {
    ouch_retry_at_ = now_ns() + kOqRetryNs;
  }
}

void NasdaqItchVenue::mark_order_session_up() noexcept {
  if (order_session_up_) return;
  order_session_up_ = true;
  QUOVIX_LOG_INFO("{}: OUCH session up at {}", config_.name, config_.ouch_url);
  if (venue_events_ != nullptr) {
    (void)publish_link_state_for(*venue_events_, id_, LinkClass::Private, LinkState::Live);
  }
}

void NasdaqItchVenue::order_session_lost() noexcept {
  if (!order_session_up_) return;
  order_session_up_ = false;
  if (venue_events_ == nullptr) return;
  (void)publish_link_state_for(*venue_events_, id_, LinkClass::Private, LinkState::Disconnected);
  empty_reconcile();
}

void NasdaqItchVenue::empty_reconcile() noexcept {
  if (venue_events_ == nullptr) return;
  if (publish_empty_reconcile(marks_, *venue_events_, id_.get(), now_ns())) {
    reconcile_owed_ = false;
  } else {
    reconcile_owed_ = true;
    ++ouch_counters_.reconcile_retries;
  }
}

}  // namespace quovix::venues::nasdaq
