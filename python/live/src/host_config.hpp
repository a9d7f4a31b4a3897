#pragma once
// What the host reads of a live configuration before it starts a session: loaded and
// validated as a session would, the instruments built, the risk limits derived, and then
// discarded.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quovix {
struct Config;
}

namespace quovix::py_live {

struct HostConfig {
  std::string strategy;
  std::vector<std::pair<std::string, std::string>> params;  // ascending byte order of names
  std::vector<std::string> instruments;                     // instrument table order
  std::vector<std::string> warnings;
  uint32_t orders_per_sec = 0;
  int64_t max_param_age_ms = 0;
  std::vector<int32_t> reserved_cpus;  // [engine] cpu, then net_cpus; unpinned (< 0) left out
};

// Secret references stay as written (never expanded from the environment). A file that
// does not load or whose instruments do not build throws std::invalid_argument with the
// loader's text; a [risk] decimal that does not parse throws the loader's ConfigError
// (a std::runtime_error) "risk.<key>: '<text>' is not a valid decimal". check, when given,
// runs on the loaded file; what it throws is the loader's error too.
HostConfig load_host_config(const std::string& path, bool allow_inline_secrets,
                            void (*check)(const Config&) = nullptr);

}  // namespace quovix::py_live
