#pragma once
// The process-wide list of store backends, each known by its [storage] backend name. The
// store registers its entries; the session makes a reader by name to read the previous
// session. Backend and Reader are the store's; only where a reader is made must Reader be
// a complete type.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quovix::store {

class Backend;
class Reader;

// A factory fills the owning pointer it is given (it may leave it empty).
using BackendFactory = void (*)(std::unique_ptr<Backend>& out);
using ReaderFactory = void (*)(std::unique_ptr<Reader>& out);

struct BackendEntry {
  std::string name;
  BackendFactory make_backend = nullptr;
  ReaderFactory make_reader = nullptr;
};

struct BackendRegistry {
  // Created empty on first use; registers nothing itself.
  static std::vector<BackendEntry>& instance();

  // The registration step: appends entry unless an entry of that name exists, so it
  // can run before every lookup.
  static void add_if_absent(std::vector<BackendEntry>& registry, BackendEntry entry);

  // The first entry with exactly this name (length and bytes, case-sensitive), or null.
  static const BackendEntry* find(const std::vector<BackendEntry>& registry,
                                  std::string_view name) noexcept;

  // A reader from the first entry named name, or an empty pointer when there is no such
  // entry or it has no reader factory. (A template only so that Reader need be complete
  // where this is called, not here.)
  template <class R = Reader>
  static std::unique_ptr<R> make_reader(const std::vector<BackendEntry>& registry,
                                        std::string_view name) {
    static_assert(std::is_same_v<R, Reader>);
    std::unique_ptr<R> out;
    const BackendEntry* e = find(registry, name);
    if (e != nullptr && e->make_reader != nullptr) e->make_reader(out);
    return out;
  }
};

}  // namespace quovix::store
