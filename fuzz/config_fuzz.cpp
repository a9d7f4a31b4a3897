// parse_config on arbitrary text: a document is either accepted or refused with a
// ConfigError; no other exception and no crash.

#include <cstdint>
#include <exception>
#include <string_view>

#include "fuzz_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/config_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  quovix::ConfigLoadOptions options;
  options.allow_inline_secrets = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    const quovix::Config config = quovix::parse_config(text, options, "fuzz.toml");
    (void)config.spin_mode();
  } catch (const quovix::ConfigError& e) {
    QUOVIX_FUZZ_CHECK(e.what() != nullptr && e.what()[0] != '\0');
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    quovix::fuzz::fail("parse_config threw something other than ConfigError");
  } catch (...) {
    quovix::fuzz::fail("parse_config threw a non-standard exception");
  }
  return 0;
}
