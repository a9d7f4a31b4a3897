/*
 * Tests the path from configuration to a running store and back: choosing and opening a backend,
 * writing the session row with its parameters, starting the writer thread, and ending the session.
 * open_storage fills a slot with a StoreThread that is not yet running, begin_store_session writes
 * the starting rows and starts it, and end_store_session drains the ring and closes the backend.
 * Failures come back as return code 3 with one line on stderr that starts with the program name.
 * The last tests cover the ring size and the default backend name, which need just a Config.
 */
#include "quovix/store/store_session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quovix/config/config_toml.hpp"
#include "quovix/core/build_version.hpp"
#include "quovix/core/fnv1a.hpp"
#include "quovix/core/store_backend_registry.hpp"
#include "store/store_test_support.hpp"

namespace quovix::store {
namespace {

using test::Db;
using test::Rows;

// The store path is left unset, so the default applies: the engine name with ".db" inside the
// journal directory, here runs/quovix.db under the temporary directory.
class StoreSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    // Log text left by earlier tests would upset the counts taken below.
    test::drain_log();
    config.engine.name = "quovix";
    config.engine.journal_dir = dir.file("runs");
  }
  std::string store_file() const { return dir.file("runs/quovix.db"); }
  int open(std::string_view name, std::string& err) {
    testing::internal::CaptureStderr();
    const int rc = open_storage(name, "prog", config, slot, ring);
    err = testing::internal::GetCapturedStderr();
    return rc;
  }

  test::TempDir dir;
  Config config;
  // The StoreThread in slot works on this ring, so ring is declared first and destroyed after it.
  MsgRing ring{1 << 16};
  std::unique_ptr<StoreThread> slot;
};

TEST_F(StoreSessionTest, BackendNoneKeepsNoStore) {
  std::string err;
  EXPECT_EQ(open("none", err), 0);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(err, "");
  // With "none" not even the journal directory is created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("runs")));
  EXPECT_EQ(test::count_of(test::drain_log(), "storage:"), 0u);
  StoreSessionStart start;
  start.config = &config;
  // An empty slot is a valid state: the session start succeeds and does nothing, so callers need
  // no special case for "none".
  EXPECT_EQ(begin_store_session(slot, start), 0);
}

TEST_F(StoreSessionTest, UnregisteredNamesAreRefusedWithTheList) {
  struct Case {
    const char* name;
    const char* line;
  };
  // Names must match exactly, including case, and an empty name is not taken as the default. The
  // list in the message includes "none" although it leaves the slot empty.
  const Case cases[] = {
      {"postgres",
       "prog: [storage] backend = \"postgres\" is not registered (have none, sqlite)\n"},
      {"", "prog: [storage] backend = \"\" is not registered (have none, sqlite)\n"},
      {"SQLite", "prog: [storage] backend = \"SQLite\" is not registered (have none, sqlite)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_EQ(open(c.name, err), 3);
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(slot, nullptr);
  }
}

TEST_F(StoreSessionTest, RegistrationStepAddsSqliteOnce) {
  // Registering twice must leave one entry; a second one would show up in the count below.
  register_store_backends();
  register_store_backends();
  std::size_t n = 0;
  for (const BackendEntry& e : BackendRegistry::instance()) n += e.name == "sqlite" ? 1 : 0;
  EXPECT_EQ(n, 1u);
  const BackendEntry* e = BackendRegistry::find(BackendRegistry::instance(), "sqlite");
  ASSERT_NE(e, nullptr);
  std::unique_ptr<Backend> b;
  e->make_backend(b);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name(), "sqlite");
  // Making a backend does not open it, so there is no connection yet.
  EXPECT_EQ(sqlite_backend_connection(*b), nullptr);
}

TEST_F(StoreSessionTest, NewerStoreLeavesTheSlotEmpty) {
  std::filesystem::create_directories(dir.file("runs"));
  {
    // The inner scope closes this connection before open_storage looks at the file. Version 12 is
    // above the 9 this build knows, and the store is refused instead of being used with an unknown
    // schema.
    Db db(store_file());
    db.exec(
        "CREATE TABLE schema_version (version INTEGER NOT NULL, applied_ns INTEGER NOT NULL, "
        "quovix TEXT NOT NULL); INSERT INTO schema_version VALUES (12, 0, 'x')");
  }
  std::string err;
  EXPECT_EQ(open("sqlite", err), 3);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(err,
            "prog: [storage] the store was written by a newer Quovix (schema version 12, this "
            "build knows 9): upgrade Quovix or point [storage] path at another file\n");
}

TEST_F(StoreSessionTest, OpenCreatesTheDefaultFileAndBeginWritesTheSession) {
  std::string err;
  ASSERT_EQ(open("sqlite", err), 0) << err;
  ASSERT_NE(slot, nullptr);
  // Opening prepares the file but starts no thread; that waits until the session row is in.
  EXPECT_FALSE(slot->running());
  EXPECT_TRUE(std::filesystem::exists(store_file()));
  EXPECT_EQ(test::count_of(test::drain_log(), "storage: sqlite\n"), 1u);

  // Describes a 16-byte parameter block: an integer in bytes 0 to 7 and a double in bytes 8 to 15.
  // The offsets must match the memcpy calls that fill the block.
  ParamDescriptor spread;
  spread.name = "spread";
  spread.kind = 0;
  spread.offset = 0;
  ParamDescriptor skew;
  skew.name = "skew";
  skew.kind = 1;
  skew.offset = 8;
  ParamTable table({spread, skew}, 16);
  uint8_t block[16] = {};
  const int64_t five = 5;
  const double quarter = 0.25;
  std::memcpy(block, &five, 8);
  std::memcpy(block + 8, &quarter, 8);
  std::mutex lock;

  auto instruments = std::make_unique<InstrumentTable>();
  instruments->count = 1;
  instruments->instruments[0] = test::instrument(0, "BTCUSDT", "BTC", "USDT");

  StoreSessionStart start;
  start.session_id = 42;
  start.session_epoch = 3;
  start.config = &config;
  start.strategy = "grid";
  start.journal_path = "runs/quovix-1.qvj";
  start.dry_run = false;
  start.pnl_carry_raw = -9;
  start.venues = {"binance"};
  start.param_list = param_list_of(table);
  start.params = &table;
  start.param_block = block;
  start.param_lock = &lock;
  start.program = "prog";
  start.instruments = instruments.get();
  testing::internal::CaptureStderr();
  ASSERT_EQ(begin_store_session(slot, start), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(slot->running());

  Db db(store_file(), true);
  char host[65] = {};
  ::gethostname(host, 64);
  const std::string toml = config_to_toml(config);
  // Room for sixteen hex digits and the terminating null.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a64(toml)));
  // The expected hash is computed from the same TOML text that the row stores, so the two columns
  // must agree with each other.
  EXPECT_EQ(db.rows("SELECT session_id, engine, strategy, session_epoch, version, build, "
                    "config_hash, config_toml, host, pid, dry_run, pnl_carry_raw FROM sessions"),
            (Rows{{"42", "quovix", "grid", "3", "0.6.0", std::string(kBuildDescription), hash, toml,
                   host, std::to_string(::getpid()), "0", "-9"}}));
  EXPECT_EQ(db.rows("SELECT path FROM session_journals"), (Rows{{"runs/quovix-1.qvj"}}));
  EXPECT_EQ(db.rows("SELECT symbol FROM instruments"), (Rows{{"BTCUSDT"}}));
  EXPECT_EQ(db.rows("SELECT field, name, type FROM param_schema ORDER BY field"),
            (Rows{{"0", "spread", "int"}, {"1", "skew", "double"}}));
  // raw keeps the eight bytes of the value read as an integer. For the integer 5 that is 5 again;
  // for the double 0.25 it is 4598175219545276416, which preserves the value bit for bit.
  EXPECT_EQ(db.rows("SELECT name, value, raw FROM param_values ORDER BY name"),
            (Rows{{"skew", "0.25", std::to_string(std::bit_cast<int64_t>(quarter))},
                  {"spread", "5", "5"}}));
  EXPECT_EQ(db.value("SELECT complete FROM param_updates"), "1");

  // Records the engine writes now reach the file; the end sequence takes what is left. The
  // five parameter rows of the start count as rows written too.
  for (uint64_t i = 1; i <= 20; ++i) {
    const FillRecord f = test::fill_record(i, "E" + std::to_string(i), 0, 0, 42);
    ASSERT_TRUE(ring.try_push(&f));
  }
  SessionEnd end;
  end.session_id = 42;
  end.stopped_ns = 1;
  end.records_dropped = 1;
  // The fills may still be in the ring at this point. They must be written before the session is
  // closed, which is why 20 rows are expected right after the call.
  end_store_session(*slot, end);
  EXPECT_FALSE(slot->running());
  EXPECT_EQ(db.count("fills"), 20);
  // The drop reported by the engine is stored, yet the flag stays 1: nothing was lost by the store
  // itself.
  EXPECT_EQ(db.rows("SELECT clean_shutdown, records_dropped FROM sessions"), (Rows{{"1", "1"}}));
  const std::string log = test::drain_log();
  EXPECT_NE(log.find("store: 20 record(s) in "), std::string::npos) << log;
  // 25 rows are the 20 fills plus two param_schema, two param_values and one param_updates row.
  // The record count leaves out those five because they did not pass through the ring.
  EXPECT_NE(log.find(" batch(es), 25 row(s), 0 error(s), 1 dropped\n"), std::string::npos) << log;
  EXPECT_EQ(test::count_of(log, "last error"), 0u);
  EXPECT_EQ(sqlite_backend_connection(slot->backend()), nullptr);  // closed
}

TEST_F(StoreSessionTest, SessionRowFailureIsPrintedAndTheThreadNotStarted) {
  std::string err;
  ASSERT_EQ(open("sqlite", err), 0) << err;
  {
    // The trigger can be added only after the open, which creates the sessions table.
    Db db(store_file());
    db.exec(
        "CREATE TRIGGER no_sessions BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, "
        "'refused'); END");
  }
  StoreSessionStart start;
  start.config = &config;
  start.program = "prog";
  testing::internal::CaptureStderr();
  EXPECT_EQ(begin_store_session(slot, start), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: [storage] insert session: refused\n");
  // The failed start leaves the opened store in the slot, so a caller cannot take a non-empty slot
  // as a sign that the thread runs.
  ASSERT_NE(slot, nullptr);
  EXPECT_FALSE(slot->running());
}

TEST_F(StoreSessionTest, WithoutATableTheConfiguredTextsAreTheStartingValues) {
  // The names are given out of order to show that the row lists them sorted, "a" before "b".
  config.strategy.params = {{"b", "2.5"}, {"a", "x"}};
  StoreSessionStart start;
  start.config = &config;
  const SessionRow row = build_session_row(start);
  ASSERT_EQ(row.param_values.size(), 2u);
  EXPECT_EQ(row.param_values[0].name, "a");
  EXPECT_EQ(row.param_values[1].value, "2.5");
  // Configured texts such as "x" have no binary value behind them, so has_raw is false and the set
  // is not marked complete.
  EXPECT_FALSE(row.param_values[0].has_raw);
  EXPECT_FALSE(row.params_complete);
  EXPECT_EQ(row.config_hash, fnv1a64(row.config_toml));
  EXPECT_EQ(row.version, "0.6.0");
  EXPECT_EQ(row.build.rfind("quovix 0.6.0 | ", 0), 0u);
}

TEST(StoreRingBytes, FromStorageTable) {
  struct Case {
    const char* text;  // null: no key
    int rc;
    uint64_t bytes;
  };
  // Sizes are rounded up to a power of two and are at least 65536: 1000 and 0 give 65536, 70000
  // gives 131072, and 4194305 gives 8388608. Without the key the size is 4194304. Signs, suffixes
  // and empty text are refused, and so is a number too large for 64 bits, which must not wrap to a
  // small size.
  const Case cases[] = {
      {nullptr, 0, 4194304}, {"1000", 0, 65536}, {"70000", 0, 131072},
      {"65536", 0, 65536},   {"0", 0, 65536},    {"4194305", 0, 8388608},
      {"abc", 3, 0},         {"", 3, 0},         {"-5", 3, 0},
      {"12k", 3, 0},         {"+5", 3, 0},       {"99999999999999999999", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
    Config config;
    if (c.text != nullptr) config.storage.values["ring_bytes"] = c.text;
    uint64_t bytes = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_ring_bytes(config, "prog", bytes), c.rc);
    const std::string err = testing::internal::GetCapturedStderr();
    // On failure only the message is checked, not the value left in bytes.
    if (c.rc == 0) {
      EXPECT_EQ(bytes, c.bytes);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, std::string("prog: [storage] ring_bytes = \"") + c.text +
                         "\" is not a whole number of bytes\n");
    }
  }
}

TEST(StorageBackendName, DefaultsToSqlite) {
  Config config;
  // A missing key means "sqlite", so keeping no store has to be asked for with "none".
  EXPECT_EQ(storage_backend_name(config), "sqlite");
  config.storage.values["backend"] = "none";
  EXPECT_EQ(storage_backend_name(config), "none");
}

}  // namespace
}  // namespace quovix::store
