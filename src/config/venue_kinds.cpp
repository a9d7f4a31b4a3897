#include "quovix/config/venue_kinds.hpp"

namespace quovix::venues {
namespace {

constexpr std::string_view kBinanceAliases[] = {"binance", "sim"};
constexpr std::string_view kBybitAliases[] = {"bybit_spot"};
constexpr std::string_view kGateAliases[] = {"gate", "gate_futures"};
constexpr std::string_view kHyperliquidAliases[] = {"hl"};
constexpr std::string_view kLighterAliases[] = {"zklighter"};

// Capability bytes 0 (needs API keys), 1 (paper venue in a dry run), 2 (the paper venue
// amends), 5 (holds private channels in a standby start), 7 (binds to a source address).
constexpr std::array<uint8_t, 8> caps(uint8_t keys, uint8_t paper, uint8_t amends, uint8_t standby,
                                      uint8_t source) {
  return {keys, paper, amends, 0, 0, standby, 0, source};
}

const VenueKind kBuiltIn[] = {
    {"binance_spot",
     "Binance Spot (testnet, Demo Mode, or the Binance-compatible simulator with kind = \"sim\")",
     kBinanceAliases, caps(1, 1, 1, 1, 1)},
    {"binance_usdm", "Binance USDⓈ-M perpetual futures (Demo Trading)", {}, caps(1, 1, 1, 1, 1)},
    {"bybit", "Bybit v5 spot and linear perpetuals (testnet)", kBybitAliases, caps(1, 1, 1, 1, 1)},
    {"coinbase_advanced",
     "Coinbase Advanced Trade spot (production, CDP API key)",
     {},
     caps(1, 1, 0, 1, 1)},
    {"coinbase_exchange", "Coinbase Exchange spot (sandbox)", {}, caps(1, 1, 0, 1, 1)},
    {"deribit", "Deribit options and futures (testnet)", {}, caps(1, 1, 1, 1, 1)},
    {"gate_usdt", "Gate APIv4 USDT-settled perpetual futures", kGateAliases, caps(1, 1, 1, 1, 1)},
    {"gemini", "Gemini perpetuals and spot (sandbox)", {}, caps(1, 1, 0, 1, 1)},
    {"hyperliquid", "Hyperliquid perpetuals, main and builder-deployed dexes", kHyperliquidAliases,
     caps(1, 1, 1, 1, 1)},
    {"lighter", "Lighter (zkLighter) perpetuals", kLighterAliases, caps(1, 1, 1, 0, 1)},
    {"nasdaq_itch",
     "Nasdaq TotalView-ITCH market data, with OUCH order entry to quovix-sim-itch",
     {},
     caps(0, 1, 1, 0, 0)},
    {"okx",
     "OKX v5 USDT-margined perpetual swaps and spot (demo trading)",
     {},
     caps(1, 1, 1, 1, 1)},
};

bool names(const VenueKind& row, std::string_view name) noexcept {
  if (row.kind == name) return true;
  for (const std::string_view alias : row.aliases) {
    if (alias == name) return true;
  }
  return false;
}

}  // namespace

std::vector<VenueKind>& venue_kinds() {
  static std::vector<VenueKind> table;
  return table;
}

void register_venue_kinds(std::vector<VenueKind>& table) {
  for (const VenueKind& row : kBuiltIn) {
    bool taken = find_venue_kind(table, row.kind) != nullptr;
    for (const std::string_view alias : row.aliases)
      taken = taken || find_venue_kind(table, alias) != nullptr;
    if (!taken) table.push_back(row);
  }
}

const VenueKind* find_venue_kind(const std::vector<VenueKind>& table,
                                 std::string_view name) noexcept {
  for (const VenueKind& row : table) {
    if (names(row, name)) return &row;
  }
  return nullptr;
}

}  // namespace quovix::venues
