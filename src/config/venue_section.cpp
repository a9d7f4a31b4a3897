// [venues.<name>] with their fees and treasury tables, and the account pools they form.

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "quovix/config/risk_limits.hpp"
#include "quovix/config/venue_secrets.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/venue_slots.hpp"
#include "section_readers.hpp"

namespace quovix {
namespace {

constexpr std::size_t kMaxVenues = 8;

bool is_ip_address(const std::string& text) noexcept {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The scaled value of a non-negative decimal text (exponents allowed), or false.
bool non_negative_decimal(const std::string& text, int64_t* value = nullptr) noexcept {
  const ParsedValue p = parse_scaled(text, 8);
  if (!p.ok || p.value < 0) return false;
  if (value != nullptr) *value = p.value;
  return true;
}

}  // namespace

void read_venue_secret(const toml::table& venue, std::string_view key, std::string_view venue_name,
                       const ConfigLoadOptions& options, std::string& field) {
  const toml::node* node = venue.get(key);
  if (node == nullptr) return;
  const auto* text = node->as_string();
  if (text == nullptr) return;
  if (!options.allow_inline_secrets && looks_like_inline_secret(key, text->get())) {
    // A reference the operator meant but did not close is a typo, not a pasted secret.
    if (has_unterminated_reference(text->get())) {
      throw_at(*node, fmt::format("venues.{}.{} has an unterminated ${{ reference; write ${{NAME}}",
                                  venue_name, key));
    }
    throw_at(*node, fmt::format("venues.{}.{} looks like an inline secret; use ${{ENV_VAR}} or "
                                "--allow-inline-secrets",
                                venue_name, key));
  }
  field = text->get();
}

void read_venue_treasury(const toml::table& t, VenueConfig& venue) {
  const std::string p = fmt::format("venues.{}.treasury", venue.name);
  VenueTreasuryConfig& tr = venue.treasury;
  check_section_keys(t, "venues.*.treasury", true);
  tr.configured = true;

  read_bool_key(t, "enabled", tr.enabled);
  read_bool_key(t, "dry_run", tr.dry_run);
  read_string_key(t, "asset", tr.asset);
  read_double_key(t, "threshold", tr.threshold);
  if (tr.threshold < 0.0 || tr.threshold > 1.0) {
    throw_at(*t.get("threshold"), p + ".threshold must be 0 to 1");
  }
  read_string_key(t, "state_file", tr.state_file);

  for (const auto& [key, field] :
       {std::pair<const char*, std::string*>{"min_amount", &tr.min_amount},
        {"max_amount", &tr.max_amount},
        {"step", &tr.step}}) {
    const toml::node* node = t.get(key);
    if (node == nullptr) continue;
    read_decimal_text_key(t, key, *field);
    if (!non_negative_decimal(*field)) {
      throw_at(*node, fmt::format("{}.{}: '{}' is not a non-negative decimal", p, key, *field));
    }
  }

  struct Least {
    const char* key;
    int64_t* field;
    int64_t least;
  };
  for (const Least& d :
       {Least{"interval_s", &tr.interval_s, 1}, Least{"min_interval_s", &tr.min_interval_s, 0},
        Least{"max_per_hour", &tr.max_per_hour, 0}, Least{"cooldown_s", &tr.cooldown_s, 0},
        Least{"timeout_s", &tr.timeout_s, 1}, Least{"settle_s", &tr.settle_s, 0}}) {
    const toml::node* node = t.get(d.key);
    if (node == nullptr) continue;
    read_int64_key(t, d.key, *d.field);
    if (*d.field < d.least) {
      throw_at(*node, fmt::format("{}.{} must be at least {}", p, d.key, d.least));
    }
    // The treasury works in nanoseconds; a larger value would overflow them.
    constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
    if (d.field != &tr.max_per_hour && *d.field > kMaxSeconds) {
      throw_at(*node, fmt::format("{}.{} must be at most {}", p, d.key, kMaxSeconds));
    }
  }

  if (const toml::table* weights = find_subtable(t, "weights")) {
    for (const auto& [account, value] : *weights) {
      double w = -1;
      constexpr int64_t kExact = int64_t{1} << 53;
      if (const auto* i = value.as_integer();
          i != nullptr && i->get() >= -kExact && i->get() <= kExact) {
        w = static_cast<double>(i->get());
      } else if (const auto* f = value.as_floating_point();
                 f != nullptr && std::isfinite(f->get())) {
        w = f->get();
      }
      if (!(w >= 0.0)) {
        throw_at(value,
                 fmt::format("{}.weights.{} must be a non-negative number", p, account.str()));
      }
      tr.weights[std::string(account.str())] = w;
    }
  }

  if (const toml::table* min_free = find_subtable(t, "min_free")) {
    for (const auto& [account, value] : *min_free) {
      std::string text = format_toml_value(value);
      if (!non_negative_decimal(text)) {
        throw_at(value, fmt::format("{}.min_free.{}: '{}' is not a non-negative decimal", p,
                                    account.str(), text));
      }
      tr.min_free[std::string(account.str())] = std::move(text);
    }
  }

  if (tr.enabled && tr.asset.empty()) throw_at(t, p + ": enabled needs asset");
  if (tr.asset.size() > 8) throw_at(*t.get("asset"), p + ".asset: at most 8 characters");
}

void read_venue_sections(const toml::table& venues, const ConfigLoadOptions& options,
                         Config& config) {
  for (const auto& [key, value] : venues) {
    const std::string name(key.str());
    const toml::table* t = value.as_table();
    if (t == nullptr) throw_at(value, fmt::format("[venues.{}] must be a table", name));
    check_section_keys(*t, "venues.*", false);

    VenueConfig v;
    v.name = name;
    read_venue_secret(*t, "kind", name, options, v.kind);
    read_venue_secret(*t, "ws_url", name, options, v.ws_url);
    read_venue_secret(*t, "ws_api_url", name, options, v.ws_api_url);
    read_venue_secret(*t, "rest_url", name, options, v.rest_url);
    read_venue_secret(*t, "api_key", name, options, v.api_key);
    read_venue_secret(*t, "api_secret", name, options, v.api_secret);
    read_venue_secret(*t, "api_passphrase", name, options, v.api_passphrase);
    read_venue_secret(*t, "ca_file", name, options, v.ca_file);

    read_bool_key(*t, "testnet", v.testnet);
    read_bool_key(*t, "supports_replace", v.supports_replace);
    read_bool_key(*t, "public_only", v.public_only);
    read_string_key(*t, "pool_of", v.pool_of);
    read_bool_key(*t, "insecure_tls", v.insecure_tls);
    read_int32_key(*t, "recv_window_ms", v.recv_window_ms);
    read_string_key(*t, "source_ip", v.source_ip);
    read_string_key(*t, "source_interface", v.source_interface);

    if (!v.source_ip.empty()) {
      if (!v.source_interface.empty()) {
        throw_at(
            *t->get("source_interface"),
            fmt::format("venues.{}: source_ip and source_interface are exclusive: name one", name));
      }
      if (!is_ip_address(v.source_ip)) {
        throw_at(*t->get("source_ip"),
                 fmt::format("venues.{}.source_ip '{}' is not an IPv4 or IPv6 address", name,
                             v.source_ip));
      }
    }
    if (v.source_interface.size() > 15) {
      throw_at(*t->get("source_interface"),
               fmt::format("venues.{}.source_interface '{}' is longer than an interface name", name,
                           v.source_interface));
    }

    read_int32_key(*t, "fill_audit_interval_s", v.fill_audit_interval_s);
    read_int32_key(*t, "fill_audit_lag_s", v.fill_audit_lag_s);
    read_string_key(*t, "fill_audit_mode", v.fill_audit_mode);
    if (v.fill_audit_interval_s != 0 && v.fill_audit_interval_s < 10) {
      throw_at(
          *t->get("fill_audit_interval_s"),
          fmt::format("venues.{}.fill_audit_interval_s must be 0 (off) or at least {}", name, 10));
    }
    if (v.fill_audit_lag_s < 0) {
      throw_at(*t->get("fill_audit_lag_s"),
               fmt::format("venues.{}.fill_audit_lag_s must be >= 0", name));
    }
    if (v.fill_audit_mode != "report" && v.fill_audit_mode != "book") {
      throw_at(*t->get("fill_audit_mode"),
               fmt::format("venues.{}.fill_audit_mode must be \"report\" or \"book\"", name));
    }

    if (const toml::table* fees = find_subtable(*t, "fees")) {
      check_section_keys(*fees, "venues.*.fees", true);
      read_double_key(*fees, "maker_bps", v.maker_bps);
      read_double_key(*fees, "taker_bps", v.taker_bps);
    }
    if (const toml::table* treasury = find_subtable(*t, "treasury")) {
      read_venue_treasury(*treasury, v);
    }

    // Keys without a row of their own belong to the venue kind; its connector reads them.
    for (const auto& [extra_key, extra_value] : *t) {
      if (find_config_key("venues.*", extra_key.str()) != nullptr) continue;
      const std::string k(extra_key.str());
      v.extra[k] = format_toml_value(extra_value);
      v.extra_lines[k] = extra_value.source().begin.line;
    }
    config.venues.push_back(std::move(v));
  }

  if (config.venues.size() > kMaxVenues) throw_unpositioned("too many venues");
  if (config.engine.threading == "single" && config.venues.size() > 1) {
    throw_unpositioned(
        fmt::format("[engine] threading = \"single\" runs one venue; this configuration has {}",
                    config.venues.size()));
  }
}

void check_pool_membership(const toml::table& venues, const Config& config) {
  uint8_t primaries[kMaxVenueSlots] = {kNoVenue, kNoVenue, kNoVenue, kNoVenue,
                                       kNoVenue, kNoVenue, kNoVenue, kNoVenue};
  for (std::size_t m = 0; m < config.venues.size(); ++m) {
    const VenueConfig& member = config.venues[m];
    if (member.pool_of.empty()) continue;
    const toml::node& at = *venues.get(member.name)->as_table()->get("pool_of");

    const int32_t p = config.venue_index(member.pool_of);
    if (p < 0) {
      throw_at(at,
               fmt::format("venues.{}.pool_of: unknown venue '{}'", member.name, member.pool_of));
    }
    if (static_cast<std::size_t>(p) == m) {
      throw_at(at,
               fmt::format("venues.{}.pool_of: a venue cannot be its own primary", member.name));
    }
    const VenueConfig& primary = config.venues[static_cast<std::size_t>(p)];
    if (!primary.pool_of.empty()) {
      throw_at(at, fmt::format(
                       "venues.{}.pool_of: '{}' is itself a member of pool '{}'; name the primary",
                       member.name, primary.name, primary.pool_of));
    }
    if (member.kind != primary.kind) {
      throw_at(at, fmt::format("venues.{}.pool_of: kind '{}' differs from the primary's '{}'",
                               member.name, member.kind, primary.kind));
    }
    if (member.public_only) {
      throw_at(at, fmt::format("venues.{}: a pool member takes orders; public_only cannot be set",
                               member.name));
    }
    for (const InstrumentConfig& inst : config.instruments) {
      if (inst.venue == member.name) {
        throw_at(at,
                 fmt::format("venues.{}: a pool member has no instruments of its own; put {} on "
                             "the primary '{}'",
                             member.name, inst.symbol, primary.name));
      }
    }
    const VenueSlots pool = find_venue_slots(primaries, static_cast<uint8_t>(p));
    if (pool.count >= kMaxVenueSlots) {
      throw_at(at, fmt::format("venues.{}.pool_of: pool '{}' has more than {} accounts",
                               member.name, primary.name, kMaxVenueSlots));
    }
    primaries[m] = static_cast<uint8_t>(p);
  }
}

void check_pools_and_treasury(const toml::table& root, const Config& config) {
  const PoolPrimaries pools = config.pool_primaries();
  for (std::size_t n = 0; n < config.venues.size(); ++n) {
    const VenueConfig& v = config.venues[n];
    if (!v.treasury.configured) continue;

    // The treasury table's position, when the document has one.
    const toml::node* at = nullptr;
    if (const toml::table* venues = find_subtable(root, "venues")) {
      if (const toml::table* venue = find_subtable(*venues, v.name)) at = venue->get("treasury");
    }
    const auto fail = [&](const std::string& message) {
      if (at != nullptr) throw_at(*at, message);
      throw_unpositioned(message);
    };

    if (!v.pool_of.empty()) {
      fail(fmt::format(
          "venues.{}.treasury: {} is a member of pool '{}'; the treasury goes on the primary",
          v.name, v.name, v.pool_of));
    }
    VenueSlots pool;
    if (pools.any && n < kMaxVenueSlots)
      pool = find_venue_slots(pools.primary, static_cast<uint8_t>(n));
    if (pool.count < 2) {
      fail(fmt::format("venues.{}.treasury: {} has no pool (no [venues.<name>] pool_of = \"{}\")",
                       v.name, v.name, v.name));
    }
    const auto in_pool = [&](std::string_view account) {
      for (uint8_t k = 0; k < pool.count; ++k) {
        if (config.venues[pool.venue[k]].name == account) return true;
      }
      return false;
    };
    for (const auto& [account, weight] : v.treasury.weights) {
      if (!in_pool(account)) {
        fail(fmt::format("venues.{}.treasury.weights: '{}' is not an account of the pool", v.name,
                         account));
      }
    }
    for (const auto& [account, text] : v.treasury.min_free) {
      if (!in_pool(account)) {
        fail(fmt::format("venues.{}.treasury.min_free: '{}' is not an account of the pool", v.name,
                         account));
      }
    }
    if (!v.treasury.weights.empty()) {
      double sum = 0;
      for (uint8_t k = 0; k < pool.count; ++k) {
        const auto it = v.treasury.weights.find(config.venues[pool.venue[k]].name);
        sum += it == v.treasury.weights.end() ? 1.0 : it->second;
      }
      if (!(sum > 0.0)) fail(fmt::format("venues.{}.treasury.weights: all zero", v.name));
    }
  }
}

}  // namespace quovix
