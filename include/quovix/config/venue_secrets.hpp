#pragma once
// ${NAME} references to environment variables in venue settings, and the rule that
// refuses credentials pasted into the file.

#include <string>
#include <string_view>
#include <vector>

namespace quovix {

struct VenueConfig;
namespace venues {
struct VenueKind;
}

struct EnvExpansion {
  bool ok = false;
  // The expanded text; on failure the name of the variable that is not set (possibly
  // empty), or "unterminated ${ in '<input>'".
  std::string text;
};

// Replaces every ${NAME} by the variable's value (never expanded again). No escapes, no
// defaults, no nesting.
EnvExpansion expand_env(std::string_view text);

// api_key, api_secret and api_passphrase: any non-empty value that is not made only of
// ${NAME} references. Other keys naming a secret (secret, key, token, password,
// passphrase): a value longer than 32 bytes without "${".
bool looks_like_inline_secret(std::string_view key, std::string_view value) noexcept;

// True when some "${" has no "}" after it, the case expand_env reports as unterminated.
bool has_unterminated_reference(std::string_view text) noexcept;

// Who a message is about: the program word and the venue's name.
struct SecretContext {
  std::string_view program;
  std::string_view venue;
};

// Why a failed expansion failed, for a message: "environment variable <NAME> is not set",
// "unterminated ${ in '<input>'" or "an empty ${} names no environment variable".
std::string expansion_failure(const EnvExpansion& failed);

// Expands value in place when it holds "${"; false after the line "<program>: venues.<venue>.
// <key>: <expansion_failure>" on standard error when a reference cannot be expanded.
bool expand_venue_key(const SecretContext& context, std::string_view key, std::string& value);

// One venue's references and credentials resolved as a session resolves them before it
// builds the venue: URLs, the three credentials (emptied in a dry run when unset), the kind's
// own keys, then the rule that a keyed venue has its keys. Empty when the venue may start,
// else the refusal without the program word; the session prints it, a check reports it.
std::string resolve_venue_references(VenueConfig& v, const std::vector<venues::VenueKind>& kinds,
                                     bool dry_run);

}  // namespace quovix
