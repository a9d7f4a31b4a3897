// The loopback Lighter exchange as a program, for the roads that run a whole session in
// another process: it prints its URLs ("rest <url>", the origin of /api/v1, and "ws <url>",
// the /stream endpoint), pumps market data and takes faults and questions on stdin, one a
// line, each answered by a line "ok <command> ...":
//   drop | reset          every WebSocket connection closed with a close frame / reset
//   md-drop | private-drop | trade-drop (or -cut, -reset)   the open connections of that
//                         role closed with a close frame (drop), ended without one (cut) or
//                         reset: private (subscribed an account channel), trade (sent a
//                         transaction), md (subscribed order_book, ticker or trade)
//   fill [REF [SIZE]]     a market trade hits the open order REF (its order_index or
//                         client_order_index; none: the oldest open one) for SIZE (the
//                         market's BaseAmount units; none: all it has left) at its price:
//                         "filled trade=<n> order=<n> client=<n> market=<n> side=<B|A>
//                         price=<n> size=<n>", or "filled none"
//   fill-missed [REF [SIZE]]  the private connections reset first, then the same fill,
//                         never sent on the account channels
//   refuse N CODE [TEXT]  the next N well-signed transactions refused with CODE and TEXT
//                         (HTTP 429 for CODE 429 or 23000, else 400)
//   skip MARKET           the next order_book update of MARKET is never sent (a nonce gap)
//   advance MS            the clock moves on MS milliseconds (scheduled cancels, expiries,
//                         auth deadlines)
//   key ACCOUNT INDEX PUBKEY   slot (ACCOUNT, INDEX) registers PUBKEY
//   nonce ACCOUNT INDEX [NEXT] "nonce account=<a> key=<k> next=<n>" (after setting NEXT)
//   orders                "orders open=<n> total=<n> <MARKET>=<open>..."
//   fills                 "fills count=<n> pushed=<n> maker=<n> last=<trade id>"
//   position MARKET       "position market=<m> size=<1e-8> entry=<1e-8> realised=<1e-8>"
//   txs                   "txs total=<n> accepted=<n> verified=<n> refused=<n> ws=<n>
//                         rest=<n> create=<n> cancel=<n> cancel_all=<n> modify=<n>"
//   schedule              "schedule armed=<0|1> time=<ms> requests=<n> aborts=<n>
//                         lapsed=<n> refused=<n>": the account's scheduled cancel
//   auths                 "auths total=<n> ok=<n> failed=<n>": token checks
//   sessions              "sessions md=<n> private=<n> trade=<n> idle=<n>"
//   silent [MS] | speak   the streams send nothing for MS milliseconds (none: until speak)
//   fail PATH N STATUS [CODE [TEXT]]   the next N requests of PATH (e.g. /api/v1/sendTx)
//                         answer STATUS with {"code":CODE,"message":TEXT}
//   html PATH N [STATUS]  the next N requests of PATH answer an HTML page (502)
//   delay PATH N MS       the next N requests of PATH answer after MS milliseconds
//   fail-sub N [CHANNEL]  the next N subscribes (of CHANNEL, e.g. order_book) refused
//   stats                 "stats books=<n> skipped=<n> tickers=<n> trades=<n> pongs=<n>
//                         errors=<n> subscribe=<n> unsubscribe=<n> sendtx_ws=<n>
//                         <REST name>=<n>..."
//   links                 "links ws=<n> seen=<n> silent=<0|1>"
//   dump                  into --log FILE: the call log, then transactions ("tx SEQ VIA TYPE
//                         ACCOUNT KEY NONCE VERIFIED ACCEPTED CODE EFFECT"), orders ("order
//                         INDEX CLIENT MARKET SIDE PRICE INITIAL REMAINING STATUS") and
//                         fills ("fill TRADE ORDER MARKET SIDE PRICE SIZE MAKER PUSHED")
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds.
// --account N the account with collateral, each --key ACCOUNT:INDEX:PUBKEY one registered
// slot, --chain N the chain id signatures are checked for (304; 300 the test network),
// --first-nonce N a slot's first nonce, --collateral X the account's USDC, --levels N the
// levels a side, --trade-every N the steps between trades.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/fake_main.hpp"
#include "support/lighter_fake.hpp"

namespace {

using quovix::test::FakeCommand;
using quovix::test::LighterFake;

std::string lfm_rest(const std::string& path) { return "/api/v1/" + path; }

std::string lfm_stats(const LighterFake& fake) {
  std::size_t subscribe = 0, unsubscribe = 0, sendtx = 0;
  for (const quovix::test::FakeCall& c : fake.calls()) {
    if (c.method != "WS") continue;
    subscribe += c.path == "subscribe" ? 1 : 0;
    unsubscribe += c.path == "unsubscribe" ? 1 : 0;
    sendtx += c.path == "jsonapi/sendtx" ? 1 : 0;
  }
  std::string line =
      "stats books=" + std::to_string(fake.books_sent()) +
      " skipped=" + std::to_string(fake.books_skipped()) +
      " tickers=" + std::to_string(fake.tickers_sent()) +
      " trades=" + std::to_string(fake.trades_sent()) +
      " pongs=" + std::to_string(fake.pongs_sent()) +
      " errors=" + std::to_string(fake.errors_sent()) + " subscribe=" + std::to_string(subscribe) +
      " unsubscribe=" + std::to_string(unsubscribe) + " sendtx_ws=" + std::to_string(sendtx);
  for (const char* name : {"orderBookDetails", "orderBooks", "apikeys", "nextNonce", "account",
                           "accountActiveOrders", "sendTx"}) {
    line += std::string(" ") + name + "=" +
            std::to_string(fake.count_requests(name == std::string("sendTx") ? "POST" : "GET",
                                               lfm_rest(name)));
  }
  return line;
}

void lfm_dump(const LighterFake& fake, std::ostream& out) {
  for (const quovix::test::LighterFakeTx& t : fake.txs()) {
    out << "tx " << t.seq << ' ' << t.via << ' ' << t.tx_type << ' ' << t.account_index << ' '
        << t.api_key_index << ' ' << t.nonce << ' ' << (t.verified ? 1 : 0) << ' '
        << (t.accepted ? 1 : 0) << ' ' << t.code << ' ' << (t.effect.empty() ? "-" : t.effect)
        << '\n';
  }
  for (const quovix::test::LighterFakeOrder& o : fake.orders()) {
    out << "order " << o.order_index << ' ' << o.client_order_index << ' ' << o.market_id << ' '
        << (o.is_ask ? 'A' : 'B') << ' ' << o.price << ' ' << o.initial << ' ' << o.remaining << ' '
        << o.status << '\n';
  }
  for (const quovix::test::LighterFakeFill& f : fake.fills()) {
    out << "fill " << f.trade_id << ' ' << f.order_index << ' ' << f.market_id << ' '
        << (f.is_ask ? 'A' : 'B') << ' ' << f.price << ' ' << f.size << ' ' << (f.maker ? 1 : 0)
        << ' ' << (f.pushed ? 1 : 0) << '\n';
  }
}

bool lfm_int(const std::string& s, long long& out) {
  char* end = nullptr;
  out = std::strtoll(s.c_str(), &end, 10);
  return !s.empty() && end != nullptr && *end == '\0';
}

std::string lfm_join(const std::vector<std::string>& w, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < w.size(); ++i) text += (text.empty() ? "" : " ") + w[i];
  return text;
}

// The account's commands: faults by role, fills, keys and what the account did and holds.
FakeCommand lfm_account(quovix::test::FakeMain& run, LighterFake& fake,
                        const std::vector<std::string>& w) {
  using quovix::test::LighterLinkRole;
  static const std::map<std::string, LighterLinkRole> kRoles = {
      {"md", LighterLinkRole::Md},
      {"private", LighterLinkRole::Private},
      {"trade", LighterLinkRole::Trade}};
  const std::string& cmd = w[0];
  std::string role;
  quovix::test::FakeDrop how{};
  long long a = 0, b = 0, c = 0;
  if (w.size() == 1 &&
      quovix::test::FakeMain::role_drop(cmd, {"md", "private", "trade"}, role, how)) {
    fake.drop_links(kRoles.at(role), how);
  } else if ((cmd == "fill" || cmd == "fill-missed") && w.size() <= 3) {
    if ((w.size() > 1 && !lfm_int(w[1], a)) || (w.size() > 2 && !lfm_int(w[2], b))) {
      run.error(cmd + " needs [REF [SIZE]] as whole numbers");
      return FakeCommand::Refused;
    }
    const bool missed = cmd == "fill-missed";
    if (missed) fake.drop_links(LighterLinkRole::Private, quovix::test::FakeDrop::Reset);
    const quovix::test::LighterFakeFill f = fake.fill(a, b, !missed);
    if (f.trade_id == 0) {
      std::printf("filled none\n");
    } else {
      std::printf(
          "filled trade=%lld order=%lld client=%lld market=%lld side=%s price=%lld "
          "size=%lld\n",
          static_cast<long long>(f.trade_id), static_cast<long long>(f.order_index),
          static_cast<long long>(f.client_order_index), static_cast<long long>(f.market_id),
          f.is_ask ? "A" : "B", static_cast<long long>(f.price), static_cast<long long>(f.size));
    }
  } else if (cmd == "refuse" && w.size() >= 3) {
    if (!lfm_int(w[1], a) || a < 1 || !lfm_int(w[2], b)) {
      run.error("refuse needs N CODE [TEXT] with N above 0");
      return FakeCommand::Refused;
    }
    fake.refuse_txs(static_cast<int>(a), b, lfm_join(w, 3), 0, b == 429 || b == 23000 ? 429 : 400);
  } else if (cmd == "skip" && w.size() == 2) {
    if (!lfm_int(w[1], a) || !fake.skip_book_update(a)) {
      run.error("skip needs a known MARKET");
      return FakeCommand::Refused;
    }
  } else if (cmd == "advance" && w.size() == 2) {
    if (!lfm_int(w[1], a) || a < 1 || a > 86'400'000LL * 30) {
      run.error("advance needs MS from 1 to 2592000000");
      return FakeCommand::Refused;
    }
    fake.advance_clock(a);
  } else if (cmd == "key" && w.size() == 4) {
    if (!lfm_int(w[1], a) || !lfm_int(w[2], b) || b < 0 || b > 255) {
      run.error("key needs ACCOUNT INDEX PUBKEY");
      return FakeCommand::Refused;
    }
    fake.register_key(a, static_cast<int>(b), w[3]);
  } else if (cmd == "nonce" && (w.size() == 3 || w.size() == 4)) {
    if (!lfm_int(w[1], a) || !lfm_int(w[2], b) || (w.size() == 4 && !lfm_int(w[3], c))) {
      run.error("nonce needs ACCOUNT INDEX [NEXT]");
      return FakeCommand::Refused;
    }
    if (w.size() == 4) fake.set_next_nonce(a, static_cast<int>(b), c);
    std::printf("nonce account=%lld key=%lld next=%lld\n", a, b,
                static_cast<long long>(fake.next_nonce(a, static_cast<int>(b))));
  } else if (cmd == "orders") {
    std::map<long long, std::size_t> per;
    const auto all = fake.orders();
    std::size_t open = 0;
    for (const auto& o : all) {
      per[o.market_id] += o.open() ? 1 : 0;
      open += o.open() ? 1 : 0;
    }
    std::string line;
    for (const auto& [m, k] : per) line += " " + std::to_string(m) + "=" + std::to_string(k);
    std::printf("orders open=%zu total=%zu%s\n", open, all.size(), line.c_str());
  } else if (cmd == "fills") {
    const auto all = fake.fills();
    std::size_t pushed = 0, maker = 0;
    for (const auto& f : all) {
      pushed += f.pushed ? 1 : 0;
      maker += f.maker ? 1 : 0;
    }
    std::printf("fills count=%zu pushed=%zu maker=%zu last=%lld\n", all.size(), pushed, maker,
                static_cast<long long>(all.empty() ? 0 : all.back().trade_id));
  } else if (cmd == "position" && w.size() == 2 && lfm_int(w[1], a)) {
    const quovix::test::LighterFakePosition p = fake.position(a);
    std::printf("position market=%lld size=%lld entry=%lld realised=%lld\n", a,
                static_cast<long long>(p.position_e8), static_cast<long long>(p.entry_e8),
                static_cast<long long>(p.realised_e8));
  } else if (cmd == "txs") {
    std::size_t n[10] = {};
    for (const auto& t : fake.txs()) {
      ++n[0];
      n[1] += t.accepted ? 1 : 0;
      n[2] += t.verified ? 1 : 0;
      n[3] += t.accepted ? 0 : 1;
      n[4] += t.via == "ws" ? 1 : 0;
      n[5] += t.via == "rest" ? 1 : 0;
      if (t.accepted && t.tx_type >= 14 && t.tx_type <= 17) ++n[6 + t.tx_type - 14];
    }
    std::printf(
        "txs total=%zu accepted=%zu verified=%zu refused=%zu ws=%zu rest=%zu create=%zu "
        "cancel=%zu cancel_all=%zu modify=%zu\n",
        n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8], n[9]);
  } else if (cmd == "schedule") {
    const quovix::test::LighterFakeSchedule s = fake.schedule();
    std::printf("schedule armed=%d time=%lld requests=%zu aborts=%zu lapsed=%zu refused=%zu\n",
                s.time_ms != 0 ? 1 : 0, static_cast<long long>(s.time_ms), s.requests, s.aborts,
                s.lapsed, s.refused);
  } else if (cmd == "auths") {
    std::size_t ok = 0;
    const auto all = fake.auth_checks();
    for (const auto& x : all) ok += x.ok ? 1 : 0;
    std::printf("auths total=%zu ok=%zu failed=%zu\n", all.size(), ok, all.size() - ok);
  } else if (cmd == "sessions") {
    std::size_t by_role[4] = {0, 0, 0, 0};
    for (const auto& s : fake.stream_connections()) {
      if (s.open) ++by_role[static_cast<int>(s.role)];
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
  quovix::test::LighterFakeOptions options;
  quovix::test::FakeMain run("quovix-lighter-fake",
                             "[--tls --ca-out FILE] [--pump-ms N] [--seconds N] [--log FILE]\n"
                             "       [--account N] [--key ACCOUNT:INDEX:PUBKEY]... [--chain N]"
                             " [--first-nonce N] [--collateral X] [--levels N]"
                             " [--trade-every N]");
  std::string key, bad_key;
  const int bad = run.parse(argc, argv, [&](const std::string& a, int& i, int n, char** v) {
    if (run.text(a, i, n, v, "--key", key)) {
      const std::size_t c1 = key.find(':');
      const std::size_t c2 = c1 == std::string::npos ? c1 : key.find(':', c1 + 1);
      long long account = 0, index = 0;
      if (c2 == std::string::npos || !lfm_int(key.substr(0, c1), account) ||
          !lfm_int(key.substr(c1 + 1, c2 - c1 - 1), index) || index < 0 || index > 255) {
        bad_key = key;
      } else {
        options.keys.push_back({account, static_cast<int>(index), key.substr(c2 + 1)});
      }
      return true;
    }
    return run.text(a, i, n, v, "--collateral", options.collateral) ||
           run.ranged(a, i, n, v, "--account", 0, 2'000'000'000, options.account_index) ||
           run.ranged(a, i, n, v, "--chain", 0, 2'000'000'000, options.chain_id) ||
           run.ranged(a, i, n, v, "--first-nonce", 0, 2'000'000'000, options.first_nonce) ||
           run.ranged(a, i, n, v, "--levels", 1, 100, options.levels) ||
           run.ranged(a, i, n, v, "--trade-every", 1, 100000, options.trade_every);
  });
  if (bad != 0) return bad;
  if (!bad_key.empty()) return run.usage("--key needs ACCOUNT:INDEX:PUBKEY, not " + bad_key);
  options.tls = run.tls;

  LighterFake fake(options);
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
        } else if (cmd == "fail" && w.size() >= 4) {
          long long code = 0;
          if (!run.number(w[2].c_str(), 1, 1000000, n) ||
              !run.number(w[3].c_str(), 200, 599, value) ||
              (w.size() > 4 && !lfm_int(w[4], code))) {
            run.error("fail needs PATH N STATUS [CODE [TEXT]]");
            return FakeCommand::Refused;
          }
          fake.fail_next("", w[1], static_cast<int>(n),
                         LighterFake::code_reply(static_cast<int>(value),
                                                 w.size() > 4 ? code : value, lfm_join(w, 5)));
        } else if (cmd == "html" && (w.size() == 3 || w.size() == 4)) {
          value = 502;
          if (!run.number(w[2].c_str(), 1, 1000000, n) ||
              (w.size() == 4 && !run.number(w[3].c_str(), 200, 599, value))) {
            run.error("html needs PATH N [STATUS]");
            return FakeCommand::Refused;
          }
          fake.fail_next("", w[1], static_cast<int>(n),
                         LighterFake::html_reply(static_cast<int>(value)));
        } else if (cmd == "delay") {
          return run.delay(fake, w);
        } else if (cmd == "fail-sub" && (w.size() == 2 || w.size() == 3)) {
          if (!run.number(w[1].c_str(), 1, 1000000, n)) {
            run.error("fail-sub needs N [CHANNEL] with N above 0");
            return FakeCommand::Refused;
          }
          fake.fail_subscribe(static_cast<int>(n), 30009, "subscription limit reached",
                              w.size() == 3 ? w[2] : std::string());
        } else if (cmd == "stats") {
          std::printf("%s\n", lfm_stats(fake).c_str());
        } else if (cmd == "links") {
          std::printf("links ws=%zu seen=%zu silent=%d\n", fake.open_links(), fake.links_seen(),
                      fake.silent() ? 1 : 0);
        } else {
          return lfm_account(run, fake, w);
        }
        return FakeCommand::Done;
      },
      [&](std::ostream& out) { lfm_dump(fake, out); });
}
