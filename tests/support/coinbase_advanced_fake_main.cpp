// The loopback Coinbase Advanced Trade exchange as a program, for the roads that run a whole
// session in another process: it prints its URLs ("rest <url>", the REST origin, and
// "ws <url>", the market-data WebSocket), pumps market data and takes faults and questions on
// stdin, one a line, each answered by a line "ok <command> ...":
//   drop | reset          every WebSocket connection closed with a close frame / reset
//   md-drop | md-cut | md-reset   the market-data connections closed with a close frame,
//                         ended without one or reset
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
//                         unsubscribe=<n> refused=<n> time=<n> products=<n> <ID>=<n>...":
//                         frames sent by kind, stream requests (refused: answered with an
//                         error frame), REST requests (products: of every product; then per
//                         product)
//   links                 "links ws=<n> channels=<n> seen=<n> silent=<0|1>"
//   sessions              "sessions md=<n> user=<n>": open connections by role
//   dump                  into --log FILE: the call log ("call METHOD PATH STATUS PARAMS") and
//                         the connections ("conn INDEX OPEN NEXTSEQ HEARTBEATS CHANNELS")
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds.
// --clock-offset-ms N sets the server clock against the wall clock, --levels N the levels a
// side, --trade-every N the steps between trades, --heartbeat-ms N the heartbeats' interval
// (0: none), each --product ID:FIELD=VALUE a product reply member from the start (as the
// product command).

#include <cstdio>
#include <map>
#include <ostream>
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
  return line;
}

void cb_main_dump(const CoinbaseAdvancedFake& fake, std::ostream& out) {
  for (const quovix::test::CoinbaseAdvStreamConn& c : fake.stream_connections()) {
    std::string channels;
    for (const std::string& s : c.channels) channels += (channels.empty() ? "" : ",") + s;
    out << "conn " << c.index << ' ' << (c.open ? 1 : 0) << ' ' << c.next_sequence << ' '
        << c.heartbeats << ' ' << (channels.empty() ? "-" : channels) << '\n';
  }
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
                             " [--heartbeat-ms N] [--product ID:FIELD=VALUE]...");
  bool bad_product = false;
  std::string product;
  const int bad = run.parse(argc, argv, [&](const std::string& a, int& i, int n, char** v) {
    if (run.text(a, i, n, v, "--product", product)) {
      bad_product = bad_product || !cb_main_product_option(options.products, product);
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
  options.tls = run.tls;
  std::vector<std::string> ids;
  for (const quovix::test::CoinbaseAdvFakeProduct& p : options.products)
    ids.push_back(p.product_id);

  CoinbaseAdvancedFake fake(options);
  return run.run(
      fake,
      {"links", [&] { return fake.open_links(); }, "updates", [&] { return fake.updates_sent(); }},
      [&](const std::vector<std::string>& w) {
        using quovix::test::CoinbaseAdvDrop;
        static const std::map<std::string, CoinbaseAdvDrop> kHow = {
            {"md-drop", CoinbaseAdvDrop::Close},
            {"md-cut", CoinbaseAdvDrop::Cut},
            {"md-reset", CoinbaseAdvDrop::Reset}};
        const std::string& cmd = w[0];
        long n = 0, value = 0;
        if (kHow.count(cmd) != 0 && w.size() == 1) {
          fake.drop_links(kHow.at(cmd));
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
          // Every connection is a market-data one until the user channel is served.
          std::printf("sessions md=%zu user=0\n", fake.open_links());
        } else {
          return FakeCommand::Unknown;
        }
        return FakeCommand::Done;
      },
      [&](std::ostream& out) { cb_main_dump(fake, out); });
}
