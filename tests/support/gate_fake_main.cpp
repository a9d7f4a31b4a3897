// The loopback Gate USDT futures exchange as a program, for the roads that run a whole
// session in another process: it prints its URLs ("rest <url>", the origin of /api/v4/...,
// and "ws <url>", the futures stream), pumps market data and takes faults and questions on
// stdin, one a line, each answered by a line "ok <command> ...":
//   drop | reset          every WebSocket connection closed / reset
//   gap CONTRACT          the contract's next book update skips an update id
//   fail PATH N STATUS [LABEL]   the next N requests of PATH (e.g.
//                         /api/v4/futures/usdt/contracts/BTC_USDT) answer STATUS: Gate's
//                         error object with LABEL (by default CONTRACT_NOT_FOUND for 404,
//                         INVALID_KEY for 401, TOO_MANY_REQUESTS for 429, SERVER_ERROR
//                         otherwise), or a gateway's HTML page for a 5xx without LABEL
//   delay PATH N MS       the next N requests of PATH answer after MS milliseconds
//   fail-sub CHANNEL CODE [N]    the next N (1) subscribe requests of CHANNEL (e.g.
//                         futures.obu) are refused with that error code
//   dual on|off           the futures account in dual position mode, or not
//   md-drop | private-drop | trade-drop (or -reset)   the open connections of that role
//                         closed / reset: md (no login, no private channel, no order),
//                         private (logged in but not as "login-t", or holding a private
//                         channel), trade (logged in as "login-t", or sent an order)
//   fill [REF [QTY]]      the open limit order REF (its id or text; none: the one nearest
//                          the touch) fills QTY contracts (all it has left) as a maker at its
//                          price: "filled trade=<id> order=<id> text=<t> contract=<c>
//                          size=<1e-8> price=<1e-8> left=<1e-8>", or "filled none"
//   funding CONTRACT AMOUNT   a futures.balances "fund" row of AMOUNT USDT (negative: paid)
//   fail-orders N LABEL [STATUS]   the next N order requests (stream or REST) refused with
//                          LABEL and STATUS (400)
//   refuse-logins [N [LABEL]]      the next N (1) futures.login requests refused with LABEL
//                          (INVALID_KEY)
//   advance MS            the server clock moves on MS milliseconds (the countdown, signatures)
//   orders                "orders open=<n> finished=<n> <CONTRACT>=<n>...": open orders, per
//                          contract
//   trades                "trades count=<n> maker=<n> taker=<n> last=<id>"
//   position CONTRACT     "position contract=<c> size=<1e-8> entry=<1e-8> realised=<1e-8>"
//   balance               "balance total=<1e-8> available=<1e-8>" (USDT)
//   countdown             "countdown armed=<0|1> timeout=<s> lapsed=<n> requests=<n>": the
//                          newest timeout asked for, how often it lapsed and was set
//   sessions              "sessions logins=<n> md=<n> private=<n> trade=<n> channels=<n>":
//                          logins accepted, open connections by role, the private channels
//                          they hold
//   stats                 "stats snapshots=<n> updates=<n> gaps=<n> book_tickers=<n>
//                          trades=<n> tickers=<n> pongs=<n> refusals=<n> subscribe=<n>
//                          unsubscribe=<n> private=<n> contracts=<n> order_book=<n>
//                          accounts=<n>": frames sent, stream requests by event (private:
//                          requests of any other channel), REST requests by endpoint
//   links                 "links ws=<n> channels=<n> seen=<n> decimal=<n>": open
//                          connections, the (channel, payload) pairs they hold, connections
//                          ever upgraded, and those that asked for decimal sizes
//   dump                  into --log FILE: the call log ("call METHOD PATH STATUS PARAMS"),
//                          orders ("order ID TEXT CONTRACT SIZE LEFT PRICE TIF STATUS
//                          FINISH_AS AMENDS") and trades ("trade ID ORDER TEXT CONTRACT SIZE
//                          PRICE FEE ROLE"), sizes, prices and fees in 1e-8
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds.
// --clock-offset-ms N moves the server clock; --api-key and --api-secret set the account's
// credentials.

#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/fake_main.hpp"
#include "support/gate_fake.hpp"

namespace {

std::string gt_main_label(long status) {
  switch (status) {
    case 401:
      return "INVALID_KEY";
    case 404:
      return "CONTRACT_NOT_FOUND";
    case 429:
      return "TOO_MANY_REQUESTS";
    default:
      return "SERVER_ERROR";
  }
}

using quovix::test::FakeCommand;
using quovix::test::GateFake;
using quovix::test::GateLinkRole;

void gt_main_dump(const GateFake& fake, std::ostream& out) {
  const auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  for (const quovix::test::GateFakeOrder& o : fake.orders()) {
    out << "order " << o.id << ' ' << o.text << ' ' << o.contract << ' ' << o.size << ' ' << o.left
        << ' ' << o.price << ' ' << o.tif << ' ' << o.status << ' ' << dash(o.finish_as) << ' '
        << o.amends << '\n';
  }
  for (const quovix::test::GateFakeTrade& t : fake.trades()) {
    out << "trade " << t.id << ' ' << t.order_id << ' ' << t.text << ' ' << t.contract << ' '
        << t.size << ' ' << t.price << ' ' << t.fee << ' ' << (t.maker ? "maker" : "taker") << '\n';
  }
}

// The account's commands: faults by role, fills, and what the account holds.
FakeCommand gt_main_account(quovix::test::FakeMain& run, GateFake& fake,
                            const std::vector<std::string>& w) {
  static const std::map<std::string, GateLinkRole> kRoles = {
      {"md", GateLinkRole::Md}, {"private", GateLinkRole::Private}, {"trade", GateLinkRole::Trade}};
  const std::string& cmd = w[0];
  const std::size_t dash = cmd.find('-');
  const auto role = kRoles.find(cmd.substr(0, dash));
  long n = 0, value = 0;
  if (role != kRoles.end() && w.size() == 1 &&
      (cmd.substr(dash + 1) == "drop" || cmd.substr(dash + 1) == "reset")) {
    fake.drop_links(role->second, cmd.ends_with("reset"));
  } else if (cmd == "fill" && w.size() <= 3) {
    const int64_t qty = w.size() == 3 ? quovix::test::e8(w[2]) : 0;
    const quovix::test::GateFakeTrade t = fake.fill(w.size() > 1 ? w[1] : std::string(), qty);
    if (t.id == 0) {
      std::printf("filled none\n");
    } else {
      std::printf(
          "filled trade=%lld order=%lld text=%s contract=%s size=%lld price=%lld left=%lld\n",
          static_cast<long long>(t.id), static_cast<long long>(t.order_id), t.text.c_str(),
          t.contract.c_str(), static_cast<long long>(t.size), static_cast<long long>(t.price),
          static_cast<long long>(t.left));
    }
  } else if (cmd == "funding" && w.size() == 3) {
    int64_t amount = 0;
    if (!quovix::test::fake_e8(w[2], amount) || !fake.pay_funding(w[1], amount)) {
      run.error("funding needs a known CONTRACT and a decimal AMOUNT");
      return FakeCommand::Refused;
    }
  } else if (cmd == "fail-orders" && (w.size() == 3 || w.size() == 4)) {
    value = 400;
    if (!run.number(w[1].c_str(), 1, 1000000, n) ||
        (w.size() == 4 && !run.number(w[3].c_str(), 400, 599, value))) {
      run.error("fail-orders needs N LABEL [STATUS] with N above 0 and STATUS 400 to 599");
      return FakeCommand::Refused;
    }
    fake.fail_orders(static_cast<int>(n), w[2], static_cast<int>(value));
  } else if (cmd == "refuse-logins" && w.size() <= 3) {
    n = 1;
    if (w.size() > 1 && !run.number(w[1].c_str(), 1, 1000000, n)) {
      run.error("refuse-logins needs [N [LABEL]] with N above 0");
      return FakeCommand::Refused;
    }
    fake.refuse_logins(static_cast<int>(n), w.size() == 3 ? w[2] : "INVALID_KEY");
  } else if (cmd == "advance" && w.size() == 2) {
    if (!run.number(w[1].c_str(), 1, 86400000, n)) {
      run.error("advance needs MS from 1 to 86400000");
      return FakeCommand::Refused;
    }
    fake.advance_clock(n);
  } else if (cmd == "orders") {
    std::map<std::string, std::size_t> per;
    std::size_t finished = 0;
    for (const quovix::test::GateFakeOrder& o : fake.orders()) {
      per[o.contract] += o.open() ? 1 : 0;
      finished += o.open() ? 0 : 1;
    }
    std::string line;
    for (const auto& [contract, open] : per) line += " " + contract + "=" + std::to_string(open);
    std::printf("orders open=%zu finished=%zu%s\n", fake.open_orders().size(), finished,
                line.c_str());
  } else if (cmd == "trades") {
    const std::vector<quovix::test::GateFakeTrade> trades = fake.trades();
    std::size_t maker = 0;
    for (const quovix::test::GateFakeTrade& t : trades) maker += t.maker ? 1 : 0;
    std::printf("trades count=%zu maker=%zu taker=%zu last=%lld\n", trades.size(), maker,
                trades.size() - maker,
                static_cast<long long>(trades.empty() ? 0 : trades.back().id));
  } else if (cmd == "position" && w.size() == 2) {
    const quovix::test::GateFakePosition p = fake.position(w[1]);
    std::printf("position contract=%s size=%lld entry=%lld realised=%lld\n", w[1].c_str(),
                static_cast<long long>(p.size), static_cast<long long>(p.entry_price),
                static_cast<long long>(p.realised_pnl));
  } else if (cmd == "balance") {
    std::printf("balance total=%lld available=%lld\n", static_cast<long long>(fake.total()),
                static_cast<long long>(fake.available()));
  } else if (cmd == "countdown") {
    std::printf("countdown armed=%d timeout=%d lapsed=%zu requests=%zu\n",
                fake.countdown_armed() ? 1 : 0, fake.countdown_timeout(), fake.countdown_lapsed(),
                fake.countdown_requests());
  } else if (cmd == "sessions") {
    std::size_t by_role[3] = {0, 0, 0};
    std::size_t channels = 0;
    for (const quovix::test::GateStreamConn& c : fake.stream_connections()) {
      if (!c.open) continue;
      ++by_role[static_cast<int>(c.role)];
      channels += c.private_channels.size();
    }
    std::printf("sessions logins=%zu md=%zu private=%zu trade=%zu channels=%zu\n",
                fake.logins_accepted(), by_role[0], by_role[1], by_role[2], channels);
  } else {
    return FakeCommand::Unknown;
  }
  return FakeCommand::Done;
}

}  // namespace

int main(int argc, char** argv) {
  quovix::test::GateFakeOptions options;
  quovix::test::FakeMain run("quovix-gate-fake",
                             "[--tls --ca-out FILE] [--pump-ms N] [--seconds N] [--log FILE]\n"
                             "       [--clock-offset-ms N] [--api-key KEY] [--api-secret SECRET]");
  const int bad = run.parse(argc, argv, [&](const std::string& a, int& i, int n, char** v) {
    return run.ranged(a, i, n, v, "--clock-offset-ms", -86400000, 86400000,
                      options.clock_offset_ms) ||
           run.text(a, i, n, v, "--api-key", options.api_key) ||
           run.text(a, i, n, v, "--api-secret", options.api_secret);
  });
  if (bad != 0) return bad;
  options.tls = run.tls;

  quovix::test::GateFake fake(options);
  return run.run(
      fake,
      {"links", [&] { return fake.open_links(); }, "updates", [&] { return fake.updates_sent(); }},
      [&](const std::vector<std::string>& w) {
        const std::string& cmd = w[0];
        long n = 0, value = 0;
        if (cmd == "gap" && w.size() == 2) {
          if (!fake.update_gap(w[1])) {
            run.error("gap: unknown contract " + w[1]);
            return quovix::test::FakeCommand::Refused;
          }
        } else if (cmd == "fail" && (w.size() == 4 || w.size() == 5)) {
          if (!run.number(w[2].c_str(), 1, 1000000, n) ||
              !run.number(w[3].c_str(), 400, 599, value)) {
            run.error("fail needs PATH N STATUS [LABEL] with N above 0 and STATUS 400 to 599");
            return quovix::test::FakeCommand::Refused;
          }
          const bool html = w.size() == 4 && value >= 500;
          fake.fail_next(
              "", w[1], static_cast<int>(n),
              html ? quovix::test::GateFake::html_reply(static_cast<int>(value))
                   : quovix::test::GateFake::error_reply(
                         static_cast<int>(value), w.size() == 5 ? w[4] : gt_main_label(value),
                         "scripted failure"));
        } else if (cmd == "delay" && w.size() == 4) {
          return run.delay(fake, w);
        } else if (cmd == "fail-sub" && (w.size() == 3 || w.size() == 4)) {
          n = 1;
          if (!run.number(w[2].c_str(), 1, 1000000, value) ||
              (w.size() == 4 && !run.number(w[3].c_str(), 1, 1000000, n))) {
            run.error("fail-sub needs CHANNEL CODE [N] with CODE and N above 0");
            return quovix::test::FakeCommand::Refused;
          }
          fake.fail_subscribe(w[1], static_cast<int>(value), static_cast<int>(n));
        } else if (cmd == "dual" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
          fake.set_dual_mode(w[1] == "on");
        } else if (cmd == "stats") {
          static const std::set<std::string> kPublic = {"futures.obu", "futures.book_ticker",
                                                        "futures.trades", "futures.tickers",
                                                        "futures.ping"};
          std::size_t subscribe = 0, unsubscribe = 0, private_calls = 0, contracts = 0;
          const std::string prefix = "/api/v4/futures/usdt/";
          for (const quovix::test::FakeCall& c : fake.calls()) {
            if (c.method == "WS") {
              private_calls += kPublic.count(c.path) == 0 ? 1 : 0;
              subscribe += c.params.starts_with("event=subscribe&") ? 1 : 0;
              unsubscribe += c.params.starts_with("event=unsubscribe&") ? 1 : 0;
            } else if (c.path.starts_with(prefix + "contracts")) {
              ++contracts;
            }
          }
          std::printf(
              "stats snapshots=%llu updates=%llu gaps=%llu book_tickers=%llu trades=%llu "
              "tickers=%llu pongs=%llu refusals=%llu subscribe=%zu unsubscribe=%zu "
              "private=%zu contracts=%zu order_book=%zu accounts=%zu\n",
              static_cast<unsigned long long>(fake.snapshots_sent()),
              static_cast<unsigned long long>(fake.updates_sent()),
              static_cast<unsigned long long>(fake.gaps_sent()),
              static_cast<unsigned long long>(fake.book_tickers_sent()),
              static_cast<unsigned long long>(fake.trades_sent()),
              static_cast<unsigned long long>(fake.tickers_sent()),
              static_cast<unsigned long long>(fake.pongs_sent()),
              static_cast<unsigned long long>(fake.refusals_sent()), subscribe, unsubscribe,
              private_calls, contracts, fake.count_calls("GET", prefix + "order_book"),
              fake.count_calls("GET", prefix + "accounts"));
        } else if (cmd == "links") {
          std::size_t decimal = 0;
          for (const quovix::test::GateStreamConn& c : fake.stream_connections()) {
            decimal += c.size_decimal ? 1 : 0;
          }
          std::printf("links ws=%zu channels=%zu seen=%zu decimal=%zu\n", fake.open_links(),
                      fake.open_channels(), fake.links_seen(), decimal);
        } else {
          return gt_main_account(run, fake, w);
        }
        return quovix::test::FakeCommand::Done;
      },
      [&](std::ostream& out) { gt_main_dump(fake, out); });
}
