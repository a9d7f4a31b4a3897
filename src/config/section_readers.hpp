#pragma once
// The readers of each section, in the order parse_config calls them. Each checks its
// table's keys against the key table, fills its records and throws ConfigError at the
// first value it refuses. Internal to the configuration loader.

#include <string_view>

#include "quovix/config/config.hpp"
#include "toml_readers.hpp"

namespace quovix {

void read_engine_section(const toml::table& engine, EngineConfig& out);

// Every [venues.<name>] in key order, the venue count limit and the single-threading rule.
void read_venue_sections(const toml::table& venues, const ConfigLoadOptions& options,
                         Config& config);
void read_venue_secret(const toml::table& venue, std::string_view key, std::string_view venue_name,
                       const ConfigLoadOptions& options, std::string& field);
void read_venue_treasury(const toml::table& treasury, VenueConfig& venue);

void read_instrument_entries(const toml::array& entries, Config& config);

// The pool_of checks of every member; then the pool and treasury cross-checks.
void check_pool_membership(const toml::table& venues, const Config& config);
void check_pools_and_treasury(const toml::table& root, const Config& config);

void read_strategy_section(const toml::table& strategy, StrategyConfig& out);
void read_risk_section(const toml::table& risk, RiskConfig& out);
void read_underlying_section(const toml::table& section_table, std::string_view section,
                             UnderlyingLimitMap& out);
void read_gateway_section(const toml::table& gateway, Config& config);
void read_gateway_shared(const toml::table& gateway, Config& config);
void read_accounting_section(const toml::table& accounting, Config& config);
void read_logging_section(const toml::table& logging, LoggingConfig& out);

// Keeps a section whole as dotted path -> text and line.
void flatten_raw_table(const toml::table& table, std::string_view prefix,
                       RawConfigSection& section);

}  // namespace quovix
