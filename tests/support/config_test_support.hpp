#pragma once
// Helpers of the configuration tests: environment variables set for one test, and the
// error text a load fails with.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/scoped_env.hpp"
#include "quovix/config/config.hpp"

namespace quovix::testing {

using ::quovix::test::ScopedEnv;

// The what() of the ConfigError the text fails with, or "<loaded>" when it loads.
inline std::string load_error(std::string_view text, const ConfigLoadOptions& options = {}) {
  try {
    (void)parse_config(text, options, "test.toml");
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "<loaded>";
}

inline const char* fixture_dir() { return QUOVIX_CONFIG_FIXTURES; }

}  // namespace quovix::testing
