#pragma once
// One configuration is one instance wherever it is started: the session's relative paths
// resolve against the directory of the configuration file, not the working directory.

#include <string>

namespace quovix {
struct Config;
}  // namespace quovix

namespace quovix::live {

// path when it is absolute or base is empty, else base + "/" + path (lexically normal).
std::string resolve_against(const std::string& base, const std::string& path);

// Rewrites [engine] journal_dir (empty: the base itself), lock_file, kill_file, epoch_file,
// [storage] path and the status option when relative, against config.base_dir. A
// configuration given as text (base_dir empty) keeps them: the working directory decides.
void resolve_session_paths(Config& config, std::string& status);

}  // namespace quovix::live
