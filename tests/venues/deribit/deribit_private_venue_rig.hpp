#pragma once
// A traded Deribit venue whose private channel the test drives by hand: connected on a
// reactor that is never pumped (so its driver is enabled and nothing answers), its frames
// going to a recording wire, its clocks the test's. Frames reach on_private_text as the
// connection hands them over, followed by 64 readable bytes that are not JSON.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "deribit_md_rig.hpp"
#include "quovix/core/events.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "venues/deribit/deribit_private_side.hpp"
#include "venues/deribit/deribit_venue.hpp"

namespace quovix::venues::deribit::private_venue_rig {

using md_rig::RigEvent;

inline constexpr int64_t kNow = 5'000'000'000'000;
inline constexpr int64_t kWallMs = 1'700'000'000'000;
inline constexpr int64_t kSecond = 1'000'000'000;

// Every frame the venue sent, in order; refuse makes it turn them all down.
class RecordingWire final : public venues::OrderWire {
 public:
  void cork() noexcept override {}
  uint8_t uncork() noexcept override { return venues::kBatchWritten; }
  bool send_text(const char* text, std::size_t len) noexcept override {
    if (refuse) return false;
    frames.emplace_back(text, len);
    return true;
  }
  std::vector<std::string> frames;
  bool refuse = false;
};

inline DeribitVenueConfig traded_config() {
  DeribitVenueConfig c = md_rig::rig_config();
  c.dry_run = false;
  c.api_key = "client-id";
  c.api_secret = "client-secret";
  c.rest_url.clear();
  return c;
}

struct PrivateVenueRig {
  PrivateVenueRig() : reactor(net::ReactorBackend::epoll) { md_rig::rig_log(); }
  ~PrivateVenueRig() {
    venue.reset();
    md_rig::rig_log();
  }

  // An instrument of the venue's index 0 with its class.
  uint32_t add(std::string_view symbol, AssetClass cls) {
    const uint32_t id = rig.add(symbol);
    rig.table->instruments[id].asset_class = cls;
    return id;
  }

  // A fresh venue (any earlier one goes), attached, subscribed to every instrument
  // added, connected; the private channel's frames go to wire, emptied, its connection
  // taken to have reported state.
  void make(DeribitVenueConfig c = traded_config(), uint8_t state = 0, std::string token = {}) {
    venue = std::make_unique<DeribitVenue>(VenueId{0}, std::move(c));
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return now; });
    rig.attach(*venue);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < rig.table->count; ++i) ids.push_back(i);
    if (!ids.empty()) venue->subscribe(ids.data(), ids.size());
    venue->connect(reactor);
    venue->set_private_session_for_test(&wire, state, std::move(token));
    wire.frames.clear();
    wire.refuse = false;
    md_rig::rig_log();
    (void)events();
  }

  DeribitVenue::PrivateSide& side() { return venue->private_side(); }

  // A frame as the connection hands it over.
  void feed(std::string_view frame) {
    std::string buffer(frame);
    buffer.append(64, '\0');
    venue->on_private_text(std::string_view(buffer.data(), frame.size()), now);
  }

  std::vector<RigEvent> events() { return md_rig::rig_drain(*rig.ev_ring); }
  std::vector<RigEvent> events_of(uint8_t type) {
    std::vector<RigEvent> out;
    for (RigEvent& e : events()) {
      if (e.type() == type) out.push_back(std::move(e));
    }
    return out;
  }

  // Up through the upgrade to Subscribing, as the connection reports it.
  void open_session() {
    for (const uint8_t s : {1, 2, 4, 5, 6}) venue->on_private_state(s);
  }

  net::Reactor reactor;
  md_rig::DeribitRig rig;
  RecordingWire wire;
  int64_t now = kNow;
  int64_t wall_ms = kWallMs;
  std::unique_ptr<DeribitVenue> venue;
};

// Whether a line of log holds text at level ("ERROR", "WARN", "INFO").
inline bool logged_at(const std::string& log, std::string_view level, std::string_view text) {
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    const std::size_t at = line.find(text);
    if (at != std::string_view::npos) {
      const std::string_view head = line.substr(0, at);
      if (head.find("Z " + std::string(level) + " ") != std::string_view::npos) return true;
    }
    start = end + 1;
  }
  return false;
}

// The text of a reject or cancel-reject event.
inline std::string reject_text(const RigEvent& e) {
  return std::string(reinterpret_cast<const char*>(e.bytes.data()) + offsetof(RejectEvent, text),
                     e.bytes[offsetof(RejectEvent, text_len)]);
}

inline std::string venue_order_id(const RigEvent& e) {
  return std::string(reinterpret_cast<const char*>(e.bytes.data()) + kAckVenueIdAt,
                     e.bytes[kAckVenueIdLenAt]);
}

}  // namespace quovix::venues::deribit::private_venue_rig
