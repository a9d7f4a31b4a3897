#pragma once
// A kind's own keys as one table: each row names the key, its type, its default, its range
// (clamped with a WARN, raised, or refused) and its help text. The registry checks a table
// against the rows, the configuration reference prints them, and the factory reads its
// settings through VenueKeyReader, so a default or a range is written once. The rows every
// kind words alike are here too.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "quovix/config/config.hpp"
#include "quovix/config/venue_kinds.hpp"

namespace quovix::venues {

// An integer key's range and what happens outside it.
struct KeyBounds {
  VenueKeyRange range = VenueKeyRange::AsRead;
  int64_t low = 0;
  int64_t high = 0;
};

inline constexpr int64_t kKeyU32Max = std::numeric_limits<uint32_t>::max();
inline constexpr int64_t kKeyI32Max = std::numeric_limits<int32_t>::max();
inline constexpr int64_t kKeyI64Max = std::numeric_limits<int64_t>::max();
// Seconds that still fit in nanoseconds.
inline constexpr int64_t kKeySecondsMax = kKeyI64Max / 1'000'000'000;

constexpr KeyBounds as_read() noexcept { return {}; }
constexpr KeyBounds clamped(int64_t low, int64_t high) noexcept {
  return {VenueKeyRange::Clamp, low, high};
}
constexpr KeyBounds off_or_clamped(int64_t low, int64_t high) noexcept {
  return {VenueKeyRange::OffOrClamp, low, high};
}
constexpr KeyBounds raised_to(int64_t low) noexcept {
  return {VenueKeyRange::Raise, low, kKeyI64Max};
}
constexpr KeyBounds refused_outside(int64_t low, int64_t high) noexcept {
  return {VenueKeyRange::Refuse, low, high};
}

constexpr VenueKeySpec text_key(std::string_view name, std::string_view help,
                                std::string_view fallback = {}) noexcept {
  VenueKeySpec k{name, VenueKeyType::String, 0, help};
  k.fallback_text = fallback;
  k.has_default = fallback.empty() ? 0 : 1;
  return k;
}
constexpr VenueKeySpec any_key(std::string_view name, std::string_view help) noexcept {
  return {name, VenueKeyType::Any, 0, help};
}
constexpr VenueKeySpec flag_key(std::string_view name, bool fallback,
                                std::string_view help) noexcept {
  VenueKeySpec k{name, VenueKeyType::Boolean, 0, help};
  k.fallback = fallback ? 1 : 0;
  k.has_default = 1;
  return k;
}
constexpr VenueKeySpec number_key(std::string_view name, double fallback,
                                  std::string_view help) noexcept {
  VenueKeySpec k{name, VenueKeyType::Number, 0, help};
  k.fallback_number = fallback;
  k.has_default = 1;
  return k;
}
constexpr VenueKeySpec int_key(std::string_view name, int64_t fallback, KeyBounds bounds,
                               std::string_view help) noexcept {
  VenueKeySpec k{name, VenueKeyType::Integer, 0, help};
  k.fallback = fallback;
  k.range = bounds.range;
  k.low = bounds.low;
  k.high = bounds.high;
  k.has_default = 1;
  return k;
}
// An integer whose absent value is a marker (fallback) the factory resolves later, not a
// default a reader of the reference could use.
constexpr VenueKeySpec marked_int_key(std::string_view name, int64_t fallback, KeyBounds bounds,
                                      std::string_view help) noexcept {
  VenueKeySpec k = int_key(name, fallback, bounds, help);
  k.has_default = 0;
  return k;
}

// row, for a key the factory refuses to go without only when (in words) holds.
constexpr VenueKeySpec required_when(VenueKeySpec row, std::string_view when) noexcept {
  row.required_when = when;
  return row;
}

// The default as the reference prints it ("2000", "true", "0.9", the text); empty when the
// row has none.
std::string venue_key_default_text(const VenueKeySpec& row);

// The row of key in table; null when there is none.
const VenueKeySpec* find_venue_key(std::span<const VenueKeySpec> table,
                                   std::string_view key) noexcept;

// Reads one venue table's own keys against its kind's rows. Every key it is asked for must
// have a row (std::logic_error otherwise: a factory asking for a key its table lacks).
class VenueKeyReader {
 public:
  // venue: the table's name, for messages; keys: the kind's key map (null: none given).
  VenueKeyReader(std::string_view venue, std::span<const VenueKeySpec> table,
                 const ConfigTextMap* keys);

  const std::string& venue() const noexcept { return venue_; }
  // Whether the table gives the key at all (an empty value counts).
  bool given(std::string_view key) const;
  // The value as written, or the row's default text when absent or empty.
  std::string text(std::string_view key) const;
  // The row's default when absent; "true"/"false" texts as the loader reads them.
  bool flag(std::string_view key) const;
  // Read as extra_int does, with the row's default, then brought into the row's range. A
  // refused value throws std::invalid_argument
  // "venues.<venue>.<key>: expected an integer from <low> to <high>".
  int64_t integer(std::string_view key) const;
  // The integer as written (or the default), before the row's range: for a check that must
  // refuse what the range would hide.
  int64_t written(std::string_view key) const;
  // A text that is not wholly a number keeps the default (the key check refused it).
  double number(std::string_view key) const;
  // The index of the value (with the row's default) in words; an empty value is 0, a value
  // not among them words.size().
  std::size_t choice(std::string_view key, std::span<const std::string_view> words) const;

  // stale_ms and dead_ms, held to 0 < stale_ms <= dead_ms and 32 bits (check_stale_dead_u32).
  struct StaleDead {
    uint32_t stale_ms = 0;
    uint32_t dead_ms = 0;
  };
  StaleDead stale_dead_u32() const;

 private:
  const VenueKeySpec& row(std::string_view key) const;

  std::string venue_;
  std::span<const VenueKeySpec> table_;
  const ConfigTextMap* keys_ = nullptr;
};

// The common link keys into the fields of the same names that links/link_settings.hpp
// builds connections from: TLS and the source address.
template <class Settings>
void read_link_keys(Settings& c, const VenueConfig& table) {
  c.insecure_tls = table.insecure_tls;
  c.ca_file = table.ca_file;
  c.source_ip = table.source_ip;
  c.source_interface = table.source_interface;
}

// stale_ms, dead_ms and ping_interval_ms of a kind whose own pings keep its links alive, as
// its rows bound them, into 32-bit fields. Whether stale_ms fits the dead time (as written
// or as raised) is the caller's check.
template <class Settings>
void read_ping_timing(Settings& c, const VenueKeyReader& keys) {
  c.stale_ms = static_cast<uint32_t>(keys.integer("stale_ms"));
  c.dead_ms = static_cast<uint32_t>(keys.integer("dead_ms"));
  c.ping_interval_ms = static_cast<uint32_t>(keys.integer("ping_interval_ms"));
}

// The three order-channel switches every trading kind has, from its rows' defaults.
template <class Config>
void read_order_channel_flags(Config& c, const VenueKeyReader& keys) {
  c.allow_offline_reference_data = keys.flag("allow_offline_reference_data");
  c.cancel_on_order_channel_loss = keys.flag("cancel_on_order_channel_loss");
  c.emit_ack_from_response = keys.flag("emit_ack_from_response");
}

// Digits only, no sign or blank, without overflow; false for anything else.
bool parse_decimal_u64(std::string_view text, uint64_t& out) noexcept;

// A value of 0 to UINT64_MAX written as decimal digits only (no sign, no blank); an empty
// or absent key is fallback, unchecked. Outside [low, high], or not such a number, throws
// std::invalid_argument "venues.<venue>.<key>: expected an integer from <low> to <high>".
uint64_t read_bounded_key(std::string_view venue, const ConfigTextMap* keys, std::string_view key,
                          uint64_t fallback, uint64_t low, uint64_t high);

// Rows that several kinds word alike, with their defaults.
namespace common_keys {
inline constexpr std::string_view kStaleMs2000Help =
    "no traffic for this long marks the feed stale and pulls the venue's quotes, ms (default "
    "2000)";
constexpr VenueKeySpec stale_ms_2000(KeyBounds bounds) noexcept {
  return int_key("stale_ms", 2000, bounds, kStaleMs2000Help);
}
// The timing of a kind whose own pings keep its links alive, with a 5 s stale time.
inline constexpr VenueKeySpec kStaleMs5000 =
    int_key("stale_ms", 5000, clamped(0, kKeyU32Max),
            "no traffic for this long marks the feed stale and pulls the venue's quotes, ms "
            "(default 5000)");
inline constexpr VenueKeySpec kDeadMs60000PastPings =
    int_key("dead_ms", 60000, clamped(0, kKeyU32Max),
            "no traffic for this long forces a reconnect, ms; raised to at least 2 x "
            "ping_interval_ms + 5000 (default 60000)");
inline constexpr VenueKeySpec kOrdersAndModifiesPerSecond20 =
    int_key("orders_per_second", 20, clamped(0, kKeyU32Max),
            "client-side cap on new orders and modifies per second (default 20)");
inline constexpr VenueKeySpec kOrderApi = text_key("order_api", "order entry: ws (default) | rest");
inline constexpr VenueKeySpec kAllowOfflineReferenceData = flag_key(
    "allow_offline_reference_data", false,
    "start without REST reference data, using the configured tick and lot (default false)");
inline constexpr VenueKeySpec kCancelOnOrderChannelLoss =
    flag_key("cancel_on_order_channel_loss", true,
             "cancel all orders over REST when order entry drops (default true)");
inline constexpr VenueKeySpec kCancelOnUserChannelLoss =
    flag_key("cancel_on_order_channel_loss", true,
             "cancel all orders over REST when the user channel drops (default true)");
inline constexpr VenueKeySpec kEmitAckFromResponse =
    flag_key("emit_ack_from_response", true,
             "acknowledge orders from the request response, not the event stream (default true)");
inline constexpr VenueKeySpec kPositionFromStream =
    flag_key("position_from_stream", true,
             "correct the engine position from the positions channel when it differs from the "
             "fills (default true)");
inline constexpr VenueKeySpec kPrivateUrlFromWsUrl =
    text_key("ws_private_url", "private WebSocket URL; empty = derived from ws_url");
}  // namespace common_keys

}  // namespace quovix::venues
