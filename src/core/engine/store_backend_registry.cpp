#include "quovix/core/store_backend_registry.hpp"

namespace quovix::store {

std::vector<BackendEntry>& BackendRegistry::instance() {
  static std::vector<BackendEntry> registry;
  return registry;
}

const BackendEntry* BackendRegistry::find(const std::vector<BackendEntry>& registry,
                                          std::string_view name) noexcept {
  for (const BackendEntry& e : registry) {
    if (e.name.size() == name.size() && std::string_view(e.name) == name) return &e;
  }
  return nullptr;
}

}  // namespace quovix::store
