#pragma once
// The registry of venue kinds: each row maps a kind name (and its aliases) to the keys the
// kind adds to the common venue keys, its capability bytes and the factory that builds its
// venue. The configuration loader reads the capabilities; the session's venue set-up calls
// the factories.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "quovix/config/venue_kind_rows.hpp"
#include "quovix/core/ids.hpp"

namespace quovix {
struct VenueConfig;
}

namespace quovix::venues {

class Venue;

// The type a kind's key must have; the value text is checked against it.
enum class VenueKeyType : uint8_t {
  String = 0,
  Integer = 1,
  Number = 2,
  Boolean = 3,
  IntegerArray = 4,
  StringArray = 5,
  Table = 6,
  Any = 7,
};

// "string", "integer", "number", "boolean", "integer array", "string array", "table",
// "any"; "" for any other value.
std::string_view venue_key_type_name(VenueKeyType type) noexcept;
// Whether a value text passes the check of its type.
bool venue_key_value_ok(VenueKeyType type, std::string_view text) noexcept;

// How the venue's key reader (quovix/venues/venue_keys.hpp) brings an integer into range.
enum class VenueKeyRange : uint8_t {
  AsRead = 0,      // taken as written
  Clamp = 1,       // moved into [low, high], with a WARN "<key> <given> -> <used>"
  OffOrClamp = 2,  // 0 or below is off (0); above, as Clamp; the WARN whenever it moved
  Raise = 3,       // raised to low without a word
  Refuse = 4,      // digits only, within [low, high], else refused naming the range
};

// One key of a kind: the registry checks its type and presence, the configuration reference
// prints it, and the venue's key reader takes its default and range from it.
struct VenueKeySpec {
  std::string_view name;
  VenueKeyType type = VenueKeyType::String;
  uint8_t required = 0;   // 1: the table must have the key
  std::string_view help;  // one line, the default in parentheses
  // The value when the key is absent: Integer and Boolean (0 or 1) in fallback, Number in
  // fallback_number, String in fallback_text.
  int64_t fallback = 0;
  double fallback_number = 0.0;
  std::string_view fallback_text{};
  VenueKeyRange range = VenueKeyRange::AsRead;
  int64_t low = 0;
  int64_t high = 0;
  uint8_t has_default = 0;  // 1: the reader has a default the help may name
  // Where the factory refuses to go without the key only in some tables: when, in words
  // ("with `order_entry = \"sim_ouch\"`"), as the reference's Required column prints it.
  std::string_view required_when{};
};

// The session settings every factory receives.
struct VenueFactoryContext {
  uint8_t orders_off = 0;   // dry run or public_only: send no order
  std::string record_dir;   // raw wire captures; empty: none
  // The user's directory of what is kept per key on the machine, where the per-key floors of
  // what a venue remembers against a key (nonces, request ids) outlive the process; empty:
  // kept in memory only.
  std::string state_dir;
  uint8_t busy_spin = 0;    // [engine] spin_mode = "busy"
  uint8_t pool_primary = 255;  // index of the venue pool_of names; 255 none
  uint8_t in_pool = 0;
};

// Builds the venue of one table on the session thread; a bad setting throws
// std::invalid_argument (or ConfigError) naming it.
using VenueFactory = std::unique_ptr<Venue> (*)(VenueId id, const VenueConfig& config,
                                                const VenueFactoryContext& context);

// Capability bytes.
inline constexpr std::size_t kCapNeedsCredentials = 0;
inline constexpr std::size_t kCapPaperInDryRun = 1;
inline constexpr std::size_t kCapPaperAmends = 2;
inline constexpr std::size_t kCapNeedsPassphrase = 4;  // api_passphrase goes with the keys
inline constexpr std::size_t kCapStandbyHold = 5;
// Its listing and replay take an instrument the session does not trade, and its reference
// data marks such an instrument the venue does not list (kInstrumentUnlisted).
inline constexpr std::size_t kCapSettlesUntraded = 6;
inline constexpr std::size_t kCapSourceBinding = 7;

struct VenueKind {
  std::string_view kind;
  std::string_view description;
  std::span<const std::string_view> aliases;
  std::span<const VenueKeySpec> keys;
  std::array<uint8_t, 8> capabilities{};
  VenueFactory factory = nullptr;

  bool needs_api_keys() const noexcept { return capabilities[kCapNeedsCredentials] != 0; }
  bool has(std::size_t capability) const noexcept { return capabilities[capability] != 0; }
};

// A kind's registry row: its listed row (venue_kind_rows.hpp) with its keys and factory.
constexpr VenueKind make_venue_kind(const VenueKindRow& row, std::span<const VenueKeySpec> keys,
                                    VenueFactory factory) noexcept {
  return VenueKind{row.kind, row.description, row.aliases, keys, row.capabilities, factory};
}

// The factory of a registered kind whose connector is not built into this program: it
// throws std::invalid_argument "venue '<name>': kind '<kind>' is not built yet". The
// venue set-up calls it before checking keys, since such a row has no key table.
std::unique_ptr<Venue> unbuilt_venue_factory(VenueId id, const VenueConfig& config,
                                             const VenueFactoryContext& context);
bool venue_kind_built(const VenueKind& row) noexcept;

// The process-wide table, empty until register_venue_kinds. No lock: fill it before other
// threads read it.
std::vector<VenueKind>& venue_kinds();

// Appends row unless its kind is empty, its factory null, an alias empty or equal to its
// kind, or its kind or an alias already names a row. True when appended.
bool add_venue_kind(std::vector<VenueKind>& table, const VenueKind& row);

// Adds the twelve kinds of kVenueKindRows, in their order, through add_venue_kind, so
// calling it again changes nothing. A row of built with the same kind name takes the place
// of the built-in row (the program that links a connector passes its row), also when the
// stand-in was registered by an earlier call; the others keep the unbuilt_venue_factory
// and no keys.
void register_venue_kinds(std::vector<VenueKind>& table,
                          std::span<const VenueKind> built = {});

// First row whose kind or one of whose aliases equals name exactly; null when none.
const VenueKind* find_venue_kind(const std::vector<VenueKind>& table,
                                 std::string_view name) noexcept;

}  // namespace quovix::venues
