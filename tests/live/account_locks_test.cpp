// The configuration file's lock and the key instruments' locks in the user's state
// directory, and the keys' session counts.

#include "quovix/live/account_locks.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live/session_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/live/instance_lock.hpp"
#include "quovix/live/session_files.hpp"
#include "quovix/venues/keys/key_floor.hpp"
#include "support/scoped_env.hpp"

namespace quovix::live {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

std::string al_config(std::string_view key, std::string_view symbols_toml) {
  return "[venues.a]\nkind = \"sim\"\napi_key = \"" + std::string(key) +
         "\"\napi_secret = \"s\"\n" + std::string(symbols_toml);
}

constexpr std::string_view kBtcEth =
    "[[instruments]]\nvenue = \"a\"\nsymbol = \"BTCUSDT\"\ntick = 0.01\nlot = 0.001\n"
    "[[instruments]]\nvenue = \"a\"\nsymbol = \"ETHUSDT\"\ntick = 0.01\nlot = 0.001\n";
constexpr std::string_view kEth =
    "[[instruments]]\nvenue = \"a\"\nsymbol = \"ETHUSDT\"\ntick = 0.01\nlot = 0.001\n";
constexpr std::string_view kSol =
    "[[instruments]]\nvenue = \"a\"\nsymbol = \"SOLUSDT\"\ntick = 0.01\nlot = 0.001\n";

// The keys as a start holds them: resolved.
const ConfigLoadOptions kAlInline = [] {
  ConfigLoadOptions o;
  o.allow_inline_secrets = true;
  return o;
}();

// A started engine's locks as a session holds them: its own instance lock, then the rest.
struct AlEngine {
  InstanceLock lock;
  AccountLockPlan plan;
  std::string err;

  AlEngine(const std::string& state, const std::string& file, const std::string& own_lock) {
    Config c = load_config_file(file, kAlInline);
    c.engine.state_dir = state;
    plan = account_lock_plan(c, build_instrument_table(c), true);
    std::string error;
    EXPECT_EQ(lock_file(lock, own_lock, error), 0) << error;
  }
  ~AlEngine() { release_instance_lock(lock); }
  AlEngine(const AlEngine&) = delete;
  AlEngine& operator=(const AlEngine&) = delete;

  int take(int64_t wait_ms = 0) {
    std::FILE* f = std::tmpfile();
    const int code = take_account_locks(lock, plan, "quovix-live", wait_ms, f);
    std::rewind(f);
    char buf[2048];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    err.assign(buf, n);
    return code;
  }
};

std::string al_dir(const TempDir& dir, const std::string& name) {
  std::filesystem::create_directories(dir.file(name));
  return dir.file(name);
}

TEST(AccountLocks, OneFileByAHardLinkIsOneEngineAndACopyOnOneKeyMayNotShareAnInstrument) {
  TempDir dir;
  const std::string state = dir.file("state");
  const std::string real = al_dir(dir, "p") + "/session.toml";
  write_text(real, al_config("k1", kBtcEth));
  const std::string link = al_dir(dir, "hl") + "/session.toml";
  std::filesystem::create_hard_link(real, link);
  AlEngine first(state, real, dir.file("p/pl.lock"));
  ASSERT_EQ(first.take(), 0) << first.err;
  const std::string pid = std::to_string(::getpid());

  struct Way {
    const char* name;
    std::string text;  // empty: the hard link
    int code;
    std::string says;
  };
  const std::vector<Way> ways = {
      {"a hard link", "", 8,
       "process " + pid + " (configuration " + real + ") trades the configuration file " + link +
           ": the same file by another path, hard link or mount (lock "},
      {"a copy on the same key and instruments", al_config("k1", kBtcEth), 8,
       "process " + pid + " (configuration " + real + ") trades BTCUSDT on binance_spot key " +
           venues::key_fingerprint("binance_spot", "k1") + " (venue a) on this machine"},
      {"a copy sharing one instrument", al_config("k1", kEth), 8, "trades ETHUSDT on "},
      {"a copy on the same key, other instruments", al_config("k1", kSol), 0, ""},
      {"a copy on another key, same instruments", al_config("k2", kBtcEth), 0, ""},
  };
  int n = 0;
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    std::string file = link;
    if (!w.text.empty()) {
      file = al_dir(dir, "copy" + std::to_string(++n)) + "/session.toml";
      write_text(file, w.text);
    }
    AlEngine second(state, file, dir.file("second" + std::to_string(n) + ".lock"));
    EXPECT_EQ(second.take(), w.code) << second.err;
    EXPECT_NE(second.err.find(w.says), std::string::npos) << second.err;
    // A refusal keeps nothing: the first still holds all it held.
    EXPECT_EQ(second.lock.held.size(), w.code == 0 ? second.plan.keys[0].symbols.size() + 1 : 0u);
  }
  // The holder's file names it while held and nothing once let go; then the link starts.
  const std::string held = file_lock_path(state, first.plan.device, first.plan.inode);
  EXPECT_EQ(read_text(held), pid + "\n" + real + "\n");
  release_instance_lock(first.lock);
  EXPECT_EQ(read_text(held), "");
  AlEngine again(state, link, dir.file("hl/pl.lock"));
  EXPECT_EQ(again.take(), 0) << again.err;
}

TEST(AccountLocks, KeysAreNamedByTheRegisteredKindAndPoolMembersTradeTheirPrimarysSymbols) {
  const Config c = parse_config(R"([venues.a]
kind = "sim"
api_key = "k"
api_secret = "s"
[venues.b]
kind = "binance_spot"
api_key = "k"
api_secret = "s"
[venues.c]
kind = "sim"
public_only = true
api_key = "k3"
[venues.d]
kind = "sim"
[[instruments]]
venue = "a"
symbol = "btcusdt"
tick = 0.01
lot = 0.001
[[instruments]]
venue = "b"
symbol = "BTCUSDT"
tick = 0.01
lot = 0.001
[[instruments]]
venue = "c"
symbol = "ETHUSDT"
tick = 0.01
lot = 0.001
[[instruments]]
venue = "d"
symbol = "SOLUSDT"
tick = 0.01
lot = 0.001
)",
                                kAlInline, "");
  const std::vector<AccountKey> keys = session_account_keys(c, build_instrument_table(c));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].kind, "binance_spot");
  EXPECT_EQ(keys[0].venue, "a");
  EXPECT_EQ(keys[0].fingerprint, venues::key_fingerprint("binance_spot", "k"));
  EXPECT_EQ(keys[0].symbols, std::vector<std::string>{"BTCUSDT"});
  AccountKey odd{"a", "gemini", "00ff", {}};
  EXPECT_EQ(key_instrument_lock_path("/s", odd, "BTC/USD.p"),
            "/s/keys/gemini-00ff.locks/BTC%2FUSD.p.lock");
  EXPECT_EQ(key_instrument_lock_path("/s", odd, ".x"), "/s/keys/gemini-00ff.locks/%2Ex.lock");
}

TEST(AccountLocks, TheStateDirectoryIsTheKeyElseXdgStateHomeElseHome) {
  struct Case {
    const char* state_dir;
    const char* xdg;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/srv/state", "/x", "/h", "/srv/state"},
      {"", "/x", "/h", "/x/quovix"},
      {"", "relative", "/h", "/h/.local/state/quovix"},
      {"", nullptr, "/h", "/h/.local/state/quovix"},
      {"", nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state_dir) + " " + (c.xdg ? c.xdg : "-"));
    const quovix::test::ScopedEnv xdg("XDG_STATE_HOME",
                                      c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
    const quovix::test::ScopedEnv home("HOME",
                                       c.home ? std::optional<std::string>(c.home) : std::nullopt);
    EngineConfig e;
    e.state_dir = c.state_dir;
    EXPECT_EQ(user_state_dir(e), c.expected);
  }
}

// Two engines in two directories on one key, one after another and in turn: no epoch twice.
TEST(AccountLocks, AnEpochIsAboveEveryEpochTakenWithOneOfTheSessionsKeys) {
  TempDir dir;
  const std::string keys = dir.file("keys");
  std::filesystem::create_directories(keys);
  const std::string k1 = keys + "/bybit-1.epoch";
  const std::string k2 = keys + "/gemini-2.epoch";
  struct Start {
    const char* local;
    std::vector<std::string> shared;
    uint16_t epoch;
  };
  const Start starts[] = {
      {"a/session_epoch", {k1}, 1}, {"b/session_epoch", {k1}, 2},     {"a/session_epoch", {k1}, 3},
      {"c/session_epoch", {k2}, 1}, {"c/session_epoch", {k2, k1}, 4}, {"b/session_epoch", {k2}, 5},
      {"d/session_epoch", {}, 1},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.local);
    const std::string local = dir.file(s.local);
    std::filesystem::create_directories(std::filesystem::path(local).parent_path());
    bool wrapped = false;
    const EpochRead r = read_epoch_file(local, wrapped, kEpochLockWaitMs, {}, s.shared);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.epoch, s.epoch);
  }
  EXPECT_EQ(read_text(k1), "4\n");
  EXPECT_EQ(read_text(k2), "5\n");
  write_text(k2, "x\n");
  bool wrapped = false;
  const EpochRead bad =
      read_epoch_file(dir.file("a/session_epoch"), wrapped, kEpochLockWaitMs, {}, {k2});
  EXPECT_EQ(bad.error, "session epoch file " + k2 + " does not start with a number");
}

}  // namespace
}  // namespace quovix::live
