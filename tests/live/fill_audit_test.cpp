// compare_executions: one table over the window, key and pairing rules, and a seeded
// random stream checked against a plain std::map model of the same rules.

#include "quovix/live/fill_audit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quovix {
namespace {

// Neither bound is 0, because 0 means that side of the window is open. Rows placed at, just before
// and just after these values test the edges.
constexpr int64_t kFrom = 1'000'000;
constexpr int64_t kTo = 2'000'000;

// Builds one fill for a test. Two rows with the same symbol, exec id and side agree by default, so
// a case spells out just the fields it wants to differ. The setters return the row itself, which
// lets them be chained.
struct Row {
  AuditFill f;
  Row(std::string symbol, std::string exec, bool sell, int64_t ms) {
    f.venue = "binance";
    f.symbol = std::move(symbol);
    f.exec_id = std::move(exec);
    f.sell = sell;
    f.exch_ms = ms;
    f.price = 100'00000000;
    f.qty = 1'00000000;
    f.fee = 10000;
    f.fee_known = true;
    f.fee_asset = "BNB";
  }
  Row& qty(int64_t v) { f.qty = v; return *this; }
  Row& price(int64_t v) { f.price = v; return *this; }
  // The amount is stored even when known is false, so fee(5, false) against fee(7) shows that the
  // flag, not the amount, decides whether fees are compared.
  Row& fee(int64_t v, bool known = true) { f.fee = v; f.fee_known = known; return *this; }
  Row& order(std::string v) { f.venue_order_id = std::move(v); return *this; }
  Row& client(std::string v) { f.cl_ord_id = std::move(v); return *this; }
  Row& session(int64_t v) { f.session_id = v; return *this; }
  // The implicit conversion lets chained rows stand directly in a braced list of AuditFill. It
  // returns a copy, so the temporary Row may die at the end of the expression.
  operator AuditFill() const { return f; }
};

// The exec id comes first and the symbol last with a default, since most cases vary the id and
// time on one symbol.
Row buy(const char* exec, int64_t ms, const char* symbol = "BTCUSDT") { return {symbol, exec, false, ms}; }
Row sell(const char* exec, int64_t ms, const char* symbol = "BTCUSDT") { return {symbol, exec, true, ms}; }

// exec id, side letter and, for booked rows, "#" and the session.
std::string id_of(const AuditFill& f) {
  // A buy with exec id A booked in session 1 gives "AB#1". A venue row has session 0 and gives
  // just "AB", so the text also shows which side a row came from.
  std::string s = f.exec_id + (f.sell ? "S" : "B");
  if (f.session_id != 0) s += "#" + std::to_string(f.session_id);
  return s;
}
std::vector<std::string> ids(const std::vector<AuditFill>& rows) {
  std::vector<std::string> out;
  for (const AuditFill& f : rows) out.push_back(id_of(f));
  return out;
}
// Gives venue row, booked row and the differing fields in one string: a venue buy against a booked
// sell in session 1 reads "AB/AS#1=side".
std::vector<std::string> ids(const std::vector<AuditDifference>& pairs) {
  std::vector<std::string> out;
  for (const AuditDifference& d : pairs) {
    out.push_back(id_of(d.venue) + "/" + id_of(d.booked) + "=" + audit_flag_words(d.fields));
  }
  return out;
}

using Ids = std::vector<std::string>;

// The default of each member lets a case name just what it needs. A result left out is still
// checked, as zero or empty, so an unexpected missing, phantom, differing or repeated row fails
// the case. Designated initialisers must follow this declaration order.
struct Case {
  const char* name;
  std::vector<AuditFill> venue{};
  std::vector<AuditFill> booked{};
  int64_t from = kFrom;
  int64_t to = kTo;
  uint64_t venue_count = 0;
  uint64_t engine_count = 0;
  uint64_t agree = 0;
  Ids missing{};
  Ids phantom{};
  Ids differing{};
  Ids twice{};
};

TEST(CompareExecutions, Table) {
  // Well inside the window, so a case that uses t, or t plus or minus a few milliseconds, tests
  // pairing and sorting without touching the edges.
  const int64_t t = kFrom + 500;
  // Counts cover distinct executions inside the window, while pairs need just one row inside. In
  // the straddling case the venue rows are all at kFrom - 10, so venue_count is 0, yet A and B
  // have booked rows inside and are examined: A agrees, B differs in quantity. C has both rows
  // outside and appears nowhere.
  const Case cases[] = {
      {.name = "empty inputs"},
      {.name = "empty exec id on either side takes no part",
       .venue = {buy("", t), buy("A", t)},
       .booked = {buy("", t).session(1), buy("A", t).session(1)},
       .venue_count = 1, .engine_count = 1, .agree = 1},
      {.name = "venue repeat of an execution counts once, the first one wins",
       .venue = {buy("A", t), buy("A", t).qty(5)},
       .booked = {buy("A", t).session(1)},
       .venue_count = 1, .engine_count = 1, .agree = 1},
      {.name = "booked three times: one pair, two repeats in booking order",
       .venue = {buy("A", t)},
       .booked = {buy("A", t).session(1), buy("A", t).session(2), buy("A", t).session(3)},
       .venue_count = 1, .engine_count = 1, .agree = 1,
       .twice = {"AB#2", "AB#3"}},
      {.name = "booked three times, not at the venue: one phantom, two repeats",
       .booked = {buy("A", t).session(1), buy("A", t + 1).session(2), buy("A", t).session(3)},
       .engine_count = 1, .phantom = {"AB#1"}, .twice = {"AB#3", "AB#2"}},
      {.name = "a repeated booking outside the window is not listed",
       .venue = {buy("A", t)},
       .booked = {buy("A", t).session(1), buy("A", kTo + 1).session(2)},
       .venue_count = 1, .engine_count = 1, .agree = 1},
      {.name = "buy and sell under one id are two executions",
       .venue = {buy("A", t), sell("A", t)},
       .booked = {sell("A", t).session(1), buy("A", t).session(1)},
       .venue_count = 2, .engine_count = 2, .agree = 2},
      {.name = "venue buy against booked sell pairs up and differs in side",
       .venue = {buy("A", t)},
       .booked = {sell("A", t).session(1)},
       .venue_count = 1, .engine_count = 1, .differing = {"AB/AS#1=side"}},
      {.name = "same-side pairs come first, the rest pair in order",
       .venue = {buy("A", t), sell("A", t)},
       .booked = {sell("A", t).session(1)},
       .venue_count = 2, .engine_count = 1, .agree = 1, .missing = {"AB"}},
      {.name = "symbols compare normalised",
       .venue = {buy("A", t, "BTC-USDT"), buy("B", t, "eth/usdt")},
       .booked = {buy("A", t, "btcusdt").session(1), buy("B", t, "ETH_USDT").session(1)},
       .venue_count = 2, .engine_count = 2, .agree = 2},
      {.name = "one exec id on two symbols is two executions",
       .venue = {buy("A", t, "BTCUSDT")},
       .booked = {buy("A", t, "ETHUSDT").session(1)},
       .venue_count = 1, .engine_count = 1, .missing = {"AB"}, .phantom = {"AB#1"}},
      {.name = "fee unknown on one side is not compared",
       .venue = {buy("A", t).fee(5, false), buy("B", t).fee(5)},
       .booked = {buy("A", t).fee(7).session(1), buy("B", t).fee(7, false).session(1)},
       .venue_count = 2, .engine_count = 2, .agree = 2},
      {.name = "quantity, price and fee are exact",
       .venue = {buy("A", t).qty(100), buy("B", t).price(7), buy("C", t).fee(3)},
       .booked = {buy("A", t).qty(101).fee(1).session(1), buy("B", t).price(8).session(1),
                  buy("C", t).fee(4).session(1)},
       .venue_count = 3, .engine_count = 3,
       .differing = {"AB/AB#1=qty,fee", "BB/BB#1=price", "CB/CB#1=fee"}},
      {.name = "order ids: venue ids first, client ids when a venue id is missing",
       .venue = {buy("A", t).order("123"), buy("B", t).client("c1"), buy("C", t).order("9"),
                 buy("D", t).client("c1"), buy("E", t).order("5").client("c1")},
       .booked = {buy("A", t).order("124").session(1), buy("B", t).order("77").client("c1").session(1),
                  buy("C", t).client("c2").session(1), buy("D", t).client("c2").session(1),
                  buy("E", t).order("5").client("c2").session(1)},
       .venue_count = 5, .engine_count = 5, .agree = 3,
       .differing = {"AB/AB#1=order", "DB/DB#1=order"}},
      {.name = "to_ms itself is in the window, 30 s after it is not",
       .venue = {buy("A", kTo), buy("B", kTo + 30'000), buy("C", kFrom), buy("D", kFrom - 1)},
       .venue_count = 2, .missing = {"CB", "AB"}},
      {.name = "a pair straddling from_ms is examined; both outside is ignored",
       .venue = {buy("A", kFrom - 10), buy("B", kFrom - 10).qty(3), buy("C", kFrom - 10).qty(3)},
       .booked = {buy("A", kFrom + 10).session(1), buy("B", kFrom).session(1),
                  buy("C", kFrom - 1).session(1)},
       .venue_count = 0, .engine_count = 2, .agree = 1, .differing = {"BB/BB#1=qty"}},
      {.name = "equal times keep key order; differing follows the venue row's time",
       .venue = {buy("Z", t + 5), buy("B", t), buy("A", t), buy("Q", t).qty(2), buy("P", t + 9).qty(2)},
       .booked = {buy("Q", t + 50).session(1), buy("P", t).session(1)},
       .venue_count = 5, .engine_count = 2,
       .missing = {"AB", "BB", "ZB"}, .differing = {"QB/QB#1=qty", "PB/PB#1=qty"}},
      {.name = "equal times keep booking order in twice",
       .booked = {buy("Y", t).session(1), buy("X", t).session(1), buy("Y", t).session(2),
                  buy("X", t).session(2), buy("X", t - 1).session(3)},
       .engine_count = 2, .phantom = {"XB#1", "YB#1"}, .twice = {"XB#3", "YB#2", "XB#2"}},
      {.name = "0 and 0 leave the window open",
       .venue = {buy("A", 1), buy("B", 4'000'000'000'000)},
       .booked = {buy("A", 1).session(1), buy("C", -5).session(1)},
       .from = 0, .to = 0, .venue_count = 2, .engine_count = 2, .agree = 1,
       .missing = {"BB"}, .phantom = {"CB#1"}},
  };
  for (const Case& c : cases) {
    // The checks below are shared by all cases, so the name is what tells which case failed.
    SCOPED_TRACE(c.name);
    const FillAuditReport r = compare_executions(c.venue, c.booked, c.from, c.to);
    // The bounds must come back as given, including 0 for an open side.
    EXPECT_EQ(r.from_ms, c.from);
    EXPECT_EQ(r.to_ms, c.to);
    EXPECT_EQ(r.venue_count, c.venue_count);
    EXPECT_EQ(r.engine_count, c.engine_count);
    EXPECT_EQ(r.agree, c.agree);
    // Comparing whole vectors checks the order of the rows as well as their presence. This is what
    // pins down the sorting rules for equal times.
    EXPECT_EQ(ids(r.missing), c.missing);
    EXPECT_EQ(ids(r.phantom), c.phantom);
    EXPECT_EQ(ids(r.differing), c.differing);
    EXPECT_EQ(ids(r.twice), c.twice);
  }
}

TEST(CompareExecutions, ReportOwnsWholeCopiesOfTheRows) {
  // Against the first booked row this one differs in quantity and venue order id. Its client id
  // "x" plays no part, since both rows have a venue order id.
  std::vector<AuditFill> venue = {buy("A", kFrom).order("123").qty(2).client("x")};
  std::vector<AuditFill> booked = {buy("A", kFrom).order("124").session(4),
                                   buy("B", kFrom).session(5)};
  // The booked row keeps "BNB" with the same fee amount. The flags expected below hold no fee bit,
  // so a different fee asset alone is not a difference.
  venue[0].fee_asset = "USDT";
  // Copies taken before the inputs are emptied, as the expected values to compare with afterwards.
  const AuditFill venue_row = venue[0];
  const AuditFill booked_row = booked[0];
  const FillAuditReport r = compare_executions(venue, booked, kFrom, kTo);
  // Destroys the input rows and their strings. A report that held pointers or views into them
  // would now refer to dead objects, so the checks below need real copies.
  venue.clear();
  booked.clear();
  venue.shrink_to_fit();
  booked.shrink_to_fit();
  // Must stop here on failure, because the next line indexes the first element.
  ASSERT_EQ(r.differing.size(), 1u);
  const AuditDifference& d = r.differing[0];
  EXPECT_EQ(d.fields, kAuditQty | kAuditOrder);
  // Runs the same field checks on both halves of the pair, since either one could be copied
  // incompletely.
  for (const auto& [got, want] : {std::pair{&d.venue, &venue_row}, std::pair{&d.booked, &booked_row}}) {
    EXPECT_EQ(got->venue, want->venue);
    EXPECT_EQ(got->symbol, want->symbol);
    EXPECT_EQ(got->exec_id, want->exec_id);
    EXPECT_EQ(got->venue_order_id, want->venue_order_id);
    EXPECT_EQ(got->cl_ord_id, want->cl_ord_id);
    EXPECT_EQ(got->qty, want->qty);
    EXPECT_EQ(got->price, want->price);
    EXPECT_EQ(got->fee, want->fee);
    EXPECT_EQ(got->fee_asset, want->fee_asset);
    EXPECT_EQ(got->session_id, want->session_id);
  }
  ASSERT_EQ(r.phantom.size(), 1u);
  EXPECT_EQ(r.phantom[0].exec_id, "B");
  EXPECT_EQ(r.phantom[0].session_id, 5);
}

TEST(CompareExecutions, FlagWordsInFlagOrder) {
  // The words follow a fixed order whatever order the flags are combined in: fee | qty still reads
  // "qty,fee". No flags give an empty string without a stray comma.
  EXPECT_EQ(audit_flag_words(0), "");
  EXPECT_EQ(audit_flag_words(kAuditFee | kAuditQty), "qty,fee");
  EXPECT_EQ(audit_flag_words(kAuditOrder | kAuditSide | kAuditPrice), "price,side,order");
  EXPECT_EQ(audit_flag_words(31), "qty,price,fee,side,order");
}

// ---- The same rules, written plainly over std::map, as the reference.

bool in_window(int64_t t, int64_t from, int64_t to) {
  // Both ends are inclusive and each can be open by itself. With to = 2'000'000, a fill at
  // 2'000'000 is in and one at 2'000'001 is out. With from = 0 even a negative time passes.
  return (from == 0 || t >= from) && (to == 0 || t <= to);
}

// Drops separators and raises ASCII letters to upper case, so "eth/usdt" and "ETH_USDT" both
// become "ETHUSDT". Other characters pass unchanged.
std::string plain_normalise(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '-' || c == '/' || c == '_') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  return out;
}

// Groups rows by symbol and exec id, sets repeats aside, pairs what is left, then sorts the lists
// by time. It favours plain steps over speed, so that its result can serve as the expected one.
FillAuditReport reference(const std::vector<AuditFill>& venue, const std::vector<AuditFill>& booked,
                          int64_t from, int64_t to) {
  FillAuditReport r;
  r.from_ms = from;
  r.to_ms = to;
  // The pointers refer to rows in the two input vectors, which stay unchanged for the whole call.
  // Erasing a pointer from a bucket therefore leaves the row itself valid.
  struct Bucket {
    std::vector<const AuditFill*> v, b;
  };
  // The map's order matters: rows with equal times end up in key order after the stable sorts.
  // Exec ids compare as text, so "10" comes before "2".
  std::map<std::pair<std::string, std::string>, Bucket> map;
  for (const AuditFill& f : venue) {
    if (f.exec_id.empty()) continue;
    Bucket& k = map[{plain_normalise(f.symbol), f.exec_id}];
    // Keeps the first row of each side, so a bucket has at most one buy and one sell from the
    // venue. Later repeats are dropped without being reported.
    if (std::none_of(k.v.begin(), k.v.end(), [&](const AuditFill* x) { return x->sell == f.sell; })) {
      k.v.push_back(&f);
    }
  }
  for (const AuditFill& f : booked) {
    if (f.exec_id.empty()) continue;
    Bucket& k = map[{plain_normalise(f.symbol), f.exec_id}];
    // A repeat is listed in twice if its own time is in the window, and is neither counted nor
    // paired. This loop runs in booking order, which twice keeps for equal times.
    if (std::any_of(k.b.begin(), k.b.end(), [&](const AuditFill* x) { return x->sell == f.sell; })) {
      if (in_window(f.exch_ms, from, to)) r.twice.push_back(f);
      continue;
    }
    k.b.push_back(&f);
  }
  for (auto& [key, k] : map) {
    // Counting has to come before pairing, which removes rows from the bucket. Each row is judged
    // by its own time, not by that of its partner.
    for (auto* f : k.v) r.venue_count += in_window(f->exch_ms, from, to);
    for (auto* f : k.b) r.engine_count += in_window(f->exch_ms, from, to);
    std::vector<std::pair<const AuditFill*, const AuditFill*>> pairs;
    // Pairs equal sides first. The index moves on just when no partner is found, because erasing
    // element i brings the next row into that place.
    for (std::size_t i = 0; i < k.v.size();) {
      auto it = std::find_if(k.b.begin(), k.b.end(), [&](const AuditFill* x) { return x->sell == k.v[i]->sell; });
      if (it == k.b.end()) {
        ++i;
        continue;
      }
      pairs.emplace_back(k.v[i], *it);
      k.b.erase(it);
      k.v.erase(k.v.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // What remains on both sides has opposite sides, so this runs at most once per bucket. Doing
    // it earlier could join a venue buy to a booked sell that had a venue sell of its own, turning
    // one agreement and one missing row into a false side difference.
    while (!k.v.empty() && !k.b.empty()) {
      pairs.emplace_back(k.v.front(), k.b.front());
      k.v.erase(k.v.begin());
      k.b.erase(k.b.begin());
    }
    for (auto [v, b] : pairs) {
      // One row inside is enough, so a fill whose two clocks fall on either side of a bound is
      // still compared. Such a pair can add to agree without adding to both counts.
      if (!in_window(v->exch_ms, from, to) && !in_window(b->exch_ms, from, to)) continue;
      uint8_t f = 0;
      if (v->qty != b->qty) f |= kAuditQty;
      if (v->price != b->price) f |= kAuditPrice;
      if (v->fee_known && b->fee_known && v->fee != b->fee) f |= kAuditFee;
      if (v->sell != b->sell) f |= kAuditSide;
      // Venue order ids settle the matter when both rows have one, even if the client ids differ.
      // Otherwise client ids are compared if both are present; with no kind of id on both rows,
      // the order is not judged.
      if (!v->venue_order_id.empty() && !b->venue_order_id.empty()) {
        if (v->venue_order_id != b->venue_order_id) f |= kAuditOrder;
      } else if (!v->cl_ord_id.empty() && !b->cl_ord_id.empty() && v->cl_ord_id != b->cl_ord_id) {
        f |= kAuditOrder;
      }
      if (f == 0) {
        ++r.agree;
      } else {
        r.differing.push_back({*v, *b, f});
      }
    }
    // Unpaired venue rows become missing and unpaired booked rows become phantom, again just
    // inside the window.
    for (auto* f : k.v) {
      if (in_window(f->exch_ms, from, to)) r.missing.push_back(*f);
    }
    for (auto* f : k.b) {
      if (in_window(f->exch_ms, from, to)) r.phantom.push_back(*f);
    }
  }
  // Compares time alone. The sorts must be stable so that ties keep their earlier order: key order
  // for missing, phantom and differing, booking order for twice.
  const auto t = [](const AuditFill& a, const AuditFill& b) { return a.exch_ms < b.exch_ms; };
  std::stable_sort(r.missing.begin(), r.missing.end(), t);
  std::stable_sort(r.phantom.begin(), r.phantom.end(), t);
  std::stable_sort(r.twice.begin(), r.twice.end(), t);
  // Pairs are ordered by the venue row's time, even when the booked times run the other way.
  std::stable_sort(r.differing.begin(), r.differing.end(),
                   [](const AuditDifference& a, const AuditDifference& b) { return a.venue.exch_ms < b.venue.exch_ms; });
  return r;
}

TEST(CompareExecutions, MatchesThePlainModelOnRandomStreams) {
  // Seven spellings of four symbols once normalised. Few symbols and few ids make repeats, pairs
  // and side mismatches frequent.
  const char* spellings[] = {"BTCUSDT", "btc-usdt", "BTC/USDT", "ETH_USDT", "ethusdt", "SOL USDT", "A"};
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Gives 0 to n - 1; n must be above zero.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    auto random_row = [&](int64_t session) {
      // About one row in twelve has an empty exec id. Times run from kFrom - 200 to kFrom + 1199,
      // so rows fall on both sides of a window ending at kFrom + 1000.
      Row row(spellings[pick(7)], pick(12) == 0 ? "" : std::to_string(pick(15)), pick(2) == 1,
              kFrom - 200 + pick(1400));
      // Two possible values per field make both agreement and difference likely. The fee is
      // unknown in about a quarter of the rows.
      row.qty(1 + pick(2)).price(10 + pick(2)).fee(pick(2), pick(4) != 0).session(session);
      if (pick(2)) row.order(std::to_string(pick(3)));
      if (pick(2)) row.client(std::to_string(pick(3)));
      return AuditFill(row);
    };
    std::vector<AuditFill> venue;
    std::vector<AuditFill> booked;
    // Up to 39 rows, possibly none; the count is drawn once, before the loop. Venue rows get
    // session 0 and booked rows 1 to 3, as id_of expects.
    for (int i = pick(40); i > 0; --i) venue.push_back(random_row(0));
    for (int i = pick(40); i > 0; --i) booked.push_back(random_row(1 + pick(3)));
    // Each bound is open in about one stream of five, independently of the other.
    const int64_t from = pick(5) == 0 ? 0 : kFrom;
    const int64_t to = pick(5) == 0 ? 0 : kFrom + 1000;

    const FillAuditReport got = compare_executions(venue, booked, from, to);
    const FillAuditReport want = reference(venue, booked, from, to);
    ASSERT_EQ(got.venue_count, want.venue_count);
    ASSERT_EQ(got.engine_count, want.engine_count);
    ASSERT_EQ(got.agree, want.agree);
    // Session, time and text together tell the copies apart.
    const auto full = [](const std::vector<AuditFill>& rows) {
      std::vector<std::string> out;
      for (const AuditFill& f : rows) {
        // Uses the symbol as written, not normalised, so returning the wrong one of two equivalent
        // rows is noticed. Price and fee are left out here.
        out.push_back(f.symbol + "|" + id_of(f) + "|" + std::to_string(f.exch_ms) + "|" +
                      std::to_string(f.qty) + f.venue_order_id + "|" + f.cl_ord_id);
      }
      return out;
    };
    ASSERT_EQ(full(got.missing), full(want.missing));
    ASSERT_EQ(full(got.phantom), full(want.phantom));
    ASSERT_EQ(full(got.twice), full(want.twice));
    // Equal sizes must be settled first, since the loop indexes both lists by the length of one.
    ASSERT_EQ(got.differing.size(), want.differing.size());
    for (std::size_t i = 0; i < got.differing.size(); ++i) {
      ASSERT_EQ(full({got.differing[i].venue, got.differing[i].booked}),
                full({want.differing[i].venue, want.differing[i].booked}));
      // Checked separately because the row text does not contain the flags.
      ASSERT_EQ(got.differing[i].fields, want.differing[i].fields);
    }
  }
}

}  // namespace
}  // namespace quovix
