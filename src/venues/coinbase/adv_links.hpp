#pragma once
// The venue's md and user connection slots with their handlers and wire recorders.
// Private to the venue's files.

#include "quovix/venues/links/md_user_links.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {

struct CoinbaseAdvancedVenue::Links : MdUserLinks<MdHandler, UserHandler> {
  using MdUserLinks::MdUserLinks;
};

}  // namespace quovix::venues::coinbase
