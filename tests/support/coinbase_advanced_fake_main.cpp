// The loopback Coinbase Advanced Trade exchange as a program, for the roads that run a whole
// session in another process: it prints its URLs ("rest <url>", the REST origin, "ws <url>",
// the market-data WebSocket, and "user <url>", the user channel's), pumps market data and
// takes faults and questions on stdin, one a line, each answered by a line "ok <command> ...":
//   drop | reset          every WebSocket connection closed with a close frame / reset
//   md-drop | md-cut | md-reset | user-drop | user-cut | user-reset   the connections of
//                         that role closed with a close frame, ended without one or reset
//   fill [REF [QTY]]      the open order REF (its order id or client order id; none: the
//                         oldest open one) fills QTY (all it has left) at its price as maker:
//                         "filled trade=<id> order=<id> client=<id> product=<p>
//                         side=<buy|sell> price=<1e-8> size=<1e-8> left=<1e-8> reported=<0|1>",
//                         or "filled none"
//   fill-missed [REF [QTY]]   the user connections reset first, then the same fill, never
//                         reported on the user channel (the fills listing has it)
//   expire [REF]          the open order REF (none: the oldest) ends EXPIRED: "expired 1|0"
//   refuse-orders N ERROR the next N orders refused with ERROR (new_order_failure_reason)
//   fail-orders N REASON  the next N orders taken, then FAILED on the user channel
//   jwt-fail N            the next N signed requests and user subscriptions refused as if
//                         their token were bad
//   orders                "orders open=<n> total=<n> filled=<n> cancelled=<n> <PRODUCT>=<open>..."
//   fills                 "fills count=<n> reported=<n> maker=<n> last=<trade id|->"
//   balance CURRENCY      "balance currency=<c> amount=<1e-8> hold=<1e-8> available=<1e-8>"
//   tokens                "tokens verified=<n> refused=<n> reused=<n>"
//   silent [MS] | speak   the streams send nothing for MS milliseconds (none: until speak);
//                         what is not sent still uses its sequence_num
//   gap [PRODUCT]         the next frame of every open connection (of PRODUCT's book: its
//                         next l2_data frame on the connections holding its level2) skips a
//                         sequence_num
//   fail-sub N [CHANNEL [MESSAGE]]   the next N subscribe requests (naming CHANNEL: level2,
//                         market_trades, heartbeats) get an error frame (by default "rate
//                         limit exceeded")
//   fail PATH N STATUS [ERROR]   the next N requests of PATH answer STATUS with Coinbase's
//                         error object (ERROR, by default INTERNAL)
//   delay PATH N MS       the next N requests of PATH answer after MS milliseconds
//   product ID FIELD VALUE   the product reply's member FIELD (product_id, base_currency_id,
//                         quote_currency_id, quote_increment, base_increment, base_min_size,
//                         quote_min_size, status, product_type, or a flag: trading_disabled,
//                         is_disabled, view_only, cancel_only, limit_only, post_only with
//                         true|false) set to VALUE; "-" leaves it out
//   clock-offset MS       the server clock set MS milliseconds ahead of the wall clock
//                         (negative: behind)
//   advance MS            the server clock moved on MS milliseconds (negative: back)
//   stats                 "stats snapshots=<n> updates=<n> tradeSnapshots=<n> trades=<n>
//                         heartbeats=<n> confirmations=<n> errors=<n> gaps=<n> subscribe=<n>
//                         unsubscribe=<n> refused=<n> time=<n> products=<n> <ID>=<n>...
//                         orderUpdates=<n> userSnapshots=<n> place=<n> batchCancel=<n>
//                         openOrders=<n> fillsQueries=<n> orderQueries=<n> accounts=<n>
//                         unauthorized=<n>": frames sent by kind, stream requests (refused:
//                         answered with an error frame), REST requests (products: of every
//                         product; then per product; then the signed paths, unauthorized:
//                         answered 401)
//   links                 "links ws=<n> channels=<n> seen=<n> silent=<0|1>"
//   sessions              "sessions md=<n> user=<n>": open connections by role
//   dump                  into --log FILE: the call log ("call METHOD PATH STATUS PARAMS"),
//                         the connections ("conn INDEX OPEN NEXTSEQ HEARTBEATS CHANNELS"),
//                         orders ("order ID CLIENT PRODUCT SIDE CONFIG PRICE SIZE FILLED
//                         STATUS") and fills ("fill TRADE ORDER PRODUCT SIDE PRICE SIZE
//                         COMMISSION MAKER REPORTED"), in 1e-8 units
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds.
// --clock-offset-ms N sets the server clock against the wall clock, --levels N the levels a
// side, --trade-every N the steps between trades, --heartbeat-ms N the heartbeats' interval
// (0: none), each --product ID:FIELD=VALUE a product reply member from the start (as the
// product command), --key-name NAME the key's name, --public-key FILE its public half (PEM;
// none: the fake's test key), --key-out FILE writes the test key's private half for the
// session's configuration, each --balance CURRENCY:AMOUNT an account's starting balance
// (the first replaces the default ones).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/coinbase_advanced_fake.hpp"
#include "support/fake_main.hpp"

namespace {

using quovix::test::CoinbaseAdvancedFake;
using quovix::test::FakeCommand;

std::string cb_main_stats(const CoinbaseAdvancedFake& fake,
                          const std::vector<std::string>& products) {
  std::map<std::string, std::size_t> ws;
  std::size_t refused = 0, time = 0, all = 0;
  std::map<std::string, std::size_t> per;
  const std::string prefix = CoinbaseAdvancedFake::kProductPrefix;
  for (const quovix::test::FakeCall& c : fake.calls()) {
    if (c.method == "WS") {
      ++ws[c.path];
      refused += c.status == 200 ? 0 : 1;
    }
    if (c.method != "GET") continue;
    time += c.path == CoinbaseAdvancedFake::kTimePath ? 1 : 0;
    if (c.path.starts_with(prefix)) {
      ++all;
      ++per[c.path.substr(prefix.size())];
    }
  }
  std::map<std::string, std::size_t> signed_calls;
  std::size_t unauthorized = 0;
  for (const quovix::test::FakeCall& c : fake.calls()) {
    if (c.status == 401 && c.method != "WS") ++unauthorized;
    if (c.path == CoinbaseAdvancedFake::kOrdersPath) ++signed_calls["place"];
    if (c.path == CoinbaseAdvancedFake::kBatchCancelPath) ++signed_calls["batchCancel"];
    if (c.path == CoinbaseAdvancedFake::kHistoricalBatchPath) ++signed_calls["openOrders"];
    if (c.path == CoinbaseAdvancedFake::kFillsPath) ++signed_calls["fillsQueries"];
    if (c.path == CoinbaseAdvancedFake::kAccountsPath) ++signed_calls["accounts"];
    if (c.path.starts_with(CoinbaseAdvancedFake::kOrderPrefix) &&
        c.path != CoinbaseAdvancedFake::kHistoricalBatchPath &&
        c.path != CoinbaseAdvancedFake::kFillsPath) {
      ++signed_calls["orderQueries"];
    }
  }
  std::string line = "stats snapshots=" + std::to_string(fake.snapshots_sent()) +
                     " updates=" + std::to_string(fake.updates_sent()) +
                     " tradeSnapshots=" + std::to_string(fake.trade_snapshots_sent()) +
                     " trades=" + std::to_string(fake.trades_sent()) +
                     " heartbeats=" + std::to_string(fake.heartbeats_sent()) +
                     " confirmations=" + std::to_string(fake.confirmations_sent()) +
                     " errors=" + std::to_string(fake.errors_sent()) +
                     " gaps=" + std::to_string(fake.gaps_sent()) +
                     " subscribe=" + std::to_string(ws["subscribe"]) +
                     " unsubscribe=" + std::to_string(ws["unsubscribe"]) +
                     " refused=" + std::to_string(refused) + " time=" + std::to_string(time) +
                     " products=" + std::to_string(all);
  for (const std::string& id : products) line += " " + id + "=" + std::to_string(per[id]);
  line += " orderUpdates=" + std::to_string(fake.order_updates_sent()) +
          " userSnapshots=" + std::to_string(fake.user_snapshots_sent());
  for (const char* k :
       {"place", "batchCancel", "openOrders", "fillsQueries", "orderQueries", "accounts"}) {
    line += std::string(" ") + k + "=" + std::to_string(signed_calls[k]);
  }
  return line + " unauthorized=" + std::to_string(unauthorized);
}

void cb_main_dump(const CoinbaseAdvancedFake& fake, std::ostream& out) {
  for (const quovix::test::CoinbaseAdvStreamConn& c : fake.stream_connections()) {
    std::string channels;
    for (const std::string& s : c.channels) channels += (channels.empty() ? "" : ",") + s;
    out << "conn " << c.index << ' ' << (c.open ? 1 : 0) << ' ' << c.next_sequence << ' '
        << c.heartbeats << ' ' << (channels.empty() ? "-" : channels) << '\n';
  }
  for (const quovix::test::CoinbaseAdvFakeOrder& o : fake.orders()) {
    out << "order " << o.order_id << ' ' << o.client_order_id << ' ' << o.product_id << ' '
        << (o.buy ? "buy" : "sell") << ' ' << o.config << ' ' << o.price << ' ' << o.size << ' '
        << o.filled << ' ' << o.status << '\n';
  }
  for (const quovix::test::CoinbaseAdvFakeFill& f : fake.fills()) {
    out << "fill " << f.trade_id << ' ' << f.order_id << ' ' << f.product_id << ' '
        << (f.buy ? "buy" : "sell") << ' ' << f.price << ' ' << f.size << ' ' << f.commission << ' '
        << (f.maker ? 1 : 0) << ' ' << (f.reported ? 1 : 0) << '\n';
  }
}

void cb_main_filled(const quovix::test::CoinbaseAdvFakeFill& f) {
  if (f.seq == 0) {
    std::printf("filled none\n");
    return;
  }
  std::printf(
      "filled trade=%s order=%s client=%s product=%s side=%s price=%lld size=%lld left=%lld "
      "reported=%d\n",
      f.trade_id.c_str(), f.order_id.c_str(), f.client_order_id.c_str(), f.product_id.c_str(),
      f.buy ? "buy" : "sell", static_cast<long long>(f.price), static_cast<long long>(f.size),
      static_cast<long long>(f.left), f.reported ? 1 : 0);
}

// The account's commands: fills, expiries, order and token faults and questions.
FakeCommand cb_main_account(quovix::test::FakeMain& run, CoinbaseAdvancedFake& fake,
                            const std::vector<std::string>& w) {
  using quovix::test::CoinbaseAdvDrop;
  using quovix::test::CoinbaseAdvRole;
  const std::string& cmd = w[0];
  long n = 0;
  if ((cmd == "fill" || cmd == "fill-missed") && w.size() <= 3) {
    int64_t qty = 0;
    if (w.size() == 3 && !quovix::test::fake_e8(w[2], qty)) {
      run.error(cmd + " needs [REF [QTY]] with a decimal QTY");
      return FakeCommand::Refused;
    }
    const bool missed = cmd == "fill-missed";
    if (missed) fake.drop_links(CoinbaseAdvRole::User, CoinbaseAdvDrop::Reset);
    cb_main_filled(fake.fill(w.size() > 1 ? w[1] : std::string(), qty, !missed));
  } else if (cmd == "expire" && w.size() <= 2) {
    std::printf("expired %d\n", fake.expire(w.size() > 1 ? w[1] : std::string()) ? 1 : 0);
  } else if ((cmd == "refuse-orders" || cmd == "fail-orders") && w.size() == 3) {
    if (!run.number(w[1].c_str(), 1, 1000000, n)) {
      run.error(cmd + " needs N REASON with N above 0");
      return FakeCommand::Refused;
    }
    if (cmd == "refuse-orders") {
      fake.refuse_orders(static_cast<int>(n), w[2]);
    } else {
      fake.fail_orders(static_cast<int>(n), w[2]);
    }
  } else if (cmd == "jwt-fail" && w.size() == 2) {
    if (!run.number(w[1].c_str(), 1, 1000000, n)) {
      run.error("jwt-fail needs N above 0");
      return FakeCommand::Refused;
    }
    fake.refuse_tokens(static_cast<int>(n));
  } else if (cmd == "orders" && w.size() == 1) {
    std::map<std::string, std::size_t> per;
    std::map<std::string, std::size_t> by_status;
    const std::vector<quovix::test::CoinbaseAdvFakeOrder> all = fake.orders();
    for (const quovix::test::CoinbaseAdvFakeOrder& o : all) {
      per[o.product_id] += o.open() ? 1 : 0;
      ++by_status[o.status];
    }
    std::string line;
    for (const auto& [product, k] : per) line += " " + product + "=" + std::to_string(k);
    std::printf("orders open=%zu total=%zu filled=%zu cancelled=%zu%s\n", by_status["OPEN"],
                all.size(), by_status["FILLED"], by_status["CANCELLED"], line.c_str());
  } else if (cmd == "fills" && w.size() == 1) {
    const std::vector<quovix::test::CoinbaseAdvFakeFill> all = fake.fills();
    std::size_t reported = 0, maker = 0;
    for (const quovix::test::CoinbaseAdvFakeFill& f : all) {
      reported += f.reported ? 1 : 0;
      maker += f.maker ? 1 : 0;
    }
    std::printf("fills count=%zu reported=%zu maker=%zu last=%s\n", all.size(), reported, maker,
                all.empty() ? "-" : all.back().trade_id.c_str());
  } else if (cmd == "balance" && w.size() == 2) {
    const quovix::test::CoinbaseAdvFakeBalance b = fake.balance(w[1]);
    std::printf("balance currency=%s amount=%lld hold=%lld available=%lld\n", w[1].c_str(),
                static_cast<long long>(b.amount), static_cast<long long>(b.hold),
                static_cast<long long>(b.available()));
  } else if (cmd == "tokens" && w.size() == 1) {
    const quovix::test::CoinbaseAdvFakeTokens t = fake.tokens();
    std::printf("tokens verified=%zu refused=%zu reused=%zu\n", t.verified, t.refused, t.reused);
  } else {
    return FakeCommand::Unknown;
  }
  return FakeCommand::Done;
}

std::string cb_main_rest_of(const std::vector<std::string>& w, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < w.size(); ++i) text += (text.empty() ? "" : " ") + w[i];
  return text;
}

// "ID:FIELD=VALUE" onto the product ID of products; false for a bad text, product or field.
bool cb_main_product_option(std::vector<quovix::test::CoinbaseAdvFakeProduct>& products,
                            const std::string& text) {
  const std::size_t colon = text.find(':');
  const std::size_t eq = text.find('=', colon == std::string::npos ? 0 : colon);
  if (colon == std::string::npos || eq == std::string::npos) return false;
  const std::string id = text.substr(0, colon);
  for (quovix::test::CoinbaseAdvFakeProduct& p : products) {
    if (p.product_id != id) continue;
    return quovix::test::set_coinbase_adv_product_field(p, text.substr(colon + 1, eq - colon - 1),
                                                        text.substr(eq + 1));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  quovix::test::CoinbaseAdvFakeOptions options;
  options.products = quovix::test::coinbase_adv_fake_products();
  quovix::test::FakeMain run("quovix-coinbase_advanced-fake",
                             "[--tls --ca-out FILE] [--pump-ms N] [--seconds N] [--log FILE]\n"
                             "       [--clock-offset-ms N] [--levels N] [--trade-every N]"
                             " [--heartbeat-ms N] [--product ID:FIELD=VALUE]...\n"
                             "       [--key-name NAME] [--public-key FILE] [--key-out FILE]"
                             " [--balance CURRENCY:AMOUNT]...");
  bool bad_product = false, bad_balance = false, own_balances = false;
  std::string product, public_key_file, key_out, balance;
  const int bad = run.parse(argc, argv, [&](const std::string& a, int& i, int n, char** v) {
    if (run.text(a, i, n, v, "--product", product)) {
      bad_product = bad_product || !cb_main_product_option(options.products, product);
      return true;
    }
    if (run.text(a, i, n, v, "--balance", balance)) {
      const std::size_t colon = balance.find(':');
      int64_t amount = 0;
      if (colon == std::string::npos || !quovix::test::fake_e8(balance.substr(colon + 1), amount)) {
        bad_balance = true;
        return true;
      }
      if (!own_balances) options.balances.clear();
      own_balances = true;
      options.balances.emplace_back(balance.substr(0, colon), balance.substr(colon + 1));
      return true;
    }
    if (run.text(a, i, n, v, "--key-name", options.key_name) ||
        run.text(a, i, n, v, "--public-key", public_key_file) ||
        run.text(a, i, n, v, "--key-out", key_out)) {
      return true;
    }
    return run.ranged(a, i, n, v, "--clock-offset-ms", -3600000, 3600000,
                      options.clock_offset_ms) ||
           run.ranged(a, i, n, v, "--levels", 1, 100, options.levels) ||
           run.ranged(a, i, n, v, "--trade-every", 1, 100000, options.trade_every) ||
           run.ranged(a, i, n, v, "--heartbeat-ms", 0, 60000, options.heartbeat_interval_ms);
  });
  if (bad != 0) return bad;
  if (bad_product) return run.usage("--product needs ID:FIELD=VALUE of a known product and field");
  if (bad_balance) return run.usage("--balance needs CURRENCY:AMOUNT with a decimal AMOUNT");
  if (!public_key_file.empty()) {
    std::ifstream in(public_key_file);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return run.usage("--public-key needs a readable PEM file");
    options.public_key_pem = text.str();
  }
  if (!key_out.empty()) {
    std::ofstream out(key_out);
    out << quovix::test::coinbase_adv_fake_private_pem();
    if (!out) return run.usage("--key-out needs a writable FILE");
  }
  options.tls = run.tls;
  std::vector<std::string> ids;
  for (const quovix::test::CoinbaseAdvFakeProduct& p : options.products)
    ids.push_back(p.product_id);

  CoinbaseAdvancedFake fake(options);
  // The lines are read by their first word, so the user channel's may come first.
  std::printf("user %s\n", fake.ws_user_url().c_str());
  return run.run(
      fake,
      {"links", [&] { return fake.open_links(); }, "updates", [&] { return fake.updates_sent(); }},
      [&](const std::vector<std::string>& w) {
        using quovix::test::CoinbaseAdvDrop;
        using quovix::test::CoinbaseAdvRole;
        static const std::map<std::string, CoinbaseAdvDrop> kHow = {
            {"drop", CoinbaseAdvDrop::Close},
            {"cut", CoinbaseAdvDrop::Cut},
            {"reset", CoinbaseAdvDrop::Reset}};
        static const std::map<std::string, CoinbaseAdvRole> kRoles = {
            {"md", CoinbaseAdvRole::Md}, {"user", CoinbaseAdvRole::User}};
        const std::string& cmd = w[0];
        const std::size_t dash = cmd.find('-');
        const auto role = kRoles.find(cmd.substr(0, dash));
        const auto how = dash == std::string::npos ? kHow.end() : kHow.find(cmd.substr(dash + 1));
        long n = 0, value = 0;
        if (role != kRoles.end() && how != kHow.end() && w.size() == 1) {
          fake.drop_links(role->second, how->second);
        } else if (cmd == "silent" && w.size() <= 2) {
          if (w.size() == 2 && !run.number(w[1].c_str(), 1, 3600000, value)) {
            run.error("silent needs [MS] from 1 to 3600000");
            return FakeCommand::Refused;
          }
          fake.go_silent(static_cast<int>(value));
        } else if (cmd == "speak" && w.size() == 1) {
          fake.speak();
        } else if (cmd == "gap" && w.size() <= 2) {
          if (!fake.sequence_gap(w.size() == 2 ? w[1] : std::string())) {
            run.error("gap needs [PRODUCT] of a known product");
            return FakeCommand::Refused;
          }
        } else if (cmd == "fail-sub" && w.size() >= 2) {
          if (!run.number(w[1].c_str(), 1, 1000000, n)) {
            run.error("fail-sub needs N [CHANNEL [MESSAGE]] with N above 0");
            return FakeCommand::Refused;
          }
          const std::string message = w.size() > 3 ? cb_main_rest_of(w, 3) : "rate limit exceeded";
          fake.fail_subscribe(static_cast<int>(n), w.size() > 2 ? w[2] : std::string(), message);
        } else if (cmd == "fail" && (w.size() == 4 || w.size() == 5)) {
          if (!run.number(w[2].c_str(), 1, 1000000, n) ||
              !run.number(w[3].c_str(), 200, 599, value)) {
            run.error("fail needs PATH N STATUS [ERROR] with N above 0 and STATUS 200 to 599");
            return FakeCommand::Refused;
          }
          const std::string error = w.size() == 5 ? w[4] : "INTERNAL";
          fake.fail_next("", w[1], static_cast<int>(n),
                         CoinbaseAdvancedFake::error_reply(static_cast<int>(value), error,
                                                           "scripted " + error));
        } else if (cmd == "delay") {
          return run.delay(fake, w);
        } else if (cmd == "product" && w.size() == 4) {
          if (!fake.set_product_field(w[1], w[2], w[3])) {
            run.error("product needs ID FIELD VALUE of a known product and field");
            return FakeCommand::Refused;
          }
        } else if ((cmd == "clock-offset" || cmd == "advance") && w.size() == 2) {
          if (!run.number(w[1].c_str(), -86400000, 86400000, value)) {
            run.error(cmd + " needs MS from -86400000 to 86400000");
            return FakeCommand::Refused;
          }
          if (cmd == "advance") {
            fake.shift_clock(value);
          } else {
            fake.set_clock_offset(value);
          }
        } else if (cmd == "stats" && w.size() == 1) {
          std::printf("%s\n", cb_main_stats(fake, ids).c_str());
        } else if (cmd == "links" && w.size() == 1) {
          std::printf("links ws=%zu channels=%zu seen=%zu silent=%d\n", fake.open_links(),
                      fake.open_channels(), fake.links_seen(), fake.silent() ? 1 : 0);
        } else if (cmd == "sessions" && w.size() == 1) {
          std::size_t md = 0, user = 0;
          for (const quovix::test::CoinbaseAdvStreamConn& c : fake.stream_connections()) {
            if (!c.open) continue;
            (c.role == CoinbaseAdvRole::User ? user : md) += 1;
          }
          std::printf("sessions md=%zu user=%zu\n", md, user);
        } else {
          return cb_main_account(run, fake, w);
        }
        return FakeCommand::Done;
      },
      [&](std::ostream& out) { cb_main_dump(fake, out); });
}
