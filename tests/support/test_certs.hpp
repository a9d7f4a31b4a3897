#pragma once
// Certificates for TLS tests, generated at test time through the OpenSSL API (P-256
// keys, ECDSA-SHA256): a CA, leaves it signed and a self-signed leaf. Made once per
// test program.

#include <string>

namespace quovix::test {

struct TestIdentityPem {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key (PKCS#8)
};

struct TestCerts {
  std::string ca;  // the CA certificate: the trust anchor of the CA-signed leaves
  // CA-signed, SAN DNS localhost, DNS long_host_name(), IP 127.0.0.1 and IP ::1.
  TestIdentityPem leaf;
  // CA-signed, SAN DNS wrong.example.invalid only.
  TestIdentityPem wrong_name;
  // CA-signed, SAN DNS 127.0.0.1 (a name, not an address), CN 127.0.0.1.
  TestIdentityPem ip_as_name;
  // Self-signed (not a CA), SAN DNS localhost and IP 127.0.0.1.
  TestIdentityPem self_signed;
  // A second CA that signed nothing used here.
  std::string other_ca;
};

const TestCerts& test_certs();

// A host name of more than 64 characters that leaf covers.
std::string long_host_name();

}  // namespace quovix::test
