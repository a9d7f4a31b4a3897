// [engine]: read in a fixed order, each check right after its key.

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "section_readers.hpp"

namespace quovix {
namespace {

// At the key's value, or without a position when the key is absent (a default failed).
[[noreturn]] void fail(const toml::table& table, std::string_view key, const std::string& message) {
  if (const toml::node* node = table.get(key)) throw_at(*node, message);
  throw_unpositioned(message);
}

void check(bool ok, const toml::table& table, std::string_view key, const char* message) {
  if (!ok) fail(table, key, message);
}

// The name becomes part of file and socket names.
bool valid_engine_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 63 || name.front() == '.') return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

constexpr bool ring_size_ok(uint64_t bytes) noexcept {
  return bytes >= 64 && (bytes & (bytes - 1)) == 0;
}

void read_net_cpus(const toml::table& engine, std::vector<int32_t>& out) {
  const toml::node* node = engine.get("net_cpus");
  if (node == nullptr) return;
  const toml::array* cpus = node->as_array();
  if (cpus == nullptr) return;
  out.clear();
  for (const toml::node& cpu : *cpus) {
    const auto* i = cpu.as_integer();
    if (i == nullptr) continue;
    if (i->get() < INT32_MIN || i->get() > INT32_MAX) {
      throw_at(cpu, "'net_cpus' is out of range (-2147483648 to 2147483647)");
    }
    out.push_back(static_cast<int32_t>(i->get()));
  }
}

}  // namespace

void read_engine_section(const toml::table& t, EngineConfig& e) {
  check_section_keys(t, "engine", true);

  read_string_key(t, "name", e.name);
  if (!valid_engine_name(e.name)) {
    fail(t, "name",
         fmt::format("engine.name '{}' must be 1 to 63 characters of A-Z a-z 0-9 . _ - and must "
                     "not start with '.'",
                     e.name));
  }
  read_int32_key(t, "cpu", e.cpu);
  read_net_cpus(t, e.net_cpus);

  read_string_key(t, "spin_mode", e.spin_mode);
  check(e.spin_mode == "busy" || e.spin_mode == "adaptive", t, "spin_mode",
        "spin_mode must be busy|adaptive");
  read_string_key(t, "net_backend", e.net_backend);
  check(e.net_backend == "epoll" || e.net_backend == "io_uring", t, "net_backend",
        "net_backend must be epoll|io_uring");
  read_string_key(t, "threading", e.threading);
  check(e.threading == "split" || e.threading == "single", t, "threading",
        "threading must be split|single");
  read_bool_key(t, "journal", e.journal);
  read_string_key(t, "journal_dir", e.journal_dir);
  read_string_key(t, "journal_sync", e.journal_sync);
  check(e.journal_sync == "async" || e.journal_sync == "fdatasync", t, "journal_sync",
        "journal_sync must be async|fdatasync");

  read_unsigned64_key(t, "journal_max_bytes", e.journal_max_bytes);
  check(e.journal_max_bytes == 0 || e.journal_max_bytes >= 1048576, t, "journal_max_bytes",
        "journal_max_bytes must be 0 or at least one block (1048576)");
  read_int32_key(t, "journal_retention_days", e.journal_retention_days);
  check(e.journal_retention_days >= 0, t, "journal_retention_days",
        "journal_retention_days must be >= 0 (0 keeps)");
  read_string_key(t, "epoch_file", e.epoch_file);
  read_string_key(t, "kill_file", e.kill_file);
  read_bool_key(t, "instance_lock", e.instance_lock);
  read_string_key(t, "lock_file", e.lock_file);
  read_string_key(t, "state_dir", e.state_dir);
  read_int32_key(t, "handoff_timeout_ms", e.handoff_timeout_ms);
  check(e.handoff_timeout_ms >= 1, t, "handoff_timeout_ms", "handoff_timeout_ms must be > 0");

  read_unsigned64_key(t, "rng_seed", e.rng_seed);
  read_unsigned64_key(t, "md_ring_bytes", e.md_ring_bytes);
  read_unsigned64_key(t, "order_ring_bytes", e.order_ring_bytes);
  read_unsigned64_key(t, "journal_ring_bytes", e.journal_ring_bytes);
  read_unsigned32_key(t, "max_events_per_step", e.max_events_per_step);
  // Zero would leave the engine taking no messages at all.
  check(e.max_events_per_step >= 1, t, "max_events_per_step", "max_events_per_step must be >= 1");
  read_unsigned32_key(t, "feed_budget_per_ring", e.feed_budget_per_ring);
  check(e.feed_budget_per_ring >= 1, t, "feed_budget_per_ring",
        "feed_budget_per_ring must be >= 1");
  read_bool_key(t, "net_spin_dedicated", e.net_spin_dedicated);
  read_int32_key(t, "crossed_grace_ms", e.crossed_grace_ms);
  read_int32_key(t, "ack_timeout_ms", e.ack_timeout_ms);
  check(e.ack_timeout_ms >= 0, t, "ack_timeout_ms", "ack_timeout_ms must be >= 0 (0 disables)");
  read_int32_key(t, "flatten_interval_ms", e.flatten_interval_ms);
  check(e.flatten_interval_ms >= 1, t, "flatten_interval_ms", "flatten_interval_ms must be > 0");
  read_int32_key(t, "flatten_timeout_ms", e.flatten_timeout_ms);
  check(e.flatten_timeout_ms >= 0, t, "flatten_timeout_ms",
        "flatten_timeout_ms must be >= 0 (0 never gives up)");
  read_int32_key(t, "flatten_slippage_bps", e.flatten_slippage_bps);
  check(e.flatten_slippage_bps >= 0, t, "flatten_slippage_bps",
        "flatten_slippage_bps must be >= 0");
  read_double_key(t, "queue_conservatism", e.queue_conservatism);
  check(e.queue_conservatism >= 0.0 && e.queue_conservatism <= 1.0, t, "queue_conservatism",
        "queue_conservatism must be in [0, 1]");
  read_int32_key(t, "latency_publish_ms", e.latency_publish_ms);
  read_int32_key(t, "tsc_recalibrate_s", e.tsc_recalibrate_s);
  check(e.tsc_recalibrate_s >= 0, t, "tsc_recalibrate_s",
        "tsc_recalibrate_s must be >= 0 (0 disables)");
  read_int64_key(t, "timer_slack_ns", e.timer_slack_ns);
  check(e.timer_slack_ns >= 0, t, "timer_slack_ns",
        "timer_slack_ns must be >= 0 (0 keeps the kernel's)");
  read_bool_key(t, "lock_memory", e.lock_memory);
  int64_t dma_latency = e.cpu_dma_latency_us;
  read_int64_key(t, "cpu_dma_latency_us", dma_latency);
  check(dma_latency >= -1 && dma_latency <= INT32_MAX, t, "cpu_dma_latency_us",
        "cpu_dma_latency_us must be -1 (no request) or 0..2147483647");
  e.cpu_dma_latency_us = static_cast<int32_t>(dma_latency);
  read_int32_key(t, "rt_priority", e.rt_priority);
  check(e.rt_priority >= 0 && e.rt_priority <= 99, t, "rt_priority",
        "rt_priority must be 0 (off) or 1..99");
  read_int32_key(t, "net_rt_priority", e.net_rt_priority);
  check(e.net_rt_priority >= 0 && e.net_rt_priority <= 99, t, "net_rt_priority",
        "net_rt_priority must be 0 (off) or 1..99");

  read_bool_key(t, "log_irq_affinity", e.log_irq_affinity);
  read_bool_key(t, "restore_position", e.restore_position);
  read_int32_key(t, "min_requote_ticks", e.min_requote_ticks);
  read_int32_key(t, "min_requote_interval_ms", e.min_requote_interval_ms);
  read_int32_key(t, "min_qty_bps", e.min_qty_bps);
  read_int32_key(t, "reject_backoff_ms", e.reject_backoff_ms);
  read_int32_key(t, "reject_backoff_max_ms", e.reject_backoff_max_ms);
  read_int32_key(t, "quote_token_reserve", e.quote_token_reserve);
  check(e.quote_token_reserve >= 0, t, "quote_token_reserve", "quote_token_reserve must be >= 0");
  read_bool_key(t, "post_only", e.post_only);
  read_bool_key(t, "supports_replace", e.supports_replace);
  read_string_key(t, "on_kill", e.on_kill);
  check(e.on_kill == "exit" || e.on_kill == "stay", t, "on_kill", "on_kill must be exit|stay");

  if (!ring_size_ok(e.md_ring_bytes) || !ring_size_ok(e.order_ring_bytes) ||
      !ring_size_ok(e.journal_ring_bytes)) {
    throw_at(t, "engine ring sizes must be powers of two >= 64");
  }
}

}  // namespace quovix
