/*
 * Reads the PEM text of an Ed25519 private key from an environment variable or a file and returns
 * it once it has been shown to parse. When no key can be loaded, setup stops with an exception if
 * orders are on, and goes on with a warning if they are off.
 */
#include "quovix/venues/binance_common/shared_config.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "quovix/log/logger.hpp"
#include "quovix/net/signing_keys.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::venues::binance {

std::string load_ed25519_key(std::string_view venue_name, std::string_view private_key_file,
                             std::string_view private_key_env, bool orders_off) {
  std::string source;
  std::string pem;
  // A variable name wins over a file path: with both given, the file is not opened, even when the
  // variable is unset.
  if (!private_key_env.empty()) {
    source = "$" + std::string(private_key_env);
    if (const char* v = std::getenv(std::string(private_key_env).c_str())) pem = v;
  } else if (!private_key_file.empty()) {
    source = std::string(private_key_file);
    std::ifstream in(source, std::ios::binary);
    if (in) pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The parsed key is only a test and is dropped here; the caller gets the text.
  if (net::Ed25519Key::from_pem(pem).loaded()) return pem;
  const std::string named = source.empty() ? std::string() : " (" + source + " is not one)";
  if (!orders_off) {
    throw std::invalid_argument("venue '" + std::string(venue_name) +
                                "': key_type = ed25519 needs private_key_file or "
                                "private_key_env with a PKCS#8 Ed25519 private key" + named);
  }
  // The log line keeps each argument short, so the fixed text is in the format.
  QUOVIX_SETUP_WARN(
      "venue '{}': key_type = ed25519 needs private_key_file or private_key_env with a PKCS#8 "
      "Ed25519 private key{}; dry run continues without order entry",
      venue_name, named);
  return pem;
}

}  // namespace quovix::venues::binance
