#include "sim/sim_settings.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "quovix/config/config_error.hpp"
#include "quovix/core/decimal.hpp"
#include "sim/server/order_flow.hpp"

namespace quovix::sim {
namespace {

using server::SimConfig;

[[noreturn]] void fail(const std::string& text) { throw std::invalid_argument("sim config: " + text); }

// ${VAR} is the variable's value, or empty when it is not set; other texts stay.
std::string env_reference(const std::string& text) {
  if (text.size() > 3 && text.compare(0, 2, "${") == 0 && text.back() == '}') {
    const std::string name = text.substr(2, text.size() - 3);
    const char* v = std::getenv(name.c_str());
    return v != nullptr ? std::string(v) : std::string();
  }
  return text;
}

int64_t whole(std::string_view key, const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;  // TOML writes none, a hand-made text may
  int64_t n = 0;
  const auto r = std::from_chars(first, last, n);
  if (r.ec == std::errc::result_out_of_range) fail(std::string(key) + " out of range");
  if (r.ec != std::errc() || r.ptr != last || first == last) {
    fail(std::string(key) + " must be a whole number, not '" + text + "'");
  }
  return n;
}

double number(std::string_view key, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  const bool blank_start = !text.empty() && std::isspace(static_cast<unsigned char>(text.front()));
  if (text.empty() || blank_start || end != text.c_str() + text.size()) {
    fail(std::string(key) + " must be a number, not '" + text + "'");
  }
  return d;
}

// Typed readers over the flattened [sim] map; an absent key gives the default.
class SimKeys {
 public:
  explicit SimKeys(const ConfigTextMap& values) : values_(values) {}

  const std::string* find(std::string_view key) const {
    read_.emplace(key);
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  // Whether a reader has asked for key: every key the settings know is asked for.
  bool known(const std::string& key) const { return read_.contains(key); }
  std::string text(std::string_view key, std::string def) const {
    const std::string* v = find(key);
    return v != nullptr ? *v : def;
  }
  // A whole number, all of the text: "abc", "1.5" and "7x" are refused, not read as a prefix.
  int64_t integer(std::string_view key, int64_t def) const {
    const std::string* v = find(key);
    return v != nullptr ? whole(key, *v) : def;
  }
  uint32_t u32(std::string_view key, uint32_t def) const {
    const std::string* v = find(key);
    if (v == nullptr) return def;
    const int64_t n = whole(key, *v);
    if (n < 0 || n > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
      fail(std::string(key) + " out of range");
    }
    return static_cast<uint32_t>(n);
  }
  // A number, all of the text; nan and inf read as such and meet the checks of their key.
  double real(std::string_view key, double def) const {
    const std::string* v = find(key);
    return v != nullptr ? number(key, *v) : def;
  }
  // A TOML boolean, or the same word as text; "yes", 1 or "True" would be a guess.
  bool flag(std::string_view key, bool def) const {
    const std::string* v = find(key);
    if (v == nullptr) return def;
    if (*v == "true") return true;
    if (*v == "false") return false;
    fail(std::string(key) + " must be true or false, not '" + *v + "'");
  }
  // Seconds to whole milliseconds, half away from zero, within the 32-bit fields. A positive
  // value that rounds to 0 would read as "never", so it is refused.
  uint32_t seconds_ms(std::string_view key, uint32_t def) const {
    const std::string* v = find(key);
    if (v == nullptr) return def;
    const double s = number(key, *v);
    if (s < 0) fail(std::string(key) + " must be >= 0");
    const double ms = std::round(s * 1000.0);
    if (!std::isfinite(ms) || ms > static_cast<double>(std::numeric_limits<uint32_t>::max())) {
      fail(std::string(key) + " out of range");
    }
    if (s > 0 && ms == 0) fail(std::string(key) + " rounds to 0 ms; give 0 (never) or at least 0.001");
    return static_cast<uint32_t>(ms);
  }
  // A listening port: a whole number up to 65535; any negative one switches it off.
  int32_t port(std::string_view key, int32_t def) const {
    const std::string* v = find(key);
    if (v == nullptr) return def;
    std::string_view t = *v;
    const bool neg = !t.empty() && t.front() == '-';
    if (neg) t.remove_prefix(1);
    bool ok = !t.empty() && t.size() <= 10;
    int64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (neg) n = -n;
    if (!ok || n > 65535 || n < std::numeric_limits<int32_t>::min()) fail(std::string(key) + " out of range");
    return static_cast<int32_t>(n);
  }

 private:
  const ConfigTextMap& values_;
  mutable std::set<std::string, std::less<>> read_;
};

int64_t decimal_or_fail(const std::string& text, const std::string& name) {
  const auto v = parse_sim_decimal(text);
  if (!v) fail("bad decimal for " + name + ": '" + text + "'");
  return *v;
}

// What the exchange's 64-bit arithmetic has to carry. Exchange times are nanoseconds and
// the generator schedules up to 2^61 ns ahead, so a clock at most 2^62 ns from the epoch
// (the year 2116) leaves a run 73 years.
constexpr int64_t kClockLimitMs = (int64_t{1} << 62) / 1'000'000;
constexpr double kFeeLimitBps = 10'000;  // 100 %
// The generator's widest limit order sits 200 ticks beyond base_spread_ticks; one quantity
// draw is at most 1e9 lots, and its normal from 53-bit uniforms stays within 8.6 sigma.
constexpr int64_t kWidestFlowTicks = 200;
constexpr double kMostDrawLots = 1e9;
constexpr double kWidestNormal = 8.6;

bool fee_ok(double bps) noexcept { return std::isfinite(bps) && std::fabs(bps) <= kFeeLimitBps; }

bool fits_i32(int64_t v) noexcept {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// The farthest price from zero the generator can quote: the mid rounded to the tick, plus
// the offset of the given number of ticks.
bool prices_fit(const server::SimInstrument& in, int64_t ticks) noexcept {
  const __int128 extent = static_cast<__int128>(in.start_mid) + in.tick + static_cast<__int128>(ticks) * in.tick;
  return extent <= std::numeric_limits<int64_t>::max();
}

// The largest quantity one draw can give: draws below one lot become one lot.
bool quantities_fit(const server::SimInstrument& in, double median, double sigma) noexcept {
  double lots = median * std::exp(std::fabs(sigma) * kWidestNormal);
  if (!(lots < kMostDrawLots)) lots = kMostDrawLots;  // also NaN and infinity
  if (!(lots >= 1)) lots = 1;
  return static_cast<__int128>(lots) * in.lot <= std::numeric_limits<int64_t>::max();
}

// symbols.<symbol>.start_mid and .max_notional of any [[instruments]] entry, also one the
// simulator leaves out (disabled, another venue's).
bool instrument_key(const Config& config, std::string_view key) {
  constexpr std::string_view kPrefix = "symbols.";
  if (!key.starts_with(kPrefix)) return false;
  key.remove_prefix(kPrefix.size());
  for (const InstrumentConfig& ic : config.instruments) {
    if (!key.starts_with(ic.symbol) || key.size() <= ic.symbol.size() || key[ic.symbol.size()] != '.') {
      continue;
    }
    const std::string_view setting = key.substr(ic.symbol.size() + 1);
    if (setting == "start_mid" || setting == "max_notional") return true;
  }
  return false;
}

server::SimInstrument builtin_instrument() {
  server::SimInstrument in;
  in.symbol = "BTCUSDT";
  in.base = "BTC";
  in.quote = "USDT";
  in.tick = 1'000'000;
  in.lot = 1'000;
  in.min_qty = 1'000;
  in.max_qty = 100 * kFixedScale;
  in.min_notional = 5 * kFixedScale;
  in.max_notional = 0;
  in.start_mid = 60'000 * kFixedScale;
  return in;
}

}  // namespace

std::optional<int64_t> parse_sim_decimal(std::string_view text) noexcept {
  std::size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  constexpr uint64_t kMaxInt = 92'233'720'368ULL;
  uint64_t whole = 0;
  std::size_t int_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++int_digits) {
    whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    if (whole > kMaxInt) return std::nullopt;
  }
  uint64_t frac = 0;
  std::size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++frac_digits) {
      if (frac_digits < 8) {
        frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
      } else if (text[i] != '0') {
        return std::nullopt;  // precision below 1e-8
      }
    }
  }
  if (i != text.size() || int_digits + frac_digits == 0) return std::nullopt;
  for (std::size_t k = frac_digits; k < 8; ++k) frac *= 10;
  const uint64_t magnitude = whole * 100'000'000ULL + frac;
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (magnitude > kLimit + (neg ? 1 : 0)) return std::nullopt;
  if (neg) return magnitude == kLimit + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

uint64_t open_files_needed(uint32_t max_connections) noexcept { return 4 * uint64_t{max_connections} + 256; }

uint64_t open_file_hard_limit() noexcept {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_max == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<uint64_t>(l.rlim_max);
}

void check_open_files(const server::SimConfig& settings) {
  const uint64_t need = open_files_needed(settings.max_connections);
  const uint64_t hard = open_file_hard_limit();
  if (need > hard) {
    fail("max_connections " + std::to_string(settings.max_connections) + " needs " + std::to_string(need) +
         " open files; RLIMIT_NOFILE allows " + std::to_string(hard));
  }
}

void fit_open_files(server::SimConfig& settings) noexcept {
  const uint64_t hard = open_file_hard_limit();
  if (open_files_needed(settings.max_connections) <= hard) return;
  settings.max_connections = hard > 260 ? static_cast<uint32_t>((hard - 256) / 4) : 1;
}

bool raise_open_file_limit(const server::SimConfig& settings) noexcept {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  const uint64_t need = open_files_needed(settings.max_connections);
  if (l.rlim_cur != RLIM_INFINITY && static_cast<uint64_t>(l.rlim_cur) < need) {
    l.rlim_cur = l.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(need)
                                             : std::min(static_cast<rlim_t>(need), l.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  }
  return l.rlim_cur == RLIM_INFINITY || static_cast<uint64_t>(l.rlim_cur) >= need;
}

server::SimConfig default_instruments() {
  SimConfig c;
  c.instruments.push_back(builtin_instrument());
  return c;
}

void apply_api_env(server::SimConfig& settings) {
  if (const char* k = std::getenv("QUOVIX_SIM_API_KEY"); k != nullptr && *k != '\0') settings.api_key = k;
  if (const char* s = std::getenv("QUOVIX_SIM_API_SECRET"); s != nullptr && *s != '\0') settings.api_secret = s;
}

server::SimConfig load_sim_config(const Config& config) {
  SimConfig c = default_instruments();
  c.instruments.clear();
  const SimKeys keys(config.sim.values);

  const std::string venue = keys.text("venue", "");
  const int64_t default_mid = decimal_or_fail(keys.text("start_mid", "60000"), "start_mid");
  for (const InstrumentConfig& ic : config.instruments) {
    if (!ic.enabled || (!venue.empty() && ic.venue != venue)) continue;
    if (ic.base.empty() || ic.quote.empty()) fail("instrument " + ic.symbol + " needs base/quote");
    server::SimInstrument in;
    in.symbol = ic.symbol;
    in.base = ic.base;
    in.quote = ic.quote;
    in.tick = decimal_or_fail(ic.tick, ic.symbol + ".tick");
    in.lot = decimal_or_fail(ic.lot, ic.symbol + ".lot");
    in.min_qty = ic.min_qty.empty() ? in.lot : decimal_or_fail(ic.min_qty, ic.symbol + ".min_qty");
    in.max_qty = ic.max_qty.empty() ? 0 : decimal_or_fail(ic.max_qty, ic.symbol + ".max_qty");
    in.min_notional = ic.min_notional.empty() ? 0 : decimal_or_fail(ic.min_notional, ic.symbol + ".min_notional");
    const std::string mid_key = "symbols." + ic.symbol + ".start_mid";
    const std::string max_notional_key = "symbols." + ic.symbol + ".max_notional";
    const std::string* mid = keys.find(mid_key);
    in.start_mid = mid != nullptr ? decimal_or_fail(*mid, mid_key) : default_mid;
    const std::string* max_notional = keys.find(max_notional_key);
    in.max_notional = max_notional != nullptr ? decimal_or_fail(*max_notional, max_notional_key) : 0;
    if (in.tick <= 0 || in.lot <= 0 || in.start_mid <= 0) fail(ic.symbol + " needs tick, lot, start_mid > 0");
    c.instruments.push_back(std::move(in));
  }
  if (c.instruments.empty()) fail("no [[instruments]] to simulate");

  c.backend = config.engine.net_backend == "io_uring" ? net::ReactorBackend::io_uring : net::ReactorBackend::epoll;

  c.bind = keys.text("bind", c.bind);
  c.port = keys.port("port", c.port);
  c.tls_port = keys.port("tls_port", c.tls_port);
  c.tls_cert = keys.text("tls_cert", c.tls_cert);
  c.tls_key = keys.text("tls_key", c.tls_key);
  const int64_t seed = keys.integer("seed", static_cast<int64_t>(c.seed));
  c.seed = static_cast<uint64_t>(seed);

  c.api_key = env_reference(keys.text("account.api_key", c.api_key));
  c.api_secret = env_reference(keys.text("account.api_secret", c.api_secret));
  apply_api_env(c);

  const std::string key_path = env_reference(keys.text("account.ed25519_public_key_file", ""));
  if (!key_path.empty()) {
    std::ifstream in(key_path, std::ios::binary);
    if (!in) fail("cannot read " + key_path);
    c.ed25519_public_key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (c.api_key.empty() || (c.api_secret.empty() && c.ed25519_public_key.empty())) {
    fail("[sim.account] api_key/api_secret are empty");
  }

  constexpr std::string_view kBalancePrefix = "account.balances.";
  for (const auto& [key, value] : config.sim.values) {
    if (key.compare(0, kBalancePrefix.size(), kBalancePrefix) != 0) continue;
    c.balances.push_back(server::SimBalance{key.substr(kBalancePrefix.size()), decimal_or_fail(value, key)});
  }

  c.maker_bps = keys.real("fees.maker_bps", c.maker_bps);
  c.taker_bps = keys.real("fees.taker_bps", c.taker_bps);

  c.depth_update_ms = keys.u32("depth_update_ms", c.depth_update_ms);
  const std::string depth_snapshot = keys.text("depth_snapshot", "live");
  if (depth_snapshot == "flushed") {
    c.depth_snapshot_flushed = true;
  } else if (depth_snapshot != "live") {
    fail("depth_snapshot must be \"live\" or \"flushed\"");
  }

  c.driver_tick_ms = keys.u32("driver_tick_ms", c.driver_tick_ms);
  c.start_time_ms = keys.integer("start_time_ms", c.start_time_ms);
  c.clock_offset_ms = keys.integer("clock_offset_ms", c.clock_offset_ms);
  c.weight_per_minute = keys.u32("limits.weight_per_minute", c.weight_per_minute);
  c.orders_per_10s = keys.u32("limits.orders_per_10s", c.orders_per_10s);
  c.orders_per_day = keys.u32("limits.orders_per_day", c.orders_per_day);
  c.max_recv_window_ms = keys.u32("limits.max_recv_window_ms", c.max_recv_window_ms);
  c.ping_interval_ms = keys.u32("ping_interval_ms", c.ping_interval_ms);
  c.pong_timeout_ms = keys.u32("pong_timeout_ms", c.pong_timeout_ms);
  c.listen_key_validity_ms = keys.u32("listen_key_validity_ms", c.listen_key_validity_ms);
  c.idle_timeout_ms = keys.seconds_ms("idle_timeout_s", c.idle_timeout_ms);
  c.tls_handshake_timeout_ms = keys.seconds_ms("tls_handshake_timeout_s", c.tls_handshake_timeout_ms);
  c.max_connections = keys.u32("max_connections", c.max_connections);
  if (c.max_connections == 0) fail("max_connections must be >= 1");
  if (keys.find("ws_queue_budget_bytes") != nullptr) {
    const int64_t budget = keys.integer("ws_queue_budget_bytes", 0);
    if (budget < int64_t{1} << 20) fail("ws_queue_budget_bytes must be at least 1048576 (1 MiB)");
    c.ws_queue_budget_bytes = static_cast<uint64_t>(budget);
  }
  if (keys.find("listen_backlog") != nullptr) {
    c.listen_backlog = keys.u32("listen_backlog", c.listen_backlog);
    if (c.listen_backlog == 0 || c.listen_backlog > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      fail("listen_backlog must be from 1 to 2147483647");
    }
  }
  if (keys.find("max_connections") != nullptr) {
    check_open_files(c);
  } else {
    fit_open_files(c);
  }
  if (c.depth_update_ms == 0 || c.driver_tick_ms == 0) fail("depth_update_ms and driver_tick_ms must be > 0");

  server::SimGeneratorConfig& g = c.generator;
  g.enabled = keys.flag("generator.enabled", g.enabled);
  const int64_t seed_levels = keys.integer("generator.seed_levels", g.seed_levels);
  g.seed_levels = static_cast<int32_t>(seed_levels);
  g.limit_rate_per_s = keys.real("generator.limit_rate_per_s", g.limit_rate_per_s);
  g.cancel_rate_per_order_s = keys.real("generator.cancel_rate_per_order_s", g.cancel_rate_per_order_s);
  g.market_rate_per_s = keys.real("generator.market_rate_per_s", g.market_rate_per_s);
  g.mid_step_rate_per_s = keys.real("generator.mid_step_rate_per_s", g.mid_step_rate_per_s);
  g.offset_p = keys.real("generator.offset_p", g.offset_p);
  const int64_t spread_ticks = keys.integer("generator.base_spread_ticks", g.base_spread_ticks);
  g.base_spread_ticks = static_cast<int32_t>(spread_ticks);
  g.limit_qty_median_lots = keys.real("generator.limit_qty_median_lots", g.limit_qty_median_lots);
  g.limit_qty_sigma = keys.real("generator.limit_qty_sigma", g.limit_qty_sigma);
  g.market_qty_median_lots = keys.real("generator.market_qty_median_lots", g.market_qty_median_lots);
  g.market_qty_sigma = keys.real("generator.market_qty_sigma", g.market_qty_sigma);
  g.regimes = keys.flag("generator.regimes", g.regimes);
  g.regime_switch_rate_per_s = keys.real("generator.regime_switch_rate_per_s", g.regime_switch_rate_per_s);
  g.volatile_mult = keys.real("generator.volatile_mult", g.volatile_mult);
  // Stored unsigned: a negative value must not wrap into a huge reservation.
  const int64_t max_resting = keys.integer("generator.max_resting", static_cast<int64_t>(g.max_resting));
  if (max_resting < 0 || max_resting > 65'536) fail("generator.max_resting out of range");
  g.max_resting = static_cast<uint64_t>(max_resting);
  if (!(g.offset_p > 0 && g.offset_p <= 1)) fail("generator.offset_p must be in (0, 1]");

  server::SimFaultConfig& f = c.faults;
  f.drop_md_after_ms = keys.seconds_ms("faults.drop_md_after_s", f.drop_md_after_ms);
  f.drop_ws_api_after_ms = keys.seconds_ms("faults.drop_ws_api_after_s", f.drop_ws_api_after_ms);
  f.skip_depth_update_after_ms = keys.seconds_ms("faults.skip_depth_update_after_s", f.skip_depth_update_after_ms);
  f.timestamp_error_after_ms = keys.seconds_ms("faults.timestamp_error_after_s", f.timestamp_error_after_ms);
  f.rest_unresponsive_after_ms = keys.seconds_ms("faults.rest_unresponsive_after_s", f.rest_unresponsive_after_ms);
  f.rest_unresponsive_for_ms = keys.seconds_ms("faults.rest_unresponsive_for_s", f.rest_unresponsive_for_ms);
  f.delay_ack_ms = keys.u32("faults.delay_ack_ms", f.delay_ack_ms);
  f.reject_next_orders = keys.u32("faults.reject_next_orders", f.reject_next_orders);
  f.rate_limit_next = keys.u32("faults.rate_limit_next", f.rate_limit_next);

  // A misspelt key would leave its setting at the default while the operator believes it set.
  for (const auto& [key, value] : config.sim.values) {
    if (keys.known(key) || key.starts_with(kBalancePrefix) || instrument_key(config, key)) continue;
    fail("unknown key 'sim." + escape_control_bytes(key) + "' (see docs/reference/sim-exchange.md)");
  }

  // Values the readers accept but the exchange cannot compute with; the first failing row
  // names its key.
  struct Limit {
    std::string key;
    bool ok;
    std::string rule;
  };
  const std::string clock_range = std::to_string(kClockLimitMs);
  std::vector<Limit> limits = {
      {"seed", seed >= 0, "must be >= 0"},
      {"fees.maker_bps", fee_ok(c.maker_bps), "must be a number from -10000 to 10000"},
      {"fees.taker_bps", fee_ok(c.taker_bps), "must be a number from -10000 to 10000"},
      {"start_time_ms", c.start_time_ms >= 0 && c.start_time_ms <= kClockLimitMs,
       "must be from 0 to " + clock_range},
      {"clock_offset_ms", c.clock_offset_ms >= -kClockLimitMs && c.clock_offset_ms <= kClockLimitMs,
       "must be from -" + clock_range + " to " + clock_range},
      {"generator.seed_levels", fits_i32(seed_levels), "out of range"},
      {"generator.base_spread_ticks", fits_i32(spread_ticks), "out of range"},
  };
  // Beyond what one driver tick carries the generator falls behind for good and holds the
  // loop: every tick spends its whole budget and the depth frames stop.
  const double most_per_s = static_cast<double>(server::kFlowTickBudget) * 1000.0 / c.driver_tick_ms;
  const std::string per_tick = "must be from 0 to " + std::to_string(static_cast<uint64_t>(most_per_s)) +
                               " events per second (what a " + std::to_string(c.driver_tick_ms) + " ms tick carries)";
  const auto rate_ok = [most_per_s](double rate, double factor) { return rate >= 0 && rate * factor <= most_per_s; };
  const double volatile_factor = g.regimes ? std::max(g.volatile_mult, 1.0) : 1.0;
  limits.push_back({"generator.volatile_mult", std::isfinite(g.volatile_mult) && g.volatile_mult >= 0,
                    "must be a number >= 0"});
  limits.push_back({"generator.limit_rate_per_s", rate_ok(g.limit_rate_per_s, 1), per_tick});
  limits.push_back({"generator.cancel_rate_per_order_s",
                    rate_ok(g.cancel_rate_per_order_s, static_cast<double>(std::max<uint64_t>(g.max_resting, 1))),
                    "times generator.max_resting " + per_tick});
  limits.push_back({"generator.market_rate_per_s", rate_ok(g.market_rate_per_s, volatile_factor), per_tick});
  limits.push_back({"generator.mid_step_rate_per_s", rate_ok(g.mid_step_rate_per_s, volatile_factor), per_tick});
  limits.push_back({"generator.regime_switch_rate_per_s", rate_ok(g.regime_switch_rate_per_s, 1), per_tick});
  // Rows above refuse what the 32-bit fields cannot hold, so these read the stored values.
  const int64_t spread = std::abs(int64_t{g.base_spread_ticks});
  const int64_t levels = std::max(int64_t{g.seed_levels}, int64_t{0});
  for (const server::SimInstrument& in : c.instruments) {
    const std::string prices = "overflows the prices of " + in.symbol;
    const std::string quantities = "overflows the quantities of " + in.symbol;
    limits.push_back({"generator.base_spread_ticks", prices_fit(in, spread + kWidestFlowTicks), prices});
    limits.push_back({"generator.seed_levels", prices_fit(in, spread + levels), prices});
    limits.push_back({"generator.limit_qty_median_lots",
                      quantities_fit(in, g.limit_qty_median_lots, g.limit_qty_sigma), quantities});
    limits.push_back({"generator.market_qty_median_lots",
                      quantities_fit(in, g.market_qty_median_lots, g.market_qty_sigma), quantities});
  }
  for (const Limit& l : limits) {
    if (!l.ok) fail(l.key + " " + l.rule);
  }
  return c;
}

}  // namespace quovix::sim
