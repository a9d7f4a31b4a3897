// The user channel on the venue's network thread: the connection and how its states become
// the venue's user and order link states, the signed "user" and "balance" subscriptions,
// and the frames: order events onto the engine's ring with what they do to the shadows and
// the venue order ids, balances under the venue's own asset spelling.

#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "cbx_links.hpp"
#include "quovix/core/asset_balances.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "venues/coinbase/exchange_user_frames.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr std::string_view kCuUserAgent = "User-Agent: quovix\r\n";
constexpr std::string_view kCuRoleUser = "user";
// The subscriptions reply that names the user channel: the session carries order events.
constexpr std::string_view kCuUserChannelNamed = R"("name":"user")";
// An "error" frame before the channel is live refuses its signed subscription.
constexpr int32_t kCuRefusalStatus = 401;

uint8_t cu_type(const uint8_t* event) noexcept { return event[offsetof(EventHeader, type)]; }

uint64_t cu_client_id(const uint8_t* event) noexcept {
  uint64_t id = 0;
  std::memcpy(&id, event + kUserClientIdAt, sizeof id);
  return id;
}

std::string_view cu_venue_order_id(const uint8_t* event) noexcept {
  const uint8_t n = event[kUserVenueIdLenAt];
  return {reinterpret_cast<const char*>(event + kUserVenueIdAt),
          n < kFillTextBytes ? n : kFillTextBytes};
}

int64_t cu_remaining(const uint8_t* event) noexcept {
  int64_t v = 0;
  std::memcpy(&v, event + offsetof(FillEvent, remaining), sizeof v);
  return v;
}

// The balance row renamed to the venue's spelling of its asset; false when the asset is not
// one of the venue's.
bool cu_own_asset(uint8_t* event, const std::vector<AssetCode>& assets) noexcept {
  const uint8_t n = event[offsetof(BalanceReportEvent, name_len)];
  char* const name = reinterpret_cast<char*>(event + offsetof(BalanceReportEvent, name));
  const std::string_view code(name, n < sizeof(AssetCode::code) ? n : sizeof(AssetCode::code));
  for (const AssetCode& a : assets) {
    if (!iequals(a.view(), code)) continue;
    std::memset(name, 0, sizeof(AssetCode::code));
    std::memcpy(name, a.code, a.len);
    event[offsetof(BalanceReportEvent, name_len)] = a.len;
    return true;
  }
  return false;
}

}  // namespace

struct CoinbaseExchangeVenue::UserScratch {
  alignas(64) uint8_t bytes[kUserScratchBytes] = {};
};

void CoinbaseExchangeVenue::UserDecoderDelete::operator()(UserDecoder* p) const noexcept {
  delete p;
}
void CoinbaseExchangeVenue::UserScratchDelete::operator()(UserScratch* p) const noexcept {
  delete p;
}

void CoinbaseExchangeVenue::build_user_decoder() {
  // The known-order table belongs to the index it was read with.
  user_decoder_.reset(new UserDecoder(symbols_, venue_id_.get()));
  if (!user_scratch_) user_scratch_.reset(new UserScratch());
}

// ---- the connection ----

void CoinbaseExchangeVenue::open_user_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  if (l.user.exists()) {
    // A session replaced on purpose (a new product list) leaves the orders alone.
    user_replacing_ = 1;
    l.user.stop();
    user_replacing_ = 0;
  }
  if (!config_.record_dir.empty() && !l.user_recorder.is_open()) {
    (void)l.user_recorder.open(config_.record_dir, config_.name, kCuRoleUser);
  }
  net::ConnectionOptions o = exchange_connection_options(config_, config_.ws_private_url);
  o.recv_buffer_bytes = kExMdRecvBufferBytes;
  o.extra_headers = std::string(kCuUserAgent);
  // Live is the venue's word: the subscriptions reply naming the user channel.
  o.defer_live = true;
  l.start_user(*reactor_, std::move(o));
}

void CoinbaseExchangeVenue::close_user_connection() noexcept {
  if (links_) links_->user.stop();
}

bool CoinbaseExchangeVenue::user_channel_up() const noexcept {
  return user_link_ == kLinkLive || user_link_ == kLinkStale;
}

uint64_t CoinbaseExchangeVenue::user_send_failures() const noexcept {
  return links_ ? links_->user_send_failures : 0;
}

bool CoinbaseExchangeVenue::user_connection_exists() const noexcept {
  return links_ && links_->user.exists();
}

bool CoinbaseExchangeVenue::send_user(const std::string& text) noexcept {
  std::string signed_text;
  try {
    signed_text = ws_auth_fields(signer_, venue_time_ms().first, text);
    if (user_sends_ != nullptr) user_sends_->push_back(signed_text);
  } catch (const std::exception&) {
    return false;  // no memory for the signed copy: nothing goes unsigned
  }
  if (!links_) return false;
  return links_->user.send_text(signed_text.data(), signed_text.size(), links_->user_send_failures);
}

void CoinbaseExchangeVenue::publish_user_link(uint8_t state) noexcept {
  if (event_writer_ == nullptr) return;
  (void)publish_link_state_for(*event_writer_, venue_id_, LinkClass::Private,
                               static_cast<LinkState>(state));
}

void CoinbaseExchangeVenue::ask_user_reconcile(uint8_t reason) noexcept {
  try {
    reconcile_.request(reason);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: reconcile not asked: {}", config_.name, e.what());
  }
}

void CoinbaseExchangeVenue::on_user_state(uint8_t connection_state) noexcept {
  const uint8_t before = user_link_;
  const uint8_t now = link_of_connection(connection_state);
  // A silence is not a loss: the engine and the status keep seeing the channel live.
  status_.user_state = now == kLinkStale ? kLinkLive : now;
  status_.order_state = status_.user_state;
  user_link_ = now;
  if (now == before || now == kLinkStale) return;
  if (now == kLinkLive) {
    if (before == kLinkStale && user_seen_open_ != 0) {
      subscribe_balance_channel();
      return;
    }
    if (before != kLinkStale) {
      publish_user_link(kLinkLive);
      QUOVIX_LOG_INFO("{}: user channel -> Live", config_.name);
    }
    // The first session sweeps every open order; a later one repairs what the gap hid.
    if (user_seen_open_ != 0) {
      replay_.link_back();
      ask_user_reconcile(kReconcileOrdinary);
    } else if (reconcile_.enabled()) {
      ask_user_reconcile(kReconcileStartupSweep);
    }
    user_seen_open_ = 1;
    subscribe_balance_channel();
    return;
  }
  if (before != kLinkLive && before != kLinkStale) return;
  publish_user_link(kLinkDown);
  QUOVIX_LOG_WARN("{}: user channel lost", config_.name);
  replay_.owe();  // fills may pass unseen until a run after its return
  // Nobody hears about the open orders now: they go, unless the loss was ours (a replaced
  // session here; cancel_all_async itself sends nothing after a disconnect, in a dry run or
  // without usable keys).
  if (config_.cancel_on_order_channel_loss && user_replacing_ == 0) cancel_all_async();
}

void CoinbaseExchangeVenue::on_user_open() noexcept {
  bool sent = false;
  try {
    std::string text = R"({"type":"subscribe","product_ids":[)";
    for (std::size_t i = 0; i < instrument_ids_.size(); ++i) {
      if (i != 0) text += ',';
      text += '"';
      if (symbols_ != nullptr && instrument_ids_[i] < kExInstruments) {
        text += symbols_->upper(instrument_ids_[i]);
      }
      text += '"';
    }
    text += R"(],"channels":["user","heartbeat"]})";
    sent = send_user(text);
  } catch (const std::exception&) {
    sent = false;
  }
  // The session stays unconfirmed; the connect time-out ends it and the next one tries again.
  if (!sent) QUOVIX_LOG_ERROR("{}: could not subscribe the user channel", config_.name);
  // A new session holds no balance subscription.
  subscribed_account_ids_.clear();
}

void CoinbaseExchangeVenue::subscribe_balance_channel() noexcept {
  if (!user_channel_up() || account_ids_.empty() || account_ids_ == subscribed_account_ids_) {
    return;
  }
  bool sent = false;
  try {
    std::string text = R"({"type":"subscribe","channels":[{"name":"balance","account_ids":[)";
    for (std::size_t i = 0; i < account_ids_.size(); ++i) {
      if (i != 0) text += ',';
      text += '"';
      text += account_ids_[i];
      text += '"';
    }
    text += "]}]}";
    sent = send_user(text);
    if (sent) subscribed_account_ids_ = account_ids_;
  } catch (const std::exception&) {
    // Sent but not noted: the next Live or change of ids asks again, which the venue takes.
  }
  if (!sent) QUOVIX_LOG_WARN("{}: could not subscribe the balance channel", config_.name);
}

// ---- frames ----

void CoinbaseExchangeVenue::on_user_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->user_recorder.is_open()) links_->user_recorder.write(recv_ns, frame);
  ++user_frames_;
  if (!user_decoder_ || !user_scratch_) return;
  UserScratch& s = *user_scratch_;
  const uint64_t t0 = TscClock::tsc_source();
  const UserDecodeResult r = user_decoder_->decode(frame.data(), frame.size(), wall_clock_ns(), t0,
                                                   s.bytes, kUserScratchBytes);
  switch (r.status) {
    case kUserEvents:
      take_user_events(r.count, r.bytes, t0);
      return;
    case kUserMalformed:
      QUOVIX_LOG_WARN("{}: malformed user frame", config_.name);
      return;
    case kUserNoRoom:
      // The frame changed nothing and told the engine nothing: a round tells it.
      ask_user_reconcile(kReconcileOrdinary);
      return;
    default:
      break;
  }
  if (r.control == kUserControlSubscriptions) {
    if (frame.find(kCuUserChannelNamed) == std::string_view::npos || !links_) return;
    // mark_live takes the session waiting for its word, and only that one.
    if (links_->user.plain) links_->user.plain->mark_live();
    if (links_->user.tls) links_->user.tls->mark_live();
    return;
  }
  if (r.control != kUserControlError) return;
  QUOVIX_LOG_ERROR("{}: user channel refused: {} ({})", config_.name, r.message, r.reason);
  if (user_link_ == kLinkLive) return;
  // Refused while subscribing: the signature, read as a refused signed request.
  const std::string_view text = r.reason.empty() ? r.message : r.reason;
  const RejectVerdict verdict = classify_exchange_error(kCuRefusalStatus, text);
  on_error_reply(static_cast<uint8_t>(verdict.error_class()), kCuRefusalStatus, text);
}

void CoinbaseExchangeVenue::take_user_events(uint32_t count, uint32_t bytes, uint64_t t0) noexcept {
  uint8_t* const area = user_scratch_->bytes;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count && at + kEventBytes <= bytes; ++i) {
    uint8_t* const e = area + at;
    uint32_t length = 0;
    std::memcpy(&length, e, sizeof length);
    if (length < kEventBytes || length > bytes - at) break;
    at += length;
    const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - t0);
    std::memcpy(e + offsetof(Event, word), &ticks, sizeof ticks);  // the decode time
    const uint64_t cid = cu_client_id(e);
    switch (cu_type(e)) {
      case static_cast<uint8_t>(EventType::OrderAck):
        remember_venue_order_id(cu_venue_order_id(e), cid);
        break;
      case static_cast<uint8_t>(EventType::OrderCanceled):
      case static_cast<uint8_t>(EventType::OrderStatus):
        (void)erase_shadow(cid);
        break;
      case static_cast<uint8_t>(EventType::Fill):
        if (cu_remaining(e) <= 0) (void)erase_shadow(cid);
        balances_wanted_.store(true, std::memory_order_relaxed);
        break;
      case static_cast<uint8_t>(EventType::BalanceReport):
        // Not an answer to any order: neither settled nor counted. One the ring refused
        // comes with the next balance snapshot.
        if (event_writer_ != nullptr && cu_own_asset(e, reconcile_.assets()) &&
            !event_writer_->push(e)) {
          balances_wanted_.store(true, std::memory_order_relaxed);
        }
        continue;
      default:
        break;
    }
    marks_.settle(e);
    // One the ring refused asks a reconcile: the next round tells the engine again.
    if (event_writer_ != nullptr) note_order_event(event_writer_->push(e));
  }
}

}  // namespace quovix::venues::coinbase
