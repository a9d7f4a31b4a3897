#pragma once
// Parts of the effective configuration document. Internal to the configuration loader.

#include "quovix/config/config.hpp"
#include "toml_readers.hpp"

namespace quovix {

toml::table write_treasury_toml(const VenueTreasuryConfig& treasury);
toml::table write_underlying_toml(const UnderlyingLimitMap& underlying);
// A raw section as one flat table of dotted paths; `skip` paths are left out.
toml::table write_section_toml(const RawConfigSection& section,
                               std::initializer_list<std::string_view> skip = {});

// Whether a venue kind's own key may carry a credential and so stays out of the document.
bool is_secret_key_name(std::string_view key) noexcept;

}  // namespace quovix
