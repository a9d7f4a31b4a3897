#include "quovix/core/store_backend_registry.hpp"

#include <utility>

namespace quovix::store {

std::vector<BackendEntry>& BackendRegistry::instance() {
  static std::vector<BackendEntry> registry;
  return registry;
}

void BackendRegistry::add_if_absent(std::vector<BackendEntry>& registry, BackendEntry entry) {
  if (find(registry, entry.name) == nullptr) registry.push_back(std::move(entry));
}

const BackendEntry* BackendRegistry::find(const std::vector<BackendEntry>& registry,
                                          std::string_view name) noexcept {
  for (const BackendEntry& e : registry) {
    if (e.name.size() == name.size() && std::string_view(e.name) == name) return &e;
  }
  return nullptr;
}

}  // namespace quovix::store
