// Relative session paths against the configuration file's directory.

#include "quovix/live/session_paths.hpp"

#include <filesystem>

#include "quovix/config/config.hpp"

namespace quovix::live {

std::string resolve_against(const std::string& base, const std::string& path) {
  if (base.empty() || (!path.empty() && path.front() == '/')) return path;
  if (path.empty()) return base;
  return (std::filesystem::path(base) / path).lexically_normal().string();
}

void resolve_session_paths(Config& config, std::string& status) {
  const std::string& base = config.base_dir;
  if (base.empty()) return;
  EngineConfig& e = config.engine;
  e.journal_dir = resolve_against(base, e.journal_dir);
  // Empty stays empty: the session derives these from journal_dir.
  if (!e.lock_file.empty()) e.lock_file = resolve_against(base, e.lock_file);
  if (!e.kill_file.empty()) e.kill_file = resolve_against(base, e.kill_file);
  if (!e.epoch_file.empty()) e.epoch_file = resolve_against(base, e.epoch_file);
  if (!e.state_dir.empty()) e.state_dir = resolve_against(base, e.state_dir);
  if (auto at = config.storage.values.find("path");
      at != config.storage.values.end() && !at->second.empty()) {
    at->second = resolve_against(base, at->second);
  }
  if (!status.empty()) status = resolve_against(base, status);
}

}  // namespace quovix::live
