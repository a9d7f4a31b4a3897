// The venue's network channels: the md, user and order WebSocket connections (each a
// plain or a TLS variant, chosen by the URL scheme), the REST channel, the raw-capture
// files and the one-second tick timer; attach, connect, disconnect and the deferred
// private channels of a pool member. Everything runs on the venue thread.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/connection.hpp"
#include "quovix/net/tls_stream.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_role.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/links/session_wire.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "reply_state.hpp"
#include "venues/binance/binance_connections.hpp"
#include "venues/binance_common/link_state_report.hpp"

namespace quovix::venues::binance {
namespace {

constexpr int64_t kLinkTickNs = 1'000'000'000;

}  // namespace

void BinanceVenue::md_link_state(uint8_t connection_state) noexcept {
  try {
    on_md_state(connection_state);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: md state handling failed: {}", config_.name, e.what());
  }
}

void BinanceVenue::md_link_open() noexcept { depth_md_opened(net::Reactor::monotonic_ns()); }

void BinanceVenue::md_link_text(std::string_view frame, int64_t receive_ns) noexcept {
  recorder(kRoleMd).write(receive_ns, frame);
  on_md_text(frame, receive_ns);
}

void BinanceVenue::md_link_binary(const uint8_t* data, std::size_t len,
                                  int64_t receive_ns) noexcept {
  WireRecorder& rec = recorder(kRoleMd);
  if (rec.is_open()) record_hex(rec, data, len, receive_ns);
  on_md_binary(data, len, receive_ns);
}

void BinanceVenue::user_link_state(uint8_t connection_state) noexcept {
  try {
    on_user_state(connection_state);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: user state handling failed: {}", config_.name, e.what());
  }
}

void BinanceVenue::user_link_text(std::string_view frame, int64_t receive_ns) noexcept {
  recorder(kRoleUser).write(receive_ns, frame);
  user_on_text(frame, receive_ns);
}

void BinanceVenue::order_link_state(uint8_t connection_state) noexcept {
  try {
    on_order_state(connection_state);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: order state handling failed: {}", config_.name, e.what());
  }
}

void BinanceVenue::order_link_text(std::string_view frame, int64_t receive_ns) noexcept {
  recorder(kRoleOrder).write(receive_ns, frame);
  order_on_text(frame, receive_ns);
}

struct BinanceVenue::Links {
  explicit Links(BinanceVenue& venue) noexcept : md_handler(venue), user_handler(venue), order_handler(venue) {}

  MdHandler md_handler;
  UserHandler user_handler;
  OrderHandler order_handler;
  LinkRole<MdHandler> md;
  LinkRole<UserHandler> user;
  LinkRole<OrderHandler> order;
  std::unique_ptr<RestChannel> rest;
  WireRecorder recorders[3];
  std::string hex;  // a binary frame as capture text
};

void BinanceVenue::LinksDelete::operator()(Links* p) const noexcept { delete p; }

BinanceVenue::Links& BinanceVenue::links() {
  if (!links_state_) links_state_.reset(new Links(*this));
  return *links_state_;
}

RestChannel* BinanceVenue::rest_channel() noexcept {
  return links_state_ ? links_state_->rest.get() : nullptr;
}

WireRecorder& BinanceVenue::recorder(uint8_t role) noexcept {
  return links().recorders[role < 3 ? role : uint8_t{kRoleOrder}];
}

const WireRecorder& BinanceVenue::recorder(uint8_t role) const noexcept {
  static const WireRecorder closed;
  return links_state_ ? links_state_->recorders[role < 3 ? role : uint8_t{kRoleOrder}] : closed;
}

void BinanceVenue::record_hex(WireRecorder& rec, const uint8_t* data, std::size_t len,
                              int64_t rx_ns) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string& hex = links_state_->hex;
  try {
    if (hex.size() < 2 * len) hex.resize(2 * len);
  } catch (...) {
    return;  // the capture loses this frame; the feed does not
  }
  for (std::size_t i = 0; i < len; ++i) {
    hex[2 * i] = kDigits[data[i] >> 4];
    hex[2 * i + 1] = kDigits[data[i] & 15];
  }
  rec.write(rx_ns, std::string_view(hex.data(), 2 * len));
}

uint8_t BinanceVenue::connection_state(uint8_t role) const noexcept {
  if (!links_state_) return 0;
  switch (role) {
    case kRoleMd: return links_state_->md.state();
    case kRoleUser: return links_state_->user.state();
    default: return links_state_->order.state();
  }
}

bool BinanceVenue::has_connection(uint8_t role) const noexcept {
  if (!links_state_) return false;
  switch (role) {
    case kRoleMd: return links_state_->md.exists();
    case kRoleUser: return links_state_->user.exists();
    default: return links_state_->order.exists();
  }
}

bool BinanceVenue::connection_tls(uint8_t role) const noexcept {
  if (!links_state_) return false;
  switch (role) {
    case kRoleMd: return static_cast<bool>(links_state_->md.tls);
    case kRoleUser: return static_cast<bool>(links_state_->user.tls);
    default: return static_cast<bool>(links_state_->order.tls);
  }
}

std::string BinanceVenue::connection_url(uint8_t role) const {
  if (!links_state_) return {};
  switch (role) {
    case kRoleMd: return links_state_->md.url;
    case kRoleUser: return links_state_->user.url;
    default: return links_state_->order.url;
  }
}

void BinanceVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                          RingWriter* market_data, RingWriter* order_events, MsgRing* orders) {
  // The user-event decoder and its asset list read the tables they were built from: new
  // tables make the next user frame build them again. The JSON reader reads no table.
  if (reply_state_ && (symbols != symbols_ || instruments != instruments_)) {
    reply_state_->user_events.reset();
  }
  symbols_ = symbols;
  instruments_ = instruments;
  md_writer_ = market_data;
  event_writer_ = order_events;
  orders_ = orders;
  make_md_feed();
  // Balance rows are kept for the assets of the instruments this account trades.
  reconcile_.attach(config_.name, venue_id_.get(), event_writer_, nullptr);
  if (instruments_ != nullptr) reconcile_.collect_assets(*instruments_, instrument_venue_);
}

void BinanceVenue::connect(net::Reactor& reactor) {
  if (connected_) return;
  if (md_feed() == nullptr) throw std::logic_error("BinanceVenue::connect before attach");
  reactor_ = &reactor;
  connected_ = true;
  if (!private_deferred_) {
    open_connections(true);
  } else if (config_.pool_primary == kNoPoolPrimary) {
    open_connections(false);
  } else {
    QUOVIX_LOG_INFO("{}: pool member waiting for the private channels", config_.name);
  }
}

bool BinanceVenue::request_private_channels() {
  // A dry run has no private channels to hold back.
  if (connected_ || config_.orders_off != 0) return false;
  private_deferred_ = true;
  return true;
}

// Before connect this only clears the flag, so connect opens everything at once.
void BinanceVenue::open_private_channels() {
  if (!private_deferred_) return;
  private_deferred_ = false;
  if (!connected_) return;
  if (rest_channel() == nullptr) {
    open_connections(true);
    return;
  }
  QUOVIX_LOG_INFO("{}: opening the private channels", config_.name);
  open_private_connections();
}

void BinanceVenue::open_connections(bool open_private) {
  Links& l = links();
  const bool member = config_.pool_primary != kNoPoolPrimary;
  if (!config_.record_dir.empty()) {
    l.recorders[kRoleMd].open(config_.record_dir, config_.name, "md");
    l.recorders[kRoleUser].open(config_.record_dir, config_.name, "user");
    l.recorders[kRoleOrder].open(config_.record_dir, config_.name, "order");
  }
  // The old channel's pending callbacks run while it dies; they must not find it.
  std::unique_ptr<RestChannel> old = std::move(l.rest);
  old.reset();
  l.rest = std::make_unique<RestChannel>(*reactor_, binance_rest_options(config_, subscribed_.size()));
  request_server_time();
  if (!member) open_md_connection();
  if (open_private) {
    open_private_connections();
  } else {
    reconcile_.set_enabled(false);
    replay_.set_armed(false);
  }
  arm_tick();
  QUOVIX_LOG_INFO(
      "{}: connecting (dry_run={}, user_stream={}, ws_orders={}, pool_member={}, private={}), {}",
      config_.name, config_.orders_off != 0, config_.user_stream, config_.order_api == kOrderApiWs,
      member, open_private ? "now" : "deferred",
      network_label(config_.testnet != 0,
                    config_.order_api == kOrderApiWs ? config_.ws_api_url : config_.rest_url));
}

void BinanceVenue::open_private_connections() {
  const bool orders_on = config_.orders_off == 0;
  reconcile_.set_enabled(orders_on && can_sign());
  prepare_fills_replay();
  if (!orders_on) {
    replay_.set_armed(false);
    return;
  }
  replay_.set_armed(can_sign());
  if (config_.order_api == kOrderApiWs) open_order_connection();
  if (config_.user_stream == kUserStreamWsApi) {
    open_user_connection();
  } else if (config_.user_stream == kUserStreamListenKey) {
    request_listen_key();
  }
  // Orders over REST have no order channel to start the start-up sweep: it starts with
  // the user data stream, or now without one.
  if (config_.order_api != kOrderApiWs && reconcile_.enabled()) startup_sweep_when_streaming();
}

void BinanceVenue::open_md_connection() {
  if (reactor_ == nullptr || !connected_ || symbols_ == nullptr) return;
  // Throws "binance: bad market-data url" before anything is torn down.
  std::string url = md_stream_url(config_, *symbols_, subscribed_);
  const std::optional<net::Url> parsed = net::parse_url(url);
  const bool secure = parsed && parsed->tls;
  Links& l = links();
  l.md.destroy();
  l.md.build(*reactor_, binance_connection_options(config_, kRoleMd, std::move(url), config_.api_key),
             l.md_handler, secure);
  l.md.start();
}

void BinanceVenue::open_user_connection() {
  if (reactor_ == nullptr || !connected_) return;
  std::string url;
  if (config_.user_stream == kUserStreamListenKey) {
    url = listen_key_url(config_, listen_key());
    if (url.empty()) return;
  } else if (config_.user_stream == kUserStreamWsApi) {
    url = config_.ws_api_url;
  } else {
    return;
  }
  const std::optional<net::Url> parsed = net::parse_url(url);
  Links& l = links();
  set_user_wire(nullptr);
  l.user.destroy();
  l.user.build(*reactor_, binance_connection_options(config_, kRoleUser, url, config_.api_key),
               l.user_handler, parsed && parsed->tls);
  set_user_wire(l.user.session_wire());
  l.user.start();
}

void BinanceVenue::open_order_connection() {
  if (reactor_ == nullptr || !connected_) return;
  const std::optional<net::Url> parsed = net::parse_url(config_.ws_api_url);
  Links& l = links();
  set_order_wire(nullptr);
  set_order_session_wire(nullptr);
  l.order.destroy();
  l.order.build(*reactor_,
                binance_connection_options(config_, kRoleOrder, config_.ws_api_url, config_.api_key),
                l.order_handler, parsed && parsed->tls);
  set_order_wire(l.order.order_wire());
  set_order_session_wire(l.order.session_wire());
  l.order.start();
}

void BinanceVenue::restart_md_connection() {
  if (!links_state_ || !connected_) return;
  links_state_->md.stop();
  open_md_connection();
}

void BinanceVenue::stop_user_connection() noexcept {
  if (links_state_) links_state_->user.stop();
}

void BinanceVenue::arm_tick() noexcept {
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kLinkTickNs,
                  [this](int64_t now) { tick(now); });
}

void BinanceVenue::disconnect() {
  if (!connected_) return;
  // First: the order handler must not start a cancel-all for the losses below.
  connected_ = false;
  recon_disconnect();
  if (tick_timer_ != 0 && reactor_ != nullptr) reactor_->cancel_timer(tick_timer_);
  tick_timer_ = 0;
  if (links_state_) {
    Links& l = *links_state_;
    l.md.stop();
    l.user.stop();
    l.order.stop();
    std::unique_ptr<RestChannel> rest = std::move(l.rest);
    rest.reset();  // pending requests fail now, with the venue already disconnected
  }
  depth_md_lost();
  flush_recorders();
  publish_status();
}

void BinanceVenue::flush_recorders() noexcept {
  if (!links_state_) return;
  for (WireRecorder& r : links_state_->recorders) {
    if (r.is_open()) r.flush();
  }
}

void BinanceVenue::teardown_connections() noexcept {
  if (tick_timer_ != 0 && reactor_ != nullptr) reactor_->cancel_timer(tick_timer_);
  tick_timer_ = 0;
  // Every callback still queued somewhere holds a weak reference: it does nothing now.
  alive_.reset();
  if (!links_state_) return;
  set_user_wire(nullptr);
  set_order_wire(nullptr);
  set_order_session_wire(nullptr);
  links_state_->md.destroy();
  links_state_->user.destroy();
  links_state_->order.destroy();
  links_state_->rest.reset();
  links_state_.reset();
}

}  // namespace quovix::venues::binance
