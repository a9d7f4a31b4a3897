#pragma once
// One WebSocket channel slot of a venue and how its connection's states become the
// venue's link states. A slot holds at most one connection, over a plain stream or over
// TLS as the URL's scheme says; the venue uses whichever exists. Venue thread only.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/connection.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/tls_stream.hpp"
#include "quovix/net/url.hpp"
#include "quovix/net/ws_codec.hpp"

namespace quovix {
struct RingWriter;
}  // namespace quovix

namespace quovix::venues {

inline constexpr uint8_t kLinkDown = 0;
inline constexpr uint8_t kLinkConnecting = 1;
inline constexpr uint8_t kLinkLive = 2;
inline constexpr uint8_t kLinkStale = 3;
inline constexpr uint8_t kConnectionBackoff = 10;

// Connection states 1..8 (resolving .. stale) map to 1,1,1,1,1,1,2,3; anything else
// (0 idle, 9 closing, 10 back-off) is down.
constexpr uint8_t link_of_connection(uint8_t connection_state) noexcept {
  constexpr uint8_t kLinkOf[8] = {1, 1, 1, 1, 1, 1, 2, 3};
  return connection_state >= 1 && connection_state <= 8 ? kLinkOf[connection_state - 1]
                                                         : kLinkDown;
}

// What a market-data channel's state report asks of its venue.
enum class MdLinkChange : uint8_t { None, Live, Stale, Lost };

// One state report of a market-data connection: status takes the mapped state (0 when
// down), a back-off counts a reconnect, link keeps the last accepted state. The engine
// never sees Connecting: a channel that was live or stale is reported lost at once.
inline MdLinkChange md_link_step(uint8_t& link, uint8_t& status, uint64_t& reconnects,
                                 uint8_t connection_state) noexcept {
  const uint8_t previous = link;
  const uint8_t mapped = link_of_connection(connection_state);
  status = mapped;
  if (connection_state == kConnectionBackoff) ++reconnects;
  if (mapped == previous) return MdLinkChange::None;
  link = mapped;
  if (mapped == kLinkLive) return MdLinkChange::Live;
  if (mapped == kLinkStale) return MdLinkChange::Stale;
  return previous == kLinkLive || previous == kLinkStale ? MdLinkChange::Lost : MdLinkChange::None;
}

// md_link_step and what it asks: report(state) publishes the channel's link state,
// stale() restarts the books after a silence, lost() after a loss (before the report).
template <class Report, class Stale, class Lost>
void md_link_report(uint8_t& link, uint8_t& status, uint64_t& reconnects,
                    uint8_t connection_state, Report report, Stale stale, Lost lost) noexcept {
  switch (md_link_step(link, status, reconnects, connection_state)) {
    case MdLinkChange::Live:
      report(kLinkLive);
      break;
    case MdLinkChange::Stale:
      report(kLinkStale);
      // Silence may have hidden diffs: every book starts again from a snapshot.
      stale();
      break;
    case MdLinkChange::Lost:
      lost();
      report(kLinkDown);
      break;
    case MdLinkChange::None:
      break;
  }
}

// The report most venues make of their market-data channel's state: the link state onto
// the engine's md ring (none when md_writer is null) and a log line when the channel goes
// live or is lost.
struct MdLinkReporter {
  RingWriter* md_writer;
  VenueId venue;
  std::string_view venue_name;

  void operator()(uint8_t state) const noexcept;
};

// md_link_report for a venue whose books follow the channel (a BookSyncTable; null while
// there is none): a silence resyncs every started book at now, a loss stops them all.
template <class Report, class Books>
void md_books_link_report(uint8_t& link, uint8_t& status, uint64_t& reconnects,
                          uint8_t connection_state, Report report, Books* books,
                          int64_t now) noexcept {
  md_link_report(
      link, status, reconnects, connection_state, report,
      [&] {
        if (books != nullptr) books->resync_all(now);
      },
      [&] {
        if (books != nullptr) books->stop_all();
      });
}

// md_link_report for a venue whose feed keeps its books (null while there is none): a
// silence resyncs only the books in step at now (the others wait for their snapshot
// already), a loss stops them all.
template <class Report, class Feed>
void md_feed_link_report(uint8_t& link, uint8_t& status, uint64_t& reconnects,
                         uint8_t connection_state, Report report, Feed* feed,
                         int64_t now) noexcept {
  md_link_report(
      link, status, reconnects, connection_state, report,
      [&] {
        if (feed != nullptr) feed->resync_synced(now);
      },
      [&] {
        if (feed != nullptr) feed->stop_all();
      });
}

// What a user-stream channel's state report asks of its venue.
enum class UserLinkChange : uint8_t { None, Live, Lost };

// One state report of a user-stream connection: status takes the mapped state, stale
// showing as live; link keeps the last accepted state. Live is reported once per recovery
// (a stale channel that recovers says nothing), Lost only when a live or stale channel
// goes down (a connection that never came up says nothing).
inline UserLinkChange user_link_step(uint8_t& link, uint8_t& status,
                                     uint8_t connection_state) noexcept {
  const uint8_t previous = link;
  const uint8_t mapped = link_of_connection(connection_state);
  if (mapped == kLinkDown) {
    status = kLinkDown;
    if (previous == kLinkDown) return UserLinkChange::None;
    link = kLinkDown;
    return previous == kLinkConnecting ? UserLinkChange::None : UserLinkChange::Lost;
  }
  if (mapped == kLinkStale) {
    status = kLinkLive;
    link = kLinkStale;
    return UserLinkChange::None;
  }
  status = mapped;
  if (mapped == previous) return UserLinkChange::None;
  link = mapped;
  if (mapped != kLinkLive || previous == kLinkStale) return UserLinkChange::None;
  return UserLinkChange::Live;
}

// What an order-entry channel's state report asks of its venue.
enum class OrderLinkChange : uint8_t {
  None,
  Lost,     // the link left Live or Stale, or a new upgrade began: settle what it carried
  Resumed,  // Stale -> Live: nothing was lost, drain what waited
  Live,     // Live again after Connecting or Down
};

// One state report of an order-entry connection whose login goes out on its upgrade:
// status takes the mapped state, stale showing as live, Upgraded showing Connecting; link
// keeps the last accepted state. Every step into Connecting or Down is Lost (the venue
// settles the marks of that session and tells the engine only when it was live or stale);
// a second report of the same state says nothing.
inline OrderLinkChange order_link_step(uint8_t& link, uint8_t& status,
                                       uint8_t connection_state) noexcept {
  const uint8_t previous = link;
  const uint8_t mapped =
      connection_state == static_cast<uint8_t>(net::ConnectionState::Upgraded)
          ? kLinkConnecting
          : link_of_connection(connection_state);
  if (mapped == kLinkStale) {
    status = kLinkLive;
    link = kLinkStale;
    return OrderLinkChange::None;
  }
  status = mapped;
  if (mapped == previous) return OrderLinkChange::None;
  link = mapped;
  if (mapped != kLinkLive) return OrderLinkChange::Lost;
  return previous == kLinkStale ? OrderLinkChange::Resumed : OrderLinkChange::Live;
}

// The engine's and the log's word of an order-entry link: Live with INFO "<venue>: trade
// channel -> Live", else Disconnected with WARN "<venue>: trade channel lost".
void report_order_link(RingWriter* events, VenueId venue, std::string_view name,
                       bool live) noexcept;
// The same of a private (account) channel: "<venue>: private channel -> Live" or
// "<venue>: private channel lost".
void report_private_link(RingWriter* events, VenueId venue, std::string_view name,
                         bool live) noexcept;

// One state report of an order-entry connection, acted on: lost(previous link) for every
// step into Connecting or Down, drain() when it recovers from Stale, and when it is Live
// after being down: report_order_link, drain(), and from the second time on reconcile()
// (replies may have gone with the old session).
template <class Lost, class Drain, class Reconcile>
void take_order_link_report(uint8_t& link, uint8_t& status, uint8_t& ever_live,
                            uint8_t connection_state, RingWriter* events, VenueId venue,
                            std::string_view name, Lost&& lost, Drain&& drain,
                            Reconcile&& reconcile) noexcept {
  const uint8_t previous = link;
  switch (order_link_step(link, status, connection_state)) {
    case OrderLinkChange::None:
      return;
    case OrderLinkChange::Lost:
      lost(previous);
      return;
    case OrderLinkChange::Resumed:
      drain();
      return;
    case OrderLinkChange::Live:
      break;
  }
  report_order_link(events, venue, name, true);
  drain();
  if (ever_live != 0) reconcile();
  ever_live = 1;
}

// Arms timer (0: none pending) to call on_tick(monotonic now) once, delay_ns ahead, unless
// one is pending or there is no reactor; the call is dropped once alive is gone. A reactor
// out of timer slots logs an ERROR and leaves timer 0.
template <class OnTick>
void arm_venue_timer(net::Reactor* reactor, uint64_t& timer, const std::shared_ptr<int>& alive,
                     std::string_view venue, int64_t delay_ns, OnTick on_tick) noexcept {
  if (reactor == nullptr || timer != 0) return;
  try {
    timer = reactor->schedule_after(
        delay_ns, [&timer, token = std::weak_ptr<int>(alive), on_tick]() mutable {
          if (token.expired()) return;
          timer = 0;
          on_tick(net::Reactor::monotonic_ns());
        });
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: cannot arm the tick timer: {}", venue, e.what());
    timer = 0;
  }
}

// True for a URL whose scheme asks for TLS ("wss", "https").
inline bool tls_url(const std::string& url) noexcept {
  const std::optional<net::Url> parsed = net::parse_url(url);
  return parsed && parsed->tls;
}

template <class Handler>
struct WsLink {
  using Plain = net::Connection<net::PlainStream, Handler>;
  using Tls = net::Connection<net::TlsStream<net::PlainStream>, Handler>;
  std::unique_ptr<Plain> plain;
  std::unique_ptr<Tls> tls;
  std::string url;

  bool exists() const noexcept { return plain || tls; }
  uint8_t state() const noexcept {
    if (plain) return static_cast<uint8_t>(plain->state());
    if (tls) return static_cast<uint8_t>(tls->state());
    return 0;
  }
  void stop() noexcept {
    if (plain) plain->stop();
    if (tls) tls->stop();
  }
  void destroy() noexcept {
    plain.reset();
    tls.reset();
    url.clear();
  }
  // Throws what the Connection throws for bad options; nothing is left half-built.
  void build(net::Reactor& reactor, net::ConnectionOptions options, Handler& handler, bool secure) {
    url = options.url;
    if (secure) {
      tls = std::make_unique<Tls>(reactor, std::move(options), handler);
    } else {
      plain = std::make_unique<Plain>(reactor, std::move(options), handler);
    }
  }
  // Only an idle connection starts; it reports state 1 at once.
  void start() noexcept {
    if (plain) plain->start();
    if (tls) tls->start();
  }
  // A make-before-break rotation of a live connection (Connection::rotate).
  void rotate() noexcept {
    if (plain) plain->rotate();
    if (tls) tls->rotate();
  }
  // An attempt parked before its upgrade (ConnectionOptions::may_upgrade) asks again.
  void resume_upgrade() noexcept {
    if (plain) plain->resume_upgrade();
    if (tls) tls->resume_upgrade();
  }
  bool upgrade_parked() const noexcept {
    return (plain && plain->upgrade_parked()) || (tls && tls->upgrade_parked());
  }
  // Live or Stale: a session that carries the venue's own requests (pings, resubscribes).
  bool up() const noexcept {
    const uint8_t s = state();
    return s == static_cast<uint8_t>(net::ConnectionState::Live) ||
           s == static_cast<uint8_t>(net::ConnectionState::Stale);
  }
  // One text frame on the current session; false when not sent. A refusal by a session
  // past its upgrade (before it there is none to refuse anything) adds one to failures.
  bool send_text(const char* data, std::size_t len, uint64_t& failures) noexcept {
    if (!exists()) return false;
    const bool sent =
        plain ? plain->send(net::kWsText, data, len) : tls->send(net::kWsText, data, len);
    const uint8_t s = state();
    if (!sent && s >= static_cast<uint8_t>(net::ConnectionState::Upgraded) &&
        s <= static_cast<uint8_t>(net::ConnectionState::Stale)) {
      ++failures;
    }
    return sent;
  }
};

// A fresh connection in link (a WsLink, or a slot built on one whose destroy and build
// keep more than the connection), TLS as the URL's scheme says, not yet started: the old
// one goes first. Bad options throw what the Connection throws and leave the slot empty.
template <class Link, class Handler>
void rebuild_link(Link& link, net::Reactor& reactor, net::ConnectionOptions options,
                  Handler& handler) {
  link.destroy();
  const bool secure = tls_url(options.url);
  try {
    (void)options.validate();  // its own messages, before a stream is made for the URL
    link.build(reactor, std::move(options), handler, secure);
  } catch (...) {
    link.destroy();
    throw;
  }
}

}  // namespace quovix::venues
