#pragma once
// The twelve venue kinds as the registry lists them: name, description, aliases and
// capability bytes, each written once. A venue's factory row takes its own from here and
// adds its key table and factory; the configuration's stand-in rows for a program that
// links no connector are made from the same list (register_venue_kinds), in this order.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quovix::venues {

struct VenueKindRow {
  std::string_view kind;
  std::string_view description;
  std::span<const std::string_view> aliases;
  std::array<uint8_t, 8> capabilities{};
};

namespace kind_rows {

inline constexpr std::string_view kBinanceSpotAliases[] = {"binance", "sim"};
inline constexpr std::string_view kBybitAliases[] = {"bybit_spot"};
inline constexpr std::string_view kGateAliases[] = {"gate", "gate_futures"};
inline constexpr std::string_view kHyperliquidAliases[] = {"hl"};
inline constexpr std::string_view kLighterAliases[] = {"zklighter"};

// Capability bytes (venue_kinds.hpp): 0 needs API keys, 1 paper venue in a dry run, 2 the
// paper venue amends, 4 api_passphrase goes with the keys, 5 holds private channels in a
// standby start, 6 lists and replays an instrument the session does not trade, 7 binds to a
// source address; byte 3 is read by nothing and kept as the adapters wrote it.
inline constexpr VenueKindRow kBinanceSpot{
    "binance_spot",
    "Binance Spot (testnet, Demo Mode, or the Binance-compatible simulator with kind = \"sim\")",
    kBinanceSpotAliases,
    {1, 1, 1, 0, 0, 1, 1, 1}};
inline constexpr VenueKindRow kBinanceUsdm{"binance_usdm",
                                           "Binance USDⓈ-M perpetual futures (Demo Trading)",
                                           {},
                                           {1, 1, 1, 0, 0, 1, 0, 1}};
inline constexpr VenueKindRow kBybit{
    "bybit", "Bybit v5 spot and linear perpetuals", kBybitAliases, {1, 1, 1, 1, 0, 1, 0, 1}};
inline constexpr VenueKindRow kCoinbaseAdvanced{
    "coinbase_advanced",
    "Coinbase Advanced Trade spot (production, CDP API key)",
    {},
    {1, 1, 0, 0, 0, 1, 0, 1}};
inline constexpr VenueKindRow kCoinbaseExchange{
    "coinbase_exchange", "Coinbase Exchange spot (sandbox)", {}, {1, 1, 0, 0, 1, 1, 0, 1}};
inline constexpr VenueKindRow kDeribit{
    "deribit", "Deribit options and futures", {}, {1, 1, 1, 1, 0, 1, 0, 1}};
inline constexpr VenueKindRow kGateUsdt{"gate_usdt",
                                        "Gate APIv4 USDT-settled perpetual futures",
                                        kGateAliases,
                                        {1, 1, 1, 1, 0, 1, 0, 1}};
inline constexpr VenueKindRow kGemini{
    "gemini", "Gemini perpetuals and spot (sandbox)", {}, {1, 1, 0, 1, 0, 1, 0, 1}};
inline constexpr VenueKindRow kHyperliquid{
    "hyperliquid",
    "Hyperliquid perpetuals, main and builder-deployed dexes",
    kHyperliquidAliases,
    {1, 1, 1, 1, 0, 1, 0, 1}};
inline constexpr VenueKindRow kLighter{
    "lighter", "Lighter (zkLighter) perpetuals", kLighterAliases, {1, 1, 1, 0, 0, 0, 0, 1}};
// No API keys, a paper venue in a dry run, no source-address binding.
inline constexpr VenueKindRow kNasdaqItch{
    "nasdaq_itch",
    "Nasdaq TotalView-ITCH market data, with OUCH order entry to quovix-sim-itch",
    {},
    {0, 1, 1, 0, 0, 0, 0, 0}};
inline constexpr VenueKindRow kOkx{"okx",
                                   "OKX v5 USDT-margined perpetual swaps and spot (demo trading)",
                                   {},
                                   {1, 1, 1, 1, 1, 1, 0, 1}};

}  // namespace kind_rows

// Every kind, in the registry's fixed order.
inline constexpr VenueKindRow kVenueKindRows[] = {
    kind_rows::kBinanceSpot,      kind_rows::kBinanceUsdm,      kind_rows::kBybit,
    kind_rows::kCoinbaseAdvanced, kind_rows::kCoinbaseExchange, kind_rows::kDeribit,
    kind_rows::kGateUsdt,         kind_rows::kGemini,           kind_rows::kHyperliquid,
    kind_rows::kLighter,          kind_rows::kNasdaqItch,       kind_rows::kOkx};

}  // namespace quovix::venues
