#include "quovix/live/session_kinds.hpp"

#include <span>

#include "quovix/venues/binance/binance_spot_kind.hpp"
#include "quovix/venues/binance_usdm/binance_usdm_kind.hpp"
#include "quovix/venues/bybit/bybit_kind.hpp"
#include "quovix/venues/coinbase/coinbase_advanced_kind.hpp"
#include "quovix/venues/coinbase/coinbase_exchange_kind.hpp"
#include "quovix/venues/deribit/deribit_kind.hpp"
#include "quovix/venues/gate/gate_usdt_kind.hpp"
#include "quovix/venues/gemini/gemini_kind.hpp"
#include "quovix/venues/hyperliquid/hyperliquid_kind.hpp"
#include "quovix/venues/lighter/lighter_kind.hpp"
#include "quovix/venues/nasdaq/nasdaq_itch_kind.hpp"
#include "quovix/venues/okx/okx_kind.hpp"

namespace quovix::live {

void register_session_venue_kinds(std::vector<venues::VenueKind>& table) {
  const venues::VenueKind built[] = {
      venues::binance::binance_spot_kind(), venues::binance_usdm::binance_usdm_kind(),
      venues::bybit::bybit_kind(), venues::coinbase::coinbase_advanced_kind(),
      venues::coinbase::coinbase_exchange_kind(),
      venues::deribit::deribit_kind(), venues::gate::gate_usdt_kind(),
      venues::gemini::gemini_kind(), venues::hyperliquid::hyperliquid_kind(),
      venues::lighter::lighter_kind(), venues::nasdaq::nasdaq_itch_kind(),
      venues::okx::okx_kind()};
  venues::register_venue_kinds(table, std::span<const venues::VenueKind>(built));
}

}  // namespace quovix::live
