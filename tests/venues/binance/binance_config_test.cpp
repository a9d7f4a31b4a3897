#include "quovix/venues/binance/binance_config.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "support/scoped_env.hpp"
#include "venues/binance/venue_test_support.hpp"

namespace quovix::venues::binance {
namespace {

using test::venue_table;

std::string error_of(const VenueConfig& table, bool orders_off = false) {
  try {
    parse_venue_config(table, orders_off);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(BinanceConfigTest, TableWithoutKindKeysGivesEveryDefault) {
  test::log_lines();
  const BinanceVenueConfig c = parse_venue_config(venue_table(), false);
  EXPECT_EQ(c.name, "bn");
  EXPECT_EQ(c.rest_url, "https://testnet.binance.vision");
  EXPECT_EQ(c.api_key, "key");
  EXPECT_EQ(c.api_secret, "secret");
  EXPECT_EQ(c.md_format, kMdJson);
  EXPECT_EQ(c.key_type, kKeyHmac);
  EXPECT_EQ(c.user_stream, kUserStreamUnset);
  EXPECT_EQ(c.order_api, kOrderApiWs);
  EXPECT_EQ(c.recv_window_ms, 3000);
  EXPECT_EQ(c.emit_ack_from_response, 1);
  EXPECT_EQ(c.position_from_balance, 0);
  EXPECT_EQ(c.fetch_fees, 0);
  EXPECT_EQ(c.cancel_on_order_channel_loss, 1);
  EXPECT_EQ(c.allow_offline_reference_data, 0);
  EXPECT_EQ(c.amend_keep_priority, 1);
  EXPECT_EQ(c.max_order_amends, 10);
  EXPECT_EQ(c.depth_limit, 0);
  EXPECT_EQ(c.stale_ms, 2000);
  EXPECT_EQ(c.dead_ms, 10000);
  EXPECT_DOUBLE_EQ(c.order_rate_threshold, 0.9);
  EXPECT_EQ(c.orders_off, 0);
  EXPECT_EQ(c.pool_primary, kNoPoolPrimary);
  EXPECT_TRUE(c.sbe_ws_url.empty());
  EXPECT_TRUE(c.private_key_pem.empty());
  EXPECT_EQ(c.transfer.wallet, "SPOT");
  EXPECT_TRUE(c.transfer.api_key.empty());
  EXPECT_EQ(test::log_lines().find("WARN"), std::string::npos);
  EXPECT_EQ(binance_spot_keys().size(), 22u);
}

TEST(BinanceConfigTest, ClampsKeepTheirLimitsAndWarn) {
  struct Case {
    const char* key;
    const char* given;
    int64_t used;
    bool warns;
  };
  const Case cases[] = {
      {"depth_limit", "3", 5, true},          {"depth_limit", "9000", 5000, true},
      {"depth_limit", "-1", 0, true},         {"depth_limit", "0", 0, false},
      {"depth_limit", "500", 500, false},     {"max_order_amends", "-4", 0, true},
      {"max_order_amends", "70000", 65535, true}, {"max_order_amends", "7", 7, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + " " + k.given);
    test::log_lines();
    const BinanceVenueConfig c = parse_venue_config(venue_table({{k.key, k.given}}), false);
    const int64_t got = std::string(k.key) == "depth_limit" ? c.depth_limit : c.max_order_amends;
    EXPECT_EQ(got, k.used);
    const std::string warning = "venue 'bn': " + std::string(k.key) + " " + k.given + " -> " +
                                std::to_string(k.used);
    EXPECT_EQ(test::log_lines().find(warning) != std::string::npos, k.warns);
  }
  for (const int32_t given : {0, -5}) {
    VenueConfig t = venue_table();
    t.recv_window_ms = given;
    test::log_lines();
    EXPECT_EQ(parse_venue_config(t, false).recv_window_ms, 3000);
    EXPECT_NE(test::log_lines().find("venue 'bn': recv_window_ms " + std::to_string(given) +
                                     " -> 3000"),
              std::string::npos);
  }
}

TEST(BinanceConfigTest, RefusedTablesNameTheKey) {
  struct Case {
    ConfigTextMap extra;
    std::string message;
  };
  const Case cases[] = {
      {{{"key_type", "rsa"}}, "venue 'bn': key_type must be hmac or ed25519"},
      {{{"md_format", "SBE"}}, "venue 'bn': md_format must be json or sbe"},
      {{{"md_format", "sbe"}},
       "venue 'bn': md_format = \"sbe\" needs api_key with key_type = \"ed25519\" (SBE streams "
       "accept Ed25519 keys only)"},
      {{{"stale_ms", "3000"}, {"dead_ms", "2000"}},
       "venue 'bn': require 0 < stale_ms <= dead_ms (stale_ms = 3000, dead_ms = 2000)"},
      {{{"stale_ms", "0"}}, "venue 'bn': require 0 < stale_ms <= dead_ms (stale_ms = 0, dead_ms = 10000)"},
      {{{"order_rate_threshold", "0"}}, "venue 'bn': order_rate_threshold must be in (0, 1]"},
      {{{"order_rate_threshold", "1.5"}}, "venue 'bn': order_rate_threshold must be in (0, 1]"},
      {{{"order_rate_threshold", "nan"}}, "venue 'bn': order_rate_threshold must be in (0, 1]"},
      {{{"order_rate_threshold", "abc"}},
       "venue 'bn': order_rate_threshold must be a number in (0, 1], not 'abc'"},
      {{{"order_rate_threshold", "0.5x"}},
       "venue 'bn': order_rate_threshold must be a number in (0, 1], not '0.5x'"},
      {{{"user_stream", "websocket"}}, "venue 'bn': user_stream must be ws_api, listen_key or none"},
      {{{"order_api", "REST"}}, "venue 'bn': order_api must be ws or rest"},
      {{{"transfer_api_key_env", "QV_TK"}},
       "venue 'bn': transfer_api_key_env and transfer_api_secret_env go together"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_EQ(error_of(venue_table(k.extra)), k.message);
  }
}

TEST(BinanceConfigTest, AcceptedValues) {
  EXPECT_DOUBLE_EQ(
      parse_venue_config(venue_table({{"order_rate_threshold", "1"}}), false).order_rate_threshold,
      1.0);
  const BinanceVenueConfig same =
      parse_venue_config(venue_table({{"stale_ms", "2000"}, {"dead_ms", "2000"}}), false);
  EXPECT_EQ(same.dead_ms, 2000);
  struct Stream {
    const char* text;
    uint8_t code;
  };
  for (const Stream s : {Stream{"ws_api", kUserStreamWsApi}, Stream{"listen_key", kUserStreamListenKey},
                         Stream{"none", kUserStreamNone}}) {
    EXPECT_EQ(parse_venue_config(venue_table({{"user_stream", s.text}}), false).user_stream, s.code);
  }
  EXPECT_EQ(parse_venue_config(venue_table({{"order_api", "rest"}}), false).order_api, kOrderApiRest);
  EXPECT_EQ(parse_venue_config(venue_table({{"order_api", "ws"}}), false).order_api, kOrderApiWs);
  const BinanceVenueConfig blank =
      parse_venue_config(venue_table({{"order_api", ""}, {"user_stream", ""}}), false);
  EXPECT_EQ(blank.order_api, kOrderApiWs);
  EXPECT_EQ(blank.user_stream, kUserStreamUnset);
  const BinanceVenueConfig flags = parse_venue_config(
      venue_table({{"fetch_fees", "true"}, {"cancel_on_order_channel_loss", "false"},
                   {"emit_ack_from_response", ""}, {"key_type", "hmac"}}),
      false);
  EXPECT_EQ(flags.fetch_fees, 1);
  EXPECT_EQ(flags.cancel_on_order_channel_loss, 0);
  EXPECT_EQ(flags.emit_ack_from_response, 1);
}

TEST(BinanceConfigTest, SbeUrlIsDerivedFromStreamHosts) {
  test::KeyDir keys;
  ::quovix::test::ScopedEnv pem("QV_BN_PEM", keys.ed_pem());
  struct Case {
    const char* ws_url;
    const char* sbe;  // empty: refused
  };
  const Case cases[] = {
      {"wss://stream.binance.com:9443/ws", "wss://stream-sbe.binance.com:9443/ws"},
      {"wss://stream.binance.com:443/stream?streams=a", "wss://stream-sbe.binance.com/stream"},
      {"wss://demo-stream.binance.com/ws", "wss://demo-stream-sbe.binance.com/ws"},
      {"wss://stream.testnet.binance.vision", "wss://stream-sbe.testnet.binance.vision/"},
      {"wss://data.binance.com/ws", ""},
      {"not a url", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ws_url);
    VenueConfig t = venue_table(
        {{"md_format", "sbe"}, {"key_type", "ed25519"}, {"private_key_env", "QV_BN_PEM"}});
    t.ws_url = k.ws_url;
    // Production's stream hosts trade production only, with production's other hosts.
    const std::string_view ws(k.ws_url);
    const bool production =
        ws.find("binance.com") != std::string_view::npos && !ws.starts_with("wss://demo-");
    t.testnet = !production;
    if (production) {
      t.ws_api_url.clear();
      t.rest_url.clear();
    }
    if (*k.sbe != '\0') {
      const BinanceVenueConfig c = parse_venue_config(t, false);
      EXPECT_EQ(c.md_format, kMdSbe);
      EXPECT_EQ(c.sbe_ws_url, k.sbe);
      EXPECT_EQ(c.private_key_pem, keys.ed_pem());
    } else {
      EXPECT_EQ(error_of(t), "venue 'bn': md_format = \"sbe\" needs sbe_ws_url (cannot derive it "
                             "from ws_url " + std::string(k.ws_url) + ")");
    }
  }
  VenueConfig given = venue_table({{"md_format", "sbe"}, {"key_type", "ed25519"},
                                   {"private_key_env", "QV_BN_PEM"}, {"sbe_ws_url", "wss://x/y"}});
  given = test::on_production(given);
  given.ws_url = "wss://data.binance.com/ws";
  EXPECT_EQ(parse_venue_config(given, false).sbe_ws_url, "wss://x/y");
}

TEST(BinanceConfigTest, Ed25519FromAnUnsetVariable) {
  ::quovix::test::ScopedEnv unset("QV_BN_UNSET_KEY", std::nullopt);
  const VenueConfig t =
      venue_table({{"key_type", "ed25519"}, {"private_key_env", "QV_BN_UNSET_KEY"}});
  const std::string message =
      "venue 'bn': key_type = ed25519 needs private_key_file or private_key_env with a PKCS#8 "
      "Ed25519 private key ($QV_BN_UNSET_KEY is not one)";
  EXPECT_EQ(error_of(t), message);
  test::log_lines();
  const BinanceVenueConfig dry = parse_venue_config(t, true);
  EXPECT_EQ(dry.key_type, kKeyEd25519);
  EXPECT_TRUE(dry.private_key_pem.empty());
  const std::string log = test::log_lines();
  EXPECT_NE(log.find(message + "; dry run continues without order entry"), std::string::npos)
      << log;
  EXPECT_EQ(error_of(venue_table({{"key_type", "ed25519"}})),
            "venue 'bn': key_type = ed25519 needs private_key_file or private_key_env with a "
            "PKCS#8 Ed25519 private key");
}

TEST(BinanceConfigTest, KeyFilesOtherThanEd25519AreNotOne) {
  test::KeyDir keys;
  EXPECT_EQ(load_ed25519_key("bn", keys.path("ed25519.pem"), "", false), keys.ed_pem());
  for (const char* file : {"p256.pem", "rsa.pem", "missing.pem"}) {
    SCOPED_TRACE(file);
    try {
      load_ed25519_key("bn", keys.path(file), "", false);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("(" + keys.path(file) + " is not one)"), std::string::npos);
    }
  }
  // The variable wins over the file.
  ::quovix::test::ScopedEnv empty("QV_BN_EMPTY", "");
  EXPECT_THROW(load_ed25519_key("bn", keys.path("ed25519.pem"), "QV_BN_EMPTY", false),
               std::invalid_argument);
}

// An encrypted key must not prompt for a pass phrase: on a terminal, the child reports
// the refusal and writes nothing to the terminal.
TEST(BinanceConfigTest, EncryptedKeyIsRefusedWithoutPrompting) {
  test::KeyDir keys;
  const std::string path = keys.path("encrypted.pem");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string what = "(accepted)";
    try {
      load_ed25519_key("bn", path, "", false);
    } catch (const std::invalid_argument& e) {
      what = e.what();
    }
    (void)!::write(pipe_fds[1], what.data(), what.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string reported;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) reported.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string terminal;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) terminal.append(buf, n);
  ::close(master);
  EXPECT_NE(reported.find("(" + path + " is not one)"), std::string::npos) << reported;
  EXPECT_EQ(terminal, "");
}

TEST(BinanceConfigTest, TransfersVerifyThePeerWhateverInsecureTlsSays) {
  ::quovix::test::ScopedEnv key("QV_BN_TK", "tkey");
  ::quovix::test::ScopedEnv secret("QV_BN_TS", "tsecret");
  VenueConfig t = venue_table({{"transfer_api_key_env", "QV_BN_TK"},
                               {"transfer_api_secret_env", "QV_BN_TS"},
                               {"sub_account_email", "a@b.c"}});
  t.insecure_tls = true;
  t.ca_file = "/etc/ca.pem";
  t = test::on_production(t);  // the test network has no transfer endpoint
  test::log_lines();
  const BinanceVenueConfig c = parse_venue_config(t, false);
  EXPECT_EQ(c.transfer.api_key, "tkey");
  EXPECT_EQ(c.transfer.api_secret, "tsecret");
  EXPECT_EQ(c.transfer.ca_file, "/etc/ca.pem");
  EXPECT_FALSE(c.transfer.insecure_tls);
  EXPECT_EQ(c.transfer.sub_account_email, "a@b.c");
  EXPECT_NE(test::log_lines().find("venue 'bn': insecure_tls does not apply to transfers"),
            std::string::npos);
  // A dry run reads no transfer key.
  EXPECT_TRUE(parse_venue_config(t, true).transfer.api_key.empty());
}

}  // namespace
}  // namespace quovix::venues::binance
