// The loopback Deribit exchange as a program, for the roads that run a whole session in
// another process: it prints its URLs ("rest <url>", the base of /public/..., and "ws <url>",
// the JSON-RPC endpoint), pumps market data and takes faults and questions on stdin, one a
// line, each answered by a line "ok <command> ...":
//   drop | reset          every WebSocket connection closed / reset
//   gap NAME              the instrument's next book change skips a change_id
//   fail PATH N CODE      the next N requests of PATH (e.g. /api/v2/public/get_instruments)
//                         answer that error code (HTTP 429 for 10028, else 400)
//   delay PATH N MS       the next N requests of PATH answer after MS milliseconds
//   stats                 "stats snapshots=<n> changes=<n> gaps=<n> tickers=<n> trades=<n>
//                          test_requests=<n> tests=<n> unanswered=<n> set_heartbeat=<n>
//                          subscribe=<n> unsubscribe=<n> auth=<n> private=<n>
//                          get_time=<n> get_instruments=<n>"
//   links                 "links ws=<n> channels=<n> seen=<n>": open connections, the
//                          channels they hold, connections ever upgraded
//   instruments           "instruments <currency>:<kind>=<n>...": the get_instruments
//                          requests by query (kind "*" when the request named none)
//   private-drop | private-reset   the authenticated connections closed / reset
//   refuse-auth [N]       the next N (1) public/auth requests answer 13004
//   fail-method METHOD CODE [N]    the next N (1) requests of METHOD (e.g. private/buy)
//                         answer that error code
//   fill [NAME [AMOUNT]]  the resting limit order nearest the top (of NAME) trades all of
//                          it, or AMOUNT, as a maker at its price: "filled trade=<id>
//                          order=<id> label=<l> instrument=<s> direction=<s> amount=<1e-8>
//                          price=<1e-8> left=<1e-8>", or "filled none"
//   missed-fill [NAME [AMOUNT]]    the same fill announced on no connection, then the
//                          authenticated connections close: only the history has it
//                          ("filled none" closes nothing)
//   orders                "orders open=<n> <NAME>=<n>...": open orders, per instrument
//   sessions              "sessions private=<n> cod=<n> auths=<n> refreshes=<n>
//                          refused=<n> cod_cancels=<n>": open authenticated links, those with
//                          cancel-on-disconnect, accepted and refused authentications and
//                          the orders cancelled by a lost connection
//   advance MS            the server clock moves on MS milliseconds (token expiry)
//   dump                  into --log FILE: the call log ("call METHOD PATH STATUS PARAMS"),
//                          orders ("order ID LABEL NAME DIRECTION STATE AMOUNT FILLED PRICE
//                          CANCEL_REASON") and trades ("trade ID ORDER NAME DIRECTION AMOUNT
//                          PRICE FEE LIQUIDITY ANNOUNCED"), amounts and prices in 1e-8
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds.
// --heartbeat-ms N sends test_requests every N ms whatever interval the client set;
// --client-id and --client-secret set the account's credentials, --token-s N the tokens'
// lifetime.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/deribit_fake.hpp"
#include "support/fake_main.hpp"

namespace {

void drb_main_dump(const quovix::test::DeribitFake& fake, std::ostream& out) {
  const auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  for (const quovix::test::DeribitFakeOrder& o : fake.orders()) {
    out << "order " << o.order_id << ' ' << dash(o.label) << ' ' << o.instrument_name << ' '
        << o.direction << ' ' << o.order_state << ' ' << o.amount << ' ' << o.filled_amount << ' '
        << o.price << ' ' << dash(o.cancel_reason) << '\n';
  }
  for (const quovix::test::DeribitFakeTrade& t : fake.trades()) {
    out << "trade " << t.trade_id << ' ' << t.order_id << ' ' << t.instrument_name << ' '
        << t.direction << ' ' << t.amount << ' ' << t.price << ' ' << t.fee << ' ' << t.liquidity
        << ' ' << (t.announced ? 1 : 0) << '\n';
  }
}

void drb_main_filled(const quovix::test::DeribitFake& fake,
                     const quovix::test::DeribitFakeTrade& t) {
  if (t.trade_id.empty()) {
    std::printf("filled none\n");
    return;
  }
  long long left = 0;
  for (const quovix::test::DeribitFakeOrder& o : fake.orders()) {
    if (o.order_id == t.order_id) left = static_cast<long long>(o.amount - o.filled_amount);
  }
  std::printf(
      "filled trade=%s order=%s label=%s instrument=%s direction=%s amount=%lld "
      "price=%lld left=%lld\n",
      t.trade_id.c_str(), t.order_id.c_str(), t.label.empty() ? "-" : t.label.c_str(),
      t.instrument_name.c_str(), t.direction.c_str(), static_cast<long long>(t.amount),
      static_cast<long long>(t.price), left);
}

}  // namespace

int main(int argc, char** argv) {
  quovix::test::DeribitFakeOptions options;
  quovix::test::FakeMain run("quovix-deribit-fake",
                             "[--tls --ca-out FILE] [--pump-ms N] [--seconds N] [--log FILE]\n"
                             "       [--heartbeat-ms N] [--clock-offset-ms N] [--client-id ID]\n"
                             "       [--client-secret SECRET] [--token-s N]");
  const int bad = run.parse(argc, argv, [&](const std::string& a, int& i, int n, char** v) {
    return run.ranged(a, i, n, v, "--heartbeat-ms", 1, 600000, options.heartbeat_ms) ||
           run.ranged(a, i, n, v, "--clock-offset-ms", -86400000, 86400000,
                      options.clock_offset_ms) ||
           run.text(a, i, n, v, "--client-id", options.client_id) ||
           run.text(a, i, n, v, "--client-secret", options.client_secret) ||
           run.ranged(a, i, n, v, "--token-s", 1, 86400, options.token_lifetime_s);
  });
  if (bad != 0) return bad;
  options.tls = run.tls;

  quovix::test::DeribitFake fake(options);
  return run.run(
      fake,
      {"links", [&] { return fake.open_links(); }, "changes", [&] { return fake.changes_sent(); }},
      [&](const std::vector<std::string>& w) {
        const std::string& cmd = w[0];
        long n = 0, value = 0;
        if (cmd == "gap" && w.size() == 2) {
          if (!fake.change_gap(w[1])) {
            run.error("gap: unknown instrument " + w[1]);
            return quovix::test::FakeCommand::Refused;
          }
        } else if (cmd == "fail" && w.size() == 4) {
          if (!run.number(w[2].c_str(), 1, 1000000, n) ||
              !run.number(w[3].c_str(), -2147483647, 2147483647, value) || value == 0) {
            run.error("fail needs PATH N CODE with N above 0 and CODE not 0");
            return quovix::test::FakeCommand::Refused;
          }
          fake.fail_next(
              "", w[1], static_cast<int>(n),
              quovix::test::DeribitFake::error_reply(static_cast<int>(value), "scripted failure",
                                                     value == 10028 ? 429 : 400));
        } else if (cmd == "delay" && w.size() == 4) {
          return run.delay(fake, w);
        } else if (cmd == "stats") {
          std::size_t private_calls = 0;
          for (const quovix::test::FakeCall& c : fake.calls()) {
            private_calls += c.method == "WS" && c.path.starts_with("private/") ? 1 : 0;
          }
          const std::string prefix = "/api/v2/public/";
          std::printf(
              "stats snapshots=%llu changes=%llu gaps=%llu tickers=%llu trades=%llu "
              "test_requests=%llu tests=%zu unanswered=%llu set_heartbeat=%zu subscribe=%zu "
              "unsubscribe=%zu auth=%zu private=%zu get_time=%zu get_instruments=%zu\n",
              static_cast<unsigned long long>(fake.snapshots_sent()),
              static_cast<unsigned long long>(fake.changes_sent()),
              static_cast<unsigned long long>(fake.gaps_sent()),
              static_cast<unsigned long long>(fake.tickers_sent()),
              static_cast<unsigned long long>(fake.trades_sent()),
              static_cast<unsigned long long>(fake.test_requests_sent()),
              fake.count_method("public/test"),
              static_cast<unsigned long long>(fake.unanswered_closes()),
              fake.count_method("public/set_heartbeat"), fake.count_method("public/subscribe"),
              fake.count_method("public/unsubscribe"), fake.count_method("public/auth"),
              private_calls, fake.count_requests("GET", prefix + "get_time"),
              fake.count_requests("GET", prefix + "get_instruments"));
        } else if (cmd == "links") {
          std::printf("links ws=%zu channels=%zu seen=%zu\n", fake.open_links(),
                      fake.open_channels(), fake.links_seen());
        } else if (cmd == "instruments") {
          std::printf("instruments%s\n",
                      run.count_queries(fake, "/api/v2/public/get_instruments", "currency", "kind")
                          .c_str());
        } else if (cmd == "private-drop" || cmd == "private-reset") {
          fake.drop_private(cmd == "private-reset");
        } else if (cmd == "refuse-auth" && w.size() <= 2) {
          if (w.size() == 2 && !run.number(w[1].c_str(), 1, 1000000, n)) {
            run.error("refuse-auth needs N above 0");
            return quovix::test::FakeCommand::Refused;
          }
          fake.refuse_auth(w.size() == 2 ? static_cast<int>(n) : 1);
        } else if (cmd == "fail-method" && (w.size() == 3 || w.size() == 4)) {
          n = 1;
          if (!run.number(w[2].c_str(), -2147483647, 2147483647, value) || value == 0 ||
              (w.size() == 4 && !run.number(w[3].c_str(), 1, 1000000, n))) {
            run.error("fail-method needs METHOD CODE [N] with CODE not 0 and N above 0");
            return quovix::test::FakeCommand::Refused;
          }
          fake.fail_method(w[1], static_cast<int>(value), static_cast<int>(n));
        } else if ((cmd == "fill" || cmd == "missed-fill") && w.size() <= 3) {
          const std::string name = w.size() > 1 ? w[1] : std::string();
          const std::string amount = w.size() > 2 ? w[2] : std::string();
          drb_main_filled(fake,
                          cmd == "fill" ? fake.fill(name, amount) : fake.missed_fill(name, amount));
        } else if (cmd == "orders") {
          std::map<std::string, int> per;
          const std::vector<quovix::test::DeribitFakeOrder> open = fake.open_orders();
          for (const quovix::test::DeribitFakeOrder& o : fake.orders()) per[o.instrument_name];
          for (const quovix::test::DeribitFakeOrder& o : open) ++per[o.instrument_name];
          std::string line = "orders open=" + std::to_string(open.size());
          for (const auto& [k, count] : per) line += " " + k + "=" + std::to_string(count);
          std::printf("%s\n", line.c_str());
        } else if (cmd == "sessions") {
          std::printf(
              "sessions private=%zu cod=%zu auths=%zu refreshes=%zu refused=%zu "
              "cod_cancels=%zu\n",
              fake.private_links(), fake.cancel_on_disconnect_links(), fake.auths(),
              fake.refreshes(), fake.auth_refusals(), fake.disconnect_cancels());
        } else if (cmd == "advance" && w.size() == 2) {
          if (!run.number(w[1].c_str(), 1, 86400000, value)) {
            run.error("advance needs MS from 1 to 86400000");
            return quovix::test::FakeCommand::Refused;
          }
          fake.advance_clock(value);
        } else {
          return quovix::test::FakeCommand::Unknown;
        }
        return quovix::test::FakeCommand::Done;
      },
      [&](std::ostream& out) { drb_main_dump(fake, out); });
}
