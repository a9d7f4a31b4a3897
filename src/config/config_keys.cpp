#include "quovix/config/config_keys.hpp"

#include <array>

namespace quovix {
namespace {

using K = ConfigKeyKind;

// Help texts end in "(default V)" where the key has a default: V is the value as the
// effective configuration writes it, "empty" for an empty text or list.
constexpr ConfigKey kKeys[] = {
    // [engine]
    {"engine", "name", K::String, 0,
     "session name, used in the lock, kill state, control socket and status file names: 1 to "
     "63 characters of A-Z a-z 0-9 . _ -, not starting with . (default quovix)"},
    {"engine", "cpu", K::Integer, 0,
     "CPU the engine thread is pinned to; -1 = not pinned (default -1)"},
    {"engine", "net_cpus", K::IntegerArray, 0,
     "one CPU per venue slot's network thread, in venue order; a slot without one is not pinned "
     "(default empty)"},
    {"engine", "spin_mode", K::String, 0,
     "busy (spin forever) | adaptive (spin briefly, then block until work arrives; use on WSL2 "
     "and laptops) (default adaptive)"},
    {"engine", "net_backend", K::String, 0,
     "event loop of quovix-live and quovix-sim-exchange: epoll | io_uring (Linux 5.13 or newer; "
     "falls back to epoll with a warning) (default epoll)"},
    {"engine", "threading", K::String, 0,
     "split (engine and network threads apart) | single (one thread runs the engine and the "
     "only venue) (default split)"},
    {"engine", "journal", K::Boolean, 0,
     "write every engine event to the journal files (default true)"},
    {"engine", "journal_dir", K::String, 0,
     "directory of the journal files, store, session epoch, instance lock, kill state and "
     "control socket; relative to the configuration file's directory (default runs)"},
    {"engine", "journal_sync", K::String, 0,
     "async | fdatasync (each journal block reaches the disk before the next) (default async)"},
    {"engine", "journal_max_bytes", K::Integer, 0,
     "bytes per journal file before a new one starts: 0 (one file per session) or at least "
     "1048576 (default 0)"},
    {"engine", "journal_retention_days", K::Integer, 0,
     "days journal files are kept; 0 keeps everything (default 0)"},
    {"engine", "epoch_file", K::String, 0,
     "session epoch file; empty: <journal_dir>/session_epoch (default empty)"},
    {"engine", "kill_file", K::String, 0,
     "kill state file; empty: <journal_dir>/<name>.kill (default empty)"},
    {"engine", "instance_lock", K::Boolean, 0,
     "a live session holds the instance lock whatever this says: a second one of this name is "
     "refused, or stands by with --standby (default false)"},
    {"engine", "lock_file", K::String, 0,
     "instance lock file; empty: <journal_dir>/<name>.lock (default empty)"},
    {"engine", "state_dir", K::String, 0,
     "directory of what is kept per account key and per configuration file on this machine "
     "(the keys' floors, session epochs and instrument locks, the files' locks), shared by "
     "every engine of the user; empty: $XDG_STATE_HOME/quovix, else ~/.local/state/quovix "
     "(default empty)"},
    {"engine", "handoff_timeout_ms", K::Integer, 0,
     "ms a takeover waits for the lock holder to hand off, above 0 (default 75000)"},
    {"engine", "ack_timeout_ms", K::Integer, 0,
     "ms an order may wait for its acknowledgement before the venue is asked about it; "
     "0 = off (default 0)"},
    {"engine", "queue_conservatism", K::Number, 0,
     "0 to 1: share of the visible queue ahead of an order assumed to stay ahead (default 1)"},
    {"engine", "flatten_interval_ms", K::Integer, 0,
     "ms between flatten attempts, above 0 (default 500)"},
    {"engine", "flatten_timeout_ms", K::Integer, 0,
     "ms a flatten keeps trying; 0 never gives up (default 60000)"},
    {"engine", "flatten_slippage_bps", K::Integer, 0,
     "price allowance of flatten orders through the touch, basis points (default 25)"},
    {"engine", "rng_seed", K::Integer, 0, "seed of the engine's random numbers (default 1)"},
    {"engine", "md_ring_bytes", K::Integer, 0,
     "bytes of each venue slot's input ring, a power of two (default 4194304)"},
    {"engine", "order_ring_bytes", K::Integer, 0,
     "bytes of each venue slot's order ring, a power of two (default 1048576)"},
    {"engine", "journal_ring_bytes", K::Integer, 0,
     "bytes of the journal ring, a power of two (default 16777216)"},
    {"engine", "max_events_per_step", K::Integer, 0,
     "events the engine takes in one step, at least 1 (default 64)"},
    {"engine", "feed_budget_per_ring", K::Integer, 0,
     "events the engine takes from one ring before it turns to the next, at least 1 (default 64)"},
    {"engine", "net_spin_dedicated", K::Boolean, 0,
     "network threads spin on CPUs they do not share (default false)"},
    {"engine", "crossed_grace_ms", K::Integer, 0,
     "ms a crossed or locked book may last before the instrument's quotes are pulled "
     "(default 100)"},
    {"engine", "latency_publish_ms", K::Integer, 0,
     "ms between publications of the latency figures and the status block (default 1000)"},
    {"engine", "tsc_recalibrate_s", K::Integer, 0,
     "seconds between measurements of the time-stamp counter; 0 = off (default 10)"},
    {"engine", "timer_slack_ns", K::Integer, 0,
     "timer slack of the session's threads, ns; 0 keeps the kernel's (default 0)"},
    {"engine", "restore_position", K::Boolean, 0,
     "restore the positions of the previous session at start (default true)"},
    {"engine", "lock_memory", K::Boolean, 0, "lock the process's memory in RAM (default false)"},
    {"engine", "cpu_dma_latency_us", K::Integer, 0,
     "latency asked of /dev/cpu_dma_latency, µs; -1 = no request (default -1)"},
    {"engine", "rt_priority", K::Integer, 0,
     "SCHED_FIFO priority of the engine thread, 1 to 99; 0 = default scheduler (default 0)"},
    {"engine", "net_rt_priority", K::Integer, 0,
     "SCHED_FIFO priority of the network threads, 1 to 99; 0 = default scheduler (default 0)"},
    {"engine", "log_irq_affinity", K::Boolean, 0,
     "log the interrupt CPUs of the network devices at start (default false)"},
    {"engine", "min_requote_ticks", K::Integer, 0,
     "least price move, in ticks, that replaces a resting quote (default 1)"},
    {"engine", "min_requote_interval_ms", K::Integer, 0,
     "least ms between two replacements of one quote (default 50)"},
    {"engine", "min_qty_bps", K::Integer, 0,
     "a resting quote is kept while its quantity is at least this share of the wanted one, "
     "basis points (default 8000)"},
    {"engine", "post_only", K::Boolean, 0, "quotes are sent post-only (default true)"},
    {"engine", "supports_replace", K::Boolean, 0,
     "quotes are replaced in place where the venue allows it (default true)"},
    {"engine", "reject_backoff_ms", K::Integer, 0,
     "pause of a quote after a reject, ms; 0 = off (default 1000)"},
    {"engine", "reject_backoff_max_ms", K::Integer, 0,
     "longest pause after repeated rejects, ms (default 60000)"},
    {"engine", "quote_token_reserve", K::Integer, 0,
     "order-rate tokens kept back from quoting for cancels, at least 0 (default 0)"},
    {"engine", "on_kill", K::String, 0,
     "exit (end the session) | stay (keep running without quoting) when a kill switch trips "
     "(default exit)"},

    // [venues.<name>]
    {"venues.*", "kind", K::String, 1,
     "name of a registered connector; the keys it adds to this section are its own (see "
     "Connectors below)"},
    {"venues.*", "ws_url", K::String, 0,
     "market-data WebSocket URL; may hold ${ENV_VAR} references; empty: the connector's "
     "(default empty)"},
    {"venues.*", "ws_api_url", K::String, 0,
     "WebSocket URL of the trading API; may hold ${ENV_VAR} references; empty: the connector's "
     "(default empty)"},
    {"venues.*", "rest_url", K::String, 0,
     "REST base URL; may hold ${ENV_VAR} references; empty: the connector's (default empty)"},
    {"venues.*", "api_key", K::String, 0, "API key, as a ${ENV_VAR} reference (default empty)"},
    {"venues.*", "api_secret", K::String, 0,
     "API secret, as a ${ENV_VAR} reference (default empty)"},
    {"venues.*", "api_passphrase", K::String, 0,
     "API passphrase of connectors that have one, as a ${ENV_VAR} reference (default empty)"},
    {"venues.*", "testnet", K::Boolean, 0,
     "trade on the venue's test network: URLs left out are its endpoints and a production host "
     "is refused; false: production, whose endpoints are then the defaults; a venue without a "
     "test network sends no order while true (default true)"},
    {"venues.*", "supports_replace", K::Boolean, 0,
     "the venue's orders may be replaced in place (default false)"},
    {"venues.*", "insecure_tls", K::Boolean, 0,
     "skip the check of the venue's TLS certificate; for local simulators only (default false)"},
    {"venues.*", "ca_file", K::String, 0,
     "CA bundle that checks the venue's certificates; empty: the system's (default empty)"},
    {"venues.*", "public_only", K::Boolean, 0,
     "public market data only: no credentials, no orders (default false)"},
    {"venues.*", "pool_of", K::String, 0,
     "the primary venue whose account pool this account joins; a member takes orders but has "
     "no instruments of its own (default empty)"},
    {"venues.*", "recv_window_ms", K::Integer, 0,
     "validity window of signed requests, ms (default 3000)"},
    {"venues.*", "source_ip", K::String, 0,
     "local IPv4 or IPv6 address the venue's connections leave from; excludes source_interface "
     "(default empty)"},
    {"venues.*", "source_interface", K::String, 0,
     "network interface the venue's connections leave from, at most 15 characters "
     "(default empty)"},
    {"venues.*", "fill_audit_interval_s", K::Integer, 0,
     "seconds between comparisons of the venue's trade history with the stored fills: 0 (off) "
     "or at least 10 (default 0)"},
    {"venues.*", "fill_audit_lag_s", K::Integer, 0,
     "fills younger than this many seconds wait for the next audit (default 180)"},
    {"venues.*", "fill_audit_mode", K::String, 0,
     "report (log the differences) | book (also book the missing fills) (default report)"},
    {"venues.*", "fees", K::Table, 0, "the venue's fees: [venues.<name>.fees]"},
    {"venues.*.fees", "maker_bps", K::Number, 0,
     "maker fee, basis points; negative = rebate (default 0)"},
    {"venues.*.fees", "taker_bps", K::Number, 0, "taker fee, basis points (default 0)"},
    {"venues.*", "treasury", K::Table, 0,
     "moves an asset between the accounts of this venue's pool; on a pool primary only: "
     "[venues.<name>.treasury]"},
    {"venues.*.treasury", "enabled", K::Boolean, 0,
     "move funds between the pool's accounts (default false)"},
    {"venues.*.treasury", "dry_run", K::Boolean, 0,
     "plan and log transfers without sending them (default false)"},
    {"venues.*.treasury", "asset", K::String, 0,
     "asset kept spread over the pool, at most 8 characters; needed when enabled (default empty)"},
    {"venues.*.treasury", "weights", K::Table, 0,
     "account = its share of the pool's free balance, a number of at least 0; an account not "
     "listed weighs 1"},
    {"venues.*.treasury", "min_free", K::Table, 0,
     "account = free balance, decimal, it is topped up to and never gives below"},
    {"venues.*.treasury", "threshold", K::Number, 0,
     "0 to 1: an account is short below its target times (1 - threshold) (default 0.2)"},
    {"venues.*.treasury", "min_amount", K::Any, 0, "smallest transfer, decimal (default 0)"},
    {"venues.*.treasury", "max_amount", K::Any, 0,
     "largest transfer, decimal; 0 = no cap (default 0)"},
    {"venues.*.treasury", "step", K::Any, 0,
     "transfer amounts round down to a multiple of this, decimal (default 0.01)"},
    {"venues.*.treasury", "interval_s", K::Integer, 0,
     "seconds between looks at the pool, at least 1 (default 10)"},
    {"venues.*.treasury", "min_interval_s", K::Integer, 0,
     "least seconds between two transfers (default 60)"},
    {"venues.*.treasury", "max_per_hour", K::Integer, 0,
     "transfers sent in any hour; 0 = no limit (default 12)"},
    {"venues.*.treasury", "cooldown_s", K::Integer, 0,
     "seconds without transfers after one failed or timed out (default 300)"},
    {"venues.*.treasury", "timeout_s", K::Integer, 0,
     "seconds a transfer may stay unresolved, at least 1 (default 60)"},
    {"venues.*.treasury", "settle_s", K::Integer, 0,
     "longest wait, in seconds, for both balances to show a done transfer (default 30)"},
    {"venues.*.treasury", "state_file", K::String, 0,
     "ledger file; empty: <journal_dir>/<engine name>.<primary>.treasury (default empty)"},

    // [[instruments]]
    {"instruments[]", "venue", K::String, 1, "name of the [venues.<name>] table that trades it"},
    {"instruments[]", "symbol", K::String, 1, "venue symbol, at most 20 characters"},
    {"instruments[]", "base", K::String, 0, "base asset (default empty)"},
    {"instruments[]", "quote", K::String, 0,
     "quote asset; the settlement currency unless the contract is inverse (default empty)"},
    {"instruments[]", "asset_class", K::String, 0,
     "spot | perp | perpetual | future | futures | option | fx | equity (default spot)"},
    {"instruments[]", "tick", K::Any, 1, "price increment, decimal"},
    {"instruments[]", "lot", K::Any, 1, "quantity increment, decimal"},
    {"instruments[]", "min_qty", K::Any, 0,
     "smallest order quantity, decimal; empty: the lot (default empty)"},
    {"instruments[]", "max_qty", K::Any, 0,
     "largest order quantity, decimal; empty: none (default empty)"},
    {"instruments[]", "min_notional", K::Any, 0,
     "smallest order notional in the settlement currency, decimal (default empty)"},
    {"instruments[]", "contract_multiplier", K::Any, 0,
     "base units per contract, decimal (default 1)"},
    {"instruments[]", "enabled", K::Boolean, 0,
     "traded; false only subscribes, for example an FX source (default true)"},
    {"instruments[]", "price_decimals", K::Integer, 0, "display precision of prices (default 8)"},
    {"instruments[]", "expiry", K::String, 0,
     "expiry as YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, UTC (default empty)"},
    {"instruments[]", "strike", K::Any, 0, "strike price of an option, decimal (default empty)"},
    {"instruments[]", "option_type", K::String, 0, "call | put, for an option (default empty)"},
    {"instruments[]", "maker_bps", K::Number, 0,
     "maker fee, basis points; replaces the venue's fees for this instrument"},
    {"instruments[]", "taker_bps", K::Number, 0,
     "taker fee, basis points; replaces the venue's fees for this instrument"},
    {"instruments[]", "initial_margin", K::Any, 0,
     "share of the notional held as initial margin, a decimal from 0 to 1 (default empty)"},

    // [strategy]
    {"strategy", "name", K::String, 1, "name of the strategy"},
    {"strategy", "max_param_age_ms", K::Integer, 0,
     "quoting stops when the parameters are older than this many ms; 0 = off (default 0)"},
    {"strategy", "state_file", K::String, 0, "file of the strategy's saved state (default empty)"},
    {"strategy", "state_interval_s", K::Integer, 0,
     "seconds between saves of the strategy's state, above 0 (default 300)"},
    {"strategy", "state_snapshot_interval_s", K::Integer, 0,
     "seconds between kept snapshots of the state; 0 = never (default 0)"},
    {"strategy", "params", K::Table, 0, "the strategy's parameters: [strategy.params]"},
    {"strategy.params", "*", K::Any, 0, "strategy parameters (validated by the schema)"},

    // [risk]
    {"risk", "max_order_qty", K::Any, 0,
     "largest quantity of one order, decimal; empty or 0 = no limit (default empty)"},
    {"risk", "max_order_notional", K::Any, 0,
     "largest notional of one order, decimal; empty or 0 = no limit (default empty)"},
    {"risk", "max_position", K::Any, 0,
     "largest absolute position of one instrument, decimal; empty or 0 = no limit "
     "(default empty)"},
    {"risk", "max_open_orders", K::Integer, 0,
     "most orders open at once; 0 = no limit (default 0)"},
    {"risk", "price_collar_bps", K::Integer, 0,
     "refuse orders priced further than this from the reference price, basis points; 0 = off "
     "(default 0)"},
    {"risk", "fat_finger_bps", K::Integer, 0,
     "refuse orders priced this far through the touch, basis points; 0 = off (default 0)"},
    {"risk", "stale_md_ms", K::Integer, 0,
     "no quoting on market data older than this many ms; 0 = off (default 0)"},
    {"risk", "max_loss", K::Any, 0,
     "loss in the reporting currency that trips the kill switch, decimal; empty or 0 = none "
     "(default empty)"},
    {"risk", "max_gross_notional", K::Any, 0,
     "cap on the sum of the absolute position notionals, decimal (default empty)"},
    {"risk", "max_net_notional", K::Any, 0,
     "cap on the net position notional, decimal (default empty)"},
    {"risk", "orders_per_sec", K::Integer, 0, "orders per second; 0 = no limit (default 0)"},
    {"risk", "burst", K::Integer, 0, "orders allowed at once above the rate (default 0)"},
    {"risk", "stp", K::Boolean, 0,
     "refuse orders that would trade against the session's own (default true)"},
    {"risk", "max_feed_lag_ms", K::Integer, 0,
     "pull the quotes when a feed lags by more than this many ms; 0 = off (default 0)"},
    {"risk", "check_balance", K::Boolean, 0,
     "check free balances before orders go out (default true)"},
    {"risk", "underlying", K::Table, 0,
     "net position limits per base asset: [risk.underlying.BTC] max_net = 0.5"},
    {"risk.underlying.*", "max_net", K::Any, 1,
     "largest absolute net position of the base over its instruments, base units, decimal; "
     "0 = tracked without a limit"},

    // [gateway]
    {"gateway", "orders_per_sec", K::Integer, 0,
     "orders per second over the gateway's strategies; 0 = no limit (default 0)"},
    {"gateway", "burst", K::Integer, 0, "orders allowed at once above the rate (default 0)"},
    {"gateway", "max_open_notional", K::Any, 0,
     "cap on the notional of open orders over the gateway's strategies, decimal (default empty)"},
    {"gateway", "max_loss", K::Any, 0,
     "loss over the gateway's strategies that trips the kill switch, decimal (default empty)"},
    {"gateway", "max_gross_notional", K::Any, 0,
     "cap on the gross position notional over the gateway's strategies, decimal (default empty)"},
    {"gateway", "max_net_notional", K::Any, 0,
     "cap on the net position notional over the gateway's strategies, decimal (default empty)"},
    {"gateway", "underlying", K::Table, 0,
     "net position limits per base asset over the gateway's strategies: "
     "[gateway.underlying.BTC] max_net = 0.5"},
    {"gateway", "check_balance", K::Boolean, 0,
     "the gateway checks free balances before orders go out (default true)"},
    {"gateway.underlying.*", "max_net", K::Any, 1,
     "largest absolute net position of the base, base units, decimal; 0 = tracked without a "
     "limit"},
    {"gateway", "shared", K::Table, 0,
     "instruments whose position the gateway's strategies share: "
     "[gateway.shared.\"venue:symbol\"]"},
    {"gateway.shared.*", "primary", K::String, 0,
     "[engine] name of the session that owns the shared position (default empty)"},

    // [accounting]
    {"accounting", "reporting_currency", K::String, 0,
     "currency the PnL totals and the loss and notional limits are summed in, 1 to 8 "
     "characters; empty = no conversion (default empty)"},
    {"accounting", "fx", K::Table, 0,
     "one source per settlement currency: [accounting.fx] BTC = \"venue:symbol\""},
    {"accounting.fx", "*", K::String, 0, "FX source of one settlement currency"},
    {"accounting", "mark", K::String, 0,
     "venue (the venue's mark price) | mid (the book's mid price) (default venue)"},
    {"accounting", "stale_mark_ms", K::Integer, 0,
     "a mark price older than this many ms is stale, above 0 (default 15000)"},
    {"accounting", "stale_funding_ms", K::Integer, 0,
     "a funding rate older than this many ms is stale, above 0 (default 180000)"},
    {"accounting", "stale_fx_ms", K::Integer, 0,
     "an FX price older than this many ms is stale; 0 = never (default 60000)"},

    // [logging]
    {"logging", "level", K::String, 0, "trace | debug | info | warn | error | off (default info)"},
    {"logging", "file", K::String, 0,
     "log file; empty logs to standard error only (default empty)"},
    {"logging", "mirror_level", K::String, 0,
     "with a log file, records at or above this level are also written to standard error "
     "(default warn)"},
    {"logging", "status_interval_s", K::Integer, 0,
     "seconds between status log lines, 0 = none; when absent 1 with a log file and 10 on "
     "standard error"},

    // Sections kept as text for their consumers.
    {"sim", "*", K::Any, 0, "simulator settings"},
    {"sim.*", "*", K::Any, 0, "simulator sub-tables"},
    {"backtest", "*", K::Any, 0, "backtester settings"},
    {"backtest.*", "*", K::Any, 0, "backtester sub-tables"},
};

static_assert(std::size(kKeys) == 156);

constexpr std::string_view kRootSections[] = {
    "accounting", "backtest", "engine",  "gateway",  "instruments", "logging",
    "risk",       "sim",      "storage", "strategy", "venues",
};

}  // namespace

std::span<const ConfigKey> config_keys() noexcept { return kKeys; }

const ConfigKey* find_config_key(std::string_view section, std::string_view key) noexcept {
  const ConfigKey* wildcard = nullptr;
  for (const ConfigKey& row : kKeys) {
    if (row.section != section) continue;
    if (row.key == key) return &row;
    if (wildcard == nullptr && row.key == "*") wildcard = &row;
  }
  return wildcard;
}

std::string_view config_kind_word(ConfigKeyKind kind) noexcept {
  switch (kind) {
    case K::String:
      return "string";
    case K::Integer:
      return "integer";
    case K::Number:
      return "number";
    case K::Boolean:
      return "boolean";
    case K::IntegerArray:
      return "integer array";
    case K::StringArray:
      return "string array";
    case K::Table:
      return "table";
    case K::Any:
      return "any";
  }
  return "";
}

std::span<const std::string_view> config_root_sections() noexcept { return kRootSections; }

}  // namespace quovix
