#include "host_check.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/config/config_error.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/config/risk_limits.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/config/venue_secrets.hpp"
#include "quovix/live/engine_thread.hpp"
#include "quovix/live/placement.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/live/session_runner.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/binance/binance_config.hpp"
#include "quovix/venues/binance_usdm/usdm_config.hpp"
#include "quovix/venues/bybit/bybit_config.hpp"
#include "quovix/venues/coinbase/advanced_config.hpp"
#include "quovix/venues/coinbase/exchange_config.hpp"
#include "quovix/venues/deribit/deribit_config.hpp"
#include "quovix/venues/gate/gate_config.hpp"
#include "quovix/venues/gemini/gemini_config.hpp"
#include "quovix/venues/hyperliquid/hl_config.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/lighter/lighter_config.hpp"
#include "quovix/venues/okx/okx_config.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::py_live {
namespace {

// The kind's row name for the table's kind or alias; empty when none registers it.
std::string_view row_kind(const std::vector<venues::VenueKind>& kinds, const VenueConfig& v) {
  for (const venues::VenueKind& row : kinds) {
    if (row.kind == v.kind) return row.kind;
    if (std::find(row.aliases.begin(), row.aliases.end(), v.kind) != row.aliases.end()) {
      return row.kind;
    }
  }
  return {};
}

// "venues.<name> (<kind>): <network> — <hosts>", the network as the venue's connect line
// names it and the hosts of the URLs the kind's own reader resolved; nullopt for a kind
// this check does not read yet.
std::optional<std::string> network_line(std::string_view kind, std::span<const VenueConfig> tables,
                                        std::size_t index, const venues::VenueSetup& setup) {
  const VenueConfig& v = tables[index];
  // The table is read again: its clamps were reported by the check already.
  venues::SetupWarningCapture reread;
  const venues::VenueFactoryContext context = venues::make_factory_context(tables, index, setup);
  std::string label;
  std::vector<std::string> urls;
  if (kind == "binance_spot") {
    const venues::binance::BinanceVenueConfig c =
        venues::binance::parse_venue_config(v, context.orders_off != 0);
    label = venues::network_label(
        c.testnet != 0, c.order_api == venues::binance::kOrderApiWs ? c.ws_api_url : c.rest_url);
    urls = {c.rest_url, c.ws_url, c.ws_api_url, c.sbe_ws_url};
  } else if (kind == "bybit") {
    const venues::bybit::BybitVenueConfig c = venues::bybit::parse_bybit_config(v, context);
    label = venues::network_label(c.testnet, c.ws_orders ? c.ws_api_url : c.rest_url);
    urls = {c.rest_url, c.ws_url, c.ws_private_url, c.ws_api_url};
  } else if (kind == "gate_usdt") {
    const venues::gate::GateUsdtVenueConfig c = venues::gate::parse_gate_config(v, context);
    label = venues::network_label(c.testnet, c.ws_orders ? c.ws_url : c.rest_url);
    urls = {c.rest_url, c.ws_url};
  } else if (kind == "okx") {
    const venues::okx::OkxVenueConfig c = venues::okx::parse_okx_config(v, context);
    label = venues::network_label(c.testnet, c.ws_orders ? c.ws_trade_url : c.rest_url);
    urls = {c.rest_url, c.ws_url, c.ws_private_url, c.ws_trade_url};
  } else if (kind == "gemini") {
    const venues::gemini::GeminiVenueConfig c = venues::gemini::make_gemini_config(v, context);
    label = venues::network_label(c.testnet, c.ws_api_url);
    urls = {c.rest_url, c.ws_url, c.ws_api_url};
  } else if (kind == "coinbase_exchange") {
    const venues::coinbase::CoinbaseVenueConfig c =
        venues::coinbase::make_exchange_config(v, context);
    label = venues::network_label(c.testnet, c.rest_url);
    urls = {c.rest_url, c.ws_url, c.ws_private_url};
  } else if (kind == "deribit") {
    const venues::deribit::DeribitVenueConfig c = venues::deribit::parse_deribit_config(v, context);
    label =
        venues::network_label(c.testnet, c.ws_private_url.empty() ? c.ws_url : c.ws_private_url);
    urls = {c.rest_url, c.ws_url, c.ws_private_url};
  } else if (kind == "binance_usdm") {
    const venues::binance_usdm::BinanceUsdmVenueConfig c =
        venues::binance_usdm::parse_venue_config(v, context);
    label = venues::network_label(c.testnet, c.order_api ? c.ws_api_url : c.rest_url);
    urls = {c.rest_url, c.ws_url, c.ws_api_url, c.ws_private_url};
  } else if (kind == "coinbase_advanced") {
    const venues::coinbase::AdvancedVenueConfig c =
        venues::coinbase::make_advanced_config(v, context);
    label = venues::network_label(false, c.rest_url);
    urls = {c.rest_url, c.ws_url, c.ws_private_url};
  } else if (kind == "hyperliquid") {
    const venues::hyperliquid::HyperliquidVenueConfig c =
        venues::hyperliquid::parse_hyperliquid_config(v, context);
    label = venues::network_label(!c.mainnet, c.order_api_ws ? c.ws_url : c.rest_url);
    urls = {c.rest_url, c.ws_url};
  } else if (kind == "lighter") {
    const venues::lighter::LighterVenueConfig c = venues::lighter::parse_lighter_config(v, context);
    label = venues::network_label(c.chain_id != venues::lighter::kMainnetChainId,
                                  c.ws_orders ? c.ws_url : c.rest_url);
    urls = {c.rest_url, c.ws_url};
  } else {
    return std::nullopt;
  }
  std::vector<std::string> hosts;
  for (const std::string& url : urls) {
    const std::optional<net::Url> parsed = net::parse_url(url);
    if (!parsed || parsed->host.empty()) continue;
    std::string host(parsed->host);
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  }
  std::string line = "venues." + v.name + " (" + std::string(kind) + "): " + label;
  for (std::size_t h = 0; h < hosts.size(); ++h) line += (h == 0 ? " — " : ", ") + hosts[h];
  return line;
}

}  // namespace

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
    out.exit_code = live::exit_code::kSetup;
    return out;
  }

  for (const std::string& w : config.warnings) out.warnings.push_back("config: " + w);
  std::vector<venues::VenueKind> kinds;
  live::register_session_venue_kinds(kinds);
  venues::SetupWarningCapture clamps;
  venues::VenueSetup setup;
  setup.dry_run = dry_run;
  // A start resolves every table's references before it reads any table, and ends with exit
  // code 2 at the first it cannot: that code wins over a table's refusal here too.
  bool unresolved = false;
  // A start ends at the first table it cannot build or load, with that table's code.
  int first_code = 0;
  for (std::size_t i = 0; i < config.venues.size(); ++i) {
    VenueConfig& v = config.venues[i];
    // The start's own resolution, so an unset variable is refused here in its words.
    if (std::string failure = resolve_venue_references(v, kinds, dry_run); !failure.empty()) {
      out.errors.push_back(std::move(failure));
      unresolved = true;
      continue;
    }
    try {
      venues::check_venue_keys(kinds, v);
    } catch (const std::exception& e) {
      out.errors.emplace_back(e.what());
      if (first_code == 0) first_code = live::exit_code::kSetup;
      continue;
    }
    const std::size_t refusals_before = clamps.start_refusals.size();
    const venues::VenueBuild checked = venues::check_venue(kinds, config.venues, i, setup);
    if (checked.exit_code != 0) {
      out.errors.push_back(checked.message);
      if (first_code == 0) first_code = checked.exit_code;
      continue;
    }
    // A start loads reference data only for a table that trades an instrument.
    const bool trades =
        std::any_of(config.instruments.begin(), config.instruments.end(),
                    [&](const InstrumentConfig& ins) { return ins.venue == v.name; });
    if (trades && clamps.start_refusals.size() > refusals_before) {
      out.errors.push_back(clamps.start_refusals[refusals_before]);
      if (first_code == 0) first_code = live::exit_code::kVenue;
      continue;
    }
    const std::string_view kind = row_kind(kinds, v);
    std::optional<std::string> line;
    try {
      line = network_line(kind, config.venues, i, setup);
    } catch (const std::exception& e) {
      out.errors.emplace_back(e.what());
      if (first_code == 0) first_code = live::exit_code::kSetup;
      continue;
    }
    if (line) {
      out.venues.push_back(std::move(*line));
    } else {
      out.notes.push_back("venues." + v.name + " (" + std::string(kind) +
                          "): its network and hosts are not named by this check");
    }
  }
  // What a single-threaded start warns it leaves unused, in its words.
  if (config.engine.threading == "single") live::warn_single_threading_settings(config.engine);
  out.warnings.insert(out.warnings.end(), clamps.lines.begin(), clamps.lines.end());
  // The start's placement report, in its words, where the file pins a hot thread: a CPU this
  // machine lacks is only warned of there. Unpinned, it speaks only of the machine.
  const bool pins = config.engine.cpu >= 0 ||
                    std::any_of(config.engine.net_cpus.begin(), config.engine.net_cpus.end(),
                                [](int32_t cpu) { return cpu >= 0; });
  if (pins) {
    std::vector<std::string> names;
    for (const VenueConfig& v : config.venues) names.push_back(v.name);
    for (const live::ReportLine& line :
         live::cpu_placement_report(config, config.engine.threading == "single", names)) {
      if (line.warn) out.warnings.push_back("topology: " + line.text);
    }
  }
  if (!out.errors.empty()) {
    out.exit_code = unresolved        ? live::exit_code::kUsage
                    : first_code != 0 ? first_code
                                      : live::exit_code::kSetup;
  }
  return out;
}

}  // namespace quovix::py_live
