// [[instruments]], [strategy], [risk], [gateway], [accounting], [logging] and the sections
// kept as text.

#include "section_readers.hpp"

#include <fmt/format.h>

#include "config_decimal.hpp"
#include "quovix/config/log_level_text.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"

namespace quovix {
namespace {

constexpr std::size_t kMaxBases = 8;
constexpr std::size_t kMaxFxSources = 7;
constexpr std::size_t kMaxCurrencyChars = 8;

bool has_instrument(const Config& config, std::string_view venue, std::string_view symbol) {
  for (const InstrumentConfig& i : config.instruments) {
    if (i.venue == venue && i.symbol == symbol) return true;
  }
  return false;
}

// "venue:symbol" split at the first ':'; false when a side is empty.
bool split_venue_symbol(std::string_view text, std::string_view& venue, std::string_view& symbol) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  venue = text.substr(0, colon);
  symbol = text.substr(colon + 1);
  return true;
}

}  // namespace

void read_instrument_entries(const toml::array& entries, Config& config) {
  for (const toml::node& entry : entries) {
    const toml::table* t = entry.as_table();
    if (t == nullptr) throw_at(entry, "[[instruments]] entries must be tables");
    check_section_keys(*t, "instruments[]", true);

    InstrumentConfig i;
    read_string_key(*t, "venue", i.venue);
    read_string_key(*t, "symbol", i.symbol);
    read_string_key(*t, "base", i.base);
    read_string_key(*t, "quote", i.quote);
    read_string_key(*t, "asset_class", i.asset_class);
    read_decimal_text_key(*t, "tick", i.tick);
    read_decimal_text_key(*t, "lot", i.lot);
    read_decimal_text_key(*t, "min_qty", i.min_qty);
    read_decimal_text_key(*t, "max_qty", i.max_qty);
    read_decimal_text_key(*t, "min_notional", i.min_notional);
    read_decimal_text_key(*t, "contract_multiplier", i.contract_multiplier);
    read_bool_key(*t, "enabled", i.enabled);
    read_int32_key(*t, "price_decimals", i.price_decimals);
    read_string_key(*t, "expiry", i.expiry);
    read_decimal_text_key(*t, "strike", i.strike);
    read_string_key(*t, "option_type", i.option_type);
    read_optional_double_key(*t, "maker_bps", i.maker_bps);
    read_optional_double_key(*t, "taker_bps", i.taker_bps);
    read_decimal_text_key(*t, "initial_margin", i.initial_margin);

    if (config.find_venue(i.venue) == nullptr) {
      throw_at(*t->get("venue"),
               fmt::format("instrument '{}' references unknown venue '{}'", i.symbol, i.venue));
    }
    config.instruments.push_back(std::move(i));
  }
}

void read_strategy_section(const toml::table& t, StrategyConfig& s) {
  check_section_keys(t, "strategy", true);
  read_string_key(t, "name", s.name);
  read_int64_key(t, "max_param_age_ms", s.max_param_age_ms);
  if (s.max_param_age_ms < 0) {
    throw_at(*t.get("max_param_age_ms"), "max_param_age_ms must be >= 0 (0 disables)");
  }
  read_string_key(t, "state_file", s.state_file);
  read_int64_key(t, "state_interval_s", s.state_interval_s);
  if (s.state_interval_s < 1) throw_at(*t.get("state_interval_s"), "state_interval_s must be > 0");
  read_int64_key(t, "state_snapshot_interval_s", s.state_snapshot_interval_s);
  if (s.state_snapshot_interval_s < 0) {
    throw_at(*t.get("state_snapshot_interval_s"),
             "state_snapshot_interval_s must be >= 0 (0 disables)");
  }
  if (const toml::table* params = find_subtable(t, "params")) {
    for (const auto& [name, value] : *params) {
      if (value.is_table() || value.is_array()) {
        throw_at(value, fmt::format("strategy.params.{} must be a scalar", name.str()));
      }
      s.params[std::string(name.str())] = format_toml_value(value);
    }
  }
}

void read_risk_section(const toml::table& t, RiskConfig& r) {
  check_section_keys(t, "risk", true);
  read_decimal_text_key(t, "max_order_qty", r.max_order_qty);
  read_decimal_text_key(t, "max_order_notional", r.max_order_notional);
  read_decimal_text_key(t, "max_position", r.max_position);
  read_int32_key(t, "max_open_orders", r.max_open_orders);
  read_int32_key(t, "price_collar_bps", r.price_collar_bps);
  read_int32_key(t, "fat_finger_bps", r.fat_finger_bps);
  read_int32_key(t, "stale_md_ms", r.stale_md_ms);
  read_decimal_text_key(t, "max_loss", r.max_loss);
  read_decimal_text_key(t, "max_gross_notional", r.max_gross_notional);
  read_decimal_text_key(t, "max_net_notional", r.max_net_notional);
  read_int32_key(t, "orders_per_sec", r.orders_per_sec);
  read_int32_key(t, "burst", r.burst);
  read_bool_key(t, "stp", r.stp);
  read_int32_key(t, "max_feed_lag_ms", r.max_feed_lag_ms);
  if (r.max_feed_lag_ms < 0) throw_unpositioned("risk.max_feed_lag_ms must be >= 0");
  read_bool_key(t, "check_balance", r.check_balance);
  read_underlying_section(t, "risk", r.underlying);
}

void read_underlying_section(const toml::table& section_table, std::string_view s,
                             UnderlyingLimitMap& out) {
  const toml::node* node = section_table.get("underlying");
  if (node == nullptr) return;
  const toml::table* bases = node->as_table();
  if (bases == nullptr) {
    throw_at(*node, fmt::format("{}.underlying must be a table of base assets: [{}.underlying.BTC] "
                                "max_net = 0.5",
                                s, s));
  }
  const std::string key_section = std::string(s) + ".underlying.*";
  for (const auto& [base_key, value] : *bases) {
    const std::string_view b = base_key.str();
    const toml::table* base = value.as_table();
    if (base == nullptr) {
      throw_at(value,
               fmt::format("{}.underlying.{} must be a table: [{}.underlying.{}] max_net = ...", s,
                           b, s, b));
    }
    if (!valid_currency_code(b)) {
      throw_at(value, fmt::format("[{}.underlying.{}]: the base asset must be 1 to {} characters",
                                  s, b, kMaxCurrencyChars));
    }
    const toml::node* max_net = base->get("max_net");
    if (max_net == nullptr) {
      throw_at(value, fmt::format("[{}.underlying.{}] needs max_net (base units)", s, b));
    }
    check_section_keys(*base, key_section, true);
    const std::string text = format_toml_value(*max_net);
    const ParsedValue q = parse_config_decimal(text);
    if (!q.ok || q.value < 0) {
      throw_at(*max_net, fmt::format("{}.underlying.{}.max_net: '{}' is not a non-negative decimal",
                                     s, b, text));
    }
    for (const auto& [earlier, limit] : out) {
      if (iequals(earlier, b)) {
        throw_at(value, fmt::format("[{}.underlying.{}]: {} is named already (base assets ignore "
                                    "case)",
                                    s, b, earlier));
      }
    }
    out[std::string(b)] = UnderlyingLimitConfig{text};
  }
  if (out.size() > kMaxBases) {
    throw_at(*bases, fmt::format("[{}.underlying]: at most {} base assets", s, kMaxBases));
  }
}

void read_gateway_section(const toml::table& t, Config& config) {
  GatewayConfig& g = config.gateway;
  check_section_keys(t, "gateway", true);
  read_int32_key(t, "orders_per_sec", g.orders_per_sec);
  read_int32_key(t, "burst", g.burst);
  read_decimal_text_key(t, "max_open_notional", g.max_open_notional);
  read_decimal_text_key(t, "max_loss", g.max_loss);
  read_decimal_text_key(t, "max_gross_notional", g.max_gross_notional);
  read_decimal_text_key(t, "max_net_notional", g.max_net_notional);
  read_underlying_section(t, "gateway", g.underlying);
  read_gateway_shared(t, config);
  read_bool_key(t, "check_balance", g.check_balance);
}

void read_gateway_shared(const toml::table& gateway, Config& config) {
  const toml::node* node = gateway.get("shared");
  if (node == nullptr) return;
  const toml::table* shared = node->as_table();
  if (shared == nullptr) {
    throw_at(*node, "gateway.shared must be a table: [gateway.shared.\"venue:symbol\"]");
  }
  for (const auto& [entry_key, value] : *shared) {
    const std::string_view k = entry_key.str();
    const toml::table* entry = value.as_table();
    if (entry == nullptr) {
      throw_at(value, fmt::format("gateway.shared.\"{}\" must be a table: [gateway.shared.\"{}\"] "
                                  "primary = \"<engine name>\"",
                                  k, k));
    }
    check_section_keys(*entry, "gateway.shared.*", true);
    std::string_view venue;
    std::string_view symbol;
    if (!split_venue_symbol(k, venue, symbol)) {
      throw_at(value, fmt::format("[gateway.shared.\"{}\"]: expected \"venue:symbol\"", k));
    }
    if (config.find_venue(venue) == nullptr) {
      throw_at(value, fmt::format("[gateway.shared.\"{}\"]: unknown venue '{}'", k, venue));
    }
    if (!has_instrument(config, venue, symbol)) {
      throw_at(value,
               fmt::format("[gateway.shared.\"{}\"]: {} is not in [[instruments]]", k, symbol));
    }
    GatewaySharedConfig sc;
    read_string_key(*entry, "primary", sc.primary);
    if (sc.primary.size() > 63) {
      throw_at(value, fmt::format("gateway.shared.\"{}\".primary: an [engine] name is at most 63 "
                                  "characters",
                                  k));
    }
    config.gateway.shared[std::string(k)] = std::move(sc);
  }
}

void read_accounting_section(const toml::table& t, Config& config) {
  AccountingConfig& a = config.accounting;
  check_section_keys(t, "accounting", true);
  read_string_key(t, "reporting_currency", a.reporting_currency);
  read_string_key(t, "mark", a.mark);
  if (a.mark != "venue" && a.mark != "mid") {
    throw_at(*t.get("mark"), "accounting.mark must be \"venue\" or \"mid\"");
  }
  read_int32_key(t, "stale_mark_ms", a.stale_mark_ms);
  if (a.stale_mark_ms < 1) throw_at(*t.get("stale_mark_ms"), "stale_mark_ms must be > 0");
  read_int32_key(t, "stale_funding_ms", a.stale_funding_ms);
  if (a.stale_funding_ms < 1) throw_at(*t.get("stale_funding_ms"), "stale_funding_ms must be > 0");
  read_int32_key(t, "stale_fx_ms", a.stale_fx_ms);
  if (a.stale_fx_ms < 0) throw_at(*t.get("stale_fx_ms"), "stale_fx_ms must be >= 0");
  if (const toml::node* rc = t.get("reporting_currency");
      rc != nullptr && !valid_currency_code(a.reporting_currency)) {
    throw_at(*rc, fmt::format("accounting.reporting_currency must be 1 to {} characters",
                              kMaxCurrencyChars));
  }

  if (const toml::table* fx = find_subtable(t, "fx")) {
    if (a.reporting_currency.empty()) {
      throw_at(*fx, "[accounting.fx] needs [accounting] reporting_currency");
    }
    for (const auto& [currency_key, value] : *fx) {
      const std::string_view c = currency_key.str();
      const auto* source = value.as_string();
      if (source == nullptr) {
        throw_at(value, fmt::format("accounting.fx.{} must be a string, \"venue:symbol\"", c));
      }
      const std::string& text = source->get();
      if (!valid_currency_code(c)) {
        throw_at(value, fmt::format("accounting.fx: currency '{}' must be 1 to {} characters", c,
                                    kMaxCurrencyChars));
      }
      if (c == a.reporting_currency) {
        throw_at(value, fmt::format("accounting.fx.{}: the reporting currency needs no source", c));
      }
      std::string_view venue;
      std::string_view symbol;
      if (!split_venue_symbol(text, venue, symbol)) {
        throw_at(value,
                 fmt::format("accounting.fx.{} = \"{}\": expected \"venue:symbol\"", c, text));
      }
      if (config.find_venue(venue) == nullptr) {
        throw_at(value,
                 fmt::format("accounting.fx.{} = \"{}\": unknown venue '{}'", c, text, venue));
      }
      if (!has_instrument(config, venue, symbol)) {
        throw_at(value, fmt::format("accounting.fx.{} = \"{}\": {} is not in [[instruments]]; the "
                                    "source must be an instrument the session subscribes to "
                                    "(enabled = false if it is not traded)",
                                    c, text, symbol));
      }
      a.fx[std::string(c)] = text;
    }
    if (a.fx.size() > kMaxFxSources) {
      throw_at(t, fmt::format("[accounting.fx]: at most {} sources", kMaxFxSources));
    }
  }
}

void read_logging_section(const toml::table& t, LoggingConfig& l) {
  check_section_keys(t, "logging", true);
  read_string_key(t, "level", l.level);
  read_string_key(t, "file", l.file);
  read_string_key(t, "mirror_level", l.mirror_level);
  if (const toml::node* node = t.get("status_interval_s")) {
    read_int64_key(t, "status_interval_s", l.status_interval_s);
    if (l.status_interval_s < 0) throw_at(*node, "status_interval_s must be >= 0 (0 = none)");
  }
  parse_log_level(l.level);
  parse_log_level(l.mirror_level);
}

void flatten_raw_table(const toml::table& table, std::string_view prefix,
                       RawConfigSection& section) {
  for (const auto& [key, value] : table) {
    std::string path = prefix.empty() ? std::string(key.str())
                                      : std::string(prefix) + "." + std::string(key.str());
    if (const toml::table* sub = value.as_table()) {
      flatten_raw_table(*sub, path, section);
      continue;
    }
    section.lines[path] = value.source().begin.line;
    section.values[std::move(path)] = format_toml_value(value);
  }
}

}  // namespace quovix
