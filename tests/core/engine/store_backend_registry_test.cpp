/*
 * Checks name lookup in a registry that is a plain vector of entries, each pairing a name with a
 * backend factory and a reader factory. Local factories make readers with different ids, so the id
 * of the reader that comes back shows which entry was picked. One test uses its own vector; the
 * other fills the vector shared by the process and must empty it again.
 */
#include "quovix/core/store_backend_registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The store's reader and backend as this test needs them: something to make and tell apart.
namespace quovix::store {
class Reader {
 public:
  explicit Reader(int id) : id(id) {}
  virtual ~Reader() = default;
  int id;
};
class Backend {
 public:
  virtual ~Backend() = default;
};
}  // namespace quovix::store

namespace quovix::store {
namespace {

void make_reader_1(std::unique_ptr<Reader>& out) { out = std::make_unique<Reader>(1); }
void make_reader_2(std::unique_ptr<Reader>& out) { out = std::make_unique<Reader>(2); }
// Leaves the out pointer untouched, so the "empty" entry has a reader factory yet still yields no
// reader.
void make_nothing(std::unique_ptr<Reader>&) {}
void make_backend(std::unique_ptr<Backend>& out) { out = std::make_unique<Backend>(); }

// Folds a null reader into 0, so a factory used here must give a nonzero id.
int reader_id(const std::vector<BackendEntry>& registry, std::string_view name) {
  const auto r = BackendRegistry::make_reader(registry, name);
  return r ? r->id : 0;
}

TEST(BackendRegistry, LooksUpByExactName) {
  const std::vector<BackendEntry> registry = {
      {"sqlite", &make_backend, &make_reader_1},
      {"sqlite", &make_backend, &make_reader_2},  // never reached
      {"writer-only", &make_backend, nullptr},
      {"empty", nullptr, &make_nothing},
      {"", nullptr, &make_reader_2},
  };
  struct Case {
    const char* name;
    int reader;  // 0 = none
  };
  const Case cases[] = {
      {"sqlite", 1}, {"SQLite", 0},      {"sqlite ", 0}, {" sqlite", 0}, {"sqlit", 0},
      {"none", 0},   {"writer-only", 0}, {"empty", 0},   {"", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader_id(registry, c.name), c.reader);
  }
  // The result is compared by address: find points into the vector itself, so the pointer lasts
  // only until the vector reallocates.
  EXPECT_EQ(BackendRegistry::find(registry, "writer-only"), &registry[2]);
  EXPECT_EQ(BackendRegistry::find(registry, "nope"), nullptr);
}

TEST(BackendRegistry, ProcessRegistryStartsEmptyAndKeepsWhatIsRegistered) {
  std::vector<BackendEntry>& registry = BackendRegistry::instance();
  EXPECT_EQ(&registry, &BackendRegistry::instance());
  ASSERT_TRUE(registry.empty()) << "nothing registers itself";
  EXPECT_EQ(BackendRegistry::make_reader(registry, "sqlite"), nullptr);
  registry.push_back({"sqlite", &make_backend, &make_reader_1});
  EXPECT_EQ(reader_id(BackendRegistry::instance(), "sqlite"), 1);
  // The shared vector outlives the test, and a repeated run in the same process would fail the
  // emptiness assertion if the entry stayed.
  registry.clear();
}

}  // namespace
}  // namespace quovix::store
