#pragma once
// The configuration both Binance kinds read alike: the API key's type, the key-table rows
// with one meaning and one help text, and the Ed25519 key loader.

#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/venues/keys/venue_keys.hpp"

namespace quovix::venues::binance {

enum : uint8_t { kKeyHmac = 0, kKeyEd25519 = 1 };

// Key-table rows that both Binance kinds have, with one meaning and one help text; the
// rows every kind words alike are the framework's (venue_keys.hpp).
namespace shared_keys {
inline constexpr VenueKeySpec kOrderRateThreshold = number_key(
    "order_rate_threshold", 0.9,
    "share of the venue's order-count limits (10 s, 1 d) the connector fills before it refuses "
    "an order; the request weight stays at 0.9 (default 0.9)");
inline constexpr VenueKeySpec kKeyType = text_key("key_type", "hmac (default) | ed25519");
// One of the two, with an Ed25519 key, unless nothing is signed.
inline constexpr std::string_view kEd25519KeyRequired =
    "with `key_type = \"ed25519\"` (one of `private_key_file`, `private_key_env`), unless a "
    "dry run or `public_only`";
inline constexpr VenueKeySpec kPrivateKeyFile = required_when(
    text_key("private_key_file", "Ed25519 private key file (PKCS#8 PEM), with key_type = ed25519"),
    kEd25519KeyRequired);
inline constexpr VenueKeySpec kPrivateKeyEnv = required_when(
    text_key("private_key_env",
             "environment variable holding the Ed25519 private key PEM (instead of "
             "private_key_file)"),
    kEd25519KeyRequired);
inline constexpr VenueKeySpec kTransferApiKeyEnv = text_key(
    "transfer_api_key_env",
    "pool treasury: environment variable holding the master account's API key with internal "
    "transfer enabled, used for transfers between the pool's accounts only (default none: no "
    "transfers)");
inline constexpr VenueKeySpec kTransferApiSecretEnv =
    text_key("transfer_api_secret_env", "environment variable holding that key's HMAC secret");
inline constexpr VenueKeySpec kTransferRestUrl =
    text_key("transfer_rest_url",
             "host of the transfer endpoint, /sapi/v1/sub-account/universalTransfer; held to "
             "testnet like every URL, and the test network has none: a transfer key needs "
             "testnet = false or a local URL (default with testnet = false: "
             "https://api.binance.com)");
inline constexpr VenueKeySpec kSubAccountEmail =
    text_key("sub_account_email",
             "this account's sub-account email in a transfer; empty: the master account (default "
             "empty)");
}  // namespace shared_keys

// The PEM text of the Ed25519 key named by private_key_env (a variable) or
// private_key_file. Never prompts: an encrypted key is not one. An unusable key throws,
// or with orders_off is logged and returned as it is.
std::string load_ed25519_key(std::string_view venue_name, std::string_view private_key_file,
                             std::string_view private_key_env, bool orders_off);

}  // namespace quovix::venues::binance
