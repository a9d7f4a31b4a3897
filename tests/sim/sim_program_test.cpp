// quovix-sim-exchange as a user runs it: its command line, exit codes and messages, and a
// run with both listeners that ends by duration or by signal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quovix/core/clock.hpp"
#include "quovix/net/endpoint.hpp"
#include "quovix/net/hmac.hpp"
#include "quovix/net/http_client.hpp"
#include "quovix/net/reactor.hpp"
#include "support/loop_client.hpp"
#include "support/subprocess.hpp"
#include "support/test_certs.hpp"
#include "support/tls_test_util.hpp"

namespace quovix::test {
namespace {

const std::string kProgram = QUOVIX_SIM_EXCHANGE_PATH;
constexpr const char* kRunWithHelp = "Run with --help for more information.\n";

// "quovix 0.6.0 | <compiler> <version> | <build type>[ | LTO]" for the build CMake configured.
std::string build_identity() {
  const std::string type = QUOVIX_EXPECT_BUILD_TYPE;
  return std::string("quovix 0.6.0 | ") + QUOVIX_EXPECT_COMPILER + " | " + (type.empty() ? "none" : type) +
         (QUOVIX_EXPECT_LTO ? " | LTO" : "");
}

std::vector<std::string> args(std::initializer_list<std::string> rest) {
  std::vector<std::string> v{kProgram};
  v.insert(v.end(), rest);
  return v;
}

class SimProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = dir_.write("cert.pem", test_certs().leaf.cert);
    key_ = dir_.write("key.pem", test_certs().leaf.key);
  }
  TempDir dir_;  // also the working directory, where the default key paths do not exist
  std::string cert_;
  std::string key_;
};

TEST_F(SimProgramTest, VersionAndHelp) {
  std::string out;
  std::string err;
  EXPECT_EQ(run_program(args({"--version"}), &out, &err), 0);
  EXPECT_EQ(out, "quovix-sim-exchange " + build_identity() + "\n");
  EXPECT_EQ(err, "");

  EXPECT_EQ(run_program(args({"-h"}), &out, &err), 0);
  const std::size_t usage = out.find("usage: ");
  ASSERT_NE(usage, std::string::npos) << out;
  EXPECT_EQ(out.substr(usage),
            "usage: quovix-sim-exchange [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -h,--help                   print this help and exit\n"
            "  --version                   print the version and exit\n"
            "  --config <file>             [[instruments]] + [sim] configuration (default: built-in BTCUSDT)\n"
            "  --bind <ip>                 listen address (default 127.0.0.1; 0.0.0.0 for containers)\n"
            "  --port <n>:INT in [0 - 65535]\n"
            "                              plain HTTP/WebSocket port (default 9080, 0 = ephemeral)\n"
            "  --tls-port <n>:INT in [0 - 65535]\n"
            "                              TLS port (default 9443, 0 = ephemeral)\n"
            "  --no-tls                    do not open the TLS listener\n"
            "  --tls-cert <pem>            certificate chain (default tests/fixtures/tls/cert.pem)\n"
            "  --tls-key <pem>             private key (default tests/fixtures/tls/key.pem)\n"
            "  --seed <n>                  generator seed (overrides [sim] seed)\n"
            "  --duration <t>              stop after t (e.g. 60s, 5m, 1500ms; default: until SIGINT/SIGTERM)\n"
            "  --stats-interval <t>        print statistics every t (default 5s, 0 = only at exit)\n"
            "\n"
            "Endpoints: REST /api/v3/*, market data /stream?streams=... and /ws/<stream>,\n"
            "WebSocket API /ws-api/v3. The API key/secret come from [sim.account] or\n"
            "QUOVIX_SIM_API_KEY / QUOVIX_SIM_API_SECRET. See docs/reference/sim-exchange.md.\n");
  EXPECT_EQ(out.substr(0, usage), "A Binance Spot-compatible simulated exchange.\n");
}

TEST_F(SimProgramTest, CommandLineErrorsExitTwo) {
  struct Case {
    std::vector<std::string> argv;
    const char* says;  // part of the library's or our text
  } const cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--port", "70000"}, "--port"},
      {{"--port", "-1"}, "--port"},
      {{"--tls-port", "65536"}, "--tls-port"},
      {{"--seed", "x"}, "--seed"},
      {{"--seed", "-1"}, "--seed: must be a whole number from 0 to 18446744073709551615"},
      {{"--seed", "18446744073709551616"}, "--seed: must be a whole number from 0 to 18446744073709551615"},
      {{"--seed", " 7"}, "--seed"},
      {{"--duration", "0"}, "must be positive (examples: 60s, 5m, 1500ms)"},
      {{"--duration", "-5s"}, "must be positive (examples: 60s, 5m, 1500ms)"},
      {{"--duration", "5S"}, "S unit not recognized"},
      {{"--duration", "1.5s"}, "--duration"},
      {{"--stats-interval", "-1s"}, "must not be negative (examples: 60s, 5m, 1500ms)"},
      {{"--config"}, "--config"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), k.argv.begin(), k.argv.end());
    SCOPED_TRACE(argv.back());
    std::string out;
    std::string err;
    EXPECT_EQ(run_program(argv, &out, &err, dir_.path().string()), 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("quovix-sim-exchange: ", 0), 0u) << err;
    EXPECT_EQ(err.find("quovix-sim-exchange: quovix-sim-exchange"), std::string::npos) << err;
    EXPECT_NE(err.find(k.says), std::string::npos) << err;
    ASSERT_GE(err.size(), std::string(kRunWithHelp).size());
    EXPECT_EQ(err.substr(err.size() - std::string(kRunWithHelp).size()), kRunWithHelp);
  }
}

TEST_F(SimProgramTest, DurationForms) {
  // A bare number is seconds, a bare unit is one of it; both run and end by duration.
  for (const auto& [duration, interval] : {std::pair<std::string, std::string>{"1500ms", "m"}, {"1", "5"}}) {
    SCOPED_TRACE(duration + " " + interval);
    std::string out;
    std::string err;
    EXPECT_EQ(run_program(args({"--port", "0", "--no-tls", "--duration", duration, "--stats-interval", interval}),
                          &out, &err, dir_.path().string()),
              0)
        << err;
    EXPECT_NE(out.find("shutting down (duration elapsed)"), std::string::npos);
    EXPECT_EQ(out.find("[sim] stats"), std::string::npos);  // no line before the interval
  }
}

TEST_F(SimProgramTest, SeedReadsAsDecimalOverTheWholeRange) {
  for (const auto& [seed, shown] : {std::pair<std::string, std::string>{"010", "seed=10 "},
                                    {"18446744073709551615", "seed=18446744073709551615 "}}) {
    SCOPED_TRACE(seed);
    std::string out;
    std::string err;
    EXPECT_EQ(run_program(args({"--port", "0", "--no-tls", "--duration", "1ms", "--seed", seed}), &out, &err,
                          dir_.path().string()),
              0)
        << err;
    EXPECT_NE(out.find(shown), std::string::npos) << out;
  }
}

TEST_F(SimProgramTest, ConfigurationErrorsExitThree) {
  const std::string bad_port = dir_.write("bad_port.toml",
                                          "[venues.sim]\nkind = \"sim\"\n"
                                          "[[instruments]]\nvenue = \"sim\"\nsymbol = \"BTCUSDT\"\nbase = \"BTC\"\n"
                                          "quote = \"USDT\"\ntick = \"0.01\"\nlot = \"0.00001\"\n[sim]\nport = 70000\n");
  const std::string no_instruments = dir_.write("none.toml", "[sim]\nport = 0\n");
  const std::string bad_toml = dir_.write("bad.toml", "[sim\n");
  struct Case {
    std::string path;
    std::string message;  // whole stderr, or its start for the loader's own texts
    bool exact;
  } const cases[] = {
      {dir_.file("missing.toml"), "quovix-sim-exchange: cannot open config file '" + dir_.file("missing.toml") + "'\n",
       true},
      {bad_port, "quovix-sim-exchange: sim config: port out of range\n", true},
      {no_instruments, "quovix-sim-exchange: sim config: no [[instruments]] to simulate\n", true},
      {bad_toml, "quovix-sim-exchange: ", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    std::string out;
    std::string err;
    EXPECT_EQ(run_program(args({"--config", k.path}), &out, &err, dir_.path().string()), 3);
    if (k.exact) {
      EXPECT_EQ(err, k.message);
    } else {
      EXPECT_EQ(err.rfind(k.message, 0), 0u) << err;
    }
    EXPECT_EQ(out, "");
  }
}

TEST_F(SimProgramTest, ListenFailuresExitFour) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string used = std::to_string(ntohs(a.sin_port));
  struct Case {
    std::vector<std::string> argv;
    std::string says;
  } const cases[] = {
      {{"--port", used, "--no-tls"}, "quovix-sim-exchange: cannot listen on 127.0.0.1:" + used + ": "},
      {{"--bind", "localhost", "--port", "0", "--no-tls"}, "quovix-sim-exchange: bad bind address 'localhost'"},
      // No certificate is shipped: the default paths do not exist here.
      {{"--port", "0", "--tls-port", "0"},
       "quovix-sim-exchange: TLS certificate file 'tests/fixtures/tls/cert.pem' does not exist; give a certificate "
       "and its key with --tls-cert/--tls-key, or run without TLS with --no-tls\n"},
      {{"--port", "0", "--tls-port", "0", "--tls-cert", dir_.file("nocert.pem"), "--tls-key", key_},
       "quovix-sim-exchange: TLS certificate file '" + dir_.file("nocert.pem") + "' does not exist; "},
      // A certificate that exists but is no PEM is OpenSSL's to describe.
      {{"--port", "0", "--tls-port", "0", "--tls-cert", key_, "--tls-key", key_},
       "quovix-sim-exchange: TLS certificate/key (" + key_ + ", " + key_ + "): SSL_CTX_use_certificate_chain_file: "},
      {{"--port", "0", "--tls-port", "0", "--tls-cert", cert_, "--tls-key", dir_.file("nokey.pem")},
       "quovix-sim-exchange: TLS certificate/key (" + cert_ + ", " + dir_.file("nokey.pem") +
           "): SSL_CTX_use_PrivateKey_file: "},
  };
  for (const Case& k : cases) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), k.argv.begin(), k.argv.end());
    SCOPED_TRACE(k.says);
    std::string out;
    std::string err;
    EXPECT_EQ(run_program(argv, &out, &err, dir_.path().string()), 4);
    EXPECT_NE(err.find(k.says), std::string::npos) << err;
    EXPECT_EQ(out, "");
  }
  ::close(fd);
}

struct Banner {
  uint16_t plain = 0;
  uint16_t tls = 0;
};

// The port after marker, up to the next '/' or blank.
uint16_t port_after(const std::string& out, const std::string& marker) {
  const std::size_t at = out.find(marker);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(out.substr(at + marker.size())));
}

Banner read_banner(const std::string& out) {
  return Banner{port_after(out, "REST      http://127.0.0.1:"), port_after(out, "TLS       https://127.0.0.1:")};
}

TEST_F(SimProgramTest, RunsBothListenersAndEndsByDuration) {
  Child child(args({"--port", "0", "--tls-port", "0", "--tls-cert", cert_, "--tls-key", key_, "--seed", "42",
                    "--duration", "3s", "--stats-interval", "500ms"}),
              dir_.path().string());
  ASSERT_TRUE(child.wait_stdout([](const std::string& o) { return o.find("/ws-api/v3\n", o.find("TLS")) != std::string::npos; },
                                10000))
      << child.out() << child.err();
  EXPECT_EQ(child.out().rfind("quovix-sim-exchange " + build_identity() + ": seed=42 symbols=1\n", 0), 0u)
      << child.out();
  const Banner b = read_banner(child.out());
  ASSERT_NE(b.plain, 0);
  ASSERT_NE(b.tls, 0);
  const std::string p = std::to_string(b.plain);
  const std::string t = std::to_string(b.tls);
  EXPECT_NE(child.out().find("  streams   ws://127.0.0.1:" + p +
                             "/stream?streams=<sym>@depth@100ms/<sym>@bookTicker/<sym>@trade\n"),
            std::string::npos);
  EXPECT_NE(child.out().find("  TLS       https://127.0.0.1:" + t + "  wss://127.0.0.1:" + t +
                             "/stream  wss://127.0.0.1:" + t + "/ws-api/v3\n"),
            std::string::npos);

  net::Reactor ticker(net::ReactorBackend::epoll);  // paces the client loops; the server is the child
  for (const auto& [port, tls] : {std::pair<uint16_t, bool>{b.plain, false}, {b.tls, true}}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    LoopClient c(ticker, port, tls);
    ASSERT_TRUE(c.send("GET /api/v3/time HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto replies = c.wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body.rfind(R"({"serverTime":)", 0), 0u) << replies[0].body;
  }

  // A signed request through the project's HTTP client, keyed with the built-in pair.
  {
    net::PlainStream socket;
    const auto ep = net::parse_address("127.0.0.1", b.plain);
    ASSERT_TRUE(ep);
    socket.connect(*ep, nullptr);
    net::PlainHttpClient client(ticker, std::move(socket), "127.0.0.1", b.plain, 65536, 65536, 5000, 4);
    ASSERT_TRUE(client.start());
    const std::string query = "symbol=BTCUSDT&timestamp=" + std::to_string(wall_clock_ns() / 1'000'000);
    const std::string target = "/api/v3/account/commission?" + query + "&signature=" +
                               net::HmacSha256("lab-hidden").hex(query).data();
    int status = 0;
    std::string body;
    ASSERT_TRUE(client.enqueue("GET", target, "X-MBX-APIKEY: lab-uid\r\n", "", [&](const net::HttpResponse& r) {
      status = r.status;
      body = std::string(r.body);
    }));
    for (int i = 0; i < 500 && status == 0; ++i) ticker.poll(10);
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(body.rfind(R"({"symbol":"BTCUSDT","standardCommission":{"maker":"0.00010000","taker":"0.00040000",)", 0),
              0u)
        << body;
  }

  EXPECT_EQ(child.wait(15000), 0) << child.err();
  const std::string& out = child.out();
  EXPECT_NE(out.find("[sim] stats uptime=0s http="), std::string::npos) << out;
  const std::size_t shutdown = out.find("quovix-sim-exchange: shutting down (duration elapsed)\n");
  ASSERT_NE(shutdown, std::string::npos) << out;
  const std::string tail = out.substr(shutdown);
  const std::size_t final_at = tail.find("\n[sim] final uptime=");
  ASSERT_NE(final_at, std::string::npos) << out;
  const std::size_t after_uptime = tail.find("s http=", final_at);
  ASSERT_NE(after_uptime, std::string::npos);
  const int uptime = std::stoi(tail.substr(final_at + 20));
  EXPECT_TRUE(uptime == 2 || uptime == 3) << tail;
  // The account did not trade; the generated market did, around the 60000 start mid.
  const std::string line = tail.substr(after_uptime);
  EXPECT_TRUE(line.starts_with(
      "s http=0 md_ws=0 api_ws=0 user_subs=0 orders=0 rejects=0 cancels=0 replaces=0 fills=0 open=0 trades="))
      << line;
  std::map<std::string, double> fields;
  std::istringstream words(line.substr(2));
  for (std::string w; words >> w;) {
    const std::size_t eq = w.find('=');
    if (eq != std::string::npos) fields[w.substr(0, eq)] = std::stod(w.substr(eq + 1));
  }
  EXPECT_GT(fields["trades"], 0) << line;
  EXPECT_GT(fields["depth_diffs"], 0) << line;
  EXPECT_GT(fields["tickers"], 0) << line;
  EXPECT_EQ(fields["rest"], 3) << line;
  EXPECT_EQ(fields["auth_errors"], 0) << line;
  EXPECT_EQ(fields["pnl"], 0) << line;
  EXPECT_GT(fields["bid"], 59000) << line;
  EXPECT_LT(fields["bid"], 60000) << line;
  EXPECT_GT(fields["ask"], 60000) << line;
  EXPECT_LT(fields["ask"], 61000) << line;
  // The built-in secret is in effect, and the program says so without printing it.
  EXPECT_NE(child.err().find("built-in API secret is in effect"), std::string::npos) << child.err();
  EXPECT_EQ(child.err().find("lab-hidden"), std::string::npos);
}

TEST_F(SimProgramTest, SignalsStopTheRun) {
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    Child child(args({"--port", "0", "--no-tls", "--duration", "30s", "--stats-interval", "0"}), dir_.path().string());
    ASSERT_TRUE(child.wait_stdout([](const std::string& o) { return o.find("WS API") != std::string::npos; }, 10000))
        << child.err();
    child.signal(signo);
    EXPECT_EQ(child.wait(10000), 0);
    EXPECT_NE(child.out().find("quovix-sim-exchange: shutting down (signal)\n[sim] final uptime="), std::string::npos)
        << child.out();
    EXPECT_EQ(child.out().find("[sim] stats"), std::string::npos);
  }
}

TEST_F(SimProgramTest, EnvironmentCredentialsApplyWithoutAFile) {
  // The secret comes from the environment, so there is no warning about the built-in one.
  std::vector<std::string> argv = args({"--port", "0", "--no-tls", "--duration", "200ms"});
  ScopedEnv secret("QUOVIX_SIM_API_SECRET", std::string("test-only-secret"));
  std::string out;
  std::string err;
  EXPECT_EQ(run_program(argv, &out, &err, dir_.path().string()), 0);
  EXPECT_EQ(err.find("built-in API secret"), std::string::npos) << err;
}

}  // namespace
}  // namespace quovix::test
