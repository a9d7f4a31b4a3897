#include "host_config.hpp"

#include <exception>
#include <stdexcept>

#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/config/risk_limits.hpp"

namespace quovix::py_live {

HostConfig load_host_config(const std::string& path, bool allow_inline_secrets,
                            void (*check)(const Config&)) {
  Config config;
  InstrumentTable table;
  try {
    ConfigLoadOptions options;
    options.allow_inline_secrets = allow_inline_secrets;
    config = load_config_file(path, options);
    if (check != nullptr) check(config);
    table = build_instrument_table(config);
  } catch (const std::exception& e) {
    throw std::invalid_argument(e.what());
  }

  HostConfig out;
  out.strategy = config.strategy.name;
  out.params.assign(config.strategy.params.begin(), config.strategy.params.end());
  out.instruments.reserve(table.count);
  for (uint32_t i = 0; i < table.count; ++i) {
    out.instruments.emplace_back(table.instruments[i].symbol_view());
  }
  out.warnings = config.warnings;
  // Deliberately outside the try: a bad [risk] decimal is the builder's runtime error.
  out.orders_per_sec = static_cast<uint32_t>(config.risk_limits().orders_per_sec);
  out.max_param_age_ms = config.strategy.max_param_age_ms;
  if (config.engine.cpu >= 0) out.reserved_cpus.push_back(config.engine.cpu);
  for (const int32_t cpu : config.engine.net_cpus) {
    if (cpu >= 0) out.reserved_cpus.push_back(cpu);
  }
  return out;
}

}  // namespace quovix::py_live
