// The loopback Gemini exchange as a program, for the roads that run a whole session in
// another process: it prints its URLs ("rest <url>", the REST origin, and "ws <url>", both
// WebSockets), pumps market data and takes faults and questions on stdin, one a line, each
// answered by a line "ok <command> ...":
//   drop | reset          every WebSocket connection closed with a close frame / reset
//   md-drop | order-drop (or -cut, -reset)   the open connections of that role closed with
//                         a close frame (drop), ended without one (cut) or reset: order
//                         (upgraded with the key's headers), md (the others)
//   fill [REF [QTY]]      the open order REF (its id or client order id; none: the oldest
//                         open one) fills QTY (all it has left) at its price as maker:
//                         "filled tid=<n> order=<n> symbol=<s> side=<buy|sell> price=<1e-8>
//                         amount=<1e-8> left=<1e-8>", or "filled none"
//   fill-missed [REF [QTY]]   the same fill, never reported on the order socket (mytrades
//                         has it), then the order connections reset; nothing reset when
//                         nothing filled
//   hide-fills | show-fills   fills from now on are not / are reported on the order socket
//   funding SYMBOL AMOUNT a funding payment of AMOUNT (negative: paid) on a perpetual
//   funding-missed SYMBOL AMOUNT   the order connections reset first, then the payment
//   reject-orders N REASON    the next N orders accepted and then REJECTED with REASON
//   fail-orders N STATUS CODE MSG   the next N order.place / order.cancel requests refused
//   fail PATH N STATUS [REASON]   the next N requests of PATH answer STATUS with Gemini's
//                         error object (REASON, by default System)
//   delay PATH N MS       the next N requests of PATH answer after MS milliseconds
//   fail-sub N [KIND]     the next N subscribe requests (naming a stream of KIND: depth,
//                         bookTicker, trade, markPrice, fundingAmount, orders, balances)
//                         refused with 429 -1003
//   gap SYMBOL            the next depth update of SYMBOL skips an update id
//   heartbeat on|off      whether the key requires heartbeats
//   advance MS            the server clock moves on MS milliseconds (nonces, heartbeat)
//   silent [MS] | speak   the streams send nothing for MS milliseconds (none: until speak)
//   orders                "orders open=<n> total=<n> <SYMBOL>=<open>..."
//   trades                "trades count=<n> reported=<n> maker=<n> last=<tid>"
//   position SYMBOL       "position symbol=<s> quantity=<1e-8> cost=<1e-8> realised=<1e-8>"
//   balance CURRENCY      "balance currency=<c> amount=<1e-8> available=<1e-8>"
//   fundings              "fundings count=<n> total=<1e-8>"
//   nonces                "nonces last=<n> refused=<n> signatures=<n> upgrades=<n>"
//   heartbeats            "heartbeats required=<0|1> armed=<0|1> count=<n> lapsed=<n>"
//   stats                 "stats snapshots=<n> updates=<n> gaps=<n> tickers=<n> trades=<n>
//                         marks=<n> fundings=<n> orderUpdates=<n> balanceUpdates=<n>
//                         subscribe=<n> unsubscribe=<n> place=<n> cancel=<n> details=<n>
//                         <path>=<n>...": frames sent, stream requests, REST requests by path
//   links                 "links ws=<n> channels=<n> seen=<n> silent=<0|1>"
//   sessions              "sessions md=<n> order=<n> cod=<n>": open connections by role, and
//                         the order ones with cancelOnDisconnect
//   dump                  into --log FILE: the call log ("call METHOD PATH STATUS PARAMS"),
//                         orders ("order ID SYMBOL SIDE PRICE QTY EXECUTED TIF STATUS CLOID")
//                         and trades ("trade TID ORDER SYMBOL SIDE PRICE AMOUNT FEE AGGRESSOR
//                         REPORTED"), in 1e-8 units
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds.
// --api-key KEY and --api-secret SECRET set the account's credentials, --heartbeat makes the
// key require heartbeats, --no-derivatives refuses /v1/margin, --clock-offset-ms N sets the
// server clock against the wall clock, --levels N the levels a side, --trade-every N the
// steps between trades, each --position SYMBOL:QTY:COST a perpetual position held from the
// start.

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/fake_main.hpp"
#include "support/gemini_fake.hpp"

namespace {

using quovix::test::FakeCommand;
using quovix::test::GeminiFake;

const char* const kGmMainPaths[] = {"/v1/orders",       "/v1/positions",
                                    "/v1/balances",     "/v1/margin",
                                    "/v1/order/cancel", "/v1/order/cancel/session",
                                    "/v1/mytrades",     "/v1/perpetuals/fundingPayment",
                                    "/v1/heartbeat"};

std::string gm_main_stats(const GeminiFake& fake) {
  std::map<std::string, std::size_t> ws;
  std::size_t details = 0;
  std::map<std::string, std::size_t> rest;
  for (const quovix::test::FakeCall& c : fake.calls()) {
    if (c.method == "WS") ++ws[c.path];
    if (c.method == "GET" && c.path.starts_with("/v1/symbols/details/")) ++details;
    if (c.method == "POST") ++rest[c.path];
  }
  std::string line = "stats snapshots=" + std::to_string(fake.snapshots_sent()) +
                     " updates=" + std::to_string(fake.updates_sent()) +
                     " gaps=" + std::to_string(fake.gaps_sent()) +
                     " tickers=" + std::to_string(fake.tickers_sent()) +
                     " trades=" + std::to_string(fake.trades_sent()) +
                     " marks=" + std::to_string(fake.marks_sent()) +
                     " fundings=" + std::to_string(fake.fundings_sent()) +
                     " orderUpdates=" + std::to_string(fake.order_updates_sent()) +
                     " balanceUpdates=" + std::to_string(fake.balance_updates_sent()) +
                     " subscribe=" + std::to_string(ws["subscribe"]) +
                     " unsubscribe=" + std::to_string(ws["unsubscribe"]) +
                     " place=" + std::to_string(ws["order.place"]) +
                     " cancel=" + std::to_string(ws["order.cancel"]) +
                     " details=" + std::to_string(details);
  for (const char* path : kGmMainPaths)
    line += std::string(" ") + path + "=" + std::to_string(rest[path]);
  return line;
}

void gm_main_dump(const GeminiFake& fake, std::ostream& out) {
  const auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  for (const quovix::test::GeminiFakeOrder& o : fake.orders()) {
    out << "order " << o.id << ' ' << o.symbol << ' ' << (o.buy ? "buy" : "sell") << ' ' << o.price
        << ' ' << o.quantity << ' ' << o.executed << ' ' << o.tif << ' ' << o.status << ' '
        << dash(o.client_order_id) << '\n';
  }
  for (const quovix::test::GeminiFakeTrade& t : fake.trades()) {
    out << "trade " << t.tid << ' ' << t.order_id << ' ' << t.symbol << ' '
        << (t.buy ? "buy" : "sell") << ' ' << t.price << ' ' << t.amount << ' ' << t.fee << ' '
        << (t.aggressor ? 1 : 0) << ' ' << (t.reported ? 1 : 0) << '\n';
  }
}

void gm_main_filled(const quovix::test::GeminiFakeTrade& t) {
  if (t.tid == 0) {
    std::printf("filled none\n");
    return;
  }
  std::printf("filled tid=%llu order=%llu symbol=%s side=%s price=%lld amount=%lld left=%lld\n",
              static_cast<unsigned long long>(t.tid), static_cast<unsigned long long>(t.order_id),
              t.symbol.c_str(), t.buy ? "buy" : "sell", static_cast<long long>(t.price),
              static_cast<long long>(t.amount), static_cast<long long>(t.left));
}

std::string gm_main_rest_of(const std::vector<std::string>& w, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < w.size(); ++i) text += (text.empty() ? "" : " ") + w[i];
  return text;
}

// The account's commands: drops by role, fills, funding, order faults and questions.
FakeCommand gm_main_account(quovix::test::FakeMain& run, GeminiFake& fake,
                            const std::vector<std::string>& w) {
  using quovix::test::GeminiDrop;
  using quovix::test::GeminiLinkRole;
  static const std::map<std::string, GeminiLinkRole> kRoles = {{"md", GeminiLinkRole::Md},
                                                               {"order", GeminiLinkRole::Order}};
  static const std::map<std::string, GeminiDrop> kHow = {
      {"drop", GeminiDrop::Close}, {"cut", GeminiDrop::Cut}, {"reset", GeminiDrop::Reset}};
  const std::string& cmd = w[0];
  const std::size_t dash = cmd.find('-');
  const auto role = kRoles.find(cmd.substr(0, dash));
  const auto how = dash == std::string::npos ? kHow.end() : kHow.find(cmd.substr(dash + 1));
  long n = 0, status = 0, code = 0;
  if (role != kRoles.end() && how != kHow.end() && w.size() == 1) {
    fake.drop_links(role->second, how->second);
  } else if ((cmd == "fill" || cmd == "fill-missed") && w.size() <= 3) {
    int64_t qty = 0;
    if (w.size() == 3 && !quovix::test::fake_e8(w[2], qty)) {
      run.error(cmd + " needs [REF [QTY]] with a decimal QTY");
      return FakeCommand::Refused;
    }
    const bool missed = cmd == "fill-missed";
    // The fill before the reset: the reset's cancelOnDisconnect would race it for the order,
    // and each "filled none" asked again would reset a socket that had just come back.
    const quovix::test::GeminiFakeTrade t =
        fake.fill(w.size() > 1 ? w[1] : std::string(), qty, !missed);
    if (missed && t.tid != 0) fake.drop_links(GeminiLinkRole::Order, GeminiDrop::Reset);
    gm_main_filled(t);
  } else if (cmd == "hide-fills" || cmd == "show-fills") {
    fake.report_fills(cmd == "show-fills");
  } else if ((cmd == "funding" || cmd == "funding-missed") && w.size() == 3) {
    int64_t amount = 0;
    if (!quovix::test::fake_e8(w[2], amount)) {
      run.error(cmd + " needs SYMBOL AMOUNT with a decimal AMOUNT");
      return FakeCommand::Refused;
    }
    if (cmd == "funding-missed") fake.drop_links(GeminiLinkRole::Order, GeminiDrop::Reset);
    if (!fake.pay_funding(w[1], amount)) {
      run.error(cmd + " needs a perpetual SYMBOL");
      return FakeCommand::Refused;
    }
  } else if (cmd == "reject-orders" && w.size() >= 3) {
    if (!run.number(w[1].c_str(), 1, 1000000, n)) {
      run.error("reject-orders needs N REASON with N above 0");
      return FakeCommand::Refused;
    }
    fake.reject_orders(static_cast<int>(n), gm_main_rest_of(w, 2));
  } else if (cmd == "fail-orders" && w.size() >= 5) {
    if (!run.number(w[1].c_str(), 1, 1000000, n) || !run.number(w[2].c_str(), 200, 599, status) ||
        !run.number(w[3].c_str(), -100000, 100000, code)) {
      run.error("fail-orders needs N STATUS CODE MSG");
      return FakeCommand::Refused;
    }
    fake.fail_order_requests(static_cast<int>(n), static_cast<int>(status), static_cast<int>(code),
                             gm_main_rest_of(w, 4));
  } else if (cmd == "orders" && w.size() == 1) {
    std::map<std::string, std::size_t> per;
    const std::vector<quovix::test::GeminiFakeOrder> all = fake.orders();
    std::size_t open = 0;
    for (const quovix::test::GeminiFakeOrder& o : all) {
      per[o.symbol] += o.open() ? 1 : 0;
      open += o.open() ? 1 : 0;
    }
    std::string line;
    for (const auto& [symbol, k] : per) line += " " + symbol + "=" + std::to_string(k);
    std::printf("orders open=%zu total=%zu%s\n", open, all.size(), line.c_str());
  } else if (cmd == "trades" && w.size() == 1) {
    const std::vector<quovix::test::GeminiFakeTrade> all = fake.trades();
    std::size_t reported = 0, maker = 0;
    for (const quovix::test::GeminiFakeTrade& t : all) {
      reported += t.reported ? 1 : 0;
      maker += t.aggressor ? 0 : 1;
    }
    std::printf("trades count=%zu reported=%zu maker=%zu last=%llu\n", all.size(), reported, maker,
                static_cast<unsigned long long>(all.empty() ? 0 : all.back().tid));
  } else if (cmd == "position" && w.size() == 2) {
    const quovix::test::GeminiFakePosition p = fake.position(w[1]);
    std::printf("position symbol=%s quantity=%lld cost=%lld realised=%lld\n", w[1].c_str(),
                static_cast<long long>(p.quantity), static_cast<long long>(p.average_cost),
                static_cast<long long>(p.realised));
  } else if (cmd == "balance" && w.size() == 2) {
    const quovix::test::GeminiFakeBalance b = fake.balance(w[1]);
    std::printf("balance currency=%s amount=%lld available=%lld\n", w[1].c_str(),
                static_cast<long long>(b.amount), static_cast<long long>(b.available));
  } else if (cmd == "fundings" && w.size() == 1) {
    int64_t total = 0;
    const std::vector<quovix::test::GeminiFakeFunding> all = fake.fundings();
    for (const quovix::test::GeminiFakeFunding& f : all) total += f.amount;
    std::printf("fundings count=%zu total=%lld\n", all.size(), static_cast<long long>(total));
  } else if (cmd == "nonces" && w.size() == 1) {
    std::printf("nonces last=%lld refused=%zu signatures=%zu upgrades=%zu\n",
                static_cast<long long>(fake.last_nonce()), fake.nonces_refused(),
                fake.signatures_refused(), fake.upgrades_refused());
  } else if (cmd == "heartbeats" && w.size() == 1) {
    const quovix::test::GeminiFakeHeartbeat h = fake.heartbeat();
    std::printf("heartbeats required=%d armed=%d count=%zu lapsed=%zu\n", h.required ? 1 : 0,
                h.armed ? 1 : 0, h.heartbeats, h.lapsed);
  } else if (cmd == "sessions" && w.size() == 1) {
    std::size_t md = 0, order = 0, cod = 0;
    for (const quovix::test::GeminiStreamConn& c : fake.stream_connections()) {
      if (!c.open) continue;
      const bool is_order = c.role == GeminiLinkRole::Order;
      order += is_order ? 1 : 0;
      md += is_order ? 0 : 1;
      cod += is_order && c.cancel_on_disconnect ? 1 : 0;
    }
    std::printf("sessions md=%zu order=%zu cod=%zu\n", md, order, cod);
  } else {
    return FakeCommand::Unknown;
  }
  return FakeCommand::Done;
}

}  // namespace

int main(int argc, char** argv) {
  quovix::test::GeminiFakeOptions options;
  quovix::test::FakeMain run("quovix-gemini-fake",
                             "[--tls --ca-out FILE] [--pump-ms N] [--seconds N] [--log FILE]\n"
                             "       [--api-key KEY] [--api-secret SECRET] [--heartbeat]"
                             " [--no-derivatives] [--clock-offset-ms N] [--levels N]"
                             " [--trade-every N] [--position SYMBOL:QTY:COST]...");
  std::string position;
  const int bad = run.parse(argc, argv, [&](const std::string& a, int& i, int n, char** v) {
    if (a == "--heartbeat") {
      options.heartbeat_required = true;
      return true;
    }
    if (a == "--no-derivatives") {
      options.derivatives = false;
      return true;
    }
    if (run.text(a, i, n, v, "--position", position)) {
      const std::size_t c1 = position.find(':');
      const std::size_t c2 = position.find(':', c1 == std::string::npos ? c1 : c1 + 1);
      if (c2 == std::string::npos) return false;
      options.positions.push_back(
          {position.substr(0, c1), position.substr(c1 + 1, c2 - c1 - 1), position.substr(c2 + 1)});
      return true;
    }
    return run.text(a, i, n, v, "--api-key", options.api_key) ||
           run.text(a, i, n, v, "--api-secret", options.api_secret) ||
           run.ranged(a, i, n, v, "--clock-offset-ms", -3600000, 3600000,
                      options.clock_offset_ms) ||
           run.ranged(a, i, n, v, "--levels", 1, 100, options.levels) ||
           run.ranged(a, i, n, v, "--trade-every", 1, 100000, options.trade_every);
  });
  if (bad != 0) return bad;
  options.tls = run.tls;

  GeminiFake fake(options);
  return run.run(
      fake,
      {"links", [&] { return fake.open_links(); }, "updates", [&] { return fake.updates_sent(); }},
      [&](const std::vector<std::string>& w) {
        const std::string& cmd = w[0];
        long n = 0, value = 0;
        if (cmd == "silent" && w.size() <= 2) {
          if (w.size() == 2 && !run.number(w[1].c_str(), 1, 3600000, value)) {
            run.error("silent needs [MS] from 1 to 3600000");
            return FakeCommand::Refused;
          }
          fake.go_silent(static_cast<int>(value));
        } else if (cmd == "speak" && w.size() == 1) {
          fake.speak();
        } else if (cmd == "fail" && (w.size() == 4 || w.size() == 5)) {
          if (!run.number(w[2].c_str(), 1, 1000000, n) ||
              !run.number(w[3].c_str(), 200, 599, value)) {
            run.error("fail needs PATH N STATUS [REASON] with N above 0 and STATUS 200 to 599");
            return FakeCommand::Refused;
          }
          const std::string reason = w.size() == 5 ? w[4] : "System";
          fake.fail_next(
              "", w[1], static_cast<int>(n),
              GeminiFake::error_reply(static_cast<int>(value), reason, "scripted " + reason));
        } else if (cmd == "delay") {
          return run.delay(fake, w);
        } else if (cmd == "fail-sub" && (w.size() == 2 || w.size() == 3)) {
          if (!run.number(w[1].c_str(), 1, 1000000, n)) {
            run.error("fail-sub needs N [KIND] with N above 0");
            return FakeCommand::Refused;
          }
          fake.fail_subscribe(static_cast<int>(n), w.size() == 3 ? w[2] : std::string());
        } else if (cmd == "gap" && w.size() == 2) {
          if (!fake.update_gap(w[1])) {
            run.error("gap needs a known SYMBOL");
            return FakeCommand::Refused;
          }
        } else if (cmd == "heartbeat" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
          fake.set_heartbeat_required(w[1] == "on");
        } else if (cmd == "advance" && w.size() == 2) {
          if (!run.number(w[1].c_str(), 1, 86400000, n)) {
            run.error("advance needs MS from 1 to 86400000");
            return FakeCommand::Refused;
          }
          fake.advance_clock(n);
        } else if (cmd == "stats" && w.size() == 1) {
          std::printf("%s\n", gm_main_stats(fake).c_str());
        } else if (cmd == "links" && w.size() == 1) {
          std::printf("links ws=%zu channels=%zu seen=%zu silent=%d\n", fake.open_links(),
                      fake.open_channels(), fake.links_seen(), fake.silent() ? 1 : 0);
        } else {
          return gm_main_account(run, fake, w);
        }
        return FakeCommand::Done;
      },
      [&](std::ostream& out) { gm_main_dump(fake, out); });
}
