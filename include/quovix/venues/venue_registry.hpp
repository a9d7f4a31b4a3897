#pragma once
// From a [venues.<name>] table to a venue: the source-address check, the factory settings,
// the kind lookup and key check, the factory, the paper wrapping of a dry run and the
// reference data. Also the readers every factory uses for its kind's own keys.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quovix/config/config.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/log/logger.hpp"

namespace quovix {
struct InstrumentTable;
}

namespace quovix::venues {

// The value text of name in a kind's key map; empty when the map is null or lacks it.
std::string extra_string(const ConfigTextMap* keys, std::string_view name);
// name read as an optional '-' and decimal digits; fallback when absent, empty, "-" alone,
// holding any other character ('+' included) or beyond 64 bits.
int64_t extra_int(const ConfigTextMap* keys, std::string_view name, int64_t fallback) noexcept;
// Throws std::invalid_argument unless 0 < stale_ms <= dead_ms.
void check_stale_dead(std::string_view name, int64_t stale_ms, int64_t dead_ms);
// check_stale_dead, and both within the 32 bits a connection keeps them in (a larger value
// is refused, not cut): std::invalid_argument "venue '<name>': stale_ms <v> is above
// 4294967295" (dead_ms likewise) otherwise.
void check_stale_dead_u32(std::string_view name, int64_t stale_ms, int64_t dead_ms);
// A setting the factory moved into its range is used, and said so: WARN
// "venue '<name>': <key> <given> -> <used>", also kept by a SetupWarningCapture.
void warn_clamp(std::string_view name, std::string_view key, int64_t given, int64_t used);

// While one lives on a thread, the clamps warn_clamp and the set-up warnings
// QUOVIX_SETUP_WARN log on that thread are also kept in lines, word for word, so a
// configuration check reports what a start would log. Nests.
class SetupWarningCapture {
 public:
  SetupWarningCapture() noexcept;
  ~SetupWarningCapture();
  SetupWarningCapture(const SetupWarningCapture&) = delete;
  SetupWarningCapture& operator=(const SetupWarningCapture&) = delete;

  std::vector<std::string> lines;
  // What a factory knows load_reference_data will refuse before its first request, in the
  // start's words (exit code 4), for a table with instruments: see keep_start_refusal.
  std::vector<std::string> start_refusals;

 private:
  SetupWarningCapture* outer_;
};
// Whether a SetupWarningCapture lives on this thread, and the line kept by the innermost.
bool setup_warnings_kept() noexcept;
void keep_setup_warning(std::string line);
// A factory that built a venue whose start will be refused (a key it could not read) keeps
// the start's message here, so a check that sends nothing still reports the refusal.
void keep_start_refusal(std::string message);

// key read as extra_int does, then moved into [low, high] under warn_clamp.
int64_t extra_int_clamped(const ConfigTextMap* keys, std::string_view name, std::string_view key,
                          int64_t fallback, int64_t low, int64_t high);
// Throws std::invalid_argument "venue '<name>': <what>", the form of every setting a
// factory refuses.
[[noreturn]] void fail_venue_setting(std::string_view name, const std::string& what);

// Empty when source_ip / source_interface (either may be empty) name a source of this
// host; otherwise the message. Reads the host's interface addresses.
std::string check_source_address(std::string_view source_ip, std::string_view source_interface);

// Empty when ca_file is empty or a PEM file of at least one certificate that can be read;
// otherwise the message. A connection loads it only when it opens, on the venue's thread,
// where a bad file could no longer be reported as a setting.
std::string check_ca_file(const std::string& ca_file);

// The session's side of a venue's set-up.
struct VenueSetup {
  bool dry_run = false;
  std::string record_dir;
  bool busy_spin = false;
  std::string state_dir;  // the per-key floors' directory (live/account_locks.hpp)
};

// A built venue, or the exit code (3 set-up or settings, 4 the venue's start-up requests)
// and the message the session prints after its program name and ": ".
struct VenueBuild {
  std::unique_ptr<Venue> venue;
  int exit_code = 0;
  std::string message;

  explicit operator bool() const noexcept { return venue != nullptr; }
};

// The factory settings of tables[index]: pool_primary is the index of the table its
// pool_of names (255 none), in_pool whether it names one or another table names it.
VenueFactoryContext make_factory_context(std::span<const VenueConfig> tables, std::size_t index,
                                         const VenueSetup& setup);

// The kind of table (unknown: std::invalid_argument "venue '<name>': unsupported kind
// '<kind>' (registered: ...)") and its own keys against the kind's rows: an unknown key, a
// value of the wrong type or a missing required key throws the ConfigError a start gives.
// Registers the built-in kinds into registry first.
void check_venue_keys(std::vector<VenueKind>& registry, const VenueConfig& table);

// Every check of build_venue on tables[index] without the venue's start-up requests: the
// venue is built and dropped, nothing is sent. A refusal is exit code 3 and the message
// build_venue would give; exit code 0 when the table would start.
VenueBuild check_venue(std::vector<VenueKind>& registry, std::span<const VenueConfig> tables,
                       std::size_t index, const VenueSetup& setup);

// Builds tables[index] as venue id index, registering the built-in kinds into registry
// first, and loads its reference data into instruments. Never throws for a bad table.
VenueBuild build_venue(std::vector<VenueKind>& registry, std::span<const VenueConfig> tables,
                       std::size_t index, const VenueSetup& setup, InstrumentTable& instruments);

}  // namespace quovix::venues

// WARN at set-up of a setting taken otherwise than written, or of what it leaves out; a
// SetupWarningCapture on the thread keeps the same words. Set-up only: it formats a text.
#define QUOVIX_SETUP_WARN(fmt_text, ...)                                          \
  do {                                                                            \
    QUOVIX_LOG_WARN(fmt_text __VA_OPT__(, ) __VA_ARGS__);                         \
    if (::quovix::venues::setup_warnings_kept()) {                                \
      ::quovix::venues::keep_setup_warning(                                       \
          ::fmt::format(fmt_text __VA_OPT__(, ) __VA_ARGS__));                    \
    }                                                                             \
  } while (0)
