#pragma once
// Helpers of the Binance Spot venue tests: a venue table, key files made with OpenSSL's
// API in a private temporary directory, and the log lines written since the last call.

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "quovix/config/config.hpp"
#include "venues/binance_common/binance_test_keys.hpp"
#include "venues/reconcile_test_support.hpp"

namespace quovix::venues::binance::test {

inline VenueConfig venue_table(ConfigTextMap extra = {}) {
  VenueConfig t;
  t.name = "bn";
  t.kind = "binance_spot";
  t.ws_url = "wss://stream.testnet.binance.vision/ws";
  t.ws_api_url = "wss://ws-api.testnet.binance.vision/ws-api/v3";
  t.rest_url = "https://testnet.binance.vision";
  t.api_key = "key";
  t.api_secret = "secret";
  t.extra = std::move(extra);
  return t;
}

// The table on production: testnet = false with production's default URLs, as a test-network
// URL is refused there.
inline VenueConfig on_production(VenueConfig t) {
  t.testnet = false;
  t.ws_url.clear();
  t.ws_api_url.clear();
  t.rest_url.clear();
  return t;
}

inline std::string log_lines() { return ::quovix::test::drain_log(); }

inline std::string pem_of(EVP_PKEY* key, bool encrypted = false) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (encrypted) {
    PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), "pw", 2, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// A mkdtemp directory holding ed25519.pem, p256.pem, rsa.pem and encrypted.pem.
class KeyDir {
 public:
  KeyDir() {
    std::string tmpl = "/tmp/qv_bnkeys_XXXXXX";
    dir_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
    Pkey ed = make_ed25519();
    ed_pem_ = pem_of(ed.get());
    write("ed25519.pem", ed_pem_);
    write("encrypted.pem", pem_of(ed.get(), true));
    write("p256.pem", pem_of(Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")).get()));
    write("rsa.pem", pem_of(Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})).get()));
  }
  ~KeyDir() {
    for (const char* f : {"ed25519.pem", "encrypted.pem", "p256.pem", "rsa.pem"}) {
      std::remove(path(f).c_str());
    }
    ::rmdir(dir_.c_str());
  }
  std::string path(const std::string& file) const { return dir_ + "/" + file; }
  const std::string& ed_pem() const { return ed_pem_; }

 private:
  void write(const std::string& file, const std::string& text) {
    std::ofstream(path(file), std::ios::binary) << text;
  }
  std::string dir_;
  std::string ed_pem_;
};

}  // namespace quovix::venues::binance::test
