#include "quovix/net/tls_context.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_certs.hpp"
#include "support/tls_test_util.hpp"

namespace quovix::net {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::test_certs;

X509* read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

// Whether the context's trust store (files and hashed directories) verifies the leaf.
bool trusts(const TlsContext& ctx, const std::string& leaf_pem) {
  X509* leaf = read_cert(leaf_pem);
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  bool ok = leaf != nullptr && vctx != nullptr &&
            X509_STORE_CTX_init(vctx, SSL_CTX_get_cert_store(ctx.native()), leaf, nullptr) == 1 &&
            X509_verify_cert(vctx) == 1;
  X509_STORE_CTX_free(vctx);
  X509_free(leaf);
  ERR_clear_error();
  return ok;
}

std::string hash_name(const std::string& ca_pem) {
  X509* ca = read_cert(ca_pem);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(ca), nullptr, nullptr, nullptr));
  X509_free(ca);
  return name;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string error_of(const CaLocations& cas) {
  try {
    TlsContext ctx(cas);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Both variables unset and no fallback unless a test sets them.
class TlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override { set_ca_fallback_file(""); }
  void TearDown() override { set_ca_fallback_file(""); }

  ScopedEnv file_{"SSL_CERT_FILE", std::nullopt};
  ScopedEnv dir_{"SSL_CERT_DIR", std::nullopt};
  TempDir tmp_;
};

TEST_F(TlsContextTest, SourceNames) {
  const struct {
    CaSource source;
    const char* name;
  } cases[] = {
      {CaSource::Environment, "environment"},
      {CaSource::System, "system"},
      {CaSource::Fallback, "fallback"},
      {CaSource::OpensslDefault, "openssl-default"},
      {static_cast<CaSource>(4), "unknown"},
      {static_cast<CaSource>(255), "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ca_source_name(c.source), c.name);
  }
}

TEST_F(TlsContextTest, SearchOrder) {
  const std::string bundle = tmp_.write("bundle.pem", test_certs().ca);
  const std::string other = tmp_.write("other.pem", test_certs().other_ca);
  const std::string missing = tmp_.file("missing.pem");
  const std::string link = tmp_.file("link.pem");
  const std::string dangling = tmp_.file("dangling.pem");
  const std::string subdir = tmp_.file("certs");
  std::filesystem::create_symlink(bundle, link);
  std::filesystem::create_symlink(tmp_.file("nowhere.pem"), dangling);
  std::filesystem::create_directory(subdir);

  const struct {
    const char* name;
    std::optional<std::string> env_file, env_dir;
    std::vector<std::string> bundles;
    std::string fallback;
    CaLocations want;
  } cases[] = {
      {"first regular bundle; missing, dangling link and directory skipped", std::nullopt, std::nullopt,
       {missing, dangling, subdir, link, other}, "", {CaSource::System, link, ""}},
      {"a later bundle", std::nullopt, std::nullopt, {missing, other}, bundle, {CaSource::System, other, ""}},
      {"fallback when no bundle", std::nullopt, std::nullopt, {missing, dangling}, bundle,
       {CaSource::Fallback, bundle, ""}},
      {"missing fallback", std::nullopt, std::nullopt, {missing}, missing, {CaSource::OpensslDefault, "", ""}},
      {"fallback that is a directory", std::nullopt, std::nullopt, {missing}, subdir,
       {CaSource::OpensslDefault, "", ""}},
      {"nothing at all", std::nullopt, std::nullopt, {}, "", {CaSource::OpensslDefault, "", ""}},
      {"empty SSL_CERT_FILE counts as unset", std::string(), std::nullopt, {bundle}, "",
       {CaSource::System, bundle, ""}},
      {"both empty count as unset", std::string(), std::string(), {missing}, bundle,
       {CaSource::Fallback, bundle, ""}},
      {"SSL_CERT_FILE wins and is not checked", missing, std::nullopt, {bundle}, bundle,
       {CaSource::Environment, missing, ""}},
      {"SSL_CERT_DIR alone", std::nullopt, subdir, {bundle}, "", {CaSource::Environment, "", subdir}},
      {"SSL_CERT_DIR with an empty SSL_CERT_FILE", std::string(), subdir, {bundle}, "",
       {CaSource::Environment, "", subdir}},
      {"both variables", bundle, subdir, {other}, "", {CaSource::Environment, bundle, subdir}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv f("SSL_CERT_FILE", c.env_file);
    ScopedEnv d("SSL_CERT_DIR", c.env_dir);
    set_ca_fallback_file(c.fallback);
    std::vector<std::string_view> paths(c.bundles.begin(), c.bundles.end());
    const CaLocations got = ca_locations(paths);
    EXPECT_EQ(ca_source_name(got.source), ca_source_name(c.want.source));
    EXPECT_EQ(got.file, c.want.file);
    EXPECT_EQ(got.dir, c.want.dir);
  }
}

TEST_F(TlsContextTest, FallbackIsReadAtEverySearch) {
  const std::string bundle = tmp_.write("bundle.pem", test_certs().ca);
  const std::string missing = tmp_.file("missing.pem");
  const std::vector<std::string_view> none = {missing};
  EXPECT_EQ(ca_locations(none).source, CaSource::OpensslDefault);
  set_ca_fallback_file(bundle);
  EXPECT_EQ(ca_fallback_file(), bundle);
  EXPECT_EQ(ca_locations(none), (CaLocations{CaSource::Fallback, bundle, ""}));
  {
    ScopedEnv f("SSL_CERT_FILE", bundle);
    EXPECT_EQ(ca_locations(none).source, CaSource::Environment);
  }
  EXPECT_EQ(ca_locations(none).source, CaSource::Fallback);
}

TEST_F(TlsContextTest, ClientSetUpErrorsNameTheSource) {
  const std::string garbage = tmp_.write("garbage.pem", "this is not a certificate\n");
  const std::string empty = tmp_.write("empty.pem", "");
  const std::string good = tmp_.write("ca.pem", test_certs().ca);
  const std::string missing = tmp_.file("missing.pem");
  const std::string subdir = tmp_.file("certs");
  std::filesystem::create_directory(subdir);

  const struct {
    const char* name;
    CaLocations cas;
    std::string prefix;
    bool exact;  // the whole message, with no OpenSSL text
  } cases[] = {
      {"missing SSL_CERT_FILE", {CaSource::Environment, missing, ""}, "SSL_CERT_FILE=" + missing + ": ", false},
      {"non-PEM SSL_CERT_FILE", {CaSource::Environment, garbage, ""}, "SSL_CERT_FILE=" + garbage + ": ", false},
      {"empty SSL_CERT_FILE file", {CaSource::Environment, empty, ""}, "SSL_CERT_FILE=" + empty + ": ", false},
      {"non-PEM system bundle", {CaSource::System, garbage, ""}, "CA bundle " + garbage + ": ", false},
      {"missing fallback", {CaSource::Fallback, missing, ""}, "CA bundle " + missing + ": ", false},
      {"SSL_CERT_DIR is a file", {CaSource::Environment, "", good}, "SSL_CERT_DIR=" + good + ": not a directory",
       true},
      {"SSL_CERT_DIR missing", {CaSource::Environment, "", missing},
       "SSL_CERT_DIR=" + missing + ": not a directory", true},
      {"good file, bad directory: both must load", {CaSource::Environment, good, garbage},
       "SSL_CERT_DIR=" + garbage + ": not a directory", true},
      {"bad file, good directory", {CaSource::Environment, garbage, subdir}, "SSL_CERT_FILE=" + garbage + ": ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = error_of(c.cas);
    if (c.exact) {
      EXPECT_EQ(msg, c.prefix);
    } else {
      EXPECT_TRUE(starts_with(msg, c.prefix)) << msg;
      EXPECT_GT(msg.size(), c.prefix.size()) << "no OpenSSL text in: " << msg;
    }
  }
}

TEST_F(TlsContextTest, ClientTrustsWhatItsSourceHolds) {
  const std::string ca = tmp_.write("ca.pem", test_certs().ca);
  const std::string other = tmp_.write("other.pem", test_certs().other_ca);
  const std::string hashed = tmp_.file("hashed");
  std::filesystem::create_directory(hashed);
  tmp_.write("hashed/" + hash_name(test_certs().ca), test_certs().ca);
  const std::string unrelated = tmp_.file("unrelated");
  std::filesystem::create_directory(unrelated);

  const struct {
    const char* name;
    CaLocations cas;
    bool trusted;
  } cases[] = {
      {"CA file", {CaSource::Environment, ca, ""}, true},
      {"bundle of another CA", {CaSource::System, other, ""}, false},
      {"hashed directory", {CaSource::Environment, "", hashed}, true},
      {"directory without the CA", {CaSource::Environment, "", unrelated}, false},
      {"other file plus hashed directory", {CaSource::Environment, other, hashed}, true},
      {"fallback file", {CaSource::Fallback, ca, ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsContext ctx(c.cas);
    EXPECT_FALSE(ctx.server());
    EXPECT_EQ(trusts(ctx, test_certs().leaf.cert), c.trusted);
  }
}

TEST_F(TlsContextTest, EnvironmentReachesEveryClientContext) {
  const std::string ca = tmp_.write("ca.pem", test_certs().ca);
  const std::string missing = tmp_.file("missing.pem");
  {
    ScopedEnv f("SSL_CERT_FILE", ca);
    EXPECT_TRUE(trusts(TlsContext(false), test_certs().leaf.cert));
    auto made = make_client_tls_context();
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->server());
    EXPECT_FALSE(made->insecure());
    EXPECT_TRUE(trusts(*made, test_certs().leaf.cert));
  }
  ScopedEnv f("SSL_CERT_FILE", missing);
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form == 0 ? "constructor" : "make_client_tls_context");
    try {
      if (form == 0) {
        TlsContext ctx(false);
      } else {
        (void)make_client_tls_context();
      }
      ADD_FAILURE() << "a missing SSL_CERT_FILE was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(starts_with(e.what(), "SSL_CERT_FILE=" + missing + ": ")) << e.what();
    }
  }
  // A server context loads no CA, so the client's variables do not concern it.
  EXPECT_NO_THROW(TlsContext(true));
}

TEST_F(TlsContextTest, OpensslDefaultBuilds) {
  TlsContext ctx(CaLocations{});
  EXPECT_NE(ctx.native(), nullptr);
  EXPECT_FALSE(trusts(ctx, test_certs().leaf.cert));
}

TEST_F(TlsContextTest, FixedSettingsAndVerifyModes) {
  TlsContext client(CaLocations{});
  TlsContext server(true);
  for (const TlsContext* ctx : {&client, &server}) {
    SCOPED_TRACE(ctx->server() ? "server" : "client");
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->native()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->native()), 0);
    EXPECT_NE(SSL_CTX_get_options(ctx->native()) & SSL_OP_NO_COMPRESSION, 0u);
    const long mode = SSL_CTX_get_mode(ctx->native());
    EXPECT_NE(mode & SSL_MODE_ENABLE_PARTIAL_WRITE, 0);
    EXPECT_NE(mode & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, 0);
    EXPECT_FALSE(ctx->insecure());
  }
  EXPECT_TRUE(server.server());
  EXPECT_EQ(SSL_CTX_get_verify_mode(server.native()), SSL_VERIFY_NONE);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(server.native()))), 0);
  EXPECT_EQ(SSL_CTX_get_verify_mode(client.native()), SSL_VERIFY_PEER);
  client.set_insecure(true);
  EXPECT_TRUE(client.insecure());
  EXPECT_EQ(SSL_CTX_get_verify_mode(client.native()), SSL_VERIFY_PEER);  // the stream applies it per session
}

TEST_F(TlsContextTest, LoadCaFileAddsAndKeepsWhatWasLoaded) {
  const std::string ca = tmp_.write("ca.pem", test_certs().ca);
  const std::string other = tmp_.write("other.pem", test_certs().other_ca);
  TlsContext ctx(CaLocations{CaSource::System, other, ""});
  ASSERT_FALSE(trusts(ctx, test_certs().leaf.cert));
  ctx.load_ca_file(ca);
  EXPECT_TRUE(trusts(ctx, test_certs().leaf.cert));

  const std::string garbage = tmp_.write("garbage.pem", "-----BEGIN NOTHING-----\n");
  const std::string missing = tmp_.file("missing.pem");
  for (const std::string& bad : {garbage, missing}) {
    SCOPED_TRACE(bad);
    try {
      ctx.load_ca_file(bad);
      ADD_FAILURE() << "loaded " << bad;
    } catch (const std::runtime_error& e) {
      const std::string msg = e.what();
      EXPECT_TRUE(starts_with(msg, "SSL_CTX_load_verify_file: ")) << msg;
      EXPECT_NE(msg.find(bad), std::string::npos) << msg;
    }
    EXPECT_TRUE(trusts(ctx, test_certs().leaf.cert));
  }
}

TEST_F(TlsContextTest, AddCaPem) {
  TlsContext ctx(CaLocations{});
  ctx.add_ca_pem(test_certs().other_ca + test_certs().ca);  // every certificate of the text
  EXPECT_TRUE(trusts(ctx, test_certs().leaf.cert));
  ctx.add_ca_pem(test_certs().ca);  // again: no duplicate error
  for (const char* text : {"", "no PEM here"}) {
    SCOPED_TRACE(text);
    try {
      ctx.add_ca_pem(text);
      ADD_FAILURE() << "accepted a text without a certificate";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "add_ca_pem: no certificate in the PEM text");
    }
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsContextTest, MovedContextKeepsItsSettings) {
  const std::string ca = tmp_.write("ca.pem", test_certs().ca);
  TlsContext a(CaLocations{CaSource::Environment, ca, ""});
  a.set_insecure(true);
  TlsContext b(std::move(a));
  EXPECT_EQ(a.native(), nullptr);
  EXPECT_TRUE(b.insecure());
  EXPECT_TRUE(trusts(b, test_certs().leaf.cert));
  TlsContext c(true);
  c = std::move(b);
  EXPECT_FALSE(c.server());
  EXPECT_TRUE(trusts(c, test_certs().leaf.cert));
}

}  // namespace
}  // namespace quovix::net
