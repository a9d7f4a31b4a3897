// The per-key floor file: its documented 16-byte layout, one word shared by every opener
// of one key, the key never written in clear, every file that is not this user's whole
// floor refused with what to do, and a file cut or replaced under a running session.

#include "quovix/venues/keys/key_floor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include "quovix/log/log_record.hpp"
#include "support/log_capture.hpp"
#include "support/tls_test_util.hpp"

namespace quovix::venues {
namespace {

namespace fs = std::filesystem;

std::string kf_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string kf_floor_bytes(int64_t value) {
  std::string bytes = "QVFLOOR1";
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  return bytes;
}

TEST(KeyFloor, ANewFloorIsTheDocumentedSixteenBytesAndNamesTheKeyByItsDigestOnly) {
  const quovix::test::TempDir dir;
  const std::string sub = dir.file("state/run");  // created when missing
  const std::string key = "account-AbCdEf0123456789";
  KeyFloor floor(sub, "gemini", key);
  EXPECT_EQ(floor.path(), sub + "/gemini-" + key_fingerprint("gemini", key) + ".floor");
  EXPECT_EQ(key_fingerprint("gemini", key).size(), 16u);
  EXPECT_NE(key_fingerprint("gemini", key), key_fingerprint("bybit", key));
  EXPECT_NE(key_fingerprint("gemini", key), key_fingerprint("gemini", key + "x"));
  EXPECT_EQ(floor.load(), 0);
  EXPECT_EQ(floor.add(41), 41);
  floor.sync();
  const std::string bytes = kf_bytes(floor.path());
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(0, 8), "QVFLOOR1");
  int64_t value = 0;
  std::memcpy(&value, bytes.data() + 8, sizeof value);
  EXPECT_EQ(value, 41);
  EXPECT_EQ(floor.path().find(key), std::string::npos);
  EXPECT_EQ(fs::status(floor.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Created whole under no name: nothing else is left beside it.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(sub)) entries += e.path() == floor.path() ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}

TEST(KeyFloor, EveryOpenerOfOneKeyStepsOneWordAndALaterOpenerStartsAboveIt) {
  const quovix::test::TempDir dir;
  const std::string d = dir.path().string();
  {
    KeyFloor a(d, "bybit", "k1");
    KeyFloor b(d, "bybit", "k1");
    KeyFloor other(d, "bybit", "k2");
    EXPECT_EQ(a.add(1), 1);
    EXPECT_EQ(b.add(1), 2);
    EXPECT_EQ(a.add(1), 3);
    EXPECT_EQ(other.load(), 0);
  }
  const KeyFloor again(d, "bybit", "k1");
  EXPECT_EQ(again.load(), 3);
}

// A directory made for the floor is this user's alone, whatever the umask would leave.
TEST(KeyFloor, TheDirectoriesItMakesAreModeSevenHundredUnderAnyUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{0222}, mode_t{0077}}) {
    SCOPED_TRACE(mask);
    const quovix::test::TempDir dir;
    const mode_t was = ::umask(mask);
    {
      const KeyFloor floor(dir.file("a/b"), "gemini", "k");
      EXPECT_EQ(floor.load(), 0);
    }
    ::umask(was);
    for (const char* sub : {"a", "a/b"}) {
      EXPECT_EQ(fs::status(dir.file(sub)).permissions(), fs::perms::owner_all) << sub;
    }
  }
}

// Each file at the floor's name that is not this user's whole floor is refused naming the
// file and what to do, and left as it was.
TEST(KeyFloor, AFileThatIsNotThisUsersWholeFloorIsRefusedWithTheFix) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, const std::string& path)> plant;
    std::string message;  // after "key floor file <path> " unless it starts with "key floor"
    bool needs_root = false;
  };
  const auto write = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  };
  const std::string remove = "remove it once no process uses the key";
  const Case cases[] = {
      {"empty", [&](auto&, auto& p) { write(p, ""); },
       "is 0 bytes, not a floor file's 16: " + remove + " (the next start writes a new floor)"},
      {"short", [&](auto&, auto& p) { write(p, "QVFLOOR1"); },
       "is 8 bytes, not a floor file's 16: " + remove + " (the next start writes a new floor)"},
      {"long", [&](auto&, auto& p) { write(p, kf_floor_bytes(5) + std::string(8, '\0')); },
       "is 24 bytes, not a floor file's 16: " + remove + " (the next start writes a new floor)"},
      {"wrong magic",
       [&](auto&, auto& p) { write(p, std::string("NOTFLOOR") + std::string(8, '\0')); },
       "does not begin with \"QVFLOOR1\", so it is not a floor file: " + remove +
           " (the next start writes a new floor)"},
      {"dangling link", [](auto& d, auto& p) { fs::create_symlink(d + "/planted-target", p); },
       "is a symbolic link, and a floor is never reached through one: remove the link"},
      {"link to a floor",
       [&](auto& d, auto& p) {
         write(d + "/real.floor", kf_floor_bytes(7));
         fs::create_symlink(d + "/real.floor", p);
       },
       "is a symbolic link, and a floor is never reached through one: remove the link"},
      {"another user's",
       [&](auto&, auto& p) {
         write(p, kf_floor_bytes(7));
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "belongs to uid 65534, not to this process's user (uid " + std::to_string(::geteuid()) +
           "): " + remove,
       true},
      {"world-writable",
       [&](auto&, auto& p) {
         write(p, kf_floor_bytes(INT64_MAX));
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
       },
       "is writable by group or others (mode 0666): " + remove},
      {"group-writable directory", [](auto& d, auto&) { ASSERT_EQ(::chmod(d.c_str(), 0770), 0); },
       "key floor directory <dir> is writable by group or others (mode 0770): make it this "
       "user's with mode 0700"},
      {"far ahead", [&](auto&, auto& p) { write(p, kf_floor_bytes(INT64_MAX)); },
       "holds 9223372036854775807, beyond any value a venue can have taken from this machine: " +
           remove},
      {"at the ceiling",
       [&](auto&, auto& p) { write(p, kf_floor_bytes(key_floor_layout::kCeiling)); },
       "holds 4611686018427387904, beyond any value a venue can have taken from this machine: " +
           remove},
      {"negative", [&](auto&, auto& p) { write(p, kf_floor_bytes(-1)); },
       "holds -1, beyond any value a venue can have taken from this machine: " + remove},
  };
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) {
      skipped = true;
      continue;
    }
    const quovix::test::TempDir dir;
    const std::string d = dir.path().string();
    const std::string path = key_floor_path(d, "gemini", "k");
    c.plant(d, path);
    const bool is_link = fs::is_symlink(fs::symlink_status(path));
    const std::string before = is_link ? std::string() : kf_bytes(path);
    std::string expected = c.message;
    if (expected.rfind("key floor", 0) == 0) {
      expected.replace(expected.find("<dir>"), 5, d);
    } else {
      expected = "key floor file " + path + " " + expected;
    }
    try {
      const KeyFloor floor(d, "gemini", "k");
      ADD_FAILURE() << "accepted, floor " << floor.load();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    if (is_link) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
      EXPECT_FALSE(fs::exists(d + "/planted-target")) << "the link's target was created";
    } else if (fs::exists(path)) {
      EXPECT_EQ(kf_bytes(path), before) << "left as it was";
    }
    ::chmod(d.c_str(), 0700);
  }
  if (skipped) GTEST_SKIP() << "another user's file: only root can give a file to another user";
}

TEST(KeyFloor, AddStopsShortOfTheCeilingInsteadOfWrapping) {
  const quovix::test::TempDir dir;
  KeyFloor floor(dir.path().string(), "bybit", "k");
  std::atomic_ref<int64_t>(*floor.word()).store(key_floor_layout::kCeiling - 3);
  EXPECT_EQ(floor.add(2), key_floor_layout::kCeiling - 1);
  EXPECT_EQ(floor.add(1), 0) << "the ceiling itself is never taken";
  EXPECT_EQ(floor.add(int64_t{1} << 32), 0);
  EXPECT_EQ(floor.load(), key_floor_layout::kCeiling - 1) << "nothing taken";
  std::atomic_ref<int64_t>(*floor.word()).store(INT64_MAX);  // written by another hand
  EXPECT_EQ(floor.add(1), 0);
  EXPECT_EQ(floor.load(), INT64_MAX);
}

// The file is cut (to nothing, or inside its page) or swapped under an open floor: the next
// touch of the word does not kill the process, nothing is taken from a cut page, and the
// slow look reports the loss once with the file and the fix.
TEST(KeyFloor, AFileCutOrReplacedUnderTheSessionIsReportedInsteadOfKillingIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> act;
    bool word_gone;  // the page was cut away: the word reads the ceiling
    const char* seen;
  };
  const Case cases[] = {
      {"truncated to nothing", [](auto& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, true,
       "was cut short"},
      {"truncated inside the word", [](auto& p) { ASSERT_EQ(::truncate(p.c_str(), 8), 0); }, false,
       "was cut short"},
      {"replaced",
       [](auto& p) {
         std::ofstream(p + ".other", std::ios::binary) << kf_floor_bytes(0);
         fs::rename(p + ".other", p);
       },
       false, "was removed or replaced"},
      {"removed", [](auto& p) { fs::remove(p); }, false, "was removed or replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const quovix::test::TempDir dir;
    // A path as long as a home directory's state path gives, past one log argument.
    const fs::path home =
        dir.path() / "home" / "a-trader-of-the-rates-desk-in-frankfurt-am-main" / "desk" / ".local" / "state" / "quovix";
    fs::create_directories(home);
    KeyFloor floor(home.string(), "bybit", "k");
    ASSERT_GT(floor.path().size(), 2 * kLogMaxTextBytes);
    EXPECT_EQ(floor.add(100), 100);
    EXPECT_FALSE(floor.lost("b"));
    EXPECT_EQ(floor.held(), 100);
    c.act(floor.path());
    const int64_t next = floor.add(1);  // SIGBUS here before
    if (c.word_gone) {
      EXPECT_EQ(next, 0) << "nothing is taken from a cut page";
      EXPECT_EQ(floor.load(), key_floor_layout::kCeiling);
    }
    (void)quovix::test::drain_log();
    EXPECT_TRUE(floor.lost("b"));
    const std::string log = quovix::test::drain_log();
    EXPECT_NE(log.find("b: key floor file " + floor.path() + " " + c.seen +
                       " under the session, so other processes on the key no longer see this "
                       "one's values (last seen 100): the venue stops; remove it once no "
                       "process uses the key before the next start"),
              std::string::npos)
        << log;
    EXPECT_EQ(floor.held(), 100);
    EXPECT_FALSE(floor.lost("b")) << "reported once";
    std::atomic_ref<int64_t>(*floor.word()).store(500);  // the owner's value to go on from
    EXPECT_EQ(floor.add(1), 501);
  }
}

}  // namespace
}  // namespace quovix::venues
