#pragma once
// A configuration checked as a session's start checks it, without a session: the file loaded,
// the instruments built, the secrets' references and each venue's table read by its
// connector (its kind and keys, its own rules, which network it trades on) and then dropped.
// Nothing is sent to a venue and nothing is written.

#include <string>
#include <vector>

namespace quovix {
struct Config;
}

namespace quovix::py_live {

struct HostCheck {
  // The start's code: 0 it would pass its settings, 2 a reference it could not resolve (a
  // variable not set), 4 a key the venue cannot read, refused before its first request,
  // 3 any other refusal.
  int exit_code = 0;
  std::vector<std::string> errors;  // each as a start prints it after "<program>: "
  std::vector<std::string> warnings;  // each as a start logs it at WARN: a setting it moves
  std::vector<std::string> notes;     // what the check could not see, and why
  // Per passing table: "venues.<name> (<kind>): <network> — <host>, <host>", the network
  // named as the venue's connect line names it ("test network", "local", "PRODUCTION (<host>)").
  std::vector<std::string> venues;
};

// The check of the file at path as a start (dry_run: a dry run's) would run it, with the
// variables as this process sees them: a reference a start could not resolve is refused in
// the start's words.
HostCheck check_host_config(const std::string& path, bool dry_run, bool allow_inline_secrets);

// Every venue table's kind and own keys against the connectors this program links:
// std::invalid_argument "venue '<name>': unsupported kind ..." or the ConfigError of an
// unknown key, a value of the wrong type or a missing required key.
void check_host_venue_keys(const Config& config);

}  // namespace quovix::py_live
