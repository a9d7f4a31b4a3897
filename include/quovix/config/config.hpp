#pragma once
// The loaded configuration: one record per section, every field holding its default until
// the file names it. Decimals stay as the text the user wrote; they are parsed where a
// derived table is built. A Config owns all its data and is copied freely.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/config_error.hpp"
#include "quovix/core/clock.hpp"

namespace quovix {

struct RiskLimits;
struct PoolPrimaries;
struct TreasurySettings;

// Ordered by the byte order of the keys; looked up by view.
using ConfigTextMap = std::map<std::string, std::string, std::less<>>;
using ConfigLineMap = std::map<std::string, uint32_t, std::less<>>;

struct EngineConfig {
  std::string name = "quovix";
  int32_t cpu = -1;  // -1: not pinned
  std::vector<int32_t> net_cpus;
  std::string spin_mode = "adaptive";
  bool restore_position = true;
  std::string net_backend = "epoll";
  std::string threading = "split";
  bool journal = true;
  std::string journal_dir = "runs";
  std::string journal_sync = "async";
  uint64_t journal_max_bytes = 0;  // 0: one journal file per session
  int32_t journal_retention_days = 0;
  std::string epoch_file;  // empty: <journal_dir>/session_epoch
  std::string kill_file;  // empty: <journal_dir>/<name>.kill
  bool instance_lock = false;
  std::string lock_file;  // empty: <journal_dir>/<name>.lock
  // What is kept per account key and per configuration file on the machine; empty:
  // $XDG_STATE_HOME/quovix, else ~/.local/state/quovix.
  std::string state_dir;
  int32_t handoff_timeout_ms = 75000;
  uint64_t rng_seed = 1;
  uint64_t md_ring_bytes = 4194304;
  uint64_t order_ring_bytes = 1048576;
  uint64_t journal_ring_bytes = 16777216;
  uint32_t max_events_per_step = 64;
  uint32_t feed_budget_per_ring = 64;
  bool net_spin_dedicated = false;
  int32_t crossed_grace_ms = 100;
  int32_t ack_timeout_ms = 0;
  int32_t flatten_interval_ms = 500;
  int32_t flatten_timeout_ms = 60000;
  int32_t flatten_slippage_bps = 25;
  double queue_conservatism = 1.0;
  int32_t latency_publish_ms = 1000;
  int32_t tsc_recalibrate_s = 10;
  int64_t timer_slack_ns = 0;
  bool lock_memory = false;
  int32_t cpu_dma_latency_us = -1;
  int32_t rt_priority = 0;
  int32_t net_rt_priority = 0;
  bool log_irq_affinity = false;
  int32_t min_requote_ticks = 1;
  int32_t min_requote_interval_ms = 50;
  int32_t min_qty_bps = 8000;
  bool post_only = true;
  bool supports_replace = true;
  int32_t reject_backoff_ms = 1000;
  int32_t reject_backoff_max_ms = 60000;
  int32_t quote_token_reserve = 0;
  std::string on_kill = "exit";

  bool operator==(const EngineConfig&) const = default;
};

struct VenueTreasuryConfig {
  bool configured = false;  // a [venues.<name>.treasury] table exists
  bool enabled = false;
  bool dry_run = false;
  std::string asset;
  std::map<std::string, double, std::less<>> weights;  // account -> weight
  ConfigTextMap min_free;                              // account -> decimal text
  double threshold = 0.2;
  std::string min_amount = "0";
  std::string max_amount = "0";  // 0: no cap
  std::string step = "0.01";
  int64_t interval_s = 10;
  int64_t min_interval_s = 60;
  int64_t max_per_hour = 12;  // 0: no limit
  int64_t cooldown_s = 300;
  int64_t timeout_s = 60;
  int64_t settle_s = 30;
  std::string state_file;  // empty: <journal_dir>/<engine name>.<primary>.treasury

  bool operator==(const VenueTreasuryConfig&) const = default;
};

struct VenueConfig {
  std::string name;
  std::string kind;
  std::string ws_url;
  std::string ws_api_url;
  std::string rest_url;
  std::string api_key;  // normally "${VARIABLE}" until the secrets are resolved
  std::string api_secret;
  std::string api_passphrase;
  bool testnet = true;
  bool supports_replace = false;
  bool public_only = false;
  std::string pool_of;  // empty: not a pool member
  bool insecure_tls = false;
  std::string ca_file;
  int32_t recv_window_ms = 3000;
  std::string source_ip;
  std::string source_interface;
  int32_t fill_audit_interval_s = 0;  // 0: off
  int32_t fill_audit_lag_s = 180;
  std::string fill_audit_mode = "report";
  double maker_bps = 0;  // negative: rebate
  double taker_bps = 0;
  VenueTreasuryConfig treasury;
  ConfigTextMap extra;        // the venue kind's own keys -> value text
  ConfigLineMap extra_lines;  // the same keys -> source line

  bool operator==(const VenueConfig&) const = default;
};

struct InstrumentConfig {
  std::string venue;
  std::string symbol;
  std::string base;
  std::string quote;
  std::string asset_class = "spot";
  std::string tick;  // decimal texts; empty: not set
  std::string lot;
  std::string min_qty;
  std::string max_qty;
  std::string min_notional;
  std::string contract_multiplier = "1";
  bool enabled = true;
  int32_t price_decimals = 8;
  std::string expiry;
  std::string strike;
  std::string option_type;
  std::optional<double> maker_bps;  // overrides the venue's fees
  std::optional<double> taker_bps;
  std::string initial_margin;
  // Not a key: the start adds such an entry for an instrument it does not trade, so that it
  // lists and replays the orders earlier sessions left open on it.
  bool settle_only = false;

  bool operator==(const InstrumentConfig&) const = default;
};

struct StrategyConfig {
  std::string name;
  ConfigTextMap params;          // parameter -> value text
  int64_t max_param_age_ms = 0;  // 0: off
  std::string state_file;
  int64_t state_interval_s = 300;
  int64_t state_snapshot_interval_s = 0;  // 0: never

  bool operator==(const StrategyConfig&) const = default;
};

struct UnderlyingLimitConfig {
  std::string max_net;  // base units; empty reads as 0 = tracked without a limit

  bool operator==(const UnderlyingLimitConfig&) const = default;
};

using UnderlyingLimitMap = std::map<std::string, UnderlyingLimitConfig, std::less<>>;

struct RiskConfig {
  std::string max_order_qty;
  std::string max_order_notional;
  std::string max_position;
  int32_t max_open_orders = 0;
  int32_t price_collar_bps = 0;
  int32_t fat_finger_bps = 0;
  int32_t stale_md_ms = 0;
  std::string max_loss;
  std::string max_gross_notional;
  std::string max_net_notional;
  int32_t orders_per_sec = 0;
  int32_t burst = 0;
  bool stp = true;
  int32_t max_feed_lag_ms = 0;  // 0: off
  bool check_balance = true;
  UnderlyingLimitMap underlying;

  bool operator==(const RiskConfig&) const = default;
};

struct GatewaySharedConfig {
  std::string primary;  // empty: none

  bool operator==(const GatewaySharedConfig&) const = default;
};

struct GatewayConfig {
  int32_t orders_per_sec = 0;
  int32_t burst = 0;
  std::string max_open_notional;
  std::string max_loss;
  std::string max_gross_notional;
  std::string max_net_notional;
  UnderlyingLimitMap underlying;
  std::map<std::string, GatewaySharedConfig, std::less<>> shared;  // "venue:symbol" ->
  bool check_balance = true;

  bool operator==(const GatewayConfig&) const = default;
};

struct AccountingConfig {
  std::string reporting_currency;  // empty: no conversion
  ConfigTextMap fx;                // currency -> "venue:symbol"
  std::string mark = "venue";
  int32_t stale_mark_ms = 15000;
  int32_t stale_funding_ms = 180000;
  int32_t stale_fx_ms = 60000;

  bool operator==(const AccountingConfig&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::string file;  // empty: standard error only
  std::string mirror_level = "warn";
  int64_t status_interval_s = -1;  // -1: not given

  bool operator==(const LoggingConfig&) const = default;
};

// [sim], [backtest] and [storage]: not interpreted by the loader, kept for their consumers.
struct RawConfigSection {
  ConfigTextMap values;  // dotted path ("account.api_key") -> value text
  ConfigLineMap lines;   // dotted path -> source line

  bool operator==(const RawConfigSection&) const = default;
};

struct Config {
  EngineConfig engine;
  std::vector<VenueConfig> venues;            // by name; position = venue index
  std::vector<InstrumentConfig> instruments;  // file order; position = instrument index
  StrategyConfig strategy;
  RiskConfig risk;
  GatewayConfig gateway;
  AccountingConfig accounting;
  LoggingConfig logging;
  RawConfigSection sim;
  RawConfigSection backtest;
  RawConfigSection storage;
  std::vector<std::string> warnings;
  std::string source_path;
  // The directory relative session paths resolve against: the configuration file's
  // (absolute) when loaded from a file; empty for a text, which means the working directory.
  std::string base_dir;
  uint64_t text_hash = 0;  // FNV-1a 64 of the raw text
  // The file read, as the file system names it (any link or mount to it names the same
  // pair); both 0 for a text.
  uint64_t source_device = 0;
  uint64_t source_inode = 0;

  bool operator==(const Config&) const = default;

  // Exact name match; the first wins.
  const VenueConfig* find_venue(std::string_view name) const noexcept;
  VenueConfig* find_venue(std::string_view name) noexcept;
  int32_t venue_index(std::string_view name) const noexcept;  // -1: none

  SpinMode spin_mode() const noexcept;  // busy only for exactly "busy"

  // Derived views (risk_limits.hpp, treasury_settings.hpp).
  RiskLimits risk_limits() const;
  PoolPrimaries pool_primaries() const noexcept;
  TreasurySettings treasury_settings(std::string_view primary) const;

  // Expands ${VAR} references of the venues in place and checks their credentials; on a
  // failure prints one line to standard error and returns false (venue_secrets.hpp).
  bool resolve_venue_secrets(bool dry_run);
};

// Largest configuration file read: a real one is a few KiB, and the parser takes about
// twenty times a text's size in memory.
inline constexpr uint64_t kConfigMaxFileBytes = 4u << 20;

// Throws ConfigError "cannot open config file '<path>': <reason>" or "cannot read config
// file '<path>': <reason>" (the system's reason, "not a regular file", or "larger than
// <limit> bytes (4 MiB)"), then as parse_config. Sets base_dir to the file's directory.
Config load_config_file(const std::string& path, const ConfigLoadOptions& options = {});
// source_path only labels the document in positions. Before the TOML parser, a key of more
// than 64 dotted parts or a value nested past 128 levels is refused naming its line.
Config parse_config(std::string_view text, const ConfigLoadOptions& options = {},
                    std::string_view source_path = {});

// Boolean settings of a venue kind's own keys; exact, case-sensitive "true", "1", "yes".
bool config_flag_or_true(const ConfigTextMap* map, std::string_view key) noexcept;
bool config_flag_or_false(const ConfigTextMap* map, std::string_view key) noexcept;

}  // namespace quovix
