// The kind's registry row and its factory: the table's settings read and checked, then the
// venue built on them.

#include <memory>
#include <string>
#include <utility>

#include "quovix/log/logger.hpp"
#include "quovix/venues/lighter/lighter_config.hpp"
#include "venues/lighter/lighter_venue.hpp"

namespace quovix::venues::lighter {

std::unique_ptr<Venue> make_lighter_venue(VenueId id, const VenueConfig& config,
                                          const VenueFactoryContext& context) {
  LighterVenueConfig c = parse_lighter_config(config, context);
  auto venue = std::make_unique<LighterVenue>(id, std::move(c));
  // A short key text moved into the venue left its bytes in this copy's inline buffer.
  wipe_secret(c.private_key);
  const LighterSigner& signer = venue->signer();
  if (!config.api_secret.empty() && !signer.has_key()) {
    QUOVIX_LOG_ERROR("{}: api_secret refused: {}", venue->name(), signer.key_error());
  }
  return venue;
}

// Built on first use: its key table lives in the configuration's file.
const VenueKind& lighter_kind() noexcept {
  static const VenueKind kind =
      make_venue_kind(kind_rows::kLighter, lighter_keys(), &make_lighter_venue);
  return kind;
}

}  // namespace quovix::venues::lighter
