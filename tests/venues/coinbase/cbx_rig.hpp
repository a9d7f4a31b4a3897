#pragma once
// What the Coinbase Exchange venue's tests build their rigs from: this system's client_oid
// and the venue's order ids written by hand, the request signature computed with OpenSSL,
// the rigs' configurations and USD instruments, and the REST requests the test sender
// catches; a fake server's reply is coinbase_fake_reply.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "support/fake_http_server.hpp"
#include "support/venue_rig.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/coinbase_venue_checks.hpp"

namespace quovix::venues::coinbase {

// This system's client_oid of order id (the documented form, written here by hand).
inline std::string cbx_oid(uint64_t id) {
  char b[48];
  std::snprintf(b, sizeof b, "71760000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(id));
  return b;
}

// The venue's order id of order n: head (24 characters) and n in 12 hex digits.
inline std::string cbx_uuid(uint64_t n, const char* head = "5f0b1e2c-7d3a-4c8e-b1f2-") {
  char b[48];
  std::snprintf(b, sizeof b, "%s%012llx", head, static_cast<unsigned long long>(n));
  return b;
}

// base64(HMAC-SHA256(secret, prehash)) with OpenSSL's one-shot HMAC.
inline std::string cbx_signature(std::string_view secret, std::string_view prehash) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(prehash.data()), prehash.size(), mac, &mac_len);
  unsigned char out[4 * EVP_MAX_MD_SIZE];
  const int n = EVP_EncodeBlock(out, mac, static_cast<int>(mac_len));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Venue "g" with key-1, the secret "secret-bytes" and pass-1, its sockets on port 9.
inline CoinbaseVenueConfig cbx_keyed_config(std::string rest_url) {
  CoinbaseVenueConfig c;
  c.name = "g";
  c.api_key = "key-1";
  c.api_secret = "c2VjcmV0LWJ5dGVz";  // "secret-bytes"
  c.api_passphrase = "pass-1";
  c.rest_url = std::move(rest_url);
  c.ws_url = "ws://127.0.0.1:9/";
  c.ws_private_url = "ws://127.0.0.1:9/user";
  return c;
}

// A venue named name with k1, secret and p1 that may trade without a rate window.
inline CoinbaseVenueConfig cbx_trading_config(std::string name, std::string secret,
                                              std::string rest_url) {
  CoinbaseVenueConfig c;
  c.name = std::move(name);
  c.api_key = "k1";
  c.api_secret = std::move(secret);
  c.api_passphrase = "p1";
  c.dry_run = false;
  c.ws_url = "ws://127.0.0.1:9/";
  c.ws_private_url = "ws://127.0.0.1:9/";
  c.rest_url = std::move(rest_url);
  c.orders_per_second = 0;
  return c;
}

// symbol with base and USD as its assets.
inline uint32_t cbx_add_usd(quovix::test::VenueRig& rings, std::string_view symbol,
                            std::string_view base) {
  const uint32_t id = rings.add(symbol);
  Instrument& in = rings.table->instruments[id];
  std::memcpy(in.base, base.data(), base.size());
  in.base_len = static_cast<uint8_t>(base.size());
  std::memcpy(in.quote, "USD", 3);
  in.quote_len = 3;
  return id;
}

// One request the test sender caught.
struct CbxRest {
  std::string method;
  std::string target;
  std::string headers;
  CoinbaseExchangeVenue::RestReply reply;
};

// The venue's REST requests caught into rest while accepts says so (refused otherwise).
inline void cbx_catch_rest(CoinbaseExchangeVenue& venue, std::vector<CbxRest>& rest,
                           const bool& accepts) {
  venue.set_rest_sender_for_test([&rest, &accepts](std::string_view method, std::string_view target,
                                                   std::string_view headers, std::string_view,
                                                   CoinbaseExchangeVenue::RestReply reply) {
    if (!accepts) return false;
    rest.push_back(
        {std::string(method), std::string(target), std::string(headers), std::move(reply)});
    return true;
  });
}

inline net::HttpResponse cbx_response(int status, std::string_view body,
                                      net::NetError error = net::NetError::none) {
  net::HttpResponse r;
  r.status = status;
  r.error = error;
  r.body = body;
  return r;
}

}  // namespace quovix::venues::coinbase
