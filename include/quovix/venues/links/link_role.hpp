#pragma once
// A private WebSocket channel slot with the two views the venue's order and reply paths
// send through: the session wire (logons, requests) and the order wire (corked batches).
// The wires follow whichever connection the slot holds. Venue thread only.

#include <utility>

#include "quovix/net/connection_options.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/links/session_wire.hpp"
#include "quovix/venues/links/ws_link.hpp"

namespace quovix::venues {

template <class Handler>
struct LinkRole : WsLink<Handler> {
  using Base = WsLink<Handler>;
  using typename Base::Plain;
  using typename Base::Tls;
  ConnectionSessionWire<Plain> plain_session;
  ConnectionSessionWire<Tls> tls_session;
  ConnectionOrderWire<Plain> plain_order;
  ConnectionOrderWire<Tls> tls_order;

  SessionWire* session_wire() noexcept {
    if (this->plain) return &plain_session;
    if (this->tls) return &tls_session;
    return nullptr;
  }
  OrderWire* order_wire() noexcept {
    if (this->plain) return &plain_order;
    if (this->tls) return &tls_order;
    return nullptr;
  }
  void destroy() noexcept {
    plain_session.bind(nullptr);
    tls_session.bind(nullptr);
    plain_order.bind(nullptr);
    tls_order.bind(nullptr);
    Base::destroy();
  }
  void build(net::Reactor& reactor, net::ConnectionOptions options, Handler& handler, bool secure) {
    Base::build(reactor, std::move(options), handler, secure);
    plain_session.bind(this->plain.get());
    tls_session.bind(this->tls.get());
    plain_order.bind(this->plain.get());
    tls_order.bind(this->tls.get());
  }
};

}  // namespace quovix::venues
