#pragma once
// connect's and disconnect's steps for a venue whose Links hold its md, private and trade
// connections (md, priv, trade, with handlers private_handler and trade_handler) and their
// recorders (md_recorder, private_recorder, trade_recorder). connect builds the connections
// first and starts them once everything it builds stands; a connect that fails drops them.

#include "quovix/net/connection_options.hpp"
#include "quovix/venues/links/link_recorders.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "quovix/venues/venue_lifecycle.hpp"

namespace quovix::venues {

class OrderWire;

template <class Links>
void start_links(Links& l) noexcept {
  l.md.start();
  l.priv.start();
  l.trade.start();
}

// trade_wire, the trade connection's order wire, goes with it.
template <class Links>
void drop_links(Links& l, OrderWire*& trade_wire) noexcept {
  l.md.destroy();
  l.priv.destroy();
  l.trade.destroy();
  trade_wire = nullptr;
  l.md_recorder.close();
  l.private_recorder.close();
  l.trade_recorder.close();
}

// open_link_recorders for the three recorders of l.
template <class Links>
void open_link_recorders(const std::string& dir, std::string_view venue, bool account,
                         bool trade_link, Links& l) {
  open_link_recorders(dir, venue, account, trade_link, l.md_recorder, l.private_recorder,
                      l.trade_recorder);
}

// Nothing before the first connect built the links.
template <class Links>
void flush_link_recorders(Links* l) noexcept {
  if (l == nullptr) return;
  flush_open_recorders({&l->md_recorder, &l->private_recorder, &l->trade_recorder});
}

// The private connection and, with order entry over a WebSocket (trade_link), the trade one,
// built anew and not started; options(true) are the private one's, options(false) the trade
// one's. trade_wire is the trade connection's order wire once it stands, else nullptr.
// Throws what rebuild_link throws.
template <class Links, class Options>
void build_account_links(net::Reactor& reactor, Links& l, bool trade_link, Options&& options,
                         OrderWire*& trade_wire) {
  rebuild_link(l.priv, reactor, options(true), l.private_handler);
  trade_wire = nullptr;
  if (!trade_link) return;
  rebuild_link(l.trade, reactor, options(false), l.trade_handler);
  trade_wire = l.trade.order_wire();
}

// Each stop reports Stopped then Idle: a link that was up takes its loss path.
template <class Links>
void stop_account_links(Links* l) noexcept {
  if (l == nullptr) return;
  l->priv.stop();
  l->trade.stop();
}

}  // namespace quovix::venues
