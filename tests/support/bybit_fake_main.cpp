// The loopback Bybit v5 exchange as a program, for the roads that run a whole session in
// another process: it prints its URLs ("rest <url>", "ws <url>", the base of
// /v5/public/linear and /v5/public/spot), pumps market data and takes commands and faults
// on stdin, one a line, each answered by a line "ok <command> ...":
//   drop | reset                the public stream connections closed / reset
//   restart [SYMBOL]            the next depth messages carry u = 1
//   fail PATH N RETCODE         the next N requests of PATH answer that retCode
//   stats                       "stats snapshots=<n> deltas=<n> signed=<n> subscribe=<n>
//                                unsubscribe=<n> ping=<n>"
//   links                       "links md=<n> topics=<n>": open public links, their topics
//   sessions                    "sessions private=<n> trade=<n>": open authenticated
//                                private and trade links
//   fill [SYMBOL [QTY]]         the resting order nearest the book fills (all of it, or QTY):
//                                "filled exec=<id> order=<id> link=<id> symbol=<s> side=<s>
//                                qty=<1e-8> price=<1e-8> left=<1e-8>", or "filled none"
//   funding SYMBOL FEE          a funding settlement, FEE paid by the account (negative:
//                                received): "funded exec=<id> symbol=<s> fee=<1e-8>"
//   execute TYPE SYMBOL SIDE QTY PRICE
//                               an execution the venue makes (AdlTrade or BustTrade) on a
//                                linear position: "executed exec=<id> fee=<1e-8>"
//   private-drop | private-down the private links close (down: new ones refused)
//   trade-drop | trade-down     the same for the trade links
//   up                          private and trade links accepted again
//   orders                      "orders open=<n> <SYMBOL>=<n>..." (linear symbols)
//   dcp                         "dcp window=<s> cancels=<n>" (DERIVATIVES)
//   dump                        the call log, orders and executions into --log FILE
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds.

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/bybit_fake.hpp"
#include "support/fake_main.hpp"

namespace {

// After the calls, one line per order ("order ORDERID LINK SYMBOL SIDE STATUS QTY CUMQTY
// PRICE AMENDS CANCELTYPE") and execution ("exec EXECID TYPE SYMBOL SIDE QTY PRICE FEE
// ORDERID"), quantities and prices in 1e-8.
void dump_orders(const quovix::test::BybitFake& fake, std::ostream& out) {
  for (const quovix::test::BybitFakeOrder& o : fake.orders()) {
    out << "order " << o.order_id << ' ' << (o.order_link_id.empty() ? "-" : o.order_link_id) << ' '
        << o.symbol << ' ' << o.side << ' ' << o.status << ' ' << o.qty << ' ' << o.cum_exec_qty
        << ' ' << o.price << ' ' << o.amends << ' ' << o.cancel_type << '\n';
  }
  for (const quovix::test::BybitFakeExecution& e : fake.executions()) {
    out << "exec " << e.exec_id << ' ' << e.exec_type << ' ' << e.symbol << ' ' << e.side << ' '
        << e.qty << ' ' << e.price << ' ' << e.fee << ' ' << (e.order_id.empty() ? "-" : e.order_id)
        << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  quovix::test::BybitFakeOptions options;
  quovix::test::FakeMain run("quovix-bybit-fake",
                             "[--tls --ca-out FILE] [--pump-ms N] [--seconds N] [--hedge]\n"
                             "       [--isolated] [--log FILE]");
  const int bad = run.parse(argc, argv, [&](const std::string& a, int&, int, char**) {
    if (a == "--hedge") {
      options.account.hedge_mode = true;
    } else if (a == "--isolated") {
      options.account.margin_mode = "ISOLATED_MARGIN";
    } else {
      return false;
    }
    return true;
  });
  if (bad != 0) return bad;
  options.tls = run.tls;

  quovix::test::BybitFake fake(options);
  return run.run(
      fake,
      {"streams", [&] { return fake.open_stream_connections(); }, "deltas",
       [&] { return fake.deltas_sent(); }},
      [&](const std::vector<std::string>& w) {
        const std::string& cmd = w[0];
        if (cmd == "restart") {
          fake.reset_update_ids(w.size() > 1 ? w[1] : std::string());
        } else if (cmd == "fail" && w.size() == 4) {
          fake.fail_next(
              "", w[1], std::atoi(w[2].c_str()),
              quovix::test::BybitFake::error_reply(std::atoi(w[3].c_str()), "scripted failure"));
        } else if (cmd == "stats") {
          std::printf(
              "stats snapshots=%llu deltas=%llu signed=%zu subscribe=%zu unsubscribe=%zu "
              "ping=%zu\n",
              static_cast<unsigned long long>(fake.snapshots_sent()),
              static_cast<unsigned long long>(fake.deltas_sent()), fake.signed_requests(),
              fake.count_ops("subscribe"), fake.count_ops("unsubscribe"), fake.count_ops("ping"));
        } else if (cmd == "links") {
          std::size_t md = 0, topics = 0;
          for (const quovix::test::BybitStreamConn& c : fake.stream_connections()) {
            if (!c.open || !c.target.starts_with("/v5/public/")) continue;
            ++md;
            topics += c.topics.size();
          }
          std::printf("links md=%zu topics=%zu\n", md, topics);
        } else if (cmd == "sessions") {
          std::printf("sessions private=%zu trade=%zu\n", fake.authed_private(),
                      fake.authed_trade());
        } else if (cmd == "fill") {
          const quovix::test::BybitFakeExecution e =
              fake.fill(w.size() > 1 ? w[1] : std::string(), w.size() > 2 ? w[2] : std::string());
          if (e.seq == 0) {
            std::printf("filled none\n");
          } else {
            std::printf(
                "filled exec=%s order=%s link=%s symbol=%s side=%s qty=%lld price=%lld "
                "left=%lld\n",
                e.exec_id.c_str(), e.order_id.c_str(),
                e.order_link_id.empty() ? "-" : e.order_link_id.c_str(), e.symbol.c_str(),
                e.side.c_str(), static_cast<long long>(e.qty), static_cast<long long>(e.price),
                static_cast<long long>(e.leaves_qty));
          }
        } else if (cmd == "funding" && w.size() == 3) {
          const quovix::test::BybitFakeExecution e = fake.pay_funding(w[1], w[2]);
          if (e.seq == 0) {
            run.error("funding needs a linear symbol and a decimal fee");
            return quovix::test::FakeCommand::Refused;
          }
          std::printf("funded exec=%s symbol=%s fee=%lld\n", e.exec_id.c_str(), e.symbol.c_str(),
                      static_cast<long long>(e.fee));
        } else if (cmd == "execute" && w.size() == 6) {
          const quovix::test::BybitFakeExecution e =
              fake.venue_execution(w[1], w[2], w[3], w[4], w[5]);
          if (e.seq == 0) {
            run.error(
                "execute needs AdlTrade or BustTrade, a linear symbol, Buy or Sell, a "
                "quantity and a price");
            return quovix::test::FakeCommand::Refused;
          }
          std::printf("executed exec=%s fee=%lld\n", e.exec_id.c_str(),
                      static_cast<long long>(e.fee));
        } else if (cmd == "private-drop" || cmd == "private-down") {
          fake.drop_private(cmd == "private-down");
        } else if (cmd == "trade-drop" || cmd == "trade-down") {
          fake.drop_trade(cmd == "trade-down");
        } else if (cmd == "up") {
          fake.unblock();
        } else if (cmd == "orders") {
          std::set<std::string> symbols;
          for (const quovix::test::BybitFakeOrder& o : fake.orders()) {
            if (o.category == "linear") symbols.insert(o.symbol);
          }
          std::string per;
          for (const std::string& sym : symbols) {
            per += " " + sym + "=" + std::to_string(fake.open_orders(sym).size());
          }
          std::printf("orders open=%zu%s\n", fake.open_orders().size(), per.c_str());
        } else if (cmd == "dcp") {
          std::printf("dcp window=%d cancels=%zu\n", fake.dcp_window("DERIVATIVES"),
                      fake.dcp_cancels());
        } else {
          return quovix::test::FakeCommand::Unknown;
        }
        return quovix::test::FakeCommand::Done;
      },
      [&](std::ostream& out) { dump_orders(fake, out); });
}
