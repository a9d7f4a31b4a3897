#include "host_check.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/config/config_error.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/config/risk_limits.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/config/venue_secrets.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::py_live {

void check_host_venue_keys(const Config& config) {
  std::vector<venues::VenueKind> kinds;
  live::register_session_venue_kinds(kinds);
  for (const VenueConfig& v : config.venues) venues::check_venue_keys(kinds, v);
}

HostCheck check_host_config(const std::string& path, bool dry_run, bool allow_inline_secrets) {
  HostCheck out;
  Config config;
  try {
    ConfigLoadOptions options;
    options.allow_inline_secrets = allow_inline_secrets;
    config = load_config_file(path, options);
    (void)build_instrument_table(config);
    (void)config.risk_limits();
  } catch (const std::exception& e) {
    out.errors.emplace_back(e.what());
    out.exit_code = 3;
    return out;
  }

  for (const std::string& w : config.warnings) out.warnings.push_back("config: " + w);
  std::vector<venues::VenueKind> kinds;
  live::register_session_venue_kinds(kinds);
  venues::SetupWarningCapture clamps;
  venues::VenueSetup setup;
  setup.dry_run = dry_run;
  for (std::size_t i = 0; i < config.venues.size(); ++i) {
    VenueConfig& v = config.venues[i];
    try {
      venues::check_venue_keys(kinds, v);
    } catch (const std::exception& e) {
      out.errors.emplace_back(e.what());
      continue;
    }
    // The start's own resolution, so an unset variable is refused here in its words.
    if (std::string failure = resolve_venue_references(v, kinds, dry_run); !failure.empty()) {
      out.errors.push_back(std::move(failure));
      continue;
    }
    const venues::VenueBuild checked = venues::check_venue(kinds, config.venues, i, setup);
    if (checked.exit_code != 0) out.errors.push_back(checked.message);
  }
  out.warnings.insert(out.warnings.end(), clamps.lines.begin(), clamps.lines.end());
  if (!out.errors.empty()) out.exit_code = 3;
  return out;
}

}  // namespace quovix::py_live
