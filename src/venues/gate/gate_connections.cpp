// The account's connections on the venue thread: the trade and private WebSockets (both
// log in with futures.login), the wire recorders, and the REST road of the account side.

#include <memory>
#include <string>
#include <utility>

#include "gate_links.hpp"
#include "gate_private_side.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/links/links_connect.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/gate/gate_md_feed.hpp"

namespace quovix::venues::gate {
namespace {

constexpr std::string_view kConnRolePrivate = "private";
constexpr std::string_view kConnRoleTrade = "trade";

}  // namespace

void GateUsdtVenue::connect_account() {
  (void)order_side();
  (void)trade_side();
  // The private decoder is built here, not on the first frame.
  (void)PrivateSide::decoder_for(*this);
  (void)account_side();
  Links& l = links();
  if (!config_.record_dir.empty()) {
    (void)l.private_recorder.open(config_.record_dir, config_.name, kConnRolePrivate);
    if (config_.ws_orders) {
      (void)l.trade_recorder.open(config_.record_dir, config_.name, kConnRoleTrade);
    }
  }
  reconcile_.set_enabled(event_writer_ != nullptr);
  replay_.set_armed(true);
  // Without a start from the session only what happens from now on is replayed.
  replay_.set_default_start(venue_now_ms());
  open_private_connection();
  if (config_.ws_orders) open_trade_connection();
}

void GateUsdtVenue::disconnect_account() {
  // The countdown is switched off (blocking) while the venue still counts as connected.
  if (countdown_window_ms_ > 0 && countdown_.armed && trades_account_) stop_countdown_blocking();
  // Replies still under way belong to the old sequence.
  ++countdown_.sequence;
  countdown_.armed = false;
  countdown_.expired = false;
  countdown_.requests = 0;
  countdown_.acks = 0;
  countdown_.first_try_ns = 0;
  countdown_.first_send_ns = 0;
  countdown_.last_send_ns = 0;
  countdown_.last_ack_ns = 0;
  reconcile_.reset();
  replay_.restart();
  close_private_connection();
  close_trade_connection();
}

void GateUsdtVenue::open_trade_connection() {
  trade_link_ = kLinkDown;
  trade_relogin_ = 0;
  trade_wire_ = nullptr;
  if (reactor_ == nullptr) return;
  Links& l = links();
  rebuild_link(l.trade, *reactor_, make_connection_options(config_, true, false), l.trade_handler);
  trade_wire_ = l.trade.order_wire();
  l.trade.start();
}

void GateUsdtVenue::close_trade_connection() noexcept {
  if (links_) links_->trade.stop();
}

void GateUsdtVenue::open_private_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  rebuild_link(l.priv, *reactor_, make_connection_options(config_, true, true), l.private_handler);
  l.priv.start();
}

void GateUsdtVenue::close_private_connection() noexcept {
  if (links_) links_->priv.stop();
}

void GateUsdtVenue::flush_recorders() noexcept { flush_link_recorders(links_.get()); }

void GateUsdtVenue::send_login(bool trade) noexcept {
  bool sent = false;
  if (links_) {
    // Whole seconds of the venue clock.
    const std::size_t len =
        write_login_request(credentials_, venue_now_ms() / 1000, trade, request_, sizeof request_);
    if (len != 0) {
      sent = trade ? links_->trade.send_text(request_, len, links_->trade_send_failures)
                   : links_->priv.send_text(request_, len, links_->private_send_failures);
    }
  }
  if (!sent) QUOVIX_LOG_ERROR("{}: could not send the login request", config_.name);
}

bool GateUsdtVenue::send_rest(std::string_view method, std::string_view target,
                              std::string_view headers, std::string_view body,
                              RestChannel::Reply reply) {
  if (rest_sender_) return rest_sender_(method, target, headers, body, std::move(reply));
  return rest_ != nullptr && rest_->request(method, target, std::move(reply), headers, body);
}

std::string GateUsdtVenue::signed_headers(const RestRequest& request) const {
  std::string headers = sign_headers(credentials_, request.method, request.path, request.query,
                                     request.body, venue_now_ms() / 1000);
  // Sizes read and written as decimals, the same on REST as on the streams.
  if (!headers.empty()) headers.append(kSizeDecimalHeader);
  return headers;
}

}  // namespace quovix::venues::gate
