#pragma once
// The venue's connection slots with their handlers and the wire recorders. Private to the
// venue's connection, market-data, order, trade, private and tick files.

#include <cstdint>
#include <string_view>

#include "quovix/log/logger.hpp"
#include "quovix/net/connection.hpp"
#include "quovix/venues/links/md_trade_private_links.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "venues/okx/okx_venue.hpp"

namespace quovix::venues::okx {

// The notice event's code for a connection the venue closes soon for a service upgrade
// ("The connection will soon be closed for a service upgrade. Please reconnect.").
inline constexpr int32_t kOkxNoticeServiceUpgrade = 64008;

// Wire recorder roles; a capture directory holds the three files whatever the venue opens.
inline constexpr uint8_t kOkxRoleMd = 0;
inline constexpr uint8_t kOkxRolePrivate = 1;
inline constexpr uint8_t kOkxRoleTrade = 2;

struct OkxVenue::Links : MdTradePrivateLinks<MdHandler, TradeHandler, PrivateHandler> {
  using MdTradePrivateLinks::MdTradePrivateLinks;

  WireRecorder recorders[3];  // md, private, trade
};

// The lines a link's notice event logs, fixed when compiled: a text argument of the link's
// name would take room from the venue's message in the log record.
struct MdNoticeLines {
  static constexpr const char* kNotice = "{}: market-data notice {} {}";
  static constexpr const char* kRotating =
      "{}: market-data connection rotating before the venue closes it";
};
struct PrivateNoticeLines {
  static constexpr const char* kNotice = "{}: private notice {} {}";
  static constexpr const char* kRotating =
      "{}: private connection rotating before the venue closes it";
};

// A notice event on a link: WARN Lines::kNotice. The venue closes the link soon for an
// upgrade: a new connection takes over first (INFO Lines::kRotating).
template <class Lines, class Link>
void take_link_notice(std::string_view name, int32_t code, std::string_view msg,
                      Link* link) noexcept {
  QUOVIX_LOG_WARN(Lines::kNotice, name, code, msg);
  if (code == kOkxNoticeServiceUpgrade && link != nullptr) {
    QUOVIX_LOG_INFO(Lines::kRotating, name);
    link->rotate();
  }
}

// The login frame of the venue's credentials on a link's current session; false (ERROR
// "{}: could not send the login request" logged by the caller) when it was not sent.
template <class Link>
bool okx_send_login(OkxVenue& venue, Link& link, char* frame, std::size_t capacity,
                    uint64_t& failures) noexcept {
  const std::size_t len = venue.write_login_frame(frame, capacity);
  return len != 0 && link.send_text(frame, len, failures);
}

}  // namespace quovix::venues::okx
