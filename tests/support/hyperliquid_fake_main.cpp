// The loopback Hyperliquid exchange as a program, for the roads that run a whole session in
// another process: it prints its URLs ("rest <url>", the origin of /info, and "ws <url>",
// the stream), pumps market data and takes faults and questions on stdin, one a line, each
// answered by a line "ok <command> ...":
//   drop | reset          every WebSocket connection closed with a close frame / reset
//   md-drop | private-drop | trade-drop (or -cut, -reset)   the open connections of that
//                         role closed with a close frame (drop), ended without one (cut) or
//                         reset: private (subscribed a user channel), trade (sent a post), md
//                         (subscribed l2Book, bbo or trades)
//   fill [REF [QTY]]      a market trade hits the open order REF (its oid or cloid; none:
//                         the oldest open one) for QTY (all it has left) at its price:
//                         "filled tid=<n> oid=<n> cloid=<c|-> coin=<c> side=<B|A> px=<1e-8>
//                         sz=<1e-8> left=<1e-8>", or "filled none"
//   fill-missed [REF [QTY]]   the private connections reset first, then the same fill,
//                         never sent on the user channels (only userFillsByTime and the next
//                         userFills snapshot have it)
//   funding COIN AMOUNT   a userFundings payment of AMOUNT USDC (negative: paid)
//   fail-actions N TEXT   the next N signed actions refused whole with TEXT
//   advance MS            the server clock moves on MS milliseconds (the scheduled cancel)
//   orders                "orders open=<n> total=<n> <COIN>=<open>...": the account's orders
//   fills                 "fills count=<n> pushed=<n> maker=<n> last=<tid>"
//   position COIN         "position coin=<c> szi=<1e-8> entry=<1e-8> realised=<1e-8>"
//   cancels               "cancels total=<n> main=<n> <DEX>=<n>...": cancel entries (cancel,
//                         cancelByCloid) asked for, per dex
//   nonces                "nonces signers=<n> actions=<n> increasing=<0|1> refused=<n>":
//                         accepted actions' nonces, whether each signer's rose strictly in
//                         arrival order (two links may deliver them out of order), actions
//                         refused before their entries (a used nonce, one outside the window)
//   schedule              "schedule armed=<0|1> time=<ms> lapsed=<n> requests=<n>
//                         refused=<n>": the scheduled cancel
//   sessions              "sessions md=<n> private=<n> trade=<n> idle=<n>": open
//                         connections by role
//   silent [MS]           the streams send nothing for MS milliseconds (none: until speak),
//                         every connection held
//   speak                 the streams send again
//   fail TYPE N STATUS [BODY]   the next N /info requests of TYPE (e.g. metaAndAssetCtxs)
//                         answer STATUS with BODY (by default null)
//   delay TYPE N MS       the next N /info requests of TYPE answer after MS milliseconds
//   fail-sub N [TYPE]     the next N subscribe requests (of TYPE, e.g. l2Book) answer an
//                         error frame
//   agents [ADDRESS...]   what extraAgents lists for the account from now on (none: nothing)
//   stats                 "stats books=<n> bbos=<n> trades=<n> pongs=<n> errors=<n>
//                         subscribe=<n> unsubscribe=<n> perpDexs=<n> metaAndAssetCtxs=<n>
//                         extraAgents=<n> userRateLimit=<n> frontendOpenOrders=<n>
//                         clearinghouseState=<n> spotClearinghouseState=<n>
//                         userFillsByTime=<n> exchange=<n> posts=<n>": frames sent, stream
//                         requests by method, /info requests by type, POST /exchange
//                         requests and stream posts
//   links                 "links ws=<n> channels=<n> seen=<n> silent=<0|1>": open
//                         connections, the subscriptions they hold, connections ever
//                         upgraded, and whether the streams are silent
//   dump                  into --log FILE: the call log ("call METHOD PATH STATUS PARAMS"),
//                         orders ("order OID COIN SIDE PX ORIG_SZ SZ TIF STATUS CLOID"),
//                         fills ("fill TID OID COIN SIDE PX SZ FEE CROSSED PUSHED") and
//                         nonces ("nonce SIGNER N", in arrival order), in 1e-8 units
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds.
// --account ADDRESS sets the account, each --agent ADDRESS one agent extraAgents lists (the
// first replaces the default one), --testnet takes actions signed for the test network
// (source "b"), --levels N the levels a side of each l2Book frame,
// --trade-every N the steps between trades.

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/fake_main.hpp"
#include "support/hyperliquid_fake.hpp"

namespace {

using quovix::test::FakeCommand;
using quovix::test::HyperliquidFake;

std::string hlf_main_stats(const HyperliquidFake& fake) {
  std::size_t subscribe = 0, unsubscribe = 0;
  for (const quovix::test::FakeCall& c : fake.calls()) {
    if (c.method != "WS") continue;
    subscribe += c.path == "subscribe" ? 1 : 0;
    unsubscribe += c.path == "unsubscribe" ? 1 : 0;
  }
  std::string line = "stats books=" + std::to_string(fake.books_sent()) +
                     " bbos=" + std::to_string(fake.bbos_sent()) +
                     " trades=" + std::to_string(fake.trades_sent()) +
                     " pongs=" + std::to_string(fake.pongs_sent()) +
                     " errors=" + std::to_string(fake.errors_sent()) +
                     " subscribe=" + std::to_string(subscribe) +
                     " unsubscribe=" + std::to_string(unsubscribe);
  for (const char* type : {"perpDexs", "metaAndAssetCtxs", "extraAgents", "userRateLimit",
                           "frontendOpenOrders", "clearinghouseState", "spotClearinghouseState",
                           "userFillsByTime"}) {
    line += std::string(" ") + type + "=" + std::to_string(fake.info_calls(type));
  }
  return line + " exchange=" + std::to_string(fake.count_calls("POST", "/exchange")) +
         " posts=" + std::to_string(fake.count_calls("WS", "post"));
}

void hlf_main_dump(const HyperliquidFake& fake, std::ostream& out) {
  const auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  for (const quovix::test::HyperliquidFakeOrder& o : fake.orders()) {
    out << "order " << o.oid << ' ' << o.coin << ' ' << (o.buy ? 'B' : 'A') << ' ' << o.limit_px
        << ' ' << o.orig_sz << ' ' << o.sz << ' ' << o.tif << ' ' << o.status << ' '
        << dash(o.cloid) << '\n';
  }
  for (const quovix::test::HyperliquidFakeFill& f : fake.fills()) {
    out << "fill " << f.tid << ' ' << f.oid << ' ' << f.coin << ' ' << (f.buy ? 'B' : 'A') << ' '
        << f.px << ' ' << f.sz << ' ' << f.fee << ' ' << (f.crossed ? 1 : 0) << ' '
        << (f.pushed ? 1 : 0) << '\n';
  }
  for (const auto& [signer, list] : fake.nonces()) {
    for (const uint64_t n : list) out << "nonce " << signer << ' ' << n << '\n';
  }
}

void hlf_main_filled(const quovix::test::HyperliquidFakeFill& f) {
  if (f.tid == 0) {
    std::printf("filled none\n");
    return;
  }
  std::printf("filled tid=%llu oid=%llu cloid=%s coin=%s side=%s px=%lld sz=%lld left=%lld\n",
              static_cast<unsigned long long>(f.tid), static_cast<unsigned long long>(f.oid),
              f.cloid.empty() ? "-" : f.cloid.c_str(), f.coin.c_str(), f.buy ? "B" : "A",
              static_cast<long long>(f.px), static_cast<long long>(f.sz),
              static_cast<long long>(f.left));
}

// The account's commands: faults by role, fills, and what the account did and holds.
FakeCommand hlf_main_account(quovix::test::FakeMain& run, HyperliquidFake& fake,
                             const std::vector<std::string>& w) {
  using quovix::test::HyperliquidDrop;
  using quovix::test::HyperliquidLinkRole;
  static const std::map<std::string, HyperliquidLinkRole> kRoles = {
      {"md", HyperliquidLinkRole::Md},
      {"private", HyperliquidLinkRole::Private},
      {"trade", HyperliquidLinkRole::Trade}};
  static const std::map<std::string, HyperliquidDrop> kHow = {
      {"drop", HyperliquidDrop::Close}, {"cut", HyperliquidDrop::Cut}, {"reset", HyperliquidDrop::Reset}};
  const std::string& cmd = w[0];
  const std::size_t dash = cmd.find('-');
  const auto role = kRoles.find(cmd.substr(0, dash));
  const auto how = dash == std::string::npos ? kHow.end() : kHow.find(cmd.substr(dash + 1));
  long n = 0;
  if (role != kRoles.end() && how != kHow.end() && w.size() == 1) {
    fake.drop_links(role->second, how->second);
  } else if ((cmd == "fill" || cmd == "fill-missed") && w.size() <= 3) {
    int64_t qty = 0;
    if (w.size() == 3 && !quovix::test::fake_e8(w[2], qty)) {
      run.error(cmd + " needs [REF [QTY]] with a decimal QTY");
      return FakeCommand::Refused;
    }
    const bool missed = cmd == "fill-missed";
    if (missed) fake.drop_links(HyperliquidLinkRole::Private, HyperliquidDrop::Reset);
    hlf_main_filled(fake.fill(w.size() > 1 ? w[1] : std::string(), qty, !missed));
  } else if (cmd == "funding" && w.size() == 3) {
    int64_t amount = 0;
    if (!quovix::test::fake_e8(w[2], amount) || !fake.pay_funding(w[1], amount)) {
      run.error("funding needs a known COIN and a decimal AMOUNT");
      return FakeCommand::Refused;
    }
  } else if (cmd == "fail-actions" && w.size() >= 3) {
    if (!run.number(w[1].c_str(), 1, 1000000, n)) {
      run.error("fail-actions needs N TEXT with N above 0");
      return FakeCommand::Refused;
    }
    std::string text = w[2];
    for (std::size_t i = 3; i < w.size(); ++i) text += " " + w[i];
    fake.fail_actions(static_cast<int>(n), text);
  } else if (cmd == "advance" && w.size() == 2) {
    if (!run.number(w[1].c_str(), 1, 86400000, n)) {
      run.error("advance needs MS from 1 to 86400000");
      return FakeCommand::Refused;
    }
    fake.advance_clock(n);
  } else if (cmd == "orders") {
    std::map<std::string, std::size_t> per;
    const std::vector<quovix::test::HyperliquidFakeOrder> all = fake.orders();
    std::size_t open = 0;
    for (const quovix::test::HyperliquidFakeOrder& o : all) {
      per[o.coin] += o.open() ? 1 : 0;
      open += o.open() ? 1 : 0;
    }
    std::string line;
    for (const auto& [coin, k] : per) line += " " + coin + "=" + std::to_string(k);
    std::printf("orders open=%zu total=%zu%s\n", open, all.size(), line.c_str());
  } else if (cmd == "fills") {
    const std::vector<quovix::test::HyperliquidFakeFill> all = fake.fills();
    std::size_t pushed = 0, maker = 0;
    for (const quovix::test::HyperliquidFakeFill& f : all) {
      pushed += f.pushed ? 1 : 0;
      maker += f.crossed ? 0 : 1;
    }
    std::printf("fills count=%zu pushed=%zu maker=%zu last=%llu\n", all.size(), pushed, maker,
                static_cast<unsigned long long>(all.empty() ? 0 : all.back().tid));
  } else if (cmd == "position" && w.size() == 2) {
    const quovix::test::HyperliquidFakePosition p = fake.position(w[1]);
    std::printf("position coin=%s szi=%lld entry=%lld realised=%lld\n", w[1].c_str(),
                static_cast<long long>(p.szi), static_cast<long long>(p.entry_px),
                static_cast<long long>(p.realised));
  } else if (cmd == "cancels") {
    const std::map<std::string, std::size_t> per = fake.cancels_by_dex();
    std::size_t total = 0;
    std::string line;
    for (const auto& [dex, k] : per) {
      total += k;
      line += " " + (dex.empty() ? std::string("main") : dex) + "=" + std::to_string(k);
    }
    std::printf("cancels total=%zu%s\n", total, line.c_str());
  } else if (cmd == "nonces") {
    std::size_t actions = 0;
    bool increasing = true;
    const auto all = fake.nonces();
    for (const auto& [signer, list] : all) {
      actions += list.size();
      for (std::size_t i = 1; i < list.size(); ++i) increasing = increasing && list[i] > list[i - 1];
    }
    std::printf("nonces signers=%zu actions=%zu increasing=%d refused=%zu\n", all.size(), actions,
                increasing ? 1 : 0, fake.actions_refused());
  } else if (cmd == "schedule") {
    const quovix::test::HyperliquidFakeSchedule s = fake.schedule();
    std::printf("schedule armed=%d time=%lld lapsed=%zu requests=%zu refused=%zu\n",
                s.time_ms != 0 ? 1 : 0, static_cast<long long>(s.time_ms), s.lapsed, s.requests,
                s.refused);
  } else if (cmd == "sessions") {
    std::size_t by_role[4] = {0, 0, 0, 0};
    for (const quovix::test::HyperliquidStreamConn& c : fake.stream_connections()) {
      if (c.open) ++by_role[static_cast<int>(c.role)];
    }
    std::printf("sessions md=%zu private=%zu trade=%zu idle=%zu\n", by_role[1], by_role[2],
                by_role[3], by_role[0]);
  } else {
    return FakeCommand::Unknown;
  }
  return FakeCommand::Done;
}

}  // namespace

int main(int argc, char** argv) {
  quovix::test::HyperliquidFakeOptions options;
  quovix::test::FakeMain run("quovix-hyperliquid-fake",
                             "[--tls --ca-out FILE] [--pump-ms N] [--seconds N] [--log FILE]\n"
                             "       [--account ADDRESS] [--agent ADDRESS]... [--testnet]"
                             " [--levels N]"
                             " [--trade-every N]");
  std::vector<quovix::test::HyperliquidFakeAgent> agents;
  std::string agent;
  const int bad = run.parse(argc, argv, [&](const std::string& a, int& i, int n, char** v) {
    if (a == "--testnet") {
      options.mainnet = false;
      return true;
    }
    if (run.text(a, i, n, v, "--agent", agent)) {
      agents.push_back({agent, "agent " + std::to_string(agents.size() + 1), 1893456000000});
      return true;
    }
    return run.text(a, i, n, v, "--account", options.account) ||
           run.ranged(a, i, n, v, "--levels", 1, 100, options.levels) ||
           run.ranged(a, i, n, v, "--trade-every", 1, 100000, options.trade_every);
  });
  if (bad != 0) return bad;
  options.tls = run.tls;
  if (!agents.empty()) options.agents = agents;

  HyperliquidFake fake(options);
  return run.run(
      fake,
      {"links", [&] { return fake.open_links(); }, "books", [&] { return fake.books_sent(); }},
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
            run.error("fail needs TYPE N STATUS [BODY] with N above 0 and STATUS 200 to 599");
            return FakeCommand::Refused;
          }
          fake.fail_info(
              w[1], static_cast<int>(n),
              HyperliquidFake::text_reply(static_cast<int>(value), w.size() == 5 ? w[4] : "null"));
        } else if (cmd == "delay" && w.size() == 4) {
          if (!run.number(w[2].c_str(), 1, 1000000, n) ||
              !run.number(w[3].c_str(), 1, 600000, value)) {
            run.error("delay needs TYPE N MS with N and MS above 0");
            return FakeCommand::Refused;
          }
          fake.delay_info(w[1], static_cast<int>(n), static_cast<int>(value));
        } else if (cmd == "fail-sub" && (w.size() == 2 || w.size() == 3)) {
          if (!run.number(w[1].c_str(), 1, 1000000, n)) {
            run.error("fail-sub needs N [TYPE] with N above 0");
            return FakeCommand::Refused;
          }
          fake.fail_subscribe(static_cast<int>(n), "Cannot subscribe to more than 1000 channels.",
                              w.size() == 3 ? w[2] : std::string());
        } else if (cmd == "agents") {
          std::vector<quovix::test::HyperliquidFakeAgent> list;
          for (std::size_t i = 1; i < w.size(); ++i) {
            list.push_back({w[i], "agent " + std::to_string(i), 1893456000000});
          }
          fake.set_agents(std::move(list));
        } else if (cmd == "stats") {
          std::printf("%s\n", hlf_main_stats(fake).c_str());
        } else if (cmd == "links") {
          std::printf("links ws=%zu channels=%zu seen=%zu silent=%d\n", fake.open_links(),
                      fake.open_channels(), fake.links_seen(), fake.silent() ? 1 : 0);
        } else {
          return hlf_main_account(run, fake, w);
        }
        return FakeCommand::Done;
      },
      [&](std::ostream& out) { hlf_main_dump(fake, out); });
}
