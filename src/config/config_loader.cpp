// From a file or a text to a checked Config: hash, TOML parse, root sections, then each
// section in a fixed order. Any failure is a ConfigError; nothing partial escapes.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "config_shape.hpp"
#include "quovix/core/fnv1a.hpp"
#include "section_readers.hpp"

namespace quovix {
namespace {

bool is_root_section(std::string_view key) noexcept {
  const auto sections = config_root_sections();
  return std::find(sections.begin(), sections.end(), key) != sections.end();
}

const toml::table* table_or_null(const toml::table& root, std::string_view key) {
  const toml::node* node = root.get(key);
  return node == nullptr ? nullptr : node->as_table();
}

// [strategy] and [accounting] must be tables when present.
const toml::table* required_table(const toml::table& root, std::string_view key) {
  const toml::node* node = root.get(key);
  if (node == nullptr) return nullptr;
  if (const toml::table* t = node->as_table()) return t;
  throw_at(*node, fmt::format("[{}] must be a table", key));
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string system_reason(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The whole text of a regular file of at most kConfigMaxFileBytes. Opened without blocking
// so that a FIFO or a device is refused at once; what is not a regular file is never read.
// The opened file's status goes to identity.
std::string read_config_text(const std::string& path, struct stat& identity) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    throw ConfigError("cannot open config file '" + path + "': " + system_reason(errno), 0, 0);
  }
  const FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw ConfigError("cannot read config file '" + path + "': " + system_reason(errno), 0, 0);
  }
  if (S_ISDIR(st.st_mode)) {
    throw ConfigError("cannot read config file '" + path + "': " + system_reason(EISDIR), 0, 0);
  }
  if (!S_ISREG(st.st_mode)) {
    throw ConfigError("cannot read config file '" + path + "': not a regular file", 0, 0);
  }
  const auto too_large = [&path] {
    return ConfigError(fmt::format("cannot read config file '{}': larger than {} bytes ({} MiB)",
                                   path, kConfigMaxFileBytes, kConfigMaxFileBytes >> 20),
                       0, 0);
  };
  if (static_cast<uint64_t>(st.st_size) > kConfigMaxFileBytes) throw too_large();
  // The file may grow after fstat: read one byte past the limit to see it.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > kConfigMaxFileBytes) throw too_large();
      text.resize(std::min<std::size_t>(text.size() * 2, kConfigMaxFileBytes + 1));
    }
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A failed read must not load what was read so far.
      throw ConfigError("cannot read config file '" + path + "': " + system_reason(errno), 0, 0);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  identity = st;
  return text;
}

}  // namespace

Config load_config_file(const std::string& path, const ConfigLoadOptions& options) {
  struct stat opened {};
  const std::string text = read_config_text(path, opened);
  Config config = parse_config(text, options, path);
  // The file itself resolved, every link on the way followed, so one file reached through
  // file links, directory links or two working directories is one engine; the file opened,
  // so it exists.
  std::error_code ec;
  std::filesystem::path file_path = std::filesystem::canonical(path, ec);
  if (ec) file_path = std::filesystem::absolute(path, ec).lexically_normal();
  std::filesystem::path dir = ec ? std::filesystem::path(path).parent_path()
                                 : file_path.parent_path();
  if (dir.empty()) dir = ".";
  config.base_dir = dir.string();
  // The opened file's identity: a hard link or a bind mount of the file has no link to
  // follow, but the same device and inode, so the instance lock is taken on these.
  config.source_device = static_cast<uint64_t>(opened.st_dev);
  config.source_inode = static_cast<uint64_t>(opened.st_ino);
  return config;
}

Config parse_config(std::string_view text, const ConfigLoadOptions& options,
                    std::string_view source_path) {
  Config config;
  config.source_path = std::string(source_path);
  config.text_hash = fnv1a64(text);

  check_config_shape(text);
  toml::table root;
  try {
    root = toml::parse(text, source_path);
  } catch (const toml::parse_error& e) {
    const toml::source_position begin = e.source().begin;
    throw ConfigError("TOML syntax error: " + std::string(e.description()),
                      static_cast<int32_t>(begin.line), static_cast<int32_t>(begin.column));
  }

  for (const auto& [key, value] : root) {
    if (!is_root_section(key.str())) {
      throw_at(value, fmt::format("unknown section [{}]", key.str()));
    }
  }

  if (const toml::table* engine = table_or_null(root, "engine")) {
    read_engine_section(*engine, config.engine);
  }
  const toml::table* venues = table_or_null(root, "venues");
  if (venues != nullptr) read_venue_sections(*venues, options, config);
  if (const toml::node* instruments = root.get("instruments")) {
    if (const toml::array* entries = instruments->as_array()) {
      read_instrument_entries(*entries, config);
    }
  }
  if (venues != nullptr) check_pool_membership(*venues, config);
  check_pools_and_treasury(root, config);
  if (const toml::table* strategy = required_table(root, "strategy")) {
    read_strategy_section(*strategy, config.strategy);
  }
  if (const toml::table* risk = table_or_null(root, "risk")) {
    read_risk_section(*risk, config.risk);
  }
  if (const toml::table* gateway = table_or_null(root, "gateway")) {
    read_gateway_section(*gateway, config);
  }
  if (const toml::table* accounting = required_table(root, "accounting")) {
    read_accounting_section(*accounting, config);
  }
  if (const toml::table* logging = table_or_null(root, "logging")) {
    read_logging_section(*logging, config.logging);
  }
  if (const toml::table* sim = table_or_null(root, "sim")) flatten_raw_table(*sim, "", config.sim);
  if (const toml::table* backtest = table_or_null(root, "backtest")) {
    flatten_raw_table(*backtest, "", config.backtest);
  }
  if (const toml::table* storage = table_or_null(root, "storage")) {
    flatten_raw_table(*storage, "", config.storage);
  }
  return config;
}

}  // namespace quovix
