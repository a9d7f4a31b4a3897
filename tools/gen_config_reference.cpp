// Writes docs/reference/configuration.md from the loader's key table, or checks that the
// committed file is what the table produces. With --venues DIR it does the same for the key
// section of each venue guide DIR/<kind>.md: the text between the two marker lines comes
// from the common venue keys and the kind's own key table; the prose around it is left alone.
// A kind's key row shows the reader's default where its help names none, and a help that
// names another default than the reader's fails both modes.
//
//   quovix_gen_config_reference                             print the reference
//   quovix_gen_config_reference --write FILE [--venues DIR] write it (and the guides' keys)
//   quovix_gen_config_reference --check FILE [--venues DIR] exit 1 when any differs

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/config_keys.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/live/session_kinds.hpp"
#include "quovix/venues/keys/venue_keys.hpp"

namespace {

using quovix::ConfigKey;

std::string heading_of(std::string_view section) {
  if (section == "instruments[]") return "[[instruments]]";
  std::string out = "[";
  std::size_t start = 0;
  std::string_view parent;
  while (start <= section.size()) {
    const std::size_t dot = section.find('.', start);
    const std::string_view part =
        section.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (start > 0) out += '.';
    if (part == "*") {
      if (parent == "venues") {
        out += "<name>";
      } else if (parent == "underlying") {
        out += "<BASE>";
      } else if (parent == "shared") {
        out += "\"<venue:symbol>\"";
      } else {
        out += "<table>";
      }
    } else {
      out += part;
    }
    parent = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out + "]";
}

// Table cells: a '|' would end the cell and "<name>" would read as markup.
std::string cell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The help text without its trailing "(default ...)", and that default.
std::pair<std::string_view, std::string_view> split_default(std::string_view help) {
  constexpr std::string_view kOpen = "(default ";
  const std::size_t at = help.rfind(kOpen);
  if (at == std::string_view::npos || help.empty() || help.back() != ')') return {help, {}};
  std::string_view text = help.substr(0, at);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return {text, help.substr(at + kOpen.size(), help.size() - at - kOpen.size() - 1)};
}

std::string render() {
  std::ostringstream out;
  out << "# Configuration reference\n\n"
         "<!-- Generated from the loader's key table by tools/gen_config_reference.cpp; do not "
         "edit.\n"
         "     Regenerate: quovix_gen_config_reference --write docs/reference/configuration.md "
         "-->\n\n"
         "One TOML file configures a live session and the simulator. Its root sections are ";
  const auto roots = quovix::config_root_sections();
  for (std::size_t i = 0; i < roots.size(); ++i) {
    out << (i == 0 ? "" : i + 1 == roots.size() ? " and " : ", ") << '`' << roots[i] << '`';
  }
  out << ". Any other root section is refused, and so is any key this reference does not list, "
         "except in a `[venues.<name>]` table: there, keys without a row of their own belong to "
         "the venue's connector and are kept as text for it.\n\n"
         "Types: `string`; `integer`; `number` (an integer or a floating-point value, never nan "
         "or inf); `boolean`; `integer array` and `string array` (an empty array is either); "
         "`table`; `any` (decimals are of this type: write them as strings or as numbers, at most "
         "8 decimal places). Integer keys are range-checked against the width of their field.\n";

  std::vector<std::string_view> sections;
  for (const ConfigKey& row : quovix::config_keys()) {
    bool seen = false;
    for (const std::string_view s : sections) seen = seen || s == row.section;
    if (!seen) sections.push_back(row.section);
  }
  for (const std::string_view section : sections) {
    out << "\n## `" << heading_of(section) << "`\n\n"
        << "| Key | Type | Required | Default | Description |\n"
        << "|---|---|---|---|---|\n";
    for (const ConfigKey& row : quovix::config_keys()) {
      if (row.section != section) continue;
      const auto [text, def] = split_default(row.help);
      out << "| " << (row.key == "*" ? std::string("any key") : "`" + std::string(row.key) + "`")
          << " | " << quovix::config_kind_word(row.kind) << " | "
          << (row.required != 0 ? "yes" : "") << " | " << cell(def) << " | " << cell(text)
          << " |\n";
    }
  }

  for (const std::string_view root : roots) {
    bool has_rows = false;
    for (const ConfigKey& row : quovix::config_keys()) {
      const std::string_view s = row.section;
      has_rows = has_rows || s == root ||
                 (s.size() > root.size() && s.substr(0, root.size()) == root &&
                  (s[root.size()] == '.' || s[root.size()] == '['));
    }
    if (!has_rows) {
      out << "\n## `[" << root
          << "]`\n\nNot checked by the loader: every key and sub-table is kept "
          << "as text for the section's consumer.\n";
    }
  }

  std::vector<quovix::venues::VenueKind> kinds;
  quovix::venues::register_venue_kinds(kinds);
  out << "\n## Connectors\n\n"
         "The `kind` of a `[venues.<name>]` table names one of these connectors (or an alias). "
         "A venue whose connector needs API keys must have `api_key` and `api_secret` (both as "
         "${ENV_VAR} references) unless the session runs dry or the venue is `public_only`.\n\n"
         "| Kind | Aliases | Needs API keys | Description | Guide |\n|---|---|---|---|---|\n";
  for (const quovix::venues::VenueKind& k : kinds) {
    std::string aliases;
    for (const std::string_view a : k.aliases)
      aliases += (aliases.empty() ? "`" : ", `") + std::string(a) + "`";
    out << "| `" << k.kind << "` | " << aliases << " | " << (k.needs_api_keys() ? "yes" : "no")
        << " | " << cell(k.description) << " | [" << k.kind << "](../venues/" << k.kind
        << ".md) |\n";
  }
  return out.str();
}

constexpr std::string_view kBeginKeys =
    "<!-- BEGIN generated keys: quovix_gen_config_reference --write "
    "docs/reference/configuration.md --venues docs/venues -->\n";
constexpr std::string_view kEndKeys = "<!-- END generated keys -->\n";

// What the reader does with an integer outside the row's range, as the Range column says it.
std::string range_text(const quovix::venues::VenueKeySpec& k) {
  using quovix::venues::VenueKeyRange;
  const std::string span = std::to_string(k.low) + " to " + std::to_string(k.high);
  switch (k.range) {
    case VenueKeyRange::Clamp:
      return span + ", clamped (WARN)";
    case VenueKeyRange::OffOrClamp:
      return "0 or less: off; else " + span + ", clamped (WARN)";
    case VenueKeyRange::Raise:
      return "raised to at least " + std::to_string(k.low);
    case VenueKeyRange::Refuse:
      return span + ", else refused";
    default:
      return {};
  }
}

// A kind's own key: the Default column is what the help names, else the reader's default.
// A key the factory itself refuses to go without says "(required)" at the end of its help.
void venue_key_row(std::ostringstream& out, const quovix::venues::VenueKeySpec& k) {
  auto [text, named] = split_default(k.help);
  constexpr std::string_view kRequired = " (required)";
  const bool factory_required = text.ends_with(kRequired);
  if (factory_required) text.remove_suffix(kRequired.size());
  const std::string def =
      named.empty() ? quovix::venues::venue_key_default_text(k) : std::string(named);
  const std::string required = k.required != 0 || factory_required ? std::string("yes")
                               : !k.required_when.empty() ? "yes, " + std::string(k.required_when)
                                                          : std::string("no");
  out << "| `" << k.name << "` | " << quovix::venues::venue_key_type_name(k.type) << " | "
      << required << " | " << cell(def) << " | "
      << cell(range_text(k)) << " | " << cell(text) << " |\n";
}

// Whether a common key is required of this kind, as a start checks it: the keys (the
// passphrase too where the kind has one) unless the session runs dry or the table is
// public_only; a kind with key_type needs no api_secret with an Ed25519 key.
std::string common_required(const quovix::venues::VenueKind& kind, const ConfigKey& row) {
  if (row.required != 0) return "yes";
  if (!kind.needs_api_keys()) return "no";
  constexpr std::string_view kUnlessDry = "yes, unless a dry run or `public_only`";
  if (row.key == "api_key") return std::string(kUnlessDry);
  if (row.key == "api_secret") {
    return quovix::venues::find_venue_key(kind.keys, "key_type") != nullptr
               ? "yes, unless a dry run, `public_only` or `key_type = \"ed25519\"`"
               : std::string(kUnlessDry);
  }
  if (row.key == "api_passphrase" && kind.has(quovix::venues::kCapNeedsPassphrase)) {
    return std::string(kUnlessDry);
  }
  return "no";
}

// Rows whose help names a default other than the one the factory reads, as "<kind>.<key>:
// help says <named>, reader uses <default>" lines; empty when every help agrees.
std::string default_mismatches(const quovix::venues::VenueKind& kind) {
  std::string out;
  for (const quovix::venues::VenueKeySpec& k : kind.keys) {
    const std::string def = quovix::venues::venue_key_default_text(k);
    const std::string_view named = split_default(k.help).second;
    if (def.empty() || named.empty()) continue;
    // The default may be followed by a remark: "10, the venue's filter", "0: off", "8; ...".
    const bool agrees = named.substr(0, def.size()) == def &&
                        (named.size() == def.size() || named[def.size()] == ',' ||
                         named[def.size()] == ';' || named[def.size()] == ':');
    if (!agrees) {
      out += std::string(kind.kind) + "." + std::string(k.name) + ": the help says \"" +
             std::string(named) + "\", the reader uses " + def + "\n";
    }
  }
  return out;
}

// The generated key section of one kind's guide, markers included.
std::string render_venue_keys(const quovix::venues::VenueKind& kind) {
  std::ostringstream out;
  out << kBeginKeys << "\n`kind = \"" << kind.kind << "\"`";
  for (const std::string_view a : kind.aliases) out << " (or `\"" << a << "\"`)";
  out << ". "
      << (!kind.needs_api_keys() ? "The connector takes no API keys."
          : kind.has(quovix::venues::kCapNeedsPassphrase)
              ? "`api_key`, `api_secret` and `api_passphrase` are required unless the session "
                "runs dry or the table is `public_only`."
              : "`api_key` and `api_secret` are required unless the session runs dry or the "
                "table is `public_only`.")
      << "\n\nThe keys of this kind (any other key of the table is refused). Range: what the "
         "connector does with an integer outside it.\n\n"
      << "| Key | Type | Required | Default | Range | Description |\n|---|---|---|---|---|---|\n";
  for (const quovix::venues::VenueKeySpec& k : kind.keys) {
    venue_key_row(out, k);
  }
  out << "\nThe keys every `[venues.<name>]` table takes:\n\n"
      << "| Key | Type | Required | Default | Description |\n|---|---|---|---|---|\n";
  for (const ConfigKey& row : quovix::config_keys()) {
    if (row.section != "venues.*" || row.key == "kind") continue;
    const auto [text, def] = split_default(row.help);
    out << "| `" << row.key << "` | " << quovix::config_kind_word(row.kind) << " | "
        << common_required(kind, row) << " | " << cell(def) << " | " << cell(text) << " |\n";
  }
  out << "\nThe `fees` and `treasury` sub-tables: "
         "[configuration reference](../reference/configuration.md).\n\n"
      << kEndKeys;
  return out.str();
}

// text with its marked key section replaced by keys; false when the markers are missing.
bool splice_keys(const std::string& text, const std::string& keys, std::string& out) {
  const std::size_t begin = text.find(kBeginKeys);
  if (begin == std::string::npos) return false;
  const std::size_t end = text.find(kEndKeys, begin);
  if (end == std::string::npos) return false;
  out = text.substr(0, begin) + keys + text.substr(end + kEndKeys.size());
  return true;
}

bool read_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return !in.bad();
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Writes or checks one venue guide per kind; prints what is wrong and returns false.
bool venue_guides(const char* program, const std::string& dir, bool write) {
  std::vector<quovix::venues::VenueKind> kinds;
  quovix::live::register_session_venue_kinds(kinds);
  bool ok = true;
  for (const quovix::venues::VenueKind& kind : kinds) {
    if (const std::string wrong = default_mismatches(kind); !wrong.empty()) {
      std::fprintf(stderr, "%s: key help and key table disagree on defaults:\n%s", program,
                   wrong.c_str());
      ok = false;
    }
    const std::string path = dir + "/" + std::string(kind.kind) + ".md";
    std::string committed;
    if (!read_file(path, committed)) {
      std::fprintf(stderr, "%s: cannot read the guide of venue kind '%.*s', '%s'\n", program,
                   static_cast<int>(kind.kind.size()), kind.kind.data(), path.c_str());
      ok = false;
      continue;
    }
    std::string wanted;
    if (!splice_keys(committed, render_venue_keys(kind), wanted)) {
      std::fprintf(stderr, "%s: '%s' has no generated key section (a line \"%.*s\" and a line "
                   "\"%.*s\" after it)\n", program, path.c_str(),
                   static_cast<int>(kBeginKeys.size() - 1), kBeginKeys.data(),
                   static_cast<int>(kEndKeys.size() - 1), kEndKeys.data());
      ok = false;
      continue;
    }
    if (write) {
      if (wanted != committed && !write_file(path, wanted)) {
        std::fprintf(stderr, "%s: cannot write '%s'\n", program, path.c_str());
        ok = false;
      }
    } else if (wanted != committed) {
      std::fprintf(stderr,
                   "%s: its key section differs from the key tables of venue kind '%.*s'.\n",
                   path.c_str(), static_cast<int>(kind.kind.size()), kind.kind.data());
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string doc = render();
  if (argc == 1) {
    std::cout << doc;
    return 0;
  }
  const std::string mode = argv[1];
  const bool with_venues = argc == 5 && std::string_view(argv[3]) == "--venues";
  if ((argc != 3 && !with_venues) || (mode != "--write" && mode != "--check")) {
    std::fprintf(stderr, "usage: %s [--write FILE [--venues DIR] | --check FILE [--venues DIR]]\n",
                 argv[0]);
    return 2;
  }
  const std::string path = argv[2];
  const bool venues_ok = !with_venues || venue_guides(argv[0], argv[4], mode == "--write");
  if (mode == "--write") {
    if (!write_file(path, doc)) {
      std::fprintf(stderr, "%s: cannot write '%s'\n", argv[0], path.c_str());
      return 1;
    }
    return venues_ok ? 0 : 1;
  }
  std::string committed;
  if (!read_file(path, committed)) {
    std::fprintf(stderr, "%s: cannot read '%s'\n", argv[0], path.c_str());
    return 1;
  }
  bool ok = venues_ok;
  if (committed != doc) {
    std::fprintf(stderr, "%s is out of date: it differs from the configuration key table.\n",
                 path.c_str());
    ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "Regenerate with:\n  %s --write %s%s%s\n", argv[0], path.c_str(),
                 with_venues ? " --venues " : "", with_venues ? argv[4] : "");
    return 1;
  }
  return 0;
}
