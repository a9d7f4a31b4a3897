#include "quovix/venues/venue_registry.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "quovix/config/config_error.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/paper_venue.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::venues {
namespace {

constexpr std::size_t kInterfaceNameMax = 15;  // IFNAMSIZ less its terminator

struct IfAddrs {
  ifaddrs* list = nullptr;
  ~IfAddrs() {
    if (list != nullptr) ::freeifaddrs(list);
  }
};

// A loopback interface covers every address its netmask covers (127.0.0.2 on lo).
bool ipv4_of_host(const ifaddrs* list, in_addr want) {
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (addr == want.s_addr) return true;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0 && i->ifa_netmask != nullptr) {
      const uint32_t mask =
          reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
      if ((addr & mask) == (want.s_addr & mask)) return true;
    }
  }
  return false;
}

bool ipv6_of_host(const ifaddrs* list, const in6_addr& want) {
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
    if (std::memcmp(&a->sin6_addr, &want, sizeof want) == 0) return true;
  }
  return false;
}

bool interface_has_ip(const ifaddrs* list, std::string_view name) {
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr || name != i->ifa_name) continue;
    if (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) return true;
  }
  return false;
}

std::string registered_list(const std::vector<VenueKind>& registry) {
  std::string out;
  for (const VenueKind& row : registry) {
    if (!out.empty()) out += ", ";
    out += row.kind;
    for (const std::string_view alias : row.aliases) {
      out += ", ";
      out += alias;
    }
  }
  return out;
}

const VenueKeySpec* find_key(const VenueKind& row, std::string_view name) noexcept {
  for (const VenueKeySpec& k : row.keys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

int32_t line_of(const VenueConfig& table, const std::string& key) {
  const auto it = table.extra_lines.find(key);
  return it == table.extra_lines.end() ? 0 : static_cast<int32_t>(it->second);
}

// Steps 4 and 5: every own key is the kind's and has its type; required keys are there.
void check_keys(const VenueConfig& table, const VenueKind& row) {
  for (const auto& [key, value] : table.extra) {
    const VenueKeySpec* spec = find_key(row, key);
    if (spec == nullptr) {
      throw ConfigError("unknown key 'venues." + table.name + "." + key + "' (the " +
                            std::string(row.kind) + " connector does not have it)",
                        line_of(table, key), 1);
    }
    if (!venue_key_value_ok(spec->type, value)) {
      throw ConfigError("'venues." + table.name + "." + key + "' has the wrong type (expected " +
                            std::string(venue_key_type_name(spec->type)) + ")",
                        line_of(table, key), 1);
    }
  }
  for (const VenueKeySpec& k : row.keys) {
    if (k.required == 1 && table.extra.find(k.name) == table.extra.end()) {
      throw ConfigError("missing required key 'venues." + table.name + "." + std::string(k.name) +
                            "'",
                        0, 0);
    }
  }
}

const VenueKind& kind_of(const std::vector<VenueKind>& registry, const VenueConfig& table) {
  const VenueKind* row = find_venue_kind(registry, table.kind);
  if (row == nullptr) {
    throw std::invalid_argument("venue '" + table.name + "': unsupported kind '" + table.kind +
                                "' (registered: " + registered_list(registry) + ")");
  }
  return *row;
}

std::unique_ptr<Venue> make_venue(std::vector<VenueKind>& registry, const VenueConfig& table,
                                  std::size_t index, const VenueFactoryContext& context,
                                  const VenueSetup& setup) {
  register_venue_kinds(registry);
  const VenueKind* row = &kind_of(registry, table);
  const VenueId id{static_cast<uint8_t>(index)};
  // A kind without its connector has no key table: say so rather than "unknown key".
  if (!venue_kind_built(*row)) return row->factory(id, table, context);
  check_keys(table, *row);
  if ((!table.source_ip.empty() || !table.source_interface.empty()) &&
      !row->has(kCapSourceBinding)) {
    throw std::invalid_argument("venues." + table.name + ": connector '" + std::string(row->kind) +
                                "' cannot bind its connections to a source address");
  }
  std::unique_ptr<Venue> venue = row->factory(id, table, context);
  if (venue == nullptr) {
    throw std::invalid_argument("venue '" + table.name + "': the " + std::string(row->kind) +
                                " connector built no venue");
  }
  if (setup.dry_run && !table.public_only && row->has(kCapPaperInDryRun)) {
    venue = std::make_unique<live::PaperVenue>(std::move(venue),
                                               row->capabilities[kCapPaperAmends]);
  }
  return venue;
}

}  // namespace

std::string extra_string(const ConfigTextMap* keys, std::string_view name) {
  if (keys == nullptr) return {};
  const auto it = keys->find(name);
  return it == keys->end() ? std::string() : it->second;
}

int64_t extra_int(const ConfigTextMap* keys, std::string_view name, int64_t fallback) noexcept {
  if (keys == nullptr) return fallback;
  const auto it = keys->find(name);
  if (it == keys->end()) return fallback;
  std::string_view s = it->second;
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) return fallback;
  int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return fallback;
    // Accumulate negatively so that the most negative value fits.
    if (__builtin_mul_overflow(v, int64_t{10}, &v) || __builtin_sub_overflow(v, c - '0', &v)) {
      return fallback;
    }
  }
  if (negative) return v;
  if (v == INT64_MIN) return fallback;
  return -v;
}

void check_stale_dead(std::string_view name, int64_t stale_ms, int64_t dead_ms) {
  if (stale_ms > 0 && stale_ms <= dead_ms) return;
  throw std::invalid_argument("venue '" + std::string(name) +
                              "': require 0 < stale_ms <= dead_ms (stale_ms = " +
                              std::to_string(stale_ms) + ", dead_ms = " + std::to_string(dead_ms) +
                              ")");
}

void check_stale_dead_u32(std::string_view name, int64_t stale_ms, int64_t dead_ms) {
  check_stale_dead(name, stale_ms, dead_ms);
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  for (const auto& [key, value] :
       {std::pair{"stale_ms", stale_ms}, std::pair{"dead_ms", dead_ms}}) {
    if (value > kMax) {
      fail_venue_setting(name, std::string(key) + " " + std::to_string(value) + " is above " +
                                   std::to_string(kMax));
    }
  }
}

namespace {
thread_local SetupWarningCapture* setup_warnings = nullptr;
constexpr char kClampLine[] = "venue '{}': {} {} -> {}";
}  // namespace

SetupWarningCapture::SetupWarningCapture() noexcept : outer_(setup_warnings) {
  setup_warnings = this;
}

SetupWarningCapture::~SetupWarningCapture() { setup_warnings = outer_; }

bool setup_warnings_kept() noexcept { return setup_warnings != nullptr; }

void keep_setup_warning(std::string line) {
  if (setup_warnings != nullptr) setup_warnings->lines.push_back(std::move(line));
}

void keep_start_refusal(std::string message) {
  if (setup_warnings != nullptr) setup_warnings->start_refusals.push_back(std::move(message));
}

void warn_clamp(std::string_view name, std::string_view key, int64_t given, int64_t used) {
  QUOVIX_SETUP_WARN(kClampLine, name, key, given, used);
}

int64_t extra_int_clamped(const ConfigTextMap* keys, std::string_view name, std::string_view key,
                          int64_t fallback, int64_t low, int64_t high) {
  const int64_t given = extra_int(keys, key, fallback);
  const int64_t used = std::clamp(given, low, high);
  if (used != given) warn_clamp(name, key, given, used);
  return used;
}

void fail_venue_setting(std::string_view name, const std::string& what) {
  throw std::invalid_argument("venue '" + std::string(name) + "': " + what);
}

std::string check_source_address(std::string_view source_ip, std::string_view source_interface) {
  if (source_ip.empty() && source_interface.empty()) return {};
  if (!source_ip.empty() && !source_interface.empty()) {
    return "source_ip and source_interface are exclusive: name one";
  }
  const std::string ip(source_ip);
  in_addr v4{};
  in6_addr v6{};
  int family = 0;
  if (!ip.empty()) {
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
      family = AF_INET;
    } else if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
      family = AF_INET6;
    } else {
      return "source_ip '" + ip + "' is not an IPv4 or IPv6 address";
    }
  }
  const std::string name(source_interface);
  if (name.size() > kInterfaceNameMax) {
    return "source_interface '" + name + "' is longer than an interface name can be";
  }
  IfAddrs addrs;
  if (::getifaddrs(&addrs.list) != 0) return "cannot list this host's addresses (getifaddrs failed)";
  if (family == AF_INET) {
    if (!ipv4_of_host(addrs.list, v4)) return "source_ip " + ip + " is not an address of this host";
    return {};
  }
  if (family == AF_INET6) {
    if (!ipv6_of_host(addrs.list, v6)) return "source_ip " + ip + " is not an address of this host";
    return {};
  }
  if (interface_has_ip(addrs.list, name)) return {};
  if (::if_nametoindex(name.c_str()) != 0) {
    return "source_interface " + name + " has no IPv4 or IPv6 address";
  }
  return "source_interface " + name + " does not exist on this host";
}

VenueFactoryContext make_factory_context(std::span<const VenueConfig> tables, std::size_t index,
                                         const VenueSetup& setup) {
  const VenueConfig& table = tables[index];
  VenueFactoryContext c;
  c.orders_off = setup.dry_run || table.public_only ? 1 : 0;
  c.record_dir = setup.record_dir;
  c.state_dir = setup.state_dir;
  c.busy_spin = setup.busy_spin ? 1 : 0;
  for (std::size_t i = 0; i < tables.size() && !table.pool_of.empty(); ++i) {
    if (tables[i].name == table.pool_of) {
      c.pool_primary = static_cast<uint8_t>(i < 255 ? i : 255);
      break;
    }
  }
  bool named = !table.pool_of.empty();
  for (std::size_t i = 0; i < tables.size() && !named; ++i) {
    named = i != index && tables[i].pool_of == table.name;
  }
  c.in_pool = named ? 1 : 0;
  return c;
}

std::string check_ca_file(const std::string& ca_file) {
  if (ca_file.empty()) return {};
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return "cannot check '" + ca_file + "': out of memory";
  ERR_clear_error();
  const bool loaded = X509_STORE_load_file(store, ca_file.c_str()) == 1;
  X509_STORE_free(store);
  if (loaded) return {};
  char reason[256] = "no certificate in it";
  if (const unsigned long e = ERR_peek_last_error(); e != 0) {
    ERR_error_string_n(e, reason, sizeof reason);
  }
  ERR_clear_error();
  return "cannot load '" + ca_file + "' as PEM certificates (" + reason + ")";
}

void check_venue_keys(std::vector<VenueKind>& registry, const VenueConfig& table) {
  register_venue_kinds(registry);
  const VenueKind& row = kind_of(registry, table);
  if (venue_kind_built(row)) check_keys(table, row);
}

namespace {

// Every check before the venue's first request, and the venue they let through.
VenueBuild make_checked_venue(std::vector<VenueKind>& registry,
                              std::span<const VenueConfig> tables, std::size_t index,
                              const VenueSetup& setup) {
  VenueBuild out;
  const VenueConfig& table = tables[index];
  if (std::string e = check_source_address(table.source_ip, table.source_interface); !e.empty()) {
    out.exit_code = 3;
    out.message = "venues." + table.name + ": " + e;
    return out;
  }
  if (std::string e = check_ca_file(table.ca_file); !e.empty()) {
    out.exit_code = 3;
    out.message = "venues." + table.name + ".ca_file: " + e;
    return out;
  }
  try {
    out.venue =
        make_venue(registry, table, index, make_factory_context(tables, index, setup), setup);
  } catch (const std::exception& e) {
    out.exit_code = 3;
    out.message = e.what();
  }
  return out;
}

}  // namespace

VenueBuild check_venue(std::vector<VenueKind>& registry, std::span<const VenueConfig> tables,
                       std::size_t index, const VenueSetup& setup) {
  VenueBuild out = make_checked_venue(registry, tables, index, setup);
  // Built and dropped: a factory reads and checks the table without a word to the venue.
  out.venue.reset();
  return out;
}

VenueBuild build_venue(std::vector<VenueKind>& registry, std::span<const VenueConfig> tables,
                       std::size_t index, const VenueSetup& setup, InstrumentTable& instruments) {
  VenueBuild out = make_checked_venue(registry, tables, index, setup);
  if (out.exit_code != 0) return out;
  try {
    VenueOutcome<Nothing> loaded = out.venue->load_reference_data(instruments);
    if (!loaded) {
      out.exit_code = out.venue->start_refused() ? 3 : 4;
      out.message = std::move(loaded.error);
      out.venue.reset();
    }
  } catch (const std::exception& e) {
    out.venue.reset();
    out.exit_code = 3;
    out.message = e.what();
  }
  return out;
}

}  // namespace quovix::venues
