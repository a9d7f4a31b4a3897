// The doors of a configuration: which files are read at all, the bound on key parts and
// nesting before the TOML parser sees a text, and messages that show control bytes whole.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "quovix/config/config.hpp"
#include "quovix/config/config_error.hpp"
#include "support/config_test_support.hpp"

namespace quovix {
namespace {

using testing::load_error;

std::string repeat(std::string_view part, std::size_t n) {
  std::string out;
  out.reserve(part.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

class ConfigFileDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quovix_config_door_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir_ / "locked.toml", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // The what() of the load, or "<loaded>"; a load that has not ended within the bound is
  // a failure (a FIFO's writer is then opened so that the reader can end).
  std::string load(const std::string& path) {
    auto done = std::async(std::launch::async, [path]() -> std::string {
      try {
        (void)load_config_file(path);
      } catch (const ConfigError& e) {
        return e.what();
      }
      return "<loaded>";
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the load of " << path << " did not end";
    }
    return done.get();
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigFileDoor, OnlyASmallRegularFileIsRead) {
  const std::string fifo = (dir_ / "fifo.toml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = (dir_ / "sub.toml").string();
  std::filesystem::create_directories(dir);
  const std::string big = write("big.toml", std::string(kConfigMaxFileBytes + 1, '#'));
  const std::string at_limit = write("limit.toml", std::string(kConfigMaxFileBytes, '#'));
  const std::string missing = (dir_ / "missing.toml").string();
  const std::string limit = "larger than 4194304 bytes (4 MiB)";
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {missing, "cannot open config file '" + missing + "': No such file or directory"},
      {dir, "cannot read config file '" + dir + "': Is a directory"},
      {"/dev/zero", "cannot read config file '/dev/zero': not a regular file"},
      {fifo, "cannot read config file '" + fifo + "': not a regular file"},
      {big, "cannot read config file '" + big + "': " + limit},
      {at_limit, "<loaded>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(load(c.path), c.error);
  }
}

TEST_F(ConfigFileDoor, AnUnreadableFileGivesTheSystemsReason) {
  const std::string locked = write("locked.toml", "[engine]\n");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  if (::access(locked.c_str(), R_OK) == 0) GTEST_SKIP() << "running as root: mode 000 reads";
  EXPECT_EQ(load(locked), "cannot open config file '" + locked + "': Permission denied");
}

TEST(ConfigShape, KeyPartsAndNestingAreBoundedBeforeTheParser) {
  const std::string parts64 = repeat("a.", 63) + "a";
  struct Case {
    const char* name;
    std::string toml;
    std::string error;
  };
  const Case cases[] = {
      {"200,000 dotted parts", "[sim]\n" + repeat("a.", 199999) + "a = 1\n",
       "line 2: a key has more than 64 dotted parts"},
      {"a header of 200,000 parts", "[sim." + repeat("a.", 199999) + "a]\nx = 1\n",
       "line 1: a key has more than 64 dotted parts"},
      {"quoted parts count", "[strategy]\n" + repeat("\"a\" . ", 65) + "b = 1\n",
       "line 2: a key has more than 64 dotted parts"},
      {"64 parts under a header of 64", "[sim." + repeat("a.", 62) + "a]\n" + parts64 + " = 1\n",
       "<loaded>"},
      // The inline table under x adds two levels: x and its table.
      {"128 levels", "[sim." + repeat("a.", 62) + "a]\nx = {" + repeat("b.", 61) + "b = 1}\n",
       "<loaded>"},
      {"one level more", "[sim." + repeat("a.", 62) + "a]\nx = {" + repeat("b.", 62) + "b = 1}\n",
       "line 2: tables and arrays nest deeper than 128 levels"},
      {"inline tables", "[sim]\nx = " + repeat("{a = ", 129) + "1" + repeat("}", 129) + "\n",
       "line 2: tables and arrays nest deeper than 128 levels"},
      {"arrays", "[sim]\nx = " + repeat("[", 200) + repeat("]", 200) + "\n",
       "line 2: tables and arrays nest deeper than 128 levels"},
      {"dotted keys in inline tables",
       "[sim]\nx = " + repeat("{" + repeat("a.", 9) + "a = ", 13) + "1" + repeat("}", 13) + "\n",
       "line 2: tables and arrays nest deeper than 128 levels"},
      // Dots and brackets in strings and comments are text.
      {"dots in strings and comments",
       "[sim]\n# " + repeat("a.[{", 1000) + "\nx = \"" + repeat("a.[{", 1000) + "\"\ny = '" +
           repeat("a.\\", 1000) + "'\nz = \"\"\"\n" + repeat("a.\"[", 1000) + "\n\"\"\"\nw = '''" +
           repeat("a.'{", 1000) + "'''\n",
       "<loaded>"},
      {"lines counted through a multi-line string",
       "[sim]\nz = \"\"\"\n\n\n\"\"\"\n" + repeat("a.", 70) + "a = 1\n",
       "line 6: a key has more than 64 dotted parts"},
      {"floats are no keys", "[sim]\nx = [" + repeat("1.5, ", 1000) + "1.5]\n", "<loaded>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_error(c.toml), c.error);
  }
}

TEST(ConfigShape, AFileOfAHostileKeyIsRefusedAtTheFileToo) {
  const std::filesystem::path p = std::filesystem::temp_directory_path() /
                                  ("quovix_config_deep_" + std::to_string(::getpid()) + ".toml");
  std::ofstream(p) << "[sim]\n" << repeat("a.", 50000) << "a = 1\n";
  try {
    (void)load_config_file(p.string());
    ADD_FAILURE() << "loaded";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "line 2: a key has more than 64 dotted parts");
  }
  std::filesystem::remove(p);
}

TEST(ConfigMessages, ControlBytesShowEscapedAndNothingIsCut) {
  EXPECT_EQ(escape_control_bytes(std::string_view("a\0b\n\t\r\x7f\x1b\xc3\xa9", 10)),
            "a\\x00b\\n\\t\\r\\x7f\\x1b\xc3\xa9");
  const std::string error = load_error("[engine]\n\"bo\\u0000gus\" = 1\n");
  EXPECT_EQ(error.rfind("unknown key 'engine.bo\\x00gus' (see docs/reference/configuration.md)", 0),
            0u)
      << error;
  EXPECT_EQ(std::string(ConfigError(std::string("k\0v", 3), 2, 1).what()), "k\\x00v (line 2:1)");
}

}  // namespace
}  // namespace quovix
