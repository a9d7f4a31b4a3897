// The per-key floor file: its documented 16-byte layout, one word shared by every opener
// of one key, a foreign file refused naming it, and the key never written in clear.

#include "quovix/venues/keys/key_floor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/tls_test_util.hpp"

namespace quovix::venues {
namespace {

std::string kf_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
  EXPECT_EQ(
      std::filesystem::status(floor.path()).permissions() & std::filesystem::perms::others_read,
      std::filesystem::perms::none);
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

TEST(KeyFloor, AFileThatIsNoFloorIsRefusedNamingIt) {
  const quovix::test::TempDir dir;
  const std::string d = dir.path().string();
  const std::string path = key_floor_path(d, "gemini", "k");
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"short", "QVFLOOR1"},
      {"wrong magic", std::string("NOTFLOOR") + std::string(8, '\0')},
      {"long", std::string("QVFLOOR1") + std::string(9, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)dir.write(std::filesystem::path(path).filename().string(), c.content);
    try {
      const KeyFloor floor(d, "gemini", "k");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "key floor file " + path + " is not a floor file (" +
                                           std::to_string(c.content.size()) + " bytes)");
    }
    EXPECT_EQ(kf_bytes(path), c.content) << "left as it was";
  }
}

}  // namespace
}  // namespace quovix::venues
