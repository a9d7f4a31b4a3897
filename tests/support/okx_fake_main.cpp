// The loopback OKX v5 exchange as a program, for the roads that run a whole session in
// another process: it prints its URLs ("rest <url>", "ws <url>", the base of /ws/v5/public
// and /ws/v5/private), pumps market data and takes faults and questions on stdin, one a
// line, each answered by a line "ok <command> ...":
//   drop | reset          the public stream connections closed / reset
//   checksum SYMBOL       the symbol's next book update carries a wrong checksum
//   gap SYMBOL            the symbol's next book update skips a seqId
//   fail PATH N CODE      the next N requests of PATH answer that code
//   stats                 "stats snapshots=<n> updates=<n> bad_checksums=<n> gaps=<n>
//                          signed=<n> subscribe=<n> unsubscribe=<n> login=<n> ping=<n>"
//   links                 "links md=<n> channels=<n>": open public links, their channels
//   sessions              "sessions private=<n> logins=<n> authed=<n> trade=<n>": private
//                          links ever upgraded, logins accepted, open logged-in private links,
//                          open links that sent a trade op
//   fill [INSTID [QTY]]   the resting order nearest the top fills (all of it, or QTY):
//                          "filled trade=<id> order=<ordId> clOrdId=<id> instId=<s> side=<s>
//                          qty=<1e-8> price=<1e-8> left=<1e-8>", or "filled none"
//   funding INSTID AMOUNT a funding bill on a swap, AMOUNT its balChg in USDT (negative: paid):
//                          "funded bill=<id> instId=<s> balChg=<1e-8>"
//   private-drop | private-down   the private links that sent no trade op close (down: new
//                          ones refused with 503)
//   trade-drop | trade-down       the links that sent a trade op close (down: a trade op ends
//                          its link)
//   up                    private links and trade ops accepted again
//   orders                "orders open=<n> <INSTID>=<n>...": live orders, per instrument
//   cancel-after          "cancel-after armed=<s> fired=<n> requests=<n>"
//   dump                  the call log, orders, fills and bills into --log FILE
//   instruments           "instruments <instType>:<instId>=<n>...": the instruments requests
//                          by query (instId "*" when the request named none)
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds. --hedge sets
// long_short_mode.

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/fake_main.hpp"
#include "support/okx_fake.hpp"

namespace {

// The HTTP status OKX answers a code with: throttling 429, an unavailable service 503.
int okx_status_of(int code) {
  if (code == 50011) return 429;
  if (code == 50001) return 503;
  if (code >= 50100 && code <= 50113) return 401;
  return 200;
}

// After the calls (their STATUS the code), one line per order ("order ORDID CLORDID INSTID
// SIDE ORDTYPE STATE SZ ACCFILLSZ PX AMENDS CANCELSOURCE"), fill ("fill TRADEID ORDID BILLID
// INSTID SIDE SZ PX FEE EXECTYPE") and bill ("bill BILLID TYPE SUBTYPE INSTID CCY BALCHG BAL"),
// sizes, prices and amounts in 1e-8.
void okx_dump(const quovix::test::OkxFake& fake, std::ostream& out) {
  const auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  for (const quovix::test::OkxFakeOrder& o : fake.orders()) {
    out << "order " << o.ord_id << ' ' << dash(o.cl_ord_id) << ' ' << o.inst_id << ' ' << o.side
        << ' ' << o.ord_type << ' ' << o.state << ' ' << o.sz << ' ' << o.acc_fill_sz << ' ' << o.px
        << ' ' << o.amends << ' ' << dash(o.cancel_source) << '\n';
  }
  for (const quovix::test::OkxFakeFill& f : fake.fills()) {
    out << "fill " << f.trade_id << ' ' << f.ord_id << ' ' << f.bill_id << ' ' << f.inst_id << ' '
        << f.side << ' ' << f.fill_sz << ' ' << f.fill_px << ' ' << f.fee << ' '
        << (f.maker ? 'M' : 'T') << '\n';
  }
  for (const quovix::test::OkxFakeBill& b : fake.bills()) {
    out << "bill " << b.bill_id << ' ' << b.type << ' ' << b.sub_type << ' ' << b.inst_id << ' '
        << b.ccy << ' ' << b.bal_chg << ' ' << b.bal << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  quovix::test::OkxFakeOptions options;
  quovix::test::FakeMain run("quovix-okx-fake",
                             "[--tls --ca-out FILE] [--pump-ms N] [--seconds N] [--log FILE]\n"
                             "       [--hedge]");
  const int bad = run.parse(argc, argv, [&](const std::string& a, int&, int, char**) {
    if (a != "--hedge") return false;
    options.account.pos_mode = "long_short_mode";
    return true;
  });
  if (bad != 0) return bad;
  options.tls = run.tls;

  quovix::test::OkxFake fake(options);
  return run.run(
      fake,
      {"streams", [&] { return fake.open_stream_connections(); }, "updates",
       [&] { return fake.updates_sent(); }},
      [&](const std::vector<std::string>& w) {
        const std::string& cmd = w[0];
        if ((cmd == "checksum" || cmd == "gap") && w.size() == 2) {
          const bool known = cmd == "checksum" ? fake.bad_checksum(w[1]) : fake.seq_gap(w[1]);
          if (!known) {
            run.error(cmd + ": unknown instrument " + w[1]);
            return quovix::test::FakeCommand::Refused;
          }
        } else if (cmd == "fail" && w.size() == 4) {
          const int n = std::atoi(w[2].c_str());
          const int code = std::atoi(w[3].c_str());
          if (n <= 0 || code <= 0) {
            run.error("fail needs PATH N CODE with N and CODE above 0");
            return quovix::test::FakeCommand::Refused;
          }
          fake.fail_next(
              "", w[1], n,
              quovix::test::OkxFake::error_reply(code, "scripted failure", okx_status_of(code)));
        } else if (cmd == "stats") {
          std::printf(
              "stats snapshots=%llu updates=%llu bad_checksums=%llu gaps=%llu signed=%zu "
              "subscribe=%zu unsubscribe=%zu login=%zu ping=%zu\n",
              static_cast<unsigned long long>(fake.snapshots_sent()),
              static_cast<unsigned long long>(fake.updates_sent()),
              static_cast<unsigned long long>(fake.bad_checksums_sent()),
              static_cast<unsigned long long>(fake.gaps_sent()), fake.signed_requests(),
              fake.count_ops("subscribe"), fake.count_ops("unsubscribe"), fake.count_ops("login"),
              fake.count_ops("ping"));
        } else if (cmd == "links") {
          std::printf("links md=%zu channels=%zu\n", fake.open_public_links(),
                      fake.public_channels());
        } else if (cmd == "sessions") {
          std::printf("sessions private=%zu logins=%zu authed=%zu trade=%zu\n",
                      fake.private_links_seen(), fake.logins_accepted(), fake.logged_in_private(),
                      fake.trade_links());
        } else if (cmd == "fill" && w.size() <= 3) {
          const quovix::test::OkxFakeFill f =
              fake.fill(w.size() > 1 ? w[1] : std::string(), w.size() > 2 ? w[2] : std::string());
          if (f.ord_id == 0) {
            std::printf("filled none\n");
          } else {
            std::printf(
                "filled trade=%s order=%llu clOrdId=%s instId=%s side=%s qty=%lld price=%lld "
                "left=%lld\n",
                f.trade_id.c_str(), static_cast<unsigned long long>(f.ord_id),
                f.cl_ord_id.empty() ? "-" : f.cl_ord_id.c_str(), f.inst_id.c_str(), f.side.c_str(),
                static_cast<long long>(f.fill_sz), static_cast<long long>(f.fill_px),
                static_cast<long long>(f.left));
          }
        } else if (cmd == "funding" && w.size() == 3) {
          const quovix::test::OkxFakeBill b = fake.pay_funding(w[1], w[2]);
          if (b.bill_id == 0) {
            run.error("funding needs a swap instId and a decimal amount");
            return quovix::test::FakeCommand::Refused;
          }
          std::printf("funded bill=%llu instId=%s balChg=%lld\n",
                      static_cast<unsigned long long>(b.bill_id), b.inst_id.c_str(),
                      static_cast<long long>(b.bal_chg));
        } else if (cmd == "private-drop" || cmd == "private-down") {
          fake.drop_private(cmd == "private-down");
        } else if (cmd == "trade-drop" || cmd == "trade-down") {
          fake.drop_trade(cmd == "trade-down");
        } else if (cmd == "up") {
          fake.unblock();
        } else if (cmd == "orders") {
          std::set<std::string> ids;
          for (const quovix::test::OkxFakeOrder& o : fake.orders()) ids.insert(o.inst_id);
          std::string per;
          for (const std::string& id : ids) {
            per += " " + id + "=" + std::to_string(fake.open_orders(id).size());
          }
          std::printf("orders open=%zu%s\n", fake.open_orders().size(), per.c_str());
        } else if (cmd == "cancel-after") {
          std::printf("cancel-after armed=%d fired=%zu requests=%zu\n", fake.cancel_after_window(),
                      fake.cancel_after_fired(), fake.cancel_after_requests());
        } else if (cmd == "instruments") {
          std::printf(
              "instruments%s\n",
              run.count_queries(fake, "/api/v5/public/instruments", "instType", "instId").c_str());
        } else {
          return quovix::test::FakeCommand::Unknown;
        }
        return quovix::test::FakeCommand::Done;
      },
      [&](std::ostream& out) { okx_dump(fake, out); });
}
