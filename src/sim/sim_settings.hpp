#pragma once
// The simulator's settings: the built-in defaults and the [sim] reading of a loaded
// configuration. Every refusal is std::invalid_argument with a text starting "sim config: ".

#include <cstdint>
#include <optional>
#include <string_view>

#include "quovix/config/config.hpp"
#include "sim/server/sim_config.hpp"

namespace quovix::sim {

// Every default, with the built-in BTCUSDT as the only instrument and no balances.
server::SimConfig default_instruments();

// The settings of a configuration: its [[instruments]], [engine] net_backend and [sim].
server::SimConfig load_sim_config(const Config& config);

// QUOVIX_SIM_API_KEY and QUOVIX_SIM_API_SECRET, when set and not empty, replace the key
// and the secret; load_sim_config applies them, and so does the program without a file.
void apply_api_env(server::SimConfig& settings);

// Descriptors the connection cap can take: connections and draining sockets on both
// listeners, and a reserve for everything else.
uint64_t open_files_needed(uint32_t max_connections) noexcept;
// Refuses a max_connections that RLIMIT_NOFILE's hard limit cannot hold (naming the key).
void check_open_files(const server::SimConfig& settings);
// The built-in cap, lowered to what the hard limit holds on a host that allows fewer files.
void fit_open_files(server::SimConfig& settings) noexcept;
// Raises the soft limit towards what the cap needs; false when the process is left short.
bool raise_open_file_limit(const server::SimConfig& settings) noexcept;

// The 1e-8 fixed-point value of a settings decimal: optional sign, digits with at most one
// '.', fractional digits past the eighth only '0'; nothing when the text is refused.
std::optional<int64_t> parse_sim_decimal(std::string_view text) noexcept;

}  // namespace quovix::sim
