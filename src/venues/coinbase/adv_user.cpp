// The user channel on the venue's network thread: the connection and how its states
// become the venue's private link state, the authenticated subscription of each session,
// and the frames: order events onto the engine's ring, the venue order ids they name,
// the shadows they end, and a fill fetch (or a replay run) for every order whose filled
// quantity rose.

#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "adv_links.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "venues/coinbase/advanced_user_frames.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr std::string_view kAuUserAgent = "User-Agent: quovix\r\n";
constexpr std::string_view kAuHeartbeats = R"({"type":"subscribe","channel":"heartbeats"})";
constexpr uint64_t kAuSendBufferBytes = uint64_t{1} << 20;
constexpr int64_t kAuReplaySoonNs = 500'000'000;

uint8_t au_type(const uint8_t* event) noexcept { return event[offsetof(EventHeader, type)]; }

uint64_t au_client_id(const uint8_t* event) noexcept {
  uint64_t id = 0;
  std::memcpy(&id, event + kAdvClientIdAt, sizeof id);
  return id;
}

}  // namespace

struct CoinbaseAdvancedVenue::UserScratch {
  AdvUserFrame result;
  alignas(8) uint8_t batch[kAdvBatchBytes];
};

void CoinbaseAdvancedVenue::UserFeedDelete::operator()(AdvUserFeed* p) const noexcept { delete p; }
void CoinbaseAdvancedVenue::UserScratchDelete::operator()(UserScratch* p) const noexcept {
  delete p;
}

void CoinbaseAdvancedVenue::build_user_feed() {
  // The progress table belongs to the index it was read with.
  user_feed_.reset(new AdvUserFeed(symbols_, venue_id_.get()));
  if (!user_scratch_) user_scratch_.reset(new UserScratch());
}

// ---- the connection ----

void CoinbaseAdvancedVenue::open_user_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  net::ConnectionOptions o = advanced_connection_options(config_, config_.ws_private_url);
  o.recv_buffer_bytes = kAdvMdRecvBufferBytes;
  o.send_buffer_bytes = kAuSendBufferBytes;
  o.check_utf8 = true;
  o.extra_headers = std::string(kAuUserAgent);
  // Live is the venue's word: the subscriptions acknowledgement naming the user channel.
  o.defer_live = true;
  l.start_user(*reactor_, std::move(o));
}

void CoinbaseAdvancedVenue::close_user_connection() noexcept {
  if (links_) links_->user.stop();
}

uint64_t CoinbaseAdvancedVenue::user_send_failures() const noexcept {
  return links_ ? links_->user_send_failures : 0;
}

bool CoinbaseAdvancedVenue::user_connection_exists() const noexcept {
  return links_ && links_->user.exists();
}

bool CoinbaseAdvancedVenue::send_user(const std::string& text) noexcept {
  if (user_sends_ != nullptr) {
    try {
      user_sends_->push_back(text);
    } catch (const std::exception&) {
      // A test's sink only.
    }
  }
  if (!links_) return false;
  return links_->user.send_text(text.data(), text.size(), links_->user_send_failures);
}

void CoinbaseAdvancedVenue::publish_user_link(uint8_t state) noexcept {
  if (event_writer_ == nullptr) return;
  (void)publish_link_state_for(*event_writer_, venue_id_, LinkClass::Private,
                               static_cast<LinkState>(state));
}

void CoinbaseAdvancedVenue::on_user_state(uint8_t connection_state) noexcept {
  const uint8_t before = user_link_;
  const uint8_t now = link_of_connection(connection_state);
  if (now == kLinkStale) {
    // A silence is not a loss: the engine keeps seeing the channel live.
    status_.user_state = kLinkLive;
    status_.order_state = kLinkLive;
    user_link_ = kLinkStale;
    return;
  }
  status_.user_state = now;
  status_.order_state = now;
  if (now == before) return;
  user_link_ = now;
  if (now == kLinkLive) {
    if (before != kLinkStale) {
      publish_user_link(kLinkLive);
      QUOVIX_LOG_INFO("{}: user channel -> Live", config_.name);
    }
    // The first session sweeps every open order; a later one repairs what the gap hid.
    if (user_ever_live_ == 0) {
      try {
        reconcile_.request(kReconcileStartupSweep);
      } catch (const std::exception& e) {
        QUOVIX_LOG_ERROR("{}: reconcile not asked: {}", config_.name, e.what());
      }
    } else if (before != kLinkStale) {
      replay_.link_back();
      ask_order_reconcile();
    }
    user_ever_live_ = 1;
    return;
  }
  if (before != kLinkLive && before != kLinkStale) return;
  publish_user_link(kLinkDown);
  QUOVIX_LOG_WARN("{}: user channel lost", config_.name);
  replay_.owe();  // fills may pass unseen until a run after its return
  // Nobody hears about the open orders now: they go, unless the loss was ours (a dry run,
  // a disconnect or a key that cannot sign sends nothing there either).
  if (config_.cancel_on_order_channel_loss && user_rebuilding_ == 0 && rest_ != nullptr) {
    cancel_all_async();
  }
}

void CoinbaseAdvancedVenue::on_user_open() noexcept {
  user_seq_seen_ = 0;
  bool sent = false;
  try {
    std::string text = R"({"type":"subscribe","product_ids":[)";
    for (std::size_t i = 0; i < instrument_ids_.size(); ++i) {
      if (i != 0) text += ',';
      text += '"';
      if (symbols_ != nullptr && instrument_ids_[i] < kAdvInstruments) {
        text += symbols_->upper(instrument_ids_[i]);
      }
      text += '"';
    }
    // The token goes in the message: the channel's own authentication, no request line.
    const std::string jwt = make_jwt(signer_, venue_now_s(), {});
    text += R"(],"channel":"user","jwt":")";
    text += jwt;
    text += R"("})";
    sent = !jwt.empty() && send_user(text) && send_user(std::string(kAuHeartbeats));
  } catch (const std::exception&) {
    sent = false;
  }
  // The session stays unconfirmed; the connect time-out ends it and the next one tries again.
  if (!sent) QUOVIX_LOG_ERROR("{}: could not subscribe the user channel", config_.name);
}

// ---- frames ----

void CoinbaseAdvancedVenue::replay_soon() noexcept {
  replay_.request_run_at(monotonic_ns() + kAuReplaySoonNs);
}

void CoinbaseAdvancedVenue::on_user_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->user_recorder.is_open()) links_->user_recorder.write(recv_ns, frame);
  ++user_frames_;
  if (!user_feed_ || !user_scratch_) return;
  UserScratch& s = *user_scratch_;
  const uint64_t t0 = TscClock::tsc_source();
  read_adv_user_frame(*user_feed_, frame.size(), frame.data(), wall_clock_ns(), t0, s.result,
                      s.batch, kAdvBatchBytes);
  const AdvUserFrame& r = s.result;
  bool reconcile = false;
  if (r.has_sequence) {
    if (user_seq_seen_ != 0 && r.sequence != user_last_seq_ + 1) {
      QUOVIX_LOG_WARN("{}: user channel sequence_num went from {} to {}; reconciling", config_.name,
                      user_last_seq_, r.sequence);
      reconcile = true;
    }
    user_last_seq_ = r.sequence;
    user_seq_seen_ = 1;
  }
  // What the reader applied is handed on whatever the frame turned out to be.
  take_user_events(s, t0);
  take_fill_checks(s);
  if (r.outcome == kAdvUserMalformed) {
    QUOVIX_LOG_WARN("{}: malformed user frame", config_.name);
    // The orders behind the fault were not read.
    if (r.events != 0 || r.fill_check_count != 0) reconcile = true;
  }
  // Rises that did not fit the list are found by the replay, states without room by a round.
  if (r.fill_checks_cut) replay_soon();
  if (r.batch_full) reconcile = true;
  if (r.outcome != kAdvUserEvents && r.fill_check_count == 0) take_user_control(s, frame);
  if (reconcile) ask_order_reconcile();
}

void CoinbaseAdvancedVenue::take_user_events(UserScratch& s, uint64_t t0) noexcept {
  const AdvUserFrame& r = s.result;
  // A rise listed with its order's end goes on the shadow first, or the end would drop a
  // shadow whose fills were never fetched.
  for (uint32_t i = 0; i < r.fill_check_count; ++i) {
    const AdvFillCheck& c = r.fill_checks[i];
    AdvShadow* sh = shadows_.find(c.client_order_id);
    if (sh == nullptr) continue;
    if (sh->order_id_len == 0) sh->set_order_id(c.venue_order_id_view());
    if (c.cumulative > sh->reported_filled) sh->reported_filled = c.cumulative;
  }
  uint32_t at = 0;
  for (uint32_t i = 0; i < r.events && at + kAdvUserEventBytes <= r.bytes; ++i) {
    uint8_t* const e = s.batch + at;
    uint32_t length = 0;
    std::memcpy(&length, e, sizeof length);
    if (length < kAdvUserEventBytes || length > r.bytes - at) break;
    at += length;
    const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - t0);
    std::memcpy(e + offsetof(Event, word), &ticks, sizeof ticks);  // the decode time
    const uint64_t cid = au_client_id(e);
    switch (au_type(e)) {
      case static_cast<uint8_t>(EventType::OrderAck): {
        const uint8_t n = e[kAdvVenueIdLenAt];
        note_venue_order_id(cid, std::string_view(reinterpret_cast<const char*>(e + kAdvVenueIdAt),
                                                  n < kAdvTextMax ? n : kAdvTextMax));
        break;
      }
      case static_cast<uint8_t>(EventType::OrderReject):
        (void)shadows_.erase(cid);
        break;
      case static_cast<uint8_t>(EventType::OrderCanceled):
      case static_cast<uint8_t>(EventType::OrderStatus):
        if (AdvShadow* sh = shadows_.find(cid)) sh->ended = 1;
        drop_shadow_if_done(cid);
        break;
      default:
        break;
    }
    marks_.settle(e);
    // One the ring refused asks a reconcile: the next round tells the engine again.
    if (event_writer_ != nullptr) note_order_event(event_writer_->push(e), cid);
  }
}

void CoinbaseAdvancedVenue::take_fill_checks(const UserScratch& s) noexcept {
  const AdvUserFrame& r = s.result;
  for (uint32_t i = 0; i < r.fill_check_count; ++i) {
    const AdvFillCheck& c = r.fill_checks[i];
    if (shadows_.find(c.client_order_id) != nullptr) {
      fetch_fills(c.client_order_id);
    } else {
      // An order of this system the venue holds no shadow of: the replay books its fills.
      remember_order_id(c.venue_order_id_view(), c.client_order_id);
      replay_soon();
    }
  }
}

void CoinbaseAdvancedVenue::take_user_control(const UserScratch& s,
                                              std::string_view frame) noexcept {
  const AdvUserFrame& r = s.result;
  if (r.control == kAdvControlSubscriptions) {
    if (frame.find("\"user\"") == std::string_view::npos || !links_) return;
    // mark_live takes the newest session, and only one still waiting for its word.
    if (links_->user.plain) links_->user.plain->mark_live();
    if (links_->user.tls) links_->user.tls->mark_live();
    return;
  }
  if (r.control != kAdvControlError) return;
  QUOVIX_LOG_ERROR("{}: user channel refused: {}", config_.name, r.message);
  // Refused before it was ever confirmed: the key cannot read the account.
  if (user_link_ != kLinkLive) apply_failure_action(RestPolicy::Fatal, 401, r.message);
}

void CoinbaseAdvancedVenue::drop_shadow_if_done(uint64_t client_order_id) noexcept {
  const AdvShadow* sh = shadows_.find(client_order_id);
  if (sh != nullptr && sh->done()) (void)shadows_.erase(client_order_id);
}

}  // namespace quovix::venues::coinbase
