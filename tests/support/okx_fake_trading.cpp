// The loopback OKX exchange's trading side: orders and their matching against the streamed
// top, fills, bills, balances and positions, cancel-all-after, the account and trade REST
// routes, and the private channels with their trade ops.
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/okx_fake.hpp"
#include "support/okx_fake_internal.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

// ---- trading ----------------------------------------------------------------------------

namespace {

// Upper mark for the stored orders, fills and bills. The lists are cut back by 1000 once they pass
// it, so the cost of erasing from the front falls on one insert in a thousand instead of on each.
constexpr std::size_t kOkxMaxHistory = 100'000;
constexpr int kOkxPageMax = 100;
constexpr int kOkxBatchMax = 20;
constexpr int64_t kOkxDayMs = 86'400'000;

int64_t okx_abs(int64_t v) { return v < 0 ? -v : v; }

// Accepts 1 to 19 digits. The cap of 19 is what keeps okx_u64 from overflowing: the largest such
// text is 9999999999999999999, below the 64-bit unsigned maximum of 18446744073709551615.
bool okx_id_digits(std::string_view s) {
  return !s.empty() && s.size() <= 19 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Precondition: the text holds digits only, normally proven by okx_id_digits. A sign or a letter
// would be folded into the number without any error, and an empty text gives 0.
uint64_t okx_u64(std::string_view s) {
  uint64_t v = 0;
  for (const char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// clOrdId: up to 32 letters and digits, as documented.
bool okx_cl_ord_id_ok(std::string_view s) {
  // An empty id passes, because all_of holds on an empty range. place relies on that, since
  // clOrdId is optional there.
  return s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// A page's limit: empty gives the maximum, anything outside 1..max is refused.
bool okx_limit(const std::string& query, int& out) {
  const std::string t = query_param(query, "limit");
  if (t.empty()) {
    out = kOkxPageMax;
    return true;
  }
  // The length test comes before the conversion, so the cast to int stays within 0 to 999. "100"
  // passes, while "0" and "101" convert and then fail the range test below.
  if (!okx_id_digits(t) || t.size() > 3) return false;
  out = static_cast<int>(okx_u64(t));
  return out >= 1 && out <= kOkxPageMax;
}

// The cursors and times of a page; false names the bad parameter.
struct OkxCursor {
  uint64_t after = 0;   // rows with ids below it (0: none)
  uint64_t before = 0;  // rows with ids above it
  int64_t begin = 0;    // ts above it (0: none)
  int64_t end = 0;      // ts below it
  int limit = kOkxPageMax;
  // Reads the four numeric parameters in a fixed order and then the limit, stopping at the first
  // bad one. An absent parameter leaves its field at 0, which keeps() takes as no bound. On false
  // the fields read so far are already set, so the cursor must not be used.
  bool read(const std::string& query, std::string& bad) {
    for (const char* name : {"after", "before", "begin", "end"}) {
      const std::string v = query_param(query, name);
      if (v.empty()) continue;
      if (!okx_id_digits(v)) {
        bad = name;
        return false;
      }
      const uint64_t n = okx_u64(v);
      const std::string_view k = name;
      if (k == "after") after = n;
      if (k == "before") before = n;
      if (k == "begin") begin = static_cast<int64_t>(n);
      if (k == "end") end = static_cast<int64_t>(n);
    }
    if (!okx_limit(query, limit)) {
      bad = "limit";
      return false;
    }
    return true;
  }
  // All bounds are exclusive and must hold together. With after=50 and before=40, ids 41 to 49
  // stay. A client pages backwards by sending the last id it received as after, and that row does
  // not come again.
  bool keeps(uint64_t id, int64_t ts) const {
    return (after == 0 || id < after) && (before == 0 || id > before) &&
           (begin == 0 || ts > begin) && (end == 0 || ts < end);
  }
};

// Milliseconds as microsecond text, for inTime and outTime. The clock behind it has millisecond
// resolution, so the text of a nonzero time ends in 000.
std::string okx_us(int64_t ms) { return std::to_string(ms * 1000); }

}  // namespace

// One order, cancel or amend request's members, from a REST body or a stream op's arg.
struct OkxFake::Req {
  // The numbers stay as text here, so that place, cancel and amend can each validate what they use
  // and answer with the code that fits the bad member. Nothing is checked while the request is
  // read.
  std::string inst_id;
  // A second way to name the instrument. place resolves it when instId is empty, and
  // answer_trade_op does so for cancels and amends sent over the stream.
  std::string inst_id_code;
  std::string td_mode, cl_ord_id, ord_id, side, pos_side, ord_type, px, sz, tgt_ccy, req_id;
  std::string new_sz, new_px;
  bool reduce_only = false;
  bool has_sz = false, has_px = false;
  static Req of(const simdjson::dom::element& e) {
    Req r;
    r.inst_id = okx_member(e, "instId");
    r.inst_id_code = okx_member(e, "instIdCode");
    r.td_mode = okx_member(e, "tdMode");
    r.cl_ord_id = okx_member(e, "clOrdId");
    r.ord_id = okx_member(e, "ordId");
    r.side = okx_member(e, "side");
    r.pos_side = okx_member(e, "posSide");
    r.ord_type = okx_member(e, "ordType");
    r.px = okx_member(e, "px", &r.has_px);
    r.sz = okx_member(e, "sz", &r.has_sz);
    r.tgt_ccy = okx_member(e, "tgtCcy");
    r.req_id = okx_member(e, "reqId");
    r.new_sz = okx_member(e, "newSz");
    r.new_px = okx_member(e, "newPx");
    r.reduce_only = okx_member(e, "reduceOnly") == "true";
    return r;
  }
};

// Prices are printed with the decimals of the instrument's tick, so a client sees the precision it
// would send. Without a book there is no tick, and the plain decimal form is used.
std::string OkxFake::format_px(const std::string& inst_id, int64_t v) const {
  const Book* b = book_of(inst_id);
  return b == nullptr ? fake_dec(v) : fake_text(v, b->book.tick.decimals);
}

std::string OkxFake::format_sz(const std::string& inst_id, int64_t v) const {
  const Book* b = book_of(inst_id);
  return b == nullptr ? fake_dec(v) : fake_text(v, b->book.step.decimals);
}

int64_t OkxFake::mark_e8(const Book& b) const { return b.book.mid * fake_unit_e8(b.book.tick); }

// Positions are keyed "instId:posSide" and made flat on first use. The entry is kept when the
// position closes again, which is why the position lists below can still show a row of size 0.
OkxFake::Pos& OkxFake::pos_of(const std::string& inst_id, const std::string& pos_side) {
  Pos& p = positions_[inst_id + ":" + pos_side];
  if (p.u_time == 0) p.u_time = server_time_ms();
  return p;
}

// Profit at the mid. A short is stored as a positive count, so its sign is turned here, while a
// net position already carries its sign. Short 2 contracts of 0.1 from 100 with the mark at 90:
// the move is -10, times -2 is 20, times 0.1 is a profit of 2.
int64_t OkxFake::upl_of(const Book& b, const std::string& pos_side, const Pos& p) const {
  const int64_t ct = e8(b.sym.ct_val.empty() ? "1" : b.sym.ct_val);
  const int64_t move = mark_e8(b) - p.avg_px;
  const int64_t signed_pos = pos_side == "short" ? -p.pos : p.pos;
  return fake_mul(fake_mul(move, signed_pos), ct);
}

// What the live orders hold of a currency: a spot buy its quote, a spot sell its base, a
// swap order its initial margin in the settle currency.
int64_t OkxFake::frozen(const std::string& ccy) const {
  int64_t n = 0;
  for (const auto& [id, o] : orders_) {
    // Market orders carry price 0 and hold nothing. Frozen amounts are not stored anywhere: they
    // are worked out from the open orders on each call, so a fill, cancel or amend changes them
    // just by changing the order.
    if (!o.open() || o.px == 0) continue;
    const Book* b = book_of(o.inst_id);
    // The filled part has already moved cash_, so only the remainder is held. A spot buy of 2 at
    // 100 with 0.5 filled freezes 150 of the quote currency.
    const int64_t left = o.sz - o.acc_fill_sz;
    if (!b->swap()) {
      if (o.side == "buy" && b->sym.quote_ccy == ccy) n += fake_mul(o.px, left);
      if (o.side == "sell" && b->sym.base_ccy == ccy) n += left;
    } else if (b->sym.settle_ccy == ccy) {
      // Contracts are turned into value by the contract size and then divided by the leverage. The
      // max with 1 keeps a leverage of 0 from dividing by zero.
      n += fake_mul(fake_mul(o.px, left), e8(b->sym.ct_val)) / std::max(1, options_.leverage);
    }
  }
  return n;
}

// Must run before the order is put into orders_, because frozen() counts open orders and would
// otherwise charge the new one twice. The price is passed separately since a market order has none
// of its own and is measured at the top of the book. A currency without a cash entry counts as 0.
bool OkxFake::affordable(const OkxFakeOrder& o, int64_t price) const {
  const Book* b = book_of(o.inst_id);
  if (!b->swap()) {
    const bool buy = o.side == "buy";
    const std::string& ccy = buy ? b->sym.quote_ccy : b->sym.base_ccy;
    const int64_t need = buy ? fake_mul(price, o.sz) : o.sz;
    const auto it = cash_.find(ccy);
    return (it == cash_.end() ? 0 : it->second) - frozen(ccy) >= need;
  }
  // Closing a net position needs no margin.
  if (o.pos_side == "net") {
    const auto it = positions_.find(o.inst_id + ":net");
    const int64_t pos = it == positions_.end() ? 0 : it->second.pos;
    // The exemption holds only if the whole order fits into the opposite position. Against a long
    // of 2, a sell of 2 needs no margin, but a sell of 3 is margined on all 3.
    if ((o.side == "buy" && pos < 0 && o.sz <= -pos) ||
        (o.side == "sell" && pos > 0 && o.sz <= pos))
      return true;
  }
  // With separate long and short sides, selling the long side or buying the short side reduces it,
  // so no margin is asked.
  if ((o.pos_side == "long" && o.side == "sell") || (o.pos_side == "short" && o.side == "buy"))
    return true;
  const std::string& ccy = b->sym.settle_ccy;
  const int64_t margin =
      fake_mul(fake_mul(price, o.sz), e8(b->sym.ct_val)) / std::max(1, options_.leverage);
  const auto it = cash_.find(ccy);
  return (it == cash_.end() ? 0 : it->second) - frozen(ccy) >= margin;
}

// The caller must change cash_ first, since the resulting balance is read from it here. Ids only
// grow and bills are appended, so walking the list backwards gives newest first, as the pages
// need.
uint64_t OkxFake::add_bill(OkxFakeBill b) {
  b.bill_id = next_bill_id_++;
  b.bal = cash_[b.ccy];
  bills_.push_back(std::move(b));
  // Only the oldest entries go, so back() is still the bill just added.
  if (bills_.size() > kOkxMaxHistory) bills_.erase(bills_.begin(), bills_.begin() + 1000);
  return bills_.back().bill_id;
}

// ordId takes precedence: when it is given, clOrdId is ignored even if no order matches. The
// instrument must match in both cases. The result points into orders_, and it is null when nothing
// fits or no id was given.
OkxFakeOrder* OkxFake::find_order(const Req& r) {
  if (!r.ord_id.empty()) {
    if (!okx_id_digits(r.ord_id)) return nullptr;
    const auto it = orders_.find(okx_u64(r.ord_id));
    return it == orders_.end() || it->second.inst_id != r.inst_id ? nullptr : &it->second;
  }
  if (r.cl_ord_id.empty()) return nullptr;
  OkxFakeOrder* found = nullptr;
  for (auto& [id, o] : orders_) {  // the live one, else the newest
    if (o.inst_id != r.inst_id || o.cl_ord_id != r.cl_ord_id) continue;
    // Orders are walked in rising id order, so a closed match gives way to each later one, while
    // an open match is kept. place refuses a clOrdId that is already live, so there is one open
    // candidate at most.
    if (found == nullptr || !found->open()) found = &o;
  }
  return found;
}

// Validates step by step, and the first failing check decides the code. A refused request changes
// no order, balance or position and pushes nothing. An accepted one is stored, published as live
// and then matched, so the returned order may already be filled or canceled. It takes no lock
// itself: trading_rest calls it with mu_ held.
OkxFake::Outcome OkxFake::place(const Req& r) {
  const Book* b = nullptr;
  std::string inst_id = r.inst_id;
  // The numeric code is looked at only when instId is empty. A code that matches no book is
  // answered as an unknown instrument, while naming neither is a parameter error.
  if (inst_id.empty() && !r.inst_id_code.empty()) {
    for (const auto& bp : books_) {
      if (std::to_string(bp->sym.inst_id_code) == r.inst_id_code) inst_id = bp->sym.inst_id;
    }
    if (inst_id.empty()) return {51001, "Instrument ID or Spread ID doesn't exist."};
  }
  if (inst_id.empty()) return {51000, "Parameter instId error"};
  b = book_of(inst_id);
  if (b == nullptr) return {51001, "Instrument ID or Spread ID doesn't exist."};
  if (r.side != "buy" && r.side != "sell") return {51000, "Parameter side error"};
  static const std::set<std::string> kTypes = {"limit", "post_only", "market", "ioc", "fok"};
  if (kTypes.count(r.ord_type) == 0) return {51000, "Parameter ordType error"};
  const bool swap = b->swap();
  if (swap && account_.acct_lv == "1") {
    return {51010, "You can't complete this request under your current account mode."};
  }
  // A swap takes cross or isolated, a spot instrument cash or cross.
  if (swap ? r.td_mode != "cross" && r.td_mode != "isolated"
           : r.td_mode != "cash" && r.td_mode != "cross") {
    return {51000, "Parameter tdMode error"};
  }
  int64_t sz = 0, px = 0;
  if (!fake_e8(r.sz, sz) || sz <= 0) return {51000, "Parameter sz error"};
  const bool market = r.ord_type == "market";
  // A price sent with a market order is ignored and px stays 0. That 0 is later the sign for no
  // price: frozen() skips the order and order_item leaves the px text empty.
  if (!market && (!fake_e8(r.px, px) || px <= 0)) return {51000, "Parameter px error"};
  if (!okx_cl_ord_id_ok(r.cl_ord_id)) return {51000, "Parameter clOrdId error"};
  if (!r.cl_ord_id.empty()) {
    for (const auto& [id, o] : orders_) {
      // Only open orders block an id, on whatever instrument they rest. Once an order is filled or
      // canceled its clOrdId can be used again.
      if (o.open() && o.cl_ord_id == r.cl_ord_id) return {51016, "Duplicated clOrdId"};
    }
  }
  // Only a swap in long_short_mode has to name its side. Elsewhere an empty posSide means net, and
  // long or short is refused.
  std::string pos_side = "net";
  if (swap && account_.pos_mode == "long_short_mode") {
    if (r.pos_side != "long" && r.pos_side != "short") return {51000, "Parameter posSide error"};
    pos_side = r.pos_side;
  } else if (!r.pos_side.empty() && r.pos_side != "net") {
    return {51000, "Parameter posSide error"};
  }
  // touch_e8(true) gives the bid and false the ask, so this is the side the order would trade
  // against: the ask for a buy, the bid for a sell.
  const int64_t top = b->book.touch_e8(r.side != "buy");
  // A spot market order's size is in the quote currency for a buy and the base for a sell
  // unless tgtCcy says otherwise; the fake keeps base sizes.
  if (!swap && market) {
    const bool quote = r.tgt_ccy.empty() ? r.side == "buy" : r.tgt_ccy == "quote_ccy";
    if (!r.tgt_ccy.empty() && r.tgt_ccy != "quote_ccy" && r.tgt_ccy != "base_ccy")
      return {51000, "Parameter tgtCcy error"};
    if (quote) {
      const int64_t step = fake_unit_e8(b->book.step);
      // Turns a quote amount into a base size and cuts it to whole steps. For 100 USDT at 30,000
      // with a step of 0.00001: 10,000,000,000 * 100,000,000 / 3,000,000,000,000 = 333,333, and
      // with a step of 1000 that becomes 333,000, or 0.00333. From about 93 USDT the product no
      // longer fits in 64 bits, hence the 128-bit step.
      sz = static_cast<int64_t>(static_cast<__int128>(sz) * 100'000'000 / top) / step * step;
      // An amount worth less than one step has been cut to 0 and cannot become an order.
      if (sz <= 0) return {51000, "Parameter sz error"};
    }
  }
  if (r.reduce_only && swap && pos_side == "net") {
    const auto it = positions_.find(inst_id + ":net");
    const int64_t pos = it == positions_.end() ? 0 : it->second.pos;
    // A reducing buy needs a short net position and a reducing sell a long one. A flat account is
    // refused in both directions.
    if ((r.side == "buy" && pos >= 0) || (r.side == "sell" && pos <= 0)) {
      return {51169,
              "Order failed because you don't have any positions in this direction for this "
              "contract to reduce or close."};
    }
  }
  OkxFakeOrder o;
  o.ord_id = next_ord_id_++;
  o.cl_ord_id = r.cl_ord_id;
  o.inst_id = inst_id;
  o.inst_type = b->sym.inst_type;
  o.td_mode = r.td_mode;
  o.side = r.side;
  o.pos_side = pos_side;
  o.ord_type = r.ord_type;
  o.px = px;
  o.sz = sz;
  o.reduce_only = r.reduce_only;
  o.state = "live";
  o.c_time = o.u_time = server_time_ms();
  // A market order is priced at the opposite top, the price it will fill at.
  if (!affordable(o, market ? top : px)) {
    // The id taken above is given back, so a refused order leaves no gap in the sequence.
    --next_ord_id_;
    const std::string ccy =
        swap ? b->sym.settle_ccy : (r.side == "buy" ? b->sym.quote_ccy : b->sym.base_ccy);
    return {51008, "Order failed. Insufficient " + ccy + " balance in account."};
  }
  OkxFakeOrder& stored = orders_[o.ord_id] = o;
  // Drops closed orders from the oldest on until 99,000 are left. Open orders are skipped, even if
  // that leaves more than the mark. The new order is still open at this point, so the reference to
  // it stays valid for the steps below.
  if (orders_.size() > kOkxMaxHistory) {
    for (auto it = orders_.begin();
         it != orders_.end() && orders_.size() > kOkxMaxHistory - 1000;) {
      it = it->second.open() ? std::next(it) : orders_.erase(it);
    }
  }
  // The live state is pushed before matching. Otherwise the first thing a subscriber heard of an
  // order that crosses at once would be its fill or its cancel.
  publish_order(stored);
  settle_new(stored);
  return {0, "Order placed", &stored};
}

// Decides what an order does against the current top, both when it is new and after an amend. With
// bid 99 and ask 100, a limit buy at 101 fills at 100, a post_only buy at 100 is canceled, an ioc
// buy at 99 is canceled, and a limit buy at 99 rests. Depth plays no part: a crossing order fills
// its whole remainder at the top price, so ioc and fok act alike.
void OkxFake::settle_new(OkxFakeOrder& o) {
  if (!o.open()) return;
  const Book* b = book_of(o.inst_id);
  const int64_t bid = b->book.touch_e8(true);
  const int64_t ask = b->book.touch_e8(false);
  const bool buy = o.side == "buy";
  const bool crosses = o.ord_type == "market" || (buy ? o.px >= ask : o.px <= bid);
  if (crosses && o.ord_type == "post_only") {
    // A post_only order that would take is ended unfilled, with a cancel source of its own so that
    // a client can tell it from a requested cancel.
    close_order(o, "31");
  } else if (crosses) {
    book_fill(o, o.sz - o.acc_fill_sz, buy ? ask : bid, false);
  } else if (o.ord_type == "ioc" || o.ord_type == "fok") {
    close_order(o, "");
  }
}

// One fill of o: the order, the position, the balances, the history and the private
// channels move together.
void OkxFake::book_fill(OkxFakeOrder& o, int64_t qty, int64_t px, bool maker) {
  const Book* b = book_of(o.inst_id);
  const OkxFakeSymbol& y = b->sym;
  int64_t rate = 0;
  // The rate is a cost when positive: the fee is stored as its negative. A negative rate therefore
  // yields a positive fee, which adds to the balance as a rebate.
  fake_e8(maker ? options_.maker_fee_rate : options_.taker_fee_rate, rate);
  const bool buy = o.side == "buy";
  const int64_t now = server_time_ms();
  OkxFakeFill f;
  f.inst_type = o.inst_type;
  f.inst_id = o.inst_id;
  // Trade ids count per instrument, so the same id can appear on two instruments. Bill ids are one
  // sequence across the account.
  f.trade_id = std::to_string(++trade_ids_[o.inst_id]);
  f.ord_id = o.ord_id;
  f.cl_ord_id = o.cl_ord_id;
  f.side = o.side;
  f.pos_side = o.pos_side;
  f.fill_px = px;
  f.fill_sz = qty;
  f.maker = maker;
  f.ts = now;
  OkxFakeBill bill;
  bill.inst_type = o.inst_type;
  bill.inst_id = o.inst_id;
  bill.type = "2";
  bill.sz = qty;
  bill.px = px;
  bill.ord_id = o.ord_id;
  bill.trade_id = f.trade_id;
  bill.ts = now;
  if (!b->swap()) {
    // The fee is paid in what the fill brings in.
    const int64_t notional = fake_mul(px, qty);
    // Buying 1 at 100 with a rate of 0.001 charges 0.001 of the base: the base grows by 0.999 and
    // the quote falls by 100. Selling the same charges 0.1 of the quote: the base falls by 1 and
    // the quote grows by 99.9.
    f.fee = -fake_mul(buy ? qty : notional, rate);
    f.fee_ccy = buy ? y.base_ccy : y.quote_ccy;
    cash_[y.base_ccy] += buy ? qty + f.fee : -qty;
    cash_[y.quote_ccy] += buy ? -notional : notional + f.fee;
    bill.sub_type = buy ? "1" : "2";
    bill.ccy = f.fee_ccy;
    // A spot fill moves two currencies but writes one bill, for the currency received, with the
    // fee already taken off.
    bill.bal_chg = buy ? qty + f.fee : notional + f.fee;
  } else {
    const int64_t ct = e8(y.ct_val);
    f.fee = -fake_mul(fake_mul(fake_mul(px, qty), ct), rate);
    f.fee_ccy = y.settle_ccy;
    Pos& p = pos_of(o.inst_id, o.pos_side);
    // Net positions are signed; a long or short position counts up when opened.
    const bool hedged = o.pos_side != "net";
    // A short is stored as a positive count but worked on as a negative one, so the same
    // arithmetic serves both modes. A stored short of 3 becomes -3, a buy of 2 brings it to -1,
    // and okx_abs stores 1 again.
    int64_t pos = hedged ? (o.pos_side == "short" ? -p.pos : p.pos) : p.pos;
    const int64_t signed_qty = buy ? qty : -qty;
    // Must be decided before fake_position_fill, which is handed pos and leaves the new position
    // in it. A fill against the position counts as closing, even when it is larger than the
    // position and turns it round.
    const bool opening = pos == 0 || (pos > 0) == (signed_qty > 0);
    const int64_t realized = fake_mul(fake_position_fill(pos, p.avg_px, signed_qty, px), ct);
    p.pos = hedged ? okx_abs(pos) : pos;
    p.u_time = now;
    cash_[y.settle_ccy] += realized + f.fee;
    bill.sub_type = opening ? (buy ? "3" : "4") : (buy ? "6" : "5");
    bill.ccy = y.settle_ccy;
    bill.bal_chg = realized + f.fee;
  }
  // The bill comes after the cash changes, so that its balance includes them, and before the fill
  // is stored, so that the stored fill carries the bill id.
  f.bill_id = add_bill(bill);
  o.acc_fill_sz += qty;
  // Summed price times size, kept so that order_item can derive the average price over several
  // fills.
  o.fill_value += fake_mul(px, qty);
  o.fee += f.fee;
  o.fee_ccy = f.fee_ccy;
  o.state = o.acc_fill_sz >= o.sz ? "filled" : "partially_filled";
  o.u_time = now;
  f.left = o.sz - o.acc_fill_sz;
  fills_.push_back(f);
  if (fills_.size() > kOkxMaxHistory) fills_.erase(fills_.begin(), fills_.begin() + 1000);
  // The order goes out first, then the position, then the account, all after the state is updated,
  // so each message shows the figures after the fill. The fill is taken from the list after
  // trimming, since trimming moves the elements.
  publish_order(o, &fills_.back());
  if (b->swap()) {
    push_private("positions", "SWAP", o.inst_id,
                 position_row(*b, o.pos_side, positions_[o.inst_id + ":" + o.pos_side]));
  }
  publish_account("filled", o.inst_id, f.trade_id);
}

// No balance has to be returned here: once the state is no longer open, frozen() stops counting
// the order. The source is what subscribers see as cancelSource, and it may be empty.
void OkxFake::close_order(OkxFakeOrder& o, const std::string& source) {
  o.state = "canceled";
  o.cancel_source = source;
  o.u_time = server_time_ms();
  publish_order(o);
}

// An order that has already ended is refused with a code for how it ended, and is still handed
// back so that ack_item can name both its ids. Only an order that cannot be found yields no order.
OkxFake::Outcome OkxFake::cancel(const Req& r, const std::string& source) {
  if (r.inst_id.empty()) return {51000, "Parameter instId error"};
  if (r.ord_id.empty() && r.cl_ord_id.empty()) return {51000, "Parameter ordId error"};
  OkxFakeOrder* o = find_order(r);
  if (o == nullptr) {
    return {51400,
            "Order cancellation failed as the order has been filled, canceled or does not exist."};
  }
  if (o->state == "canceled") return {51401, "Order has been canceled.", o};
  if (o->state == "filled") return {51402, "Order has been completed.", o};
  close_order(*o, source);
  return {0, "", o};
}

OkxFake::Outcome OkxFake::amend(const Req& r) {
  if (r.inst_id.empty()) return {51000, "Parameter instId error"};
  if (r.ord_id.empty() && r.cl_ord_id.empty()) return {51000, "Parameter ordId error"};
  // Zero stands for not given. That is unambiguous because the checks below refuse a zero or
  // negative value that is sent explicitly.
  int64_t new_sz = 0, new_px = 0;
  if (r.new_sz.empty() && r.new_px.empty()) return {51000, "Parameter newSz or newPx error"};
  if (!r.new_sz.empty() && (!fake_e8(r.new_sz, new_sz) || new_sz <= 0))
    return {51000, "Parameter newSz error"};
  if (!r.new_px.empty() && (!fake_e8(r.new_px, new_px) || new_px <= 0))
    return {51000, "Parameter newPx error"};
  OkxFakeOrder* o = find_order(r);
  if (o == nullptr || !o->open()) {
    return {51503,
            "Order modification failed as the order has been filled, canceled or does not exist.",
            o};
  }
  if (o->ord_type == "market") return {51000, "Parameter newPx error", o};
  if (new_px != 0) o->px = new_px;
  // The new size is the total, including what has filled. With 2 of 5 filled, a new size of 4
  // leaves 2 open.
  if (new_sz != 0) o->sz = new_sz;
  ++o->amends;
  o->u_time = server_time_ms();
  // A size at or below what has filled ends the order, as documented.
  if (o->sz <= o->acc_fill_sz) {
    // The size never drops below the filled amount: amending to 1 with 2 filled stores 2 and ends
    // the order as filled.
    o->sz = std::max(o->sz, o->acc_fill_sz);
    o->state = "filled";
  }
  publish_order(*o, nullptr, "0", r.req_id);
  // A new price can reach the other side of the book, so the order is matched again after the
  // amend itself was pushed. For an order just ended by its size this returns at once.
  settle_new(*o);
  return {0, "", o};
}

// The ids come from the order when there is one, so a request that named only one id learns the
// other. Otherwise the request's own ids are echoed. The text of a success, such as the one place
// returns, is dropped, and sMsg is filled only on failure.
std::string OkxFake::ack_item(const Req& r, const Outcome& o, bool with_req_id) const {
  const std::string cl = o.order != nullptr ? o.order->cl_ord_id : r.cl_ord_id;
  const std::string id = o.order != nullptr ? std::to_string(o.order->ord_id) : r.ord_id;
  std::string s = "{\"clOrdId\":" + okx_q(cl) + ",\"ordId\":" + okx_q(id) +
                  ",\"tag\":\"\",\"ts\":\"" + std::to_string(server_time_ms()) + "\"";
  if (with_req_id) s += ",\"reqId\":" + okx_q(r.req_id);
  return s + ",\"sCode\":\"" + std::to_string(o.code) +
         "\",\"sMsg\":" + okx_q(o.code == 0 ? "" : o.msg) + "}";
}

// Errors come back through code and msg with an empty result, so the caller has to look at code. A
// body that does not parse counts as a missing timeOut.
std::string OkxFake::arm_cancel_after(const std::string& body, int& code, std::string& msg) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string t;
  if (parser.parse(body).get(root) == simdjson::SUCCESS) t = okx_member(root, "timeOut");
  if (!okx_id_digits(t) || t.size() > 3) {
    code = t.empty() ? 50014 : 51000;
    msg = t.empty() ? "Parameter timeOut can not be empty." : "Parameter timeOut error";
    return {};
  }
  const int n = static_cast<int>(okx_u64(t));
  // Accepted values are 0 and 10 to 120 seconds. 9 and 121 are refused, and the running timer is
  // then left as it was.
  if (n != 0 && (n < 10 || n > 120)) {
    code = 51000;
    msg = "Parameter timeOut error";
    return {};
  }
  const int64_t now = server_time_ms();
  const int64_t trigger = cancel_after_.arm(n, now);
  return "{\"triggerTime\":\"" + std::to_string(trigger) + "\",\"tag\":\"\",\"ts\":\"" +
         std::to_string(now) + "\"}";
}

// Once the timer reports a lapse, each open order is canceled with its own source, 20, and pushed
// like any other cancel. Closing changes only the order's state, so the map can be walked
// meanwhile.
void OkxFake::check_cancel_after(int64_t now) {
  if (!cancel_after_.lapse(now)) return;
  for (auto& [id, o] : orders_) {
    if (o.open()) close_order(o, "20");
  }
}

// ---- trading replies --------------------------------------------------------------------

std::string OkxFake::order_item(const OkxFakeOrder& o, const OkxFakeFill* f,
                                const std::string& amend, const std::string& req_id) const {
  const Book* b = book_of(o.inst_id);
  const std::string avg =
      o.acc_fill_sz == 0
          ? std::string()
          : format_px(o.inst_id, static_cast<int64_t>(static_cast<__int128>(o.fill_value) *
                                                      100'000'000 / o.acc_fill_sz));
  // The same item serves the pending list and the orders channel. Without a fill, the members that
  // describe the latest one are empty or "0", while accFillSz and fee keep the totals of the
  // order.
  return "{\"accFillSz\":" + okx_q(format_sz(o.inst_id, o.acc_fill_sz)) +
         ",\"algoClOrdId\":\"\",\"algoId\":\"\",\"amendResult\":" + okx_q(amend) +
         ",\"amendSource\":\"\",\"avgPx\":" + okx_q(avg) + ",\"cTime\":\"" +
         std::to_string(o.c_time) + "\",\"cancelSource\":" + okx_q(o.cancel_source) +
         ",\"category\":\"normal\",\"ccy\":\"\",\"clOrdId\":" + okx_q(o.cl_ord_id) +
         ",\"code\":\"0\",\"execType\":" +
         okx_q(f == nullptr ? ""
               : f->maker   ? "M"
                            : "T") +
         ",\"fee\":" + okx_q(fake_dec(o.fee)) + ",\"feeCcy\":" + okx_q(o.fee_ccy) +
         ",\"fillFee\":" + okx_q(f == nullptr ? "0" : fake_dec(f->fee)) +
         ",\"fillFeeCcy\":" + okx_q(f == nullptr ? "" : f->fee_ccy) +
         ",\"fillPx\":" + okx_q(f == nullptr ? "" : format_px(o.inst_id, f->fill_px)) +
         ",\"fillSz\":" + okx_q(f == nullptr ? "0" : format_sz(o.inst_id, f->fill_sz)) +
         ",\"fillTime\":" + okx_q(f == nullptr ? "" : std::to_string(f->ts)) +
         ",\"instId\":" + okx_q(o.inst_id) + ",\"instType\":" + okx_q(o.inst_type) +
         ",\"lever\":" + okx_q(b->swap() ? std::to_string(options_.leverage) : "") +
         ",\"msg\":\"\",\"ordId\":\"" + std::to_string(o.ord_id) +
         "\",\"ordType\":" + okx_q(o.ord_type) + ",\"pnl\":\"0\",\"posSide\":" + okx_q(o.pos_side) +
         ",\"px\":" + okx_q(o.px == 0 ? "" : format_px(o.inst_id, o.px)) +
         ",\"rebate\":\"0\",\"rebateCcy\":" + okx_q(o.fee_ccy) +
         ",\"reduceOnly\":" + okx_q(o.reduce_only ? "true" : "false") +
         ",\"reqId\":" + okx_q(req_id) + ",\"side\":" + okx_q(o.side) +
         ",\"source\":\"\",\"state\":" + okx_q(o.state) +
         ",\"stpMode\":\"cancel_maker\",\"sz\":" + okx_q(format_sz(o.inst_id, o.sz)) +
         ",\"tag\":\"\",\"tdMode\":" + okx_q(o.td_mode) +
         ",\"tgtCcy\":\"\",\"tradeId\":" + okx_q(f == nullptr ? "" : f->trade_id) +
         ",\"uTime\":\"" + std::to_string(o.u_time) + "\"}";
}

std::string OkxFake::fill_row(const OkxFakeFill& f) const {
  return "{\"instType\":" + okx_q(f.inst_type) + ",\"instId\":" + okx_q(f.inst_id) +
         ",\"tradeId\":" + okx_q(f.trade_id) + ",\"ordId\":\"" + std::to_string(f.ord_id) +
         "\",\"clOrdId\":" + okx_q(f.cl_ord_id) + ",\"billId\":\"" + std::to_string(f.bill_id) +
         "\",\"subType\":" + okx_q(f.side == "buy" ? "1" : "2") +
         ",\"tag\":\"\",\"fillPx\":" + okx_q(format_px(f.inst_id, f.fill_px)) +
         ",\"fillSz\":" + okx_q(format_sz(f.inst_id, f.fill_sz)) +
         ",\"fillIdxPx\":\"\",\"fillPnl\":\"0\",\"fillPxVol\":\"\",\"fillPxUsd\":\"\","
         "\"fillMarkVol\":\"\",\"fillFwdPx\":\"\",\"fillMarkPx\":\"\",\"side\":" +
         okx_q(f.side) + ",\"posSide\":" + okx_q(f.pos_side) +
         ",\"execType\":" + okx_q(f.maker ? "M" : "T") + ",\"feeCcy\":" + okx_q(f.fee_ccy) +
         ",\"fee\":" + okx_q(fake_dec(f.fee)) + ",\"ts\":\"" + std::to_string(f.ts) +
         "\",\"fillTime\":\"" + std::to_string(f.ts) + "\"}";
}

std::string OkxFake::bill_row(const OkxFakeBill& b) const {
  const bool trade = b.type == "2";
  return "{\"bal\":" + okx_q(fake_dec(b.bal)) + ",\"balChg\":" + okx_q(fake_dec(b.bal_chg)) +
         ",\"billId\":\"" + std::to_string(b.bill_id) + "\",\"ccy\":" + okx_q(b.ccy) +
         ",\"clOrdId\":\"\",\"execType\":\"\",\"fee\":\"0\",\"fillTime\":\"" +
         std::to_string(b.ts) + "\",\"from\":\"\",\"instId\":" + okx_q(b.inst_id) +
         ",\"instType\":" + okx_q(b.inst_type) +
         ",\"interest\":\"0\",\"mgnMode\":" + okx_q(b.inst_type == "SWAP" ? "cross" : "cash") +
         ",\"notes\":\"\",\"ordId\":" + okx_q(trade ? std::to_string(b.ord_id) : "") +
         ",\"pnl\":\"0\",\"posBal\":\"0\",\"posBalChg\":\"0\",\"px\":" +
         okx_q(b.px == 0 ? "" : format_px(b.inst_id, b.px)) + ",\"subType\":" + okx_q(b.sub_type) +
         ",\"sz\":" + okx_q(b.sz == 0 ? "0" : format_sz(b.inst_id, b.sz)) +
         ",\"tag\":\"\",\"to\":\"\",\"tradeId\":" + okx_q(b.trade_id) + ",\"ts\":\"" +
         std::to_string(b.ts) + "\",\"type\":" + okx_q(b.type) + "}";
}

// The trading account: cash plus the swaps' unrealised profit in the settle currency; the
// other currencies valued at the mid of their USDT book.
std::string OkxFake::balance_row() const {
  const int64_t now = server_time_ms();
  int64_t total = 0, total_imr = 0, total_upl = 0, total_frozen = 0;
  std::string details;
  for (const auto& [ccy, cash] : cash_) {
    int64_t upl = 0, imr = 0;
    for (const auto& bp : books_) {
      if (!bp->swap() || bp->sym.settle_ccy != ccy) continue;
      // Both position modes are covered by trying all three keys. A key that was never traded has
      // no entry and adds nothing.
      for (const char* side : {"net", "long", "short"}) {
        const auto it = positions_.find(bp->sym.inst_id + ":" + side);
        if (it == positions_.end()) continue;
        upl += upl_of(*bp, side, it->second);
        imr += fake_mul(fake_mul(okx_abs(it->second.pos), e8(bp->sym.ct_val)), mark_e8(*bp)) /
               std::max(1, options_.leverage);
      }
    }
    // Equity is cash plus unrealised profit. With cash 1000, profit 20, 50 frozen by orders and
    // 100 of position margin: availBal is 950, availEq is 1020 - 50 - 100 = 870, and frozenBal is
    // 150.
    const int64_t fz = frozen(ccy);
    const int64_t eq = cash + upl;
    int64_t usd = 0;
    // Dollar currencies count one to one. Another currency without a USDT book is still listed,
    // but adds 0 to the dollar total.
    if (ccy == "USDT" || ccy == "USDC" || ccy == "USD") {
      usd = eq;
    } else if (const Book* b = book_of(ccy + "-USDT")) {
      usd = fake_mul(eq, mark_e8(*b));
    }
    total += usd;
    total_imr += imr;
    total_upl += upl;
    total_frozen += fz;
    if (!details.empty()) details.push_back(',');
    details += "{\"availBal\":" + okx_q(fake_dec(cash - fz)) +
               ",\"availEq\":" + okx_q(fake_dec(eq - fz - imr)) +
               ",\"cashBal\":" + okx_q(fake_dec(cash)) + ",\"ccy\":" + okx_q(ccy) +
               ",\"crossLiab\":\"0\",\"disEq\":" + okx_q(fake_dec(usd)) +
               ",\"eq\":" + okx_q(fake_dec(eq)) + ",\"eqUsd\":" + okx_q(fake_dec(usd)) +
               ",\"frozenBal\":" + okx_q(fake_dec(fz + imr)) + ",\"imr\":" + okx_q(fake_dec(imr)) +
               ",\"isoEq\":\"0\",\"liab\":\"0\",\"mmr\":" + okx_q(fake_dec(imr / 2)) +
               ",\"notionalLever\":\"0\",\"ordFrozen\":" + okx_q(fake_dec(fz)) + ",\"uTime\":\"" +
               std::to_string(now) + "\",\"upl\":" + okx_q(fake_dec(upl)) + "}";
  }
  return "{\"adjEq\":" + okx_q(fake_dec(total)) +
         ",\"availEq\":" + okx_q(fake_dec(total - total_imr - total_frozen)) +
         ",\"borrowFroz\":\"0\",\"details\":[" + details +
         "],\"imr\":" + okx_q(fake_dec(total_imr)) +
         ",\"isoEq\":\"0\",\"mgnRatio\":\"\",\"mmr\":" + okx_q(fake_dec(total_imr / 2)) +
         ",\"notionalUsd\":\"0\",\"ordFroz\":" + okx_q(fake_dec(total_frozen)) +
         ",\"totalEq\":" + okx_q(fake_dec(total)) + ",\"uTime\":\"" + std::to_string(now) +
         "\",\"upl\":" + okx_q(fake_dec(total_upl)) + "}";
}

std::string OkxFake::position_row(const Book& b, const std::string& pos_side, const Pos& p) const {
  // Finds the book's place in books_ by address, so b must be the stored book and not a copy. The
  // place goes into posId.
  std::size_t at = 0;
  for (; at < books_.size() && books_[at].get() != &b; ++at) {
  }
  const int64_t ct = e8(b.sym.ct_val);
  const int64_t mark = mark_e8(b);
  const int64_t imr = fake_mul(fake_mul(okx_abs(p.pos), ct), mark) / std::max(1, options_.leverage);
  // Makes posId distinct per side: the third book (index 2) gives base + 20 for net, + 21 for long
  // and + 22 for short. The ids stay stable as long as the order of books_ does.
  const int pos_n = pos_side == "net" ? 0 : pos_side == "long" ? 1 : 2;
  return "{\"adl\":\"1\",\"availPos\":" + okx_q(format_sz(b.sym.inst_id, okx_abs(p.pos))) +
         ",\"avgPx\":" + okx_q(p.avg_px == 0 ? "" : format_px(b.sym.inst_id, p.avg_px)) +
         ",\"cTime\":\"" + std::to_string(p.u_time) + "\",\"ccy\":" + okx_q(b.sym.settle_ccy) +
         ",\"imr\":" + okx_q(fake_dec(imr)) + ",\"instId\":" + okx_q(b.sym.inst_id) +
         ",\"instType\":\"SWAP\",\"lever\":\"" + std::to_string(options_.leverage) +
         "\",\"liqPx\":\"\",\"margin\":\"\",\"markPx\":" + okx_q(format_px(b.sym.inst_id, mark)) +
         ",\"mgnMode\":\"cross\",\"mmr\":" + okx_q(fake_dec(imr / 2)) +
         ",\"notionalUsd\":" + okx_q(fake_dec(fake_mul(fake_mul(okx_abs(p.pos), ct), mark))) +
         ",\"pos\":" + okx_q(format_sz(b.sym.inst_id, p.pos)) + ",\"posCcy\":\"\",\"posId\":\"" +
         std::to_string(1'307'000'000'000LL + int64_t(at) * 10 + pos_n) +
         "\",\"posSide\":" + okx_q(pos_side) +
         ",\"upl\":" + okx_q(fake_dec(upl_of(b, pos_side, p))) + ",\"uTime\":\"" +
         std::to_string(p.u_time) + "\"}";
}

// The swaps' positions the account has held, the one instId's when named.
std::string OkxFake::position_rows(const std::string& inst_id) const {
  std::string rows;
  for (const auto& bp : books_) {
    if (!bp->swap() || (!inst_id.empty() && bp->sym.inst_id != inst_id)) continue;
    for (const char* side : {"net", "long", "short"}) {
      const auto it = positions_.find(bp->sym.inst_id + ":" + side);
      if (it == positions_.end()) continue;
      if (!rows.empty()) rows.push_back(',');
      rows += position_row(*bp, side, it->second);
    }
  }
  return rows;
}

// Walks the open orders from the newest id down. The limit counts only rows that pass the filters,
// so a page is short only when no more orders match. A bad parameter sets code and msg and returns
// no rows.
std::string OkxFake::pending_page(const std::string& query, int& code, std::string& msg) const {
  const std::string type = query_param(query, "instType");
  const std::string inst_id = percent_decode(query_param(query, "instId"));
  const std::string ord_type = query_param(query, "ordType");
  const std::string state = query_param(query, "state");
  OkxCursor cur;
  std::string bad;
  if (!cur.read(query, bad)) {
    code = 51000;
    msg = "Parameter " + bad + " error";
    return {};
  }
  std::string rows;
  int n = 0;
  for (auto it = orders_.rbegin(); it != orders_.rend() && n < cur.limit; ++it) {
    const OkxFakeOrder& o = it->second;
    if (!o.open() || !cur.keeps(o.ord_id, 0)) continue;
    if ((!type.empty() && o.inst_type != type) || (!inst_id.empty() && o.inst_id != inst_id) ||
        (!ord_type.empty() && o.ord_type != ord_type) || (!state.empty() && o.state != state)) {
      continue;
    }
    if (!rows.empty()) rows.push_back(',');
    rows += order_item(o, nullptr, "", "");
    ++n;
  }
  return rows;
}

// The cursors compare bill ids, not trade ids: bill ids rise over the whole account, while trade
// ids restart per instrument and could not order a mixed page. max_age_ms sets how far back the
// route looks, and need_type makes instType mandatory for the routes that ask for it.
std::string OkxFake::fills_page(const std::string& query, int64_t max_age_ms, bool need_type,
                                int& code, std::string& msg) const {
  const std::string type = query_param(query, "instType");
  const std::string inst_id = percent_decode(query_param(query, "instId"));
  const std::string ord_id = query_param(query, "ordId");
  if (need_type && type.empty()) {
    code = 50014;
    msg = "Parameter instType can not be empty.";
    return {};
  }
  OkxCursor cur;
  std::string bad;
  if (!cur.read(query, bad)) {
    code = 51000;
    msg = "Parameter " + bad + " error";
    return {};
  }
  const int64_t oldest = server_time_ms() - max_age_ms;
  std::string rows;
  int n = 0;
  for (auto it = fills_.rbegin(); it != fills_.rend() && n < cur.limit; ++it) {
    const OkxFakeFill& f = *it;
    if (f.ts < oldest || !cur.keeps(f.bill_id, f.ts)) continue;
    if ((!type.empty() && f.inst_type != type) || (!inst_id.empty() && f.inst_id != inst_id) ||
        (!ord_id.empty() && std::to_string(f.ord_id) != ord_id)) {
      continue;
    }
    if (!rows.empty()) rows.push_back(',');
    rows += fill_row(f);
    ++n;
  }
  return rows;
}

std::string OkxFake::bills_page(const std::string& query, int64_t max_age_ms, int& code,
                                std::string& msg) const {
  const std::string type = query_param(query, "instType");
  const std::string ccy = query_param(query, "ccy");
  const std::string bill_type = query_param(query, "type");
  const std::string sub_type = query_param(query, "subType");
  const std::string inst_id = percent_decode(query_param(query, "instId"));
  OkxCursor cur;
  std::string bad;
  if (!cur.read(query, bad)) {
    code = 51000;
    msg = "Parameter " + bad + " error";
    return {};
  }
  // Age is measured from the server's clock at the time of the request. The seven-day route and
  // the archive read the same list and differ only in this bound.
  const int64_t oldest = server_time_ms() - max_age_ms;
  std::string rows;
  int n = 0;
  for (auto it = bills_.rbegin(); it != bills_.rend() && n < cur.limit; ++it) {
    const OkxFakeBill& b = *it;
    if (b.ts < oldest || !cur.keeps(b.bill_id, b.ts)) continue;
    if ((!type.empty() && b.inst_type != type) || (!ccy.empty() && b.ccy != ccy) ||
        (!bill_type.empty() && b.type != bill_type) ||
        (!sub_type.empty() && b.sub_type != sub_type) ||
        (!inst_id.empty() && b.inst_id != inst_id)) {
      continue;
    }
    if (!rows.empty()) rows.push_back(',');
    rows += bill_row(b);
    ++n;
  }
  return rows;
}

// A path it does not serve, or serves under the other HTTP method, leaves handled false, and the
// empty reply then means nothing. Otherwise the signature is checked before mu_ is taken, and the
// lock is held until the reply is built, so one request sees and changes the account as a unit.
FakeReply OkxFake::trading_rest(const FakeRequest& request, const std::string& path,
                                const std::string& query, bool& handled) {
  static const std::set<std::string> kPost = {
      "/api/v5/trade/order", "/api/v5/trade/cancel-order", "/api/v5/trade/amend-order",
      "/api/v5/trade/cancel-batch-orders", "/api/v5/trade/cancel-all-after"};
  static const std::set<std::string> kGet = {
      "/api/v5/trade/orders-pending",  "/api/v5/trade/fills",
      "/api/v5/trade/fills-history",   "/api/v5/account/bills",
      "/api/v5/account/bills-archive", "/api/v5/account/balance",
      "/api/v5/account/positions"};
  const bool post = request.method == "POST" && kPost.count(path) != 0;
  const bool get = request.method == "GET" && kGet.count(path) != 0;
  handled = post || get;
  if (!handled) return {};
  bool ok = false;
  FakeReply refused = check_signed(request, ok);
  if (!ok) return refused;
  const int64_t in_ms = server_time_ms();
  std::lock_guard lock(mu_);
  int code = 0;
  std::string msg;
  std::string rows;
  if (get) {
    if (path == "/api/v5/trade/orders-pending") {
      rows = pending_page(query, code, msg);
    } else if (path == "/api/v5/trade/fills") {
      rows = fills_page(query, 3 * kOkxDayMs, false, code, msg);
    } else if (path == "/api/v5/trade/fills-history") {
      rows = fills_page(query, 92 * kOkxDayMs, true, code, msg);
    } else if (path == "/api/v5/account/bills") {
      rows = bills_page(query, 7 * kOkxDayMs, code, msg);
    } else if (path == "/api/v5/account/bills-archive") {
      rows = bills_page(query, 92 * kOkxDayMs, code, msg);
    } else if (path == "/api/v5/account/balance") {
      rows = balance_row();
    } else {
      const std::string type = query_param(query, "instType");
      // Other derivative types are valid but have no positions here, so they give an empty list
      // with code 0. A type outside this set, such as SPOT, is an error.
      if (!type.empty() && type != "SWAP" && type != "FUTURES" && type != "OPTION" &&
          type != "MARGIN") {
        code = 51000;
        msg = "Parameter instType error";
      } else if (type.empty() || type == "SWAP") {
        rows = position_rows(percent_decode(query_param(query, "instId")));
      }
    }
    if (code != 0) return error_reply(code, msg);
    return envelope(rows);
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The parsed elements point into the parser's memory, so the parser has to outlive root and the
  // array taken from it.
  if (parser.parse(request.body).get(root) != simdjson::SUCCESS) {
    return error_reply(50002, "JSON syntax error");
  }
  std::size_t failed = 0, total = 1;
  if (path == "/api/v5/trade/cancel-all-after") {
    rows = arm_cancel_after(request.body, code, msg);
    if (code != 0) return error_reply(code, msg);
  } else if (path == "/api/v5/trade/cancel-batch-orders") {
    simdjson::dom::array items;
    if (root.get_array().get(items) != simdjson::SUCCESS || items.size() == 0 ||
        items.size() > kOkxBatchMax) {
      return error_reply(51000, "Parameter error: 1 to 20 orders");
    }
    total = items.size();
    // A failed item does not stop the batch. Each one gets its own acknowledgement, in the order
    // of the request.
    for (const simdjson::dom::element e : items) {
      const Req r = Req::of(e);
      const Outcome out = cancel(r, "1");
      failed += out.code != 0 ? 1 : 0;
      if (!rows.empty()) rows.push_back(',');
      rows += ack_item(r, out, false);
    }
  } else if (!root.is_object()) {
    return error_reply(50002, "JSON syntax error");
  } else {
    const Req r = Req::of(root);
    const bool is_amend = path == "/api/v5/trade/amend-order";
    const Outcome out = path == "/api/v5/trade/order" ? place(r)
                        : is_amend                    ? amend(r)
                                                      : cancel(r, "1");
    failed = out.code != 0 ? 1 : 0;
    rows = ack_item(r, out, is_amend);
  }
  // The top code sums up the items: of three cancels, none failed gives 0, all three give 1, and
  // one or two give 2. A single order has a total of 1, so its failure is 1. The exact reason is
  // in the item's sCode.
  const std::string top_code = failed == 0 ? "0" : failed == total ? "1" : "2";
  const std::string top_msg = failed == 0       ? ""
                              : failed == total ? "All operations failed"
                                                : "Bulk operation partially succeeded";
  return fake_json_reply("{\"code\":\"" + top_code + "\",\"msg\":" + okx_q(top_msg) +
                         ",\"data\":[" + rows + "],\"inTime\":\"" + okx_us(in_ms) +
                         "\",\"outTime\":\"" + okx_us(server_time_ms()) + "\"}");
}

// ---- private stream ---------------------------------------------------------------------

void OkxFake::push_private(const std::string& channel, const std::string& inst_type,
                           const std::string& inst_id, const std::string& item) {
  // Sends one item to the open, logged-in private links that subscribed to it. A subscription
  // without instType or instId does not filter on it, and ANY matches all types. The arg repeats
  // the subscription's own members, so a client can tell which one the message answers.
  for (auto& [index, c] : conns_) {
    if (c->kind != OkxLink::Private || !c->logged_in || !servers_.ws().open(index)) continue;
    for (const Conn::PrivateSub& s : c->private_subs) {
      if (s.channel != channel) continue;
      if (!s.inst_type.empty() && s.inst_type != "ANY" && s.inst_type != inst_type) continue;
      if (!s.inst_id.empty() && s.inst_id != inst_id) continue;
      std::string arg = "{\"channel\":" + okx_q(channel);
      if (!s.inst_type.empty()) arg += ",\"instType\":" + okx_q(s.inst_type);
      if (!s.inst_id.empty()) arg += ",\"instId\":" + okx_q(s.inst_id);
      arg += ",\"uid\":" + okx_q(account_.uid) + "}";
      std::string frame = ws_text("{\"arg\":" + arg + ",\"data\":[" + item + "]}");
      // While pushes are deferred the frames are queued with their link index, in the order they
      // arose, instead of going straight out.
      if (defer_pushes_) {
        deferred_.emplace_back(index, std::move(frame));
      } else {
        servers_.ws().send(index, std::move(frame));
      }
      // One frame per link: if a link has both a wide and a narrow subscription that match, the
      // earlier one gets the message and the event is not doubled.
      break;
    }
  }
}

void OkxFake::publish_order(const OkxFakeOrder& o, const OkxFakeFill* f, const std::string& amend,
                            const std::string& req_id) {
  push_private("orders", o.inst_type, o.inst_id, order_item(o, f, amend, req_id));
}

// The account channel and balance_and_position after a fill or a funding bill.
void OkxFake::publish_account(const std::string& event_type, const std::string& inst_id,
                              const std::string& trade_id) {
  // Callers must have updated cash_ and the position before this, since both messages are built
  // from the current state. balance_and_position lists the cash of all currencies, but only the
  // positions of the instrument concerned.
  push_private("account", "", "", balance_row());
  const int64_t now = server_time_ms();
  std::string bal, pos;
  for (const auto& [ccy, cash] : cash_) {
    if (!bal.empty()) bal.push_back(',');
    bal += "{\"ccy\":" + okx_q(ccy) + ",\"cashBal\":" + okx_q(fake_dec(cash)) + ",\"uTime\":\"" +
           std::to_string(now) + "\"}";
  }
  const Book* b = book_of(inst_id);
  if (b != nullptr && b->swap()) {
    for (const char* side : {"net", "long", "short"}) {
      const auto it = positions_.find(inst_id + ":" + side);
      if (it == positions_.end()) continue;
      if (!pos.empty()) pos.push_back(',');
      pos += "{\"avgPx\":" + okx_q(format_px(inst_id, it->second.avg_px)) +
             ",\"ccy\":" + okx_q(b->sym.settle_ccy) + ",\"instId\":" + okx_q(inst_id) +
             ",\"instType\":\"SWAP\",\"mgnMode\":\"cross\",\"pos\":" +
             okx_q(format_sz(inst_id, it->second.pos)) +
             ",\"posCcy\":\"\",\"posSide\":" + okx_q(side) + ",\"tradeId\":" + okx_q(trade_id) +
             ",\"uTime\":\"" + std::to_string(it->second.u_time) + "\"}";
    }
  }
  // A funding payment has no trade, so trades is then an empty array.
  const std::string trades =
      trade_id.empty() ? std::string()
                       : "{\"instId\":" + okx_q(inst_id) + ",\"tradeId\":" + okx_q(trade_id) + "}";
  push_private("balance_and_position", "", "",
               "{\"pTime\":\"" + std::to_string(now) + "\",\"eventType\":" + okx_q(event_type) +
                   ",\"balData\":[" + bal + "],\"posData\":[" + pos + "],\"trades\":[" + trades +
                   "]}");
}

// Handles subscribe and unsubscribe alike and returns all reply frames joined together. The args
// are independent: a wrong channel or a missing instType gives an error event for that arg, and
// the others still take effect.
std::string OkxFake::answer_private_sub(Conn& c, const std::string& id, bool subscribe,
                                        const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::array args;
  if (parser.parse(text).get(root) != simdjson::SUCCESS ||
      root["args"].get_array().get(args) != simdjson::SUCCESS || args.size() == 0) {
    return error_event(c, id, 60012, "Invalid request: " + text);
  }
  static const std::set<std::string> kChannels = {"orders", "account", "positions",
                                                  "balance_and_position"};
  std::string out;
  for (const simdjson::dom::element a : args) {
    const std::string channel = okx_member(a, "channel");
    Conn::PrivateSub s;
    s.channel = channel;
    s.inst_type = okx_member(a, "instType");
    s.inst_id = okx_member(a, "instId");
    if (kChannels.count(channel) == 0) {
      out += error_event(c, id, 60018,
                         "Wrong URL or channel:" + channel + ",instId:" + s.inst_id +
                             " doesn't exist. Please use the correct URL, channel and parameters "
                             "referring to API document.");
      continue;
    }
    if ((channel == "orders" || channel == "positions") && s.inst_type.empty()) {
      out += error_event(c, id, 60012, "Invalid request: " + text);
      continue;
    }
    // The confirmation repeats only the members the client sent, so it can be matched to the
    // request.
    std::string arg = "{\"channel\":" + okx_q(channel);
    for (const char* k : {"instType", "instFamily", "instId", "extraParams"}) {
      bool has = false;
      const std::string v = okx_member(a, k, &has);
      if (has) arg += std::string(",\"") + k + "\":" + okx_q(v);
    }
    arg += "}";
    // An equal subscription is removed in both cases. For an unsubscribe that is the whole effect,
    // and for a repeated subscribe it prevents a second entry. Unsubscribing something never
    // subscribed is confirmed just the same.
    std::erase_if(c.private_subs, [&](const Conn::PrivateSub& o) {
      return o.channel == s.channel && o.inst_type == s.inst_type && o.inst_id == s.inst_id;
    });
    std::string reply = "{";
    if (!id.empty()) reply += "\"id\":" + okx_q(id) + ",";
    out += ws_text(reply + "\"event\":\"" + (subscribe ? "subscribe" : "unsubscribe") +
                   "\",\"arg\":" + arg + ",\"connId\":" + okx_q(c.id) + "}");
    if (!subscribe) continue;
    // The account-wide channels start with a snapshot.
    const std::string push_arg =
        "{\"channel\":" + okx_q(channel) +
        (s.inst_type.empty() ? "" : ",\"instType\":" + okx_q(s.inst_type)) +
        ",\"uid\":" + okx_q(account_.uid) + "}";
    // The orders channel has no snapshot: a client has to read the resting orders over REST and
    // gets only changes here.
    if (channel == "account") {
      out += ws_text("{\"arg\":" + push_arg + ",\"data\":[" + balance_row() + "]}");
    } else if (channel == "positions") {
      out += ws_text("{\"arg\":" + push_arg + ",\"data\":[" + position_rows(s.inst_id) + "]}");
    } else if (channel == "balance_and_position") {
      std::string bal;
      for (const auto& [ccy, cash] : cash_) {
        if (!bal.empty()) bal.push_back(',');
        bal += "{\"ccy\":" + okx_q(ccy) + ",\"cashBal\":" + okx_q(fake_dec(cash)) +
               ",\"uTime\":\"" + std::to_string(server_time_ms()) + "\"}";
      }
      out +=
          ws_text("{\"arg\":" + push_arg + ",\"data\":[{\"pTime\":\"" +
                  std::to_string(server_time_ms()) + "\",\"eventType\":\"snapshot\",\"balData\":[" +
                  bal + "],\"posData\":[],\"trades\":[]}]}");
    }
    c.private_subs.push_back(std::move(s));
  }
  return out;
}

// order, cancel-order and amend-order with one arg each, answered {"id","op","code","msg",
// "data":[ack],"inTime","outTime"}; while trade links are down the link ends instead.
std::string OkxFake::answer_trade_op(Conn& c, const std::string& id, const std::string& op,
                                     const std::string& text) {
  // Tested before the link is marked, so a link that is ended here does not count as one that
  // traded.
  if (trade_blocked_.load()) {
    servers_.ws().close(c.index);
    return {};
  }
  // Set before the request is parsed, so even a malformed op makes this a trade link. From then on
  // drop_trade ends it, drop_private spares it and trade_links counts it.
  c.traded = true;
  const int64_t in_ms = server_time_ms();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::array args;
  if (parser.parse(text).get(root) != simdjson::SUCCESS ||
      root["args"].get_array().get(args) != simdjson::SUCCESS || args.size() != 1 ||
      !args.at(0).value().is_object()) {
    return error_event(c, id, 60012, "Invalid request: " + text);
  }
  const Req r = Req::of(args.at(0).value());
  Req named = r;
  // find_order compares instId, so a numeric code has to be translated before a cancel or an
  // amend. A code that matches no book leaves it empty, and the op then fails with the instId
  // parameter error.
  if (named.inst_id.empty() && !named.inst_id_code.empty()) {
    for (const auto& bp : books_) {
      if (std::to_string(bp->sym.inst_id_code) == named.inst_id_code)
        named.inst_id = bp->sym.inst_id;
    }
  }
  const Outcome out = op == "order"         ? place(r)
                      : op == "amend-order" ? amend(named)
                                            : cancel(named, "1");
  std::string s = "{";
  if (!id.empty()) s += "\"id\":" + okx_q(id) + ",";
  // The outer code only says whether the op failed. The reason is in the sCode of the
  // acknowledgement inside data.
  return ws_text(s + "\"op\":" + okx_q(op) + ",\"code\":\"" + (out.code == 0 ? "0" : "1") +
                 "\",\"msg\":\"\",\"data\":[" + ack_item(r, out, op == "amend-order") +
                 "],\"inTime\":\"" + okx_us(in_ms) + "\",\"outTime\":\"" +
                 okx_us(server_time_ms()) + "\"}");
}

// ---- trading controls -------------------------------------------------------------------

OkxFakeFill OkxFake::fill(const std::string& inst_id, const std::string& qty) {
  std::lock_guard lock(mu_);
  OkxFakeOrder* best = nullptr;
  int64_t best_gap = 0;
  for (auto& [id, o] : orders_) {
    // Only limit and post_only orders can rest, so only they are candidates for a scripted fill.
    if (!o.open() || (o.ord_type != "limit" && o.ord_type != "post_only") ||
        (!inst_id.empty() && o.inst_id != inst_id)) {
      continue;
    }
    const int64_t top = book_of(o.inst_id)->book.touch_e8(o.side == "buy");
    // The distance from the top relative to it, comparable across instruments.
    const auto gap = static_cast<int64_t>(static_cast<__int128>(okx_abs(top - o.px)) * 100'000'000 /
                                          std::max<int64_t>(top, 1));
    // The strict comparison leaves equal gaps to the order met first, which is the older one.
    if (best == nullptr || gap < best_gap) {
      best = &o;
      best_gap = gap;
    }
  }
  if (best == nullptr) return {};
  int64_t n = best->sz - best->acc_fill_sz;
  int64_t want = 0;
  // The quantity can only make the fill smaller. If it is empty, unreadable, not positive or at
  // least the remainder, the whole remainder fills.
  if (!qty.empty() && fake_e8(qty, want) && want > 0 && want < n) n = want;
  // The order was resting, so it fills at its own price and pays the maker rate, wherever the top
  // is.
  book_fill(*best, n, best->px, true);
  return fills_.back();
}

// Books a funding payment without asking for a position. An unknown instrument, a spot one or an
// unreadable amount returns an empty bill and changes nothing, and the caller recognises that by
// the bill id 0.
OkxFakeBill OkxFake::pay_funding(const std::string& inst_id, const std::string& bal_chg) {
  std::lock_guard lock(mu_);
  const Book* b = book_of(inst_id);
  int64_t amount = 0;
  if (b == nullptr || !b->swap() || !fake_e8(bal_chg, amount)) return {};
  OkxFakeBill bill;
  bill.inst_type = "SWAP";
  bill.inst_id = inst_id;
  bill.ccy = b->sym.settle_ccy;
  bill.type = "8";
  bill.sub_type = amount < 0 ? "173" : "174";
  bill.bal_chg = amount;
  bill.ts = server_time_ms();
  // The cash moves before add_bill, which reads the new balance from it.
  cash_[bill.ccy] += amount;
  add_bill(bill);
  publish_account("funding_fee", inst_id, "");
  return bills_.back();
}

std::vector<OkxFakeOrder> OkxFake::orders() const { return locked_all(orders_); }

std::vector<OkxFakeOrder> OkxFake::open_orders(const std::string& inst_id) const {
  return locked_open(orders_, &OkxFakeOrder::inst_id, inst_id);
}

std::vector<OkxFakeFill> OkxFake::fills() const { return locked(fills_); }

std::vector<OkxFakeBill> OkxFake::bills() const { return locked(bills_); }

int64_t OkxFake::cash(const std::string& ccy) const { return locked_at(cash_, ccy); }

// A short side in long_short_mode is reported as a positive count, and a net short as a negative
// one. A position never opened reads as 0, like a closed one.
int64_t OkxFake::position(const std::string& inst_id, const std::string& pos_side) const {
  std::lock_guard lock(mu_);
  const auto it = positions_.find(inst_id + ":" + pos_side);
  return it == positions_.end() ? 0 : it->second.pos;
}

int OkxFake::cancel_after_window() const { return locked(cancel_after_).timeout_s(); }

std::size_t OkxFake::cancel_after_fired() const { return locked(cancel_after_).lapsed(); }

std::size_t OkxFake::cancel_after_requests() const { return locked(cancel_after_).requests(); }

std::size_t OkxFake::logged_in_private() const {
  std::size_t n = 0;
  for (const OkxStreamConn& c : stream_connections())
    n += c.open && c.logged_in && okx_link_of(c.target) == OkxLink::Private ? 1 : 0;
  return n;
}

std::size_t OkxFake::trade_links() const {
  std::size_t n = 0;
  for (const OkxStreamConn& c : stream_connections()) n += c.open && c.traded ? 1 : 0;
  return n;
}

// Links that carry trade ops share the path but are the trade faults' business.
void OkxFake::drop_private(bool block) {
  // The block is raised before the links are ended, so a client that reconnects at once already
  // meets it.
  if (block) private_blocked_.store(true);
  std::vector<std::size_t> traded;
  {
    // The indexes are copied under the lock, which is released before end_links runs. A link that
    // sends its first trade op after this copy is still treated as a plain private one.
    std::lock_guard lock(mu_);
    for (const auto& [index, c] : conns_) {
      if (c->traded) traded.push_back(index);
    }
  }
  end_links(false, [&](std::size_t i) {
    return std::find(traded.begin(), traded.end(), i) == traded.end() &&
           okx_link_of(servers_.ws().target(i)) == OkxLink::Private;
  });
}

// Ends exactly the links marked by answer_trade_op, whatever their path. With block set, a later
// trade op ends its own link until unblock is called.
void OkxFake::drop_trade(bool block) {
  if (block) trade_blocked_.store(true);
  std::vector<std::size_t> traded;
  {
    std::lock_guard lock(mu_);
    for (const auto& [index, c] : conns_) {
      if (c->traded) traded.push_back(index);
    }
  }
  end_links(false, [&](std::size_t i) {
    return std::find(traded.begin(), traded.end(), i) != traded.end();
  });
}

// Lifts both blocks together, whichever was set. Links already ended are not restored, so clients
// have to connect, log in and subscribe again.
void OkxFake::unblock() {
  private_blocked_.store(false);
  trade_blocked_.store(false);
}

}  // namespace quovix::test
