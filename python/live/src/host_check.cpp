#include "host_check.hpp"

#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "quovix/config/config.hpp"
#include "quovix/config/config_error.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/config/risk_limits.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/config/venue_secrets.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::py_live {
namespace {

constexpr std::string_view kSecretKeys[] = {"api_key", "api_secret", "api_passphrase"};

bool has_reference(std::string_view text) noexcept {
  return text.find("${") != std::string_view::npos;
}

std::string* secret_field(VenueConfig& v, std::string_view key) {
  if (key == "api_key") return &v.api_key;
  if (key == "api_secret") return &v.api_secret;
  return &v.api_passphrase;
}

// A reference that must resolve for the venue to start at all; false with the start's message.
bool expand_setting(const VenueConfig& v, std::string_view key, std::string& value,
                    HostCheck& out) {
  if (!has_reference(value)) return true;
  EnvExpansion e = expand_env(value);
  if (e.ok) {
    value = std::move(e.text);
    return true;
  }
  out.errors.push_back("venues." + v.name + "." + std::string(key) + ": environment variable " +
                       e.text + " is not set");
  return false;
}

// The secrets of one table as a start resolves them, except that a variable not set here is
// a note, and the table is then checked without its keys.
bool resolve_secrets(VenueConfig& v, const std::vector<venues::VenueKind>& kinds, bool dry_run,
                     HostCheck& out) {
  bool ok = true;
  for (const auto& [key, field] : {std::pair<const char*, std::string*>{"ws_url", &v.ws_url},
                                   {"ws_api_url", &v.ws_api_url},
                                   {"rest_url", &v.rest_url},
                                   {"ca_file", &v.ca_file}}) {
    ok = expand_setting(v, key, *field, out) && ok;
  }
  for (auto& [key, text] : v.extra) ok = expand_setting(v, key, text, out) && ok;

  const bool orders_off = dry_run || v.public_only;
  const auto md_format = v.extra.find("md_format");
  // Binary market data signs its subscription with the API key.
  const bool sbe = md_format != v.extra.end() && md_format->second == "sbe";
  bool unset = false;
  for (const std::string_view key : kSecretKeys) {
    std::string& field = *secret_field(v, key);
    if (!has_reference(field)) continue;
    EnvExpansion e = expand_env(field);
    if (e.ok) {
      field = std::move(e.text);
    } else {
      field.clear();
      unset = unset || !orders_off;
    }
  }
  const venues::VenueKind* kind = venues::find_venue_kind(kinds, v.kind);
  if (orders_off) {
    if (!sbe) v.api_key.clear();
    v.api_secret.clear();
    v.api_passphrase.clear();
    return ok;
  }
  if (unset) {
    out.notes.push_back("venues." + v.name +
                        ": a secret's environment variable is not set here; the table is "
                        "checked without its API keys");
    return ok;
  }
  if (kind != nullptr && !kind->needs_api_keys()) return ok;
  const auto key_type = v.extra.find("key_type");
  const bool ed25519 = key_type != v.extra.end() && key_type->second == "ed25519";
  if (v.api_key.empty() || (v.api_secret.empty() && !ed25519)) {
    out.errors.push_back("venue '" + v.name +
                         "' has no api_key/api_secret. Set them via ${ENV} references, or run "
                         "with --dry-run for public market data only.");
    return false;
  }
  return ok;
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
    out.exit_code = 3;
    return out;
  }

  std::vector<venues::VenueKind> kinds;
  live::register_session_venue_kinds(kinds);
  venues::VenueSetup setup;
  setup.dry_run = dry_run;
  for (std::size_t i = 0; i < config.venues.size(); ++i) {
    VenueConfig& v = config.venues[i];
    try {
      venues::check_venue_keys(kinds, v);
    } catch (const std::exception& e) {
      out.errors.emplace_back(e.what());
      continue;
    }
    if (!resolve_secrets(v, kinds, dry_run, out)) continue;
    const venues::VenueBuild checked = venues::check_venue(kinds, config.venues, i, setup);
    if (checked.exit_code != 0) out.errors.push_back(checked.message);
  }
  if (!out.errors.empty()) out.exit_code = 3;
  return out;
}

}  // namespace quovix::py_live
