// The effective configuration: a TOML table tree built from the records and printed with
// the library's printer, so equal configurations give equal texts.

#include "quovix/config/config_toml.hpp"

#include <algorithm>
#include <sstream>

#include "config_toml_writer.hpp"

namespace quovix {
namespace {

toml::table write_engine(const EngineConfig& e) {
  toml::table t;
  t.insert("name", e.name);
  t.insert("spin_mode", e.spin_mode);
  t.insert("net_backend", e.net_backend);
  t.insert("threading", e.threading);
  t.insert("journal_dir", e.journal_dir);
  t.insert("journal_sync", e.journal_sync);
  t.insert("epoch_file", e.epoch_file);
  t.insert("kill_file", e.kill_file);
  t.insert("lock_file", e.lock_file);
  t.insert("state_dir", e.state_dir);
  t.insert("on_kill", e.on_kill);
  t.insert("cpu", e.cpu);
  // Unsigned fields go out as the signed integer of the same bits.
  t.insert("journal_max_bytes", static_cast<int64_t>(e.journal_max_bytes));
  t.insert("journal_retention_days", e.journal_retention_days);
  t.insert("handoff_timeout_ms", e.handoff_timeout_ms);
  t.insert("rng_seed", static_cast<int64_t>(e.rng_seed));
  t.insert("md_ring_bytes", static_cast<int64_t>(e.md_ring_bytes));
  t.insert("order_ring_bytes", static_cast<int64_t>(e.order_ring_bytes));
  t.insert("journal_ring_bytes", static_cast<int64_t>(e.journal_ring_bytes));
  t.insert("max_events_per_step", static_cast<int64_t>(e.max_events_per_step));
  t.insert("feed_budget_per_ring", static_cast<int64_t>(e.feed_budget_per_ring));
  t.insert("crossed_grace_ms", e.crossed_grace_ms);
  t.insert("ack_timeout_ms", e.ack_timeout_ms);
  t.insert("flatten_interval_ms", e.flatten_interval_ms);
  t.insert("flatten_timeout_ms", e.flatten_timeout_ms);
  t.insert("flatten_slippage_bps", e.flatten_slippage_bps);
  t.insert("latency_publish_ms", e.latency_publish_ms);
  t.insert("tsc_recalibrate_s", e.tsc_recalibrate_s);
  t.insert("timer_slack_ns", e.timer_slack_ns);
  t.insert("cpu_dma_latency_us", e.cpu_dma_latency_us);
  t.insert("rt_priority", e.rt_priority);
  t.insert("net_rt_priority", e.net_rt_priority);
  t.insert("min_requote_ticks", e.min_requote_ticks);
  t.insert("min_requote_interval_ms", e.min_requote_interval_ms);
  t.insert("min_qty_bps", e.min_qty_bps);
  t.insert("reject_backoff_ms", e.reject_backoff_ms);
  t.insert("reject_backoff_max_ms", e.reject_backoff_max_ms);
  t.insert("quote_token_reserve", e.quote_token_reserve);
  t.insert("journal", e.journal);
  t.insert("instance_lock", e.instance_lock);
  t.insert("net_spin_dedicated", e.net_spin_dedicated);
  t.insert("lock_memory", e.lock_memory);
  t.insert("log_irq_affinity", e.log_irq_affinity);
  t.insert("restore_position", e.restore_position);
  t.insert("post_only", e.post_only);
  t.insert("supports_replace", e.supports_replace);
  t.insert("queue_conservatism", e.queue_conservatism);
  toml::array cpus;
  for (const int32_t cpu : e.net_cpus) cpus.push_back(static_cast<int64_t>(cpu));
  t.insert("net_cpus", std::move(cpus));
  return t;
}

// A kind's own key keeps its TOML type when its text reads back to the same text.
void write_extra(toml::table& out, const std::string& key, const std::string& text) {
  try {
    const toml::table parsed = toml::parse(std::string_view("v = " + text), std::string_view{});
    const toml::node* v = parsed.get("v");
    if (v != nullptr && !v->is_string() && format_toml_value(*v) == text) {
      v->visit([&](const auto& node) { out.insert(key, node); });
      return;
    }
  } catch (const toml::parse_error&) {
  }
  out.insert(key, text);
}

toml::table write_venue(const VenueConfig& v) {
  toml::table t;
  t.insert("kind", v.kind);
  t.insert("ws_url", v.ws_url);
  t.insert("ws_api_url", v.ws_api_url);
  t.insert("rest_url", v.rest_url);
  t.insert("ca_file", v.ca_file);
  t.insert("testnet", v.testnet);
  t.insert("supports_replace", v.supports_replace);
  t.insert("public_only", v.public_only);
  t.insert("insecure_tls", v.insecure_tls);
  t.insert("recv_window_ms", v.recv_window_ms);
  t.insert("fees", toml::table{{"maker_bps", v.maker_bps}, {"taker_bps", v.taker_bps}});
  if (!v.pool_of.empty()) t.insert("pool_of", v.pool_of);
  if (!v.source_ip.empty()) t.insert("source_ip", v.source_ip);
  if (!v.source_interface.empty()) t.insert("source_interface", v.source_interface);
  if (v.fill_audit_interval_s > 0) {
    t.insert("fill_audit_interval_s", v.fill_audit_interval_s);
    t.insert("fill_audit_lag_s", v.fill_audit_lag_s);
    t.insert("fill_audit_mode", v.fill_audit_mode);
  }
  if (v.treasury.configured) t.insert("treasury", write_treasury_toml(v.treasury));
  for (const auto& [key, text] : v.extra) {
    if (!is_secret_key_name(key)) write_extra(t, key, text);
  }
  return t;
}

toml::table write_instrument(const InstrumentConfig& i) {
  toml::table t;
  t.insert("venue", i.venue);
  t.insert("symbol", i.symbol);
  t.insert("base", i.base);
  t.insert("quote", i.quote);
  t.insert("asset_class", i.asset_class);
  t.insert("tick", i.tick);
  t.insert("lot", i.lot);
  t.insert("min_qty", i.min_qty);
  t.insert("max_qty", i.max_qty);
  t.insert("min_notional", i.min_notional);
  t.insert("contract_multiplier", i.contract_multiplier);
  t.insert("expiry", i.expiry);
  t.insert("strike", i.strike);
  t.insert("option_type", i.option_type);
  t.insert("enabled", i.enabled);
  t.insert("price_decimals", i.price_decimals);
  if (i.maker_bps) t.insert("maker_bps", *i.maker_bps);
  if (i.taker_bps) t.insert("taker_bps", *i.taker_bps);
  if (!i.initial_margin.empty()) t.insert("initial_margin", i.initial_margin);
  return t;
}

toml::table write_strategy(const StrategyConfig& s) {
  toml::table t;
  t.insert("name", s.name);
  if (s.max_param_age_ms != 0) t.insert("max_param_age_ms", s.max_param_age_ms);
  if (!s.state_file.empty()) t.insert("state_file", s.state_file);
  if (s.state_interval_s != 300) t.insert("state_interval_s", s.state_interval_s);
  if (s.state_snapshot_interval_s != 0) {
    t.insert("state_snapshot_interval_s", s.state_snapshot_interval_s);
  }
  toml::table params;
  for (const auto& [name, text] : s.params) params.insert(name, text);
  t.insert("params", std::move(params));
  return t;
}

toml::table write_risk(const RiskConfig& r) {
  toml::table t;
  t.insert("max_order_qty", r.max_order_qty);
  t.insert("max_order_notional", r.max_order_notional);
  t.insert("max_position", r.max_position);
  t.insert("max_loss", r.max_loss);
  t.insert("max_open_orders", r.max_open_orders);
  t.insert("price_collar_bps", r.price_collar_bps);
  t.insert("fat_finger_bps", r.fat_finger_bps);
  t.insert("stale_md_ms", r.stale_md_ms);
  t.insert("orders_per_sec", r.orders_per_sec);
  t.insert("burst", r.burst);
  t.insert("stp", r.stp);
  if (!r.max_gross_notional.empty()) t.insert("max_gross_notional", r.max_gross_notional);
  if (!r.max_net_notional.empty()) t.insert("max_net_notional", r.max_net_notional);
  if (r.max_feed_lag_ms != 0) t.insert("max_feed_lag_ms", r.max_feed_lag_ms);
  if (!r.check_balance) t.insert("check_balance", false);
  if (!r.underlying.empty()) t.insert("underlying", write_underlying_toml(r.underlying));
  return t;
}

bool gateway_is_default(const GatewayConfig& g) noexcept {
  return g.orders_per_sec == 0 && g.burst == 0 && g.max_open_notional.empty() &&
         g.max_loss.empty() && g.max_gross_notional.empty() && g.max_net_notional.empty() &&
         g.underlying.empty() && g.shared.empty() && g.check_balance;
}

toml::table write_gateway(const GatewayConfig& g) {
  toml::table t;
  t.insert("orders_per_sec", g.orders_per_sec);
  t.insert("burst", g.burst);
  t.insert("max_open_notional", g.max_open_notional);
  t.insert("max_loss", g.max_loss);
  t.insert("max_gross_notional", g.max_gross_notional);
  t.insert("max_net_notional", g.max_net_notional);
  if (!g.check_balance) t.insert("check_balance", false);
  if (!g.underlying.empty()) t.insert("underlying", write_underlying_toml(g.underlying));
  if (!g.shared.empty()) {
    toml::table shared;
    for (const auto& [key, entry] : g.shared) {
      toml::table e;
      if (!entry.primary.empty()) e.insert("primary", entry.primary);
      shared.insert(key, std::move(e));
    }
    t.insert("shared", std::move(shared));
  }
  return t;
}

// Empty when the section would say nothing beyond the defaults.
toml::table write_accounting(const AccountingConfig& a) {
  const bool mark_default = a.mark == "venue" && a.stale_mark_ms == 15000 &&
                            a.stale_funding_ms == 180000 && a.stale_fx_ms == 60000;
  toml::table t;
  if (!a.reporting_currency.empty()) {
    t.insert("reporting_currency", a.reporting_currency);
    toml::table fx;
    for (const auto& [currency, source] : a.fx) fx.insert(currency, source);
    t.insert("fx", std::move(fx));
  }
  if (!mark_default) {
    t.insert("mark", a.mark);
    t.insert("stale_mark_ms", a.stale_mark_ms);
    t.insert("stale_funding_ms", a.stale_funding_ms);
    t.insert("stale_fx_ms", a.stale_fx_ms);
  }
  return t;
}

toml::table write_logging(const LoggingConfig& l) {
  toml::table t;
  t.insert("level", l.level);
  t.insert("file", l.file);
  t.insert("mirror_level", l.mirror_level);
  if (l.status_interval_s >= 0) t.insert("status_interval_s", l.status_interval_s);
  return t;
}

}  // namespace

bool is_secret_key_name(std::string_view key) noexcept {
  static constexpr std::string_view kWords[] = {"secret", "password", "passphrase", "token",
                                                "private"};
  for (const std::string_view w : kWords) {
    if (key.find(w) != std::string_view::npos) return true;
  }
  return key.ends_with("_key");
}

toml::table write_treasury_toml(const VenueTreasuryConfig& tr) {
  toml::table t;
  t.insert("enabled", tr.enabled);
  t.insert("dry_run", tr.dry_run);
  t.insert("asset", tr.asset);
  toml::table weights;
  for (const auto& [account, w] : tr.weights) weights.insert(account, w);
  t.insert("weights", std::move(weights));
  toml::table min_free;
  for (const auto& [account, text] : tr.min_free) min_free.insert(account, text);
  t.insert("min_free", std::move(min_free));
  t.insert("threshold", tr.threshold);
  t.insert("min_amount", tr.min_amount);
  t.insert("max_amount", tr.max_amount);
  t.insert("step", tr.step);
  t.insert("interval_s", tr.interval_s);
  t.insert("min_interval_s", tr.min_interval_s);
  t.insert("max_per_hour", tr.max_per_hour);
  t.insert("cooldown_s", tr.cooldown_s);
  t.insert("timeout_s", tr.timeout_s);
  t.insert("settle_s", tr.settle_s);
  if (!tr.state_file.empty()) t.insert("state_file", tr.state_file);
  return t;
}

toml::table write_underlying_toml(const UnderlyingLimitMap& underlying) {
  toml::table t;
  for (const auto& [base, limit] : underlying) {
    t.insert(base, toml::table{{"max_net", limit.max_net}});
  }
  return t;
}

toml::table write_section_toml(const RawConfigSection& section,
                               std::initializer_list<std::string_view> skip) {
  toml::table t;
  for (const auto& [path, text] : section.values) {
    if (std::find(skip.begin(), skip.end(), path) != skip.end()) continue;
    t.insert(path, text);
  }
  return t;
}

std::string config_to_toml(const Config& config) {
  toml::table root;
  root.insert("engine", write_engine(config.engine));
  if (!config.venues.empty()) {
    toml::table venues;
    for (const VenueConfig& v : config.venues) venues.insert(v.name, write_venue(v));
    root.insert("venues", std::move(venues));
  }
  if (!config.instruments.empty()) {
    toml::array instruments;
    for (const InstrumentConfig& i : config.instruments) instruments.push_back(write_instrument(i));
    root.insert("instruments", std::move(instruments));
  }
  root.insert("strategy", write_strategy(config.strategy));
  root.insert("risk", write_risk(config.risk));
  if (!gateway_is_default(config.gateway)) root.insert("gateway", write_gateway(config.gateway));
  if (toml::table accounting = write_accounting(config.accounting); !accounting.empty()) {
    root.insert("accounting", std::move(accounting));
  }
  root.insert("logging", write_logging(config.logging));
  // The simulated account's credentials stay out like the venues'.
  if (toml::table sim = write_section_toml(config.sim, {"account.api_key", "account.api_secret"});
      !sim.empty()) {
    root.insert("sim", std::move(sim));
  }
  if (!config.backtest.values.empty()) root.insert("backtest", write_section_toml(config.backtest));
  if (!config.storage.values.empty()) root.insert("storage", write_section_toml(config.storage));

  std::ostringstream out;
  print_toml(out, root);
  out << '\n';
  return out.str();
}

}  // namespace quovix
