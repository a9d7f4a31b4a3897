#pragma once
// A venue's market-data and user connection slots with their handlers (WsLinkForward),
// send-failure counters and wire recorders. Venue thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/net/connection.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "quovix/venues/links/ws_link_forward.hpp"

namespace quovix::venues {

template <class MdHandler, class UserHandler>
struct MdUserLinks {
  template <class V>
  explicit MdUserLinks(V& venue) noexcept : md_handler(venue), user_handler(venue) {}

  // A fresh md (or user) connection started over options; bad options throw and leave the
  // slot empty.
  void start_md(net::Reactor& reactor, net::ConnectionOptions options) {
    rebuild_link(md, reactor, std::move(options), md_handler);
    md.start();
  }
  void start_user(net::Reactor& reactor, net::ConnectionOptions options) {
    rebuild_link(user, reactor, std::move(options), user_handler);
    user.start();
  }
  // The wire recorders of a connect into directory (none when it is empty); the user
  // channel's only with_user.
  void open_recorders(const std::string& directory, std::string_view venue, bool with_user) {
    if (directory.empty()) return;
    (void)md_recorder.open(directory, venue, "md");
    if (with_user) (void)user_recorder.open(directory, venue, "user");
  }
  // A connect that failed half-way: both connections and recorders gone.
  void drop_all() noexcept {
    md.destroy();
    md_recorder.close();
    user.destroy();
    user_recorder.close();
  }
  void flush_recorders() noexcept {
    if (md_recorder.is_open()) md_recorder.flush();
    if (user_recorder.is_open()) user_recorder.flush();
  }

  MdHandler md_handler;
  WsLink<MdHandler> md;
  uint64_t md_send_failures = 0;
  WireRecorder md_recorder;
  UserHandler user_handler;
  WsLink<UserHandler> user;
  uint64_t user_send_failures = 0;
  WireRecorder user_recorder;
};

}  // namespace quovix::venues
