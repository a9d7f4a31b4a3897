#pragma once
// The effective configuration as one TOML document: the settings a session runs with,
// credentials left out. The same Config always gives the same text.

#include <string>

namespace quovix {

struct Config;

std::string config_to_toml(const Config& config);

}  // namespace quovix
