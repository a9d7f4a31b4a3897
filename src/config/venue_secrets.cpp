// ${NAME} references in venue settings: expansion, the inline-secret rule, and the
// per-venue resolution a live session runs before it builds its venues.

#include "quovix/config/venue_secrets.hpp"

#include <cstdio>
#include <cstdlib>

#include <utility>

#include "quovix/config/config.hpp"
#include "quovix/config/config_error.hpp"
#include "quovix/config/venue_kinds.hpp"

namespace quovix {
namespace {

constexpr const char* kProgram = "quovix";

bool has_reference(std::string_view text) noexcept {
  return text.find("${") != std::string_view::npos;
}

// One or more ${NAME} with non-empty names and nothing around them.
bool only_references(std::string_view text) noexcept {
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "${") != 0) return false;
    const std::size_t close = text.find('}', i + 2);
    if (close == std::string_view::npos || close == i + 2) return false;
    i = close + 1;
  }
  return true;
}

bool is_credential_key(std::string_view key) noexcept {
  return key == "api_key" || key == "api_secret" || key == "api_passphrase";
}

}  // namespace

EnvExpansion expand_env(std::string_view text) {
  EnvExpansion result;
  std::string out;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (text[i] == '$' && i + 1 < n && text[i + 1] == '{') {
      const std::size_t close = i + 2 < n ? text.find('}', i + 2) : std::string_view::npos;
      if (close == std::string_view::npos) {
        result.text = "unterminated ${ in '" + std::string(text) + "'";
        return result;
      }
      const std::string name(text.substr(i + 2, close - i - 2));
      const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
      if (value == nullptr) {
        result.text = name;
        return result;
      }
      out += value;
      i = close + 1;
      continue;
    }
    out += text[i++];
  }
  result.ok = true;
  result.text = std::move(out);
  return result;
}

bool has_unterminated_reference(std::string_view text) noexcept {
  std::size_t i = text.find("${");
  while (i != std::string_view::npos) {
    const std::size_t close = text.find('}', i + 2);
    if (close == std::string_view::npos) return true;
    i = text.find("${", close + 1);
  }
  return false;
}

bool looks_like_inline_secret(std::string_view key, std::string_view value) noexcept {
  // Credentials must come from the environment, whatever their length.
  if (is_credential_key(key)) return !value.empty() && !only_references(value);
  static constexpr std::string_view kWords[] = {"secret", "key", "token", "password", "passphrase"};
  bool named = false;
  for (const std::string_view w : kWords) named = named || key.find(w) != std::string_view::npos;
  return named && value.size() > 32 && !has_reference(value);
}

std::string expansion_failure(const EnvExpansion& failed) {
  if (failed.text.starts_with("unterminated ${")) return escape_control_bytes(failed.text);
  if (failed.text.empty()) return "an empty ${} names no environment variable";
  return "environment variable " + escape_control_bytes(failed.text) + " is not set";
}

namespace {

// "venues.<name>.<key>: <failure>", or empty when the value expanded in place.
std::string expand_setting(std::string_view venue, std::string_view key, std::string& value) {
  if (!has_reference(value)) return {};
  EnvExpansion e = expand_env(value);
  if (e.ok) {
    value = std::move(e.text);
    return {};
  }
  return "venues." + escape_control_bytes(venue) + "." + escape_control_bytes(key) + ": " +
         expansion_failure(e);
}

}  // namespace

bool expand_venue_key(const SecretContext& context, std::string_view key, std::string& value) {
  const std::string failure = expand_setting(context.venue, key, value);
  if (failure.empty()) return true;
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(context.program.size()),
               context.program.data(), failure.c_str());
  return false;
}

std::string resolve_venue_references(VenueConfig& v, const std::vector<venues::VenueKind>& kinds,
                                     bool dry_run) {
  const std::string name = escape_control_bytes(v.name);
  for (const auto& [key, field] : {std::pair<const char*, std::string*>{"ws_url", &v.ws_url},
                                   {"ws_api_url", &v.ws_api_url},
                                   {"rest_url", &v.rest_url},
                                   {"ca_file", &v.ca_file}}) {
    std::string failure = expand_setting(v.name, key, *field);
    if (!failure.empty()) return failure;
  }

  for (const auto& [key, field] : {std::pair<const char*, std::string*>{"api_key", &v.api_key},
                                   {"api_secret", &v.api_secret},
                                   {"api_passphrase", &v.api_passphrase}}) {
    if (!has_reference(*field)) continue;
    EnvExpansion e = expand_env(*field);
    if (e.ok) {
      *field = std::move(e.text);
    } else if (dry_run) {
      field->clear();
    } else {
      return "venue '" + name + "' needs API keys: " + expansion_failure(e) + " (venues." + name +
             "." + key + "). Export it, or run with --dry-run for public market data only.";
    }
  }

  for (auto& [key, text] : v.extra) {
    std::string failure = expand_setting(v.name, key, text);
    if (!failure.empty()) return failure;
  }

  const auto key_type = v.extra.find("key_type");
  const bool ed25519 = key_type != v.extra.end() && key_type->second == "ed25519";
  const auto md_format = v.extra.find("md_format");
  const bool sbe = md_format != v.extra.end() && md_format->second == "sbe";
  const venues::VenueKind* kind = venues::find_venue_kind(kinds, v.kind);

  if (dry_run || v.public_only) {
    // Binary market data signs its subscription with the API key.
    if (!sbe) v.api_key.clear();
    v.api_secret.clear();
    v.api_passphrase.clear();
    return {};
  }
  if (kind != nullptr && !kind->needs_api_keys()) return {};
  if (v.api_key.empty() || (v.api_secret.empty() && !ed25519)) {
    return "venue '" + name +
           "' has no api_key/api_secret. Set them via ${ENV} references, or run with --dry-run "
           "for public market data only.";
  }
  return {};
}

bool Config::resolve_venue_secrets(bool dry_run) {
  auto& kinds = venues::venue_kinds();
  venues::register_venue_kinds(kinds);
  for (VenueConfig& v : venues) {
    const std::string failure = resolve_venue_references(v, kinds, dry_run);
    if (!failure.empty()) {
      std::fprintf(stderr, "%s: %s\n", kProgram, failure.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace quovix
