// Writes docs/reference/configuration.md from the loader's key table, or checks that the
// committed file is what the table produces.
//
//   quovix_gen_config_reference                 print the reference
//   quovix_gen_config_reference --write FILE    write it to FILE
//   quovix_gen_config_reference --check FILE    exit 1 when FILE differs

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/config_keys.hpp"
#include "quovix/config/venue_kinds.hpp"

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
         "| Kind | Aliases | Needs API keys | Description |\n|---|---|---|---|\n";
  for (const quovix::venues::VenueKind& k : kinds) {
    std::string aliases;
    for (const std::string_view a : k.aliases)
      aliases += (aliases.empty() ? "`" : ", `") + std::string(a) + "`";
    out << "| `" << k.kind << "` | " << aliases << " | " << (k.needs_api_keys() ? "yes" : "no")
        << " | " << cell(k.description) << " |\n";
  }
  return out.str();
}

bool read_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string doc = render();
  if (argc == 1) {
    std::cout << doc;
    return 0;
  }
  const std::string mode = argv[1];
  if (argc != 3 || (mode != "--write" && mode != "--check")) {
    std::fprintf(stderr, "usage: %s [--write FILE | --check FILE]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[2];
  if (mode == "--write") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << doc;
    if (!out.flush()) {
      std::fprintf(stderr, "%s: cannot write '%s'\n", argv[0], path.c_str());
      return 1;
    }
    return 0;
  }
  std::string committed;
  if (!read_file(path, committed)) {
    std::fprintf(stderr, "%s: cannot read '%s'\n", argv[0], path.c_str());
    return 1;
  }
  if (committed != doc) {
    std::fprintf(stderr,
                 "%s is out of date: it differs from the configuration key table.\n"
                 "Regenerate it with:\n  %s --write %s\n",
                 path.c_str(), argv[0], path.c_str());
    return 1;
  }
  return 0;
}
