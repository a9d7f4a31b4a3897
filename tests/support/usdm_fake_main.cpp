// The loopback USD-M exchange as a program, for the roads that run a whole session in
// another process: it prints its URLs, pumps market data and takes commands and faults on
// stdin, one a line, each answered by a line "ok <command> ...":
//   drop | reset | gap          market-data links closed / reset, the next diff skipped
//   stats                       "stats depth=<snapshots> signed=<signed requests>"
//   fill [SYMBOL [QTY]]         the resting order nearest the book fills (all of it, or QTY)
//   funding SYMBOL AMOUNT       a funding payment on the account
//   user-drop | user-down       the user stream's links close (down: new ones refused)
//   api-drop | api-down         the same for the WebSocket API
//   up                          private links accepted again
//   expire                      listenKeyExpired on the user stream
//   orders                      "orders open=<n> <SYMBOL>=<n>..."
//   links                       "links md=<n> user=<n> api=<n> logged_on=<n>": open links
//   dump                        the call log, trades and income rows into --log FILE
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds.

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "support/fake_main.hpp"
#include "support/usdm_fake.hpp"

namespace {

// A fresh Ed25519 key pair: the private half (PKCS#8 PEM) into path for the client, the
// public half for the fake. Empty on failure.
std::string make_ed25519_key(const std::string& path) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return {};
  std::string pub;
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
      PEM_write_bio_PUBKEY(bio, key) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(priv, &data);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, n);
    if (out.good()) {
      n = BIO_get_mem_data(bio, &data);
      pub.assign(data, static_cast<std::size_t>(n));
    }
  }
  BIO_free(priv);
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pub;
}

// After the calls, one line per trade ("trade ID ORDERID SYMBOL SIDE QTY PRICE COMMISSION")
// and income row ("income TRANID TYPE SYMBOL INCOME"), in 1e-8.
void dump_trades(const quovix::test::UsdmFake& fake, std::ostream& out) {
  for (const quovix::test::UsdmFakeTrade& t : fake.trades()) {
    out << "trade " << t.id << ' ' << t.order_id << ' ' << t.symbol << ' '
        << (t.buyer ? "BUY" : "SELL") << ' ' << t.qty << ' ' << t.price << ' ' << t.commission
        << '\n';
  }
  for (const quovix::test::UsdmFakeIncome& r : fake.income()) {
    out << "income " << r.tran_id << ' ' << r.income_type << ' ' << r.symbol << ' ' << r.income
        << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  quovix::test::UsdmFakeOptions options;
  quovix::test::FakeMain run("quovix-usdm-fake",
                             "[--tls --ca-out FILE] [--pump-ms N] [--seconds N]\n"
                             "       [--key-out FILE] [--hedge] [--log FILE]");
  std::string key_out;
  options.account.positions = {{"BTCUSDT", "BOTH", "0", "0.0"}, {"ETHUSDT", "BOTH", "0", "0.0"}};
  const int bad = run.parse(argc, argv, [&](const std::string& a, int& i, int n, char** v) {
    if (a != "--hedge") return run.text(a, i, n, v, "--key-out", key_out);
    options.account.dual_side_position = true;
    return true;
  });
  if (bad != 0) return bad;
  options.tls = run.tls;

  if (!key_out.empty()) {
    options.ed25519_public_pem = make_ed25519_key(key_out);
    if (options.ed25519_public_pem.empty()) {
      run.error("cannot write a key to " + key_out);
      return 3;
    }
  }

  quovix::test::UsdmFake fake(options);
  return run.run(
      fake,
      {"streams", [&] { return fake.open_stream_connections(); }, "diffs",
       [&] { return fake.diffs_sent(); }},
      [&](const std::vector<std::string>& w) {
        const std::string& cmd = w[0];
        const std::string arg1 = w.size() > 1 ? w[1] : std::string();
        const std::string arg2 = w.size() > 2 ? w[2] : std::string();
        if (cmd == "gap") {
          fake.skip_next_diff();
        } else if (cmd == "stats") {
          std::size_t signed_requests = 0;
          for (const quovix::test::FakeRequest& r : fake.requests()) {
            if (r.target.find("signature=") != std::string::npos) ++signed_requests;
          }
          std::printf("stats depth=%zu signed=%zu\n", fake.count_requests("GET", "/fapi/v1/depth"),
                      signed_requests);
        } else if (cmd == "fill") {
          const quovix::test::UsdmFakeTrade t = fake.fill(arg1, arg2);
          if (t.id == 0) {
            std::printf("filled none\n");
          } else {
            std::printf("filled trade=%lld order=%lld symbol=%s side=%s qty=%lld price=%lld\n",
                        static_cast<long long>(t.id), static_cast<long long>(t.order_id),
                        t.symbol.c_str(), t.buyer ? "BUY" : "SELL", static_cast<long long>(t.qty),
                        static_cast<long long>(t.price));
          }
        } else if (cmd == "funding") {
          const quovix::test::UsdmFakeIncome r = fake.pay_funding(arg1, arg2);
          std::printf("funded tran=%lld symbol=%s amount=%lld\n", static_cast<long long>(r.tran_id),
                      r.symbol.c_str(), static_cast<long long>(r.income));
        } else if (cmd == "user-drop" || cmd == "user-down") {
          fake.drop_user_stream(cmd == "user-down");
        } else if (cmd == "api-drop" || cmd == "api-down") {
          fake.drop_order_api(cmd == "api-down");
        } else if (cmd == "up") {
          fake.unblock_private();
        } else if (cmd == "expire") {
          fake.expire_listen_key();
        } else if (cmd == "orders") {
          std::string per;
          for (const char* sym : {"BTCUSDT", "ETHUSDT"}) {
            per += " " + std::string(sym) + "=" + std::to_string(fake.open_orders(sym).size());
          }
          std::printf("orders open=%zu%s\n", fake.open_orders().size(), per.c_str());
        } else if (cmd == "links") {
          std::size_t md = 0, user = 0, api = 0;
          for (const quovix::test::UsdmStreamConn& c : fake.stream_connections()) {
            if (!c.open) continue;
            if (c.target.starts_with("/private/")) {
              ++user;
            } else if (c.target.starts_with("/ws-fapi/")) {
              ++api;
            } else {
              ++md;
            }
          }
          std::printf("links md=%zu user=%zu api=%zu logged_on=%zu\n", md, user, api,
                      fake.logged_on_sessions());
        } else {
          return quovix::test::FakeCommand::Unknown;
        }
        return quovix::test::FakeCommand::Done;
      },
      [&](std::ostream& out) { dump_trades(fake, out); });
}
