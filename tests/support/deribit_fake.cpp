/*
 * Plays a Deribit-like exchange for tests, with synthetic order books, JSON-RPC over a WebSocket
 * and a small REST surface. A call of step() moves the books, works out each one's changed levels
 * and trade once, and then renders them for the subscriptions held by the connections.
 * service_once() is the other driver: it answers the texts that came in, notes connections that
 * have ended and sends heartbeats. Both work on the same books and connections under mu_, and a
 * subscription remembers the last change_id it was sent so that its notifications form a chain.
 */
#include "support/deribit_fake.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <string_view>
#include <utility>

#include "support/deribit_fake_internal.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

namespace {

// The REST form of a refused parameter: no request id to echo, and HTTP status 400. Over the
// WebSocket the refuse lambda in answer() builds the same error with the caller's id.
FakeReply drb_invalid_param(const std::string& reason, const std::string& param, int64_t now) {
  return fake_json_reply(drb_error("", -32602, "Invalid params", reason, param, now), 400);
}

// A step's changed levels of one side with the action that names each: the level's first
// pending update holds what it was before the step.
std::vector<DrbLevel> drb_changed(const FakeBook& book, bool bid,
                                  const FakeBook::Changes& changes) {
  std::vector<DrbLevel> out;
  for (const auto& [p, q] : changes) {
    // Stays 0 when no pending update matches, which then reads as a level that did not exist
    // before the step.
    int64_t was = 0;
    for (const FakeBook::Update& u : book.pending) {
      if (u.bid == bid && u.price == p) {
        was = u.before;
        break;
      }
    }
    // A level going from 0 to 5 is "new", from 5 to 3 "change" and from 5 to 0 "delete".
    out.push_back({p, q, was == 0 ? "new" : q == 0 ? "delete" : "change"});
  }
  return out;
}

// Renders levels as [["new",price,amount],...], turning the book's tick and step counts into
// decimals. A size above 1 means something already follows the opening bracket, so a comma is due;
// no levels give "[]".
template <class Levels>
std::string drb_levels(const FakeBook& book, const Levels& levels) {
  std::string s = "[";
  for (const auto& l : levels) {
    if (s.size() > 1) s.push_back(',');
    s += std::string("[\"") + l.action + "\"," + drb_num(book.price(l.price)) + "," +
         drb_num(book.qty(l.amount)) + "]";
  }
  return s + "]";
}

// Gives a whole side the shape of a change list, each level marked "new", so that drb_levels can
// print snapshots and changes alike.
template <class Side>
std::vector<DrbLevel> drb_whole(const Side& side) {
  std::vector<DrbLevel> out;
  for (const auto& [p, q] : side) out.push_back({p, q, "new"});
  return out;
}

// "book.BTC-PERPETUAL.100ms" -> the kind, the instrument name and the interval; false for
// any other form.
bool drb_split_channel(const std::string& channel, std::string& prefix, std::string& name,
                       std::string& interval) {
  // In "book.BTC-PERPETUAL.100ms" the dots are at 4 and 18, so the name is the 13 characters from
  // 5. With one dot, first equals last and nothing is written to the outputs.
  const std::size_t first = channel.find('.');
  const std::size_t last = channel.rfind('.');
  if (first == std::string::npos || first == last) return false;
  prefix = channel.substr(0, first);
  name = channel.substr(first + 1, last - first - 1);
  interval = channel.substr(last + 1);
  // The three outputs are already set when this returns false, so a caller must not use them then.
  // "a.b.c.d" fails here because its middle part is "b.c".
  return !name.empty() && name.find('.') == std::string::npos;
}

// A string comes back without its quotes, anything else as its JSON text, so "abc" gives abc and
// 42 gives 42.
std::string drb_text(const simdjson::dom::element& e) {
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) return std::string(s);
  return simdjson::to_string(e);
}

// The params' members as name=value joined by '&', an array's strings joined by ','; no
// credential or token ever.
std::string drb_params(const simdjson::dom::element& params, bool secrets) {
  simdjson::dom::object obj;
  if (params.get_object().get(obj) != simdjson::SUCCESS) return {};
  std::string out;
  for (const auto [k, v] : obj) {
    // For public/auth this is an allow-list, so a member nobody foresaw stays out of the call log
    // too. The names below cover the other methods, where a token travels beside ordinary members.
    if (secrets && k != "grant_type") continue;
    if (k == "access_token" || k == "refresh_token" || k == "client_secret" || k == "client_id" ||
        k == "signature") {
      continue;
    }
    if (!out.empty()) out.push_back('&');
    out += std::string(k) + "=";
    // {"channels":["a","b"],"depth":1} becomes channels=a,b&depth=1.
    simdjson::dom::array a;
    if (v.get_array().get(a) == simdjson::SUCCESS) {
      bool first = true;
      for (const simdjson::dom::element x : a) {
        out += (first ? "" : ",") + drb_text(x);
        first = false;
      }
    } else {
      out += drb_text(v);
    }
  }
  return out;
}

}  // namespace

std::vector<DeribitFakeInstrument> deribit_fake_instruments() {
  DeribitFakeInstrument perp;
  perp.name = "BTC-PERPETUAL";
  perp.instrument_id = 124972;

  DeribitFakeInstrument dated = perp;
  dated.name = "BTC-27DEC30";
  // The copy of perp would otherwise carry the same id; 0 asks the constructor to allot one, here
  // 200001 as the second book.
  dated.instrument_id = 0;
  dated.settlement_period = "month";
  dated.tick_size = "2.5";
  dated.expiration_ms = 1924588800000;  // 2030-12-27T08:00:00Z
  dated.mid = "52000";

  DeribitFakeInstrument call;
  call.name = "BTC-27DEC30-100000-C";
  call.kind = "option";
  call.quote_currency = "BTC";
  call.settlement_period = "month";
  call.tick_size = "0.0001";
  call.tick_size_steps = {{"0.005", "0.0005"}};
  call.contract_size = "1.0";
  call.min_trade_amount = "0.1";
  call.option_type = "call";
  call.strike = "100000.0";
  call.expiration_ms = 1924588800000;
  // 0.12 lies above 0.005, so the listed grid there is 0.0005 and the mid is 240 of those ticks. A
  // book built on tick_size 0.0001 could quote prices off that grid.
  call.mid = "0.12";
  call.book_tick = "0.0005";  // the band above 0.005

  DeribitFakeInstrument eth;
  eth.name = "ETH-PERPETUAL";
  eth.currency = "ETH";
  eth.base_currency = "ETH";
  eth.settlement_currency = "ETH";
  eth.tick_size = "0.05";
  eth.contract_size = "1";
  eth.min_trade_amount = "1";
  eth.mid = "3000";
  eth.instrument_id = 124997;
  return {perp, dated, call, eth};
}

// The base is initialised before options_, so it reads its three settings before the move empties
// options.
DeribitFake::DeribitFake(DeribitFakeOptions options)
    : FakeExchange(options.tls, options.seed, options.clock_offset_ms),
      options_(std::move(options)) {
  if (options_.instruments.empty()) options_.instruments = deribit_fake_instruments();
  for (const auto& [currency, amount] : options_.balances) balances_[currency] = e8(amount);
  for (const DeribitFakeInstrument& i : options_.instruments) {
    auto b = std::make_unique<Book>();
    b->inst = i;
    // An empty book_tick or amount_step falls back to the listed tick size or minimum amount, so
    // an instrument sets them only when its book must move on another grid.
    if (b->inst.book_tick.empty()) b->inst.book_tick = i.tick_size;
    if (b->inst.amount_step.empty()) b->inst.amount_step = i.min_trade_amount;
    if (b->inst.instrument_id == 0) b->inst.instrument_id = 200000 + int64_t(books_.size());
    b->book.seed(b->inst.book_tick, b->inst.amount_step, fake_ticks(i.mid, b->inst.book_tick),
                 options_.levels);
    // The books' ids start a million apart, the third one at first_change_id + 2'000'000, so an id
    // mixed up between two instruments shows in a test.
    b->change_id = options_.first_change_id + uint64_t(books_.size()) * 1'000'000;
    books_.push_back(std::move(b));
  }
  // Last in the body, because the books and balances above are filled without taking mu_.
  start_threads(options_.pump_interval_ms);
}

// The body runs before the members are destroyed, so the servers are stopped while the books their
// requests read still exist.
DeribitFake::~DeribitFake() { servers_.stop(); }

std::string DeribitFake::rest_url() const {
  return servers_.http().url() + std::string(kDrbRestPrefix);
}

std::string DeribitFake::ws_url() const { return servers_.ws().url(kDrbWsPath); }

// Returns nullptr for an unknown name. It takes no lock itself, so change_id locks first.
// Subscriptions keep the returned pointer, which stays good as books_ grows because each Book is
// held by its own unique_ptr.
DeribitFake::Book* DeribitFake::book_of(const std::string& name) const {
  for (const auto& b : books_) {
    if (b->inst.name == name) return b.get();
  }
  return nullptr;
}

// ---- notifications ----------------------------------------------------------------------

// A snapshot of the whole book, or the change of this step's levels; an armed gap lands on
// the first change.
std::string DeribitFake::book_push(Sub& s, bool snapshot, int64_t now) {
  Book& b = *s.book;
  std::string data = "{\"type\":\"" + std::string(snapshot ? "snapshot" : "change") +
                     "\",\"timestamp\":" + std::to_string(now);
  // Only a change carries prev_change_id, which must equal the change_id this subscription was
  // last sent. After a snapshot at 1000, a step with 3 pending updates sends prev_change_id 1000
  // and change_id 1004.
  if (!snapshot) {
    uint64_t prev = s.last_change_id;
    if (b.gap) {
      // A change_id this subscription never saw: a step moves it by two at least.
      b.gap = false;
      // In that example an armed gap sends 1001, which is neither the old id nor the new one. The
      // flag is cleared by the first subscription served, so others on the same book get an
      // unbroken chain.
      prev = s.last_change_id + 1;
      gaps_sent_.fetch_add(1);
    }
    data += ",\"prev_change_id\":" + std::to_string(prev);
  }
  data += ",\"instrument_name\":" + drb_q(b.inst.name) +
          ",\"change_id\":" + std::to_string(b.change_id);
  if (snapshot) {
    data += ",\"bids\":" + drb_levels(b.book, drb_whole(b.book.bids)) +
            ",\"asks\":" + drb_levels(b.book, drb_whole(b.book.asks)) + "}";
    snapshots_sent_.fetch_add(1);
  } else {
    data += ",\"bids\":" + drb_levels(b.book, b.bid_delta) +
            ",\"asks\":" + drb_levels(b.book, b.ask_delta) + "}";
    changes_sent_.fetch_add(1);
  }
  // Recorded after a gapped change as well, so just one link is broken and the next change fits
  // again.
  s.last_change_id = b.change_id;
  return drb_notification(s.channel, data);
}

// The instrument's ticker from its book: the touch, a mark at the mid, an index a little
// below it; options add the underlying, implied volatilities and greeks, perpetuals their
// funding.
std::string DeribitFake::ticker_push(const Sub& s, int64_t now) {
  const Book& b = *s.book;
  const FakeBook& k = b.book;
  const int64_t tick = fake_unit_e8(k.tick);
  // Prices here are integers in units of 1e-8, so the arithmetic is exact. The dated future at its
  // starting mid of 52000 has 20800 ticks of 2.5, a mark of 52000 and an index of 51480.
  const int64_t mark = k.mid * tick;
  // A future's index sits 1% below its own mid; an option's underlying is the mark of the
  // first perpetual of its base currency.
  int64_t index = mark - mark / 100;
  if (b.option()) {
    index = 0;
    for (const auto& other : books_) {
      if (other->perpetual() && other->inst.base_currency == b.inst.base_currency) {
        index = other->book.mid * fake_unit_e8(other->book.tick);
        break;
      }
    }
    // Reached when the table has no perpetual of the option's base currency; without it the
    // underlying price would be sent as 0.
    if (index == 0) index = e8("50000");
  }
  // Both sides must hold at least one level here: the first entry of each is read as the touch.
  const auto bid = k.bids.begin();
  const auto ask = k.asks.begin();
  // The low and high lie 40 ticks from the mark and the price limits a fortieth of it. A mark of
  // 52000 with a tick of 2.5 gives 51900 to 52100 and 50700 to 53300.
  std::string d = "{\"timestamp\":" + std::to_string(now) +
                  ",\"stats\":{\"volume_usd\":1250000.0,\"volume\":25.5,\"price_change\":-0.35,"
                  "\"low\":" +
                  drb_e8(mark - 40 * tick) + ",\"high\":" + drb_e8(mark + 40 * tick) +
                  "},\"state\":" + drb_q(b.inst.state) + ",\"settlement_price\":" + drb_e8(mark) +
                  ",\"open_interest\":31250.0,\"min_price\":" + drb_e8(mark - mark / 40) +
                  ",\"max_price\":" + drb_e8(mark + mark / 40) + ",\"mark_price\":" + drb_e8(mark) +
                  ",\"last_price\":" + drb_e8(bid->first * tick);
  if (b.option()) {
    d += ",\"underlying_price\":" + drb_e8(index) + ",\"underlying_index\":\"index_price\"" +
         ",\"mark_iv\":55.5,\"bid_iv\":54.8,\"ask_iv\":56.2,\"interest_rate\":0.0" +
         ",\"greeks\":{\"vega\":212.9,\"theta\":-9.85,\"rho\":508.1,\"gamma\":0.00001,"
         "\"delta\":0.42}";
  } else if (b.perpetual()) {
    d += ",\"interest_value\":0.0,\"funding_8h\":0.00012,\"current_funding\":0.00001";
  }
  d += ",\"instrument_name\":" + drb_q(b.inst.name) + ",\"index_price\":" + drb_e8(index) +
       ",\"estimated_delivery_price\":" + drb_e8(index) +
       ",\"best_bid_price\":" + drb_num(k.price(bid->first)) +
       ",\"best_bid_amount\":" + drb_num(k.qty(bid->second)) +
       ",\"best_ask_price\":" + drb_num(k.price(ask->first)) +
       ",\"best_ask_amount\":" + drb_num(k.qty(ask->second)) + "}";
  tickers_sent_.fetch_add(1);
  return drb_notification(s.channel, d);
}

// One trade at the touch, one amount step, alternately bought and sold.
std::string DeribitFake::trade_push(Book& b, int64_t now) {
  const uint64_t id = ++trade_id_;
  // trade_id_ is shared by the books, so the sides alternate across them and not within each one.
  // With four books and no other ids drawn in between, a given book keeps the same side from round
  // to round.
  const bool sell = id % 2 == 0;  // a taker selling hits the bid
  const FakeBook& k = b.book;
  const int64_t p = sell ? k.bids.begin()->first : k.asks.begin()->first;
  const int64_t tick = fake_unit_e8(k.tick);
  // trade_seq counts per instrument while trade_id runs over the whole fake. The trade is dated
  // one millisecond before the notification's time.
  std::string t = "{\"trade_seq\":" + std::to_string(++b.trade_seq) + ",\"trade_id\":\"" +
                  std::to_string(id) + "\",\"timestamp\":" + std::to_string(now - 1) +
                  ",\"tick_direction\":" + std::to_string(sell ? 2 : 0) +
                  ",\"price\":" + drb_num(k.price(p)) + ",\"mark_price\":" + drb_e8(k.mid * tick) +
                  ",\"instrument_name\":" + drb_q(b.inst.name) +
                  ",\"index_price\":" + drb_e8(k.mid * tick - k.mid * tick / 100);
  if (b.option()) t += ",\"iv\":55.2";
  return t + ",\"direction\":\"" + (sell ? "sell" : "buy") + "\",\"amount\":" + drb_num(k.qty(1)) +
         "}";
}

std::size_t DeribitFake::step() {
  std::lock_guard lock(mu_);
  const int64_t now = server_time_ms();
  ++steps_;
  // Both cadences are decided once per step, so all subscriptions of a kind are treated alike in
  // it.
  const bool tickers = due(options_.ticker_every);
  const bool trades = due(options_.trade_every);
  for (auto& bp : books_) {
    Book& b = *bp;
    FakeBook::Changes bid_changes, ask_changes;
    b.changed = b.book.redraw(rng_, options_.levels, bid_changes, ask_changes);
    // drb_changed reads the updates redraw left in book.pending, so the deltas must be taken
    // before the next redraw.
    b.bid_delta = drb_changed(b.book, true, bid_changes);
    b.ask_delta = drb_changed(b.book, false, ask_changes);
    // Three pending updates move the id by 4. An unchanged book keeps its id, and its book
    // subscribers get nothing in this step.
    if (b.changed) b.change_id += 1 + b.book.pending.size();
    // Made once per book, so each subscriber gets the same trade with the same id. On a step
    // without trades the empty string also clears the previous one, which would otherwise be sent
    // again.
    b.trade = trades ? trade_push(b, now) : std::string();
  }
  std::size_t changes = 0;
  // Sending waits until all books have moved, because an option's ticker reads another book's mid
  // and would otherwise depend on the order of the table.
  send_subs(conns_, [&](const Conn&, Sub& s, std::string& bytes) {
    switch (s.kind) {
      case Sub::Kind::Book:
        if (s.book->changed) {
          bytes += book_push(s, false, now);
          // Counts notifications and not books: two subscriptions to one changed book add 2 to the
          // result.
          ++changes;
        }
        break;
      case Sub::Kind::Ticker:
        if (tickers) bytes += ticker_push(s, now);
        break;
      case Sub::Kind::Trades:
        if (!s.book->trade.empty()) {
          bytes += drb_notification(s.channel, "[" + s.book->trade + "]");
          trades_sent_.fetch_add(1);
        }
        break;
      case Sub::Kind::UserOrders:
      case Sub::Kind::UserTrades:
      case Sub::Kind::UserPortfolio:
        break;  // the account's own notifications, sent as it changes
    }
  });
  return changes;
}

void DeribitFake::drop_streams(bool with_reset) { end_links(with_reset); }

// The flag waits for the next change of that book; a snapshot sent in between does not use it up.
bool DeribitFake::change_gap(const std::string& name) {
  return arm([&] { return book_of(name); }, &Book::gap);
}

uint64_t DeribitFake::change_id(const std::string& name) const {
  std::lock_guard lock(mu_);
  const Book* b = book_of(name);
  // 0 stands for an unknown instrument.
  return b == nullptr ? 0 : b->change_id;
}

// ---- JSON-RPC over the WebSocket --------------------------------------------------------

// Takes the channels it can serve, in request order, and answers with them; each book
// taken gets its snapshot and each ticker its first notification right after the answer.
std::string DeribitFake::answer_subscribe(Conn& c, const std::string& id, bool subscribe,
                                          const std::vector<std::string>& channels, int64_t now,
                                          bool user) {
  std::vector<std::string> taken;
  std::string pushes;
  for (const std::string& channel : channels) {
    const auto held = std::find_if(c.subs.begin(), c.subs.end(),
                                   [&](const Sub& s) { return s.channel == channel; });
    // Unsubscribing a channel that is not held is no error; the channel is just missing from the
    // answer's list.
    if (!subscribe) {
      if (held != c.subs.end()) {
        c.subs.erase(held);
        taken.push_back(channel);
      }
      continue;
    }
    // A channel already held is confirmed without a second subscription or snapshot. Naming a new
    // book channel twice in one request lists it twice but sends one snapshot.
    if (held != c.subs.end()) {
      taken.push_back(channel);
      continue;
    }
    // Account channels need the private method. After a public subscribe they fall through to the
    // checks below, which take none of them, since "user" is not a prefix served there.
    if (user && channel.starts_with("user.")) {
      bool took = false;
      pushes += user_sub(c, channel, took);
      if (took) taken.push_back(channel);
      continue;
    }
    std::string prefix, name, interval;
    if (!drb_split_channel(channel, prefix, name, interval)) continue;
    // A channel of any other interval is left out of the answer, as are malformed names and
    // unknown instruments; the request itself still succeeds.
    if (interval != "100ms" && interval != "agg2") continue;
    Sub s;
    s.channel = channel;
    s.book = book_of(name);
    if (s.book == nullptr) continue;
    if (prefix == "book") {
      s.kind = Sub::Kind::Book;
      // Must run before s is moved into c.subs: it sets last_change_id, which the first change
      // sends as its prev_change_id.
      pushes += book_push(s, true, now);
    } else if (prefix == "ticker") {
      s.kind = Sub::Kind::Ticker;
      pushes += ticker_push(s, now);
    } else if (prefix == "trades") {
      s.kind = Sub::Kind::Trades;
    } else {
      continue;
    }
    c.subs.push_back(std::move(s));
    taken.push_back(channel);
  }
  std::string list = "[";
  for (const std::string& t : taken) list += (list.size() > 1 ? "," : "") + drb_q(t);
  return ws_text(drb_result(id, list + "]", now)) + pushes;
}

std::string DeribitFake::answer(Conn& c, const std::string& text, FakeCall& call) {
  const int64_t now = server_time_ms();
  call.method = "WS";
  // Stays in the call log for a text whose method cannot be read.
  call.path = "?";
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS) {
    call.status = -32700;
    return ws_text(drb_error("", -32700, "Parse error", "", "", now));
  }
  std::string id;
  simdjson::dom::element id_value;
  if (root.is_object() && root["id"].get(id_value) == simdjson::SUCCESS) {
    // Kept as JSON text, so an id is echoed in its own type: "7" with its quotes and 7 without.
    id = simdjson::to_string(id_value);
  }
  std::string_view method_view;
  if (!root.is_object() || root["method"].get_string().get(method_view) != simdjson::SUCCESS) {
    call.status = -32600;
    return ws_text(drb_error(id, -32600, "Invalid Request", "", "", now));
  }
  const std::string method(method_view);
  call.path = method;
  // Counted before faults and checks, so count_method includes refused requests.
  ++methods_[method];
  simdjson::dom::element params;
  const bool has_params = root["params"].get(params) == simdjson::SUCCESS;
  if (has_params) call.params = drb_params(params, method == "public/auth");
  // The id last: a test tells the rounds' requests apart by it.
  if (!id.empty()) call.params += (call.params.empty() ? "id=" : "&id=") + drb_text(id_value);
  const auto refuse = [&](int code, const std::string& message, const std::string& reason,
                          const std::string& param) {
    call.status = code;
    return ws_text(drb_error(id, code, message, reason, param, now));
  };

  for (auto f = method_faults_.begin(); f != method_faults_.end(); ++f) {
    if (f->method != method) continue;
    // Code and message are copied because the erase below ends the fault's life. With remaining at
    // 2, the first request leaves 1 and the second removes the fault. A faulted method has no
    // other effect on the connection's state.
    const int code = f->code;
    const std::string message = f->message;
    if (--f->remaining <= 0) method_faults_.erase(f);
    return refuse(code, message, "", "");
  }

  if (method == "public/test") {
    ++c.tests;
    // This is the reply heartbeats() waits for; while the flag stays set, the next due heartbeat
    // may close the connection.
    c.awaiting_test = false;
    return ws_text(drb_result(id, std::string("{\"version\":\"") + kVersion + "\"}", now));
  }
  if (method == "public/set_heartbeat") {
    double interval = 0;
    if (!has_params || params["interval"].get_double().get(interval) != simdjson::SUCCESS) {
      return refuse(-32602, "Invalid params", "missing", "interval");
    }
    if (interval < 10) return refuse(-32602, "Invalid params", "must be at least 10", "interval");
    // The fraction is dropped, so 10.9 is kept as 10. A value other than 0 also marks the
    // heartbeat as on.
    c.heartbeat_s = static_cast<int64_t>(interval);
    // heartbeat_ms lets a test run far shorter periods than the minimum of 10 seconds, while
    // heartbeat_s still reports what the client asked for.
    const int64_t period = options_.heartbeat_ms > 0 ? options_.heartbeat_ms : c.heartbeat_s * 1000;
    // Uses the clock service_once passes to heartbeats(); server_time_ms would not compare with
    // it. The first test_request comes a full period from now.
    c.next_heartbeat_ms = drb_steady_ms() + period;
    c.awaiting_test = false;
    return ws_text(drb_result(id, "\"ok\"", now));
  }
  if (method == "public/disable_heartbeat") {
    c.heartbeat_s = 0;
    c.awaiting_test = false;
    return ws_text(drb_result(id, "\"ok\"", now));
  }
  if (method == "public/get_time") return ws_text(drb_result(id, std::to_string(now), now));
  const bool subscribing = method == "public/subscribe" || method == "public/unsubscribe" ||
                           method == "private/subscribe" || method == "private/unsubscribe";
  if (subscribing && method.starts_with("private/")) {
    // The token is checked before the channel list, so a request wrong in both is refused for its
    // token. An empty string means it may go on.
    const std::string refused = token_refusal(id, has_params ? &params : nullptr, call, now);
    if (!refused.empty()) return refused;
  }
  if (subscribing) {
    simdjson::dom::array list;
    if (!has_params || params["channels"].get_array().get(list) != simdjson::SUCCESS) {
      return refuse(-32602, "Invalid params", "must be a list", "channels");
    }
    std::vector<std::string> channels;
    for (const simdjson::dom::element e : list) {
      std::string_view s;
      // One entry that is not a string refuses the whole request before any subscription has
      // changed, unlike an unknown channel name, which is merely skipped.
      if (e.get_string().get(s) != simdjson::SUCCESS) {
        return refuse(-32602, "Invalid params", "must be a list of strings", "channels");
      }
      channels.emplace_back(s);
    }
    // The slash matters: "public/unsubscribe" also ends in "subscribe", but not in "/subscribe".
    return answer_subscribe(c, id, method.ends_with("/subscribe"), channels, now,
                            method.starts_with("private/"));
  }
  if (method == "public/unsubscribe_all") {
    // Drops the account's channels along with the public ones, since they share the list.
    c.subs.clear();
    return ws_text(drb_result(id, "\"ok\"", now));
  }
  if (method == "public/auth") return answer_auth(c, id, has_params ? &params : nullptr, call, now);
  // The private subscribe methods were answered above and must stay there, as this prefix would
  // catch them too.
  if (method.starts_with("private/")) {
    return answer_private(c, id, method, has_params ? &params : nullptr, call, now);
  }
  return refuse(-32601, "Method not found", "", "");
}

// Every interval a test_request; one that the next finds unanswered ends the connection.
void DeribitFake::heartbeats(int64_t now_steady_ms) {
  for (auto& [index, c] : conns_) {
    if (c->heartbeat_s == 0 || now_steady_ms < c->next_heartbeat_ms) continue;
    if (!servers_.ws().open(index)) continue;
    // With a period of 10 seconds, a test_request sent at 10 and still open at 20 closes the
    // connection. If close_unanswered is off, requests simply go on.
    if (c->awaiting_test && options_.close_unanswered) {
      c->closed_unanswered = true;
      // Turns the heartbeat off, so a later pass cannot count the same close again.
      c->heartbeat_s = 0;
      unanswered_closes_.fetch_add(1);
      servers_.ws().close(index);
      continue;
    }
    const int64_t period =
        options_.heartbeat_ms > 0 ? options_.heartbeat_ms : c->heartbeat_s * 1000;
    // Counted from now and not from the missed due time, so a late pass sends one request and not
    // a burst to catch up.
    c->next_heartbeat_ms = now_steady_ms + period;
    c->awaiting_test = true;
    ++c->test_requests;
    test_requests_sent_.fetch_add(1);
    servers_.ws().send(
        index,
        ws_text(R"({"jsonrpc":"2.0","method":"heartbeat","params":{"type":"test_request"}})"));
  }
}

void DeribitFake::service_once() {
  take_texts(
      conns_, [](std::size_t i, Conn& c) { c.index = i; },
      [this](std::size_t i, Conn& c, const std::string& text) {
        FakeCall call;
        const std::string reply = answer(c, text, call);
        // Logged before the reply goes out, so a test that has received the reply finds the call
        // already recorded.
        calls_.add(std::move(call));
        send_open(i, reply);
        // Flushed after the reply, so what the request put in the outbox follows its own answer.
        flush_outbox();
      });
  std::lock_guard lock(mu_);
  // After their frames: an order sent just before the end is placed, then cancelled.
  const int64_t now = server_time_ms();
  for (auto& [index, c] : conns_) {
    if (c->gone || servers_.ws().open(index)) continue;
    // Set so that on_disconnect runs once for a connection, although later passes still find it
    // closed.
    c->gone = true;
    on_disconnect(*c, now);
  }
  flush_outbox();
  heartbeats(drb_steady_ms());
}

// Runs on the WsPeer's thread under its lock: touches nothing of the fake's state.
std::string DeribitFake::custom_upgrade(const std::string& request,
                                        const std::string& accept) const {
  return answer_upgrade(upgrade_path(request) == kDrbWsPath, false, accept);
}

std::vector<DeribitStreamConn> DeribitFake::stream_connections() const {
  // Copies the fields into rows of their own, so a test can look at them while the connections go
  // on changing.
  return stream_rows<DeribitStreamConn>(servers_.ws(), mu_, conns_,
                                        [](const Conn& from, DeribitStreamConn& c) {
                                          for (const Sub& s : from.subs) {
                                            c.channels.push_back(s.channel);
                                          }
                                          c.heartbeat_s = from.heartbeat_s;
                                          c.test_requests = from.test_requests;
                                          c.tests = from.tests;
                                          c.closed_unanswered = from.closed_unanswered;
                                          c.authed = from.authed;
                                          c.cancel_on_disconnect = from.cancel_on_disconnect;
                                        });
}

std::size_t DeribitFake::open_links() const { return count_open(stream_connections()); }

std::size_t DeribitFake::open_channels() const { return count_open_channels(stream_connections()); }

std::size_t DeribitFake::count_method(const std::string& method) const {
  return locked_at(methods_, method);
}

// ---- REST -------------------------------------------------------------------------------

FakeReply DeribitFake::error_reply(int code, const std::string& message, int status) {
  return fake_json_reply(drb_error("", code, message, "", "", fake_wall_ms()), status);
}

FakeReply DeribitFake::handle(const FakeRequest& request) {
  return logged_rest_reply(request, [&](const std::string& path, const std::string& query) {
    // Anything but GET is refused with status 400 before its path is looked at.
    return request.method == "GET" ? route(request, path, query)
                                   : drb_invalid_param("GET only", "method", server_time_ms());
  });
}

FakeReply DeribitFake::route(const FakeRequest& request, const std::string& path,
                             const std::string& query) {
  const int64_t now = server_time_ms();
  const std::string prefix(kDrbRestPrefix);
  if (path == prefix + "/public/get_time") {
    return fake_json_reply(drb_result("", std::to_string(now), now));
  }
  if (path == prefix + "/public/test") {
    return fake_json_reply(drb_result("", std::string("{\"version\":\"") + kVersion + "\"}", now));
  }
  if (path == prefix + "/public/get_instruments") {
    bool has_currency = false;
    const std::string currency = percent_decode(query_param(query, "currency", &has_currency));
    if (!has_currency || currency.empty()) return drb_invalid_param("missing", "currency", now);
    static const std::set<std::string> kCurrencies = {"BTC", "ETH", "USDC", "USDT", "EURR", "any"};
    // "any" is accepted as a value here and switches off the currency filter in instrument_rows.
    if (kCurrencies.count(currency) == 0) {
      return drb_invalid_param("must be one of the supported currencies", "currency", now);
    }
    bool has_kind = false;
    const std::string kind = percent_decode(query_param(query, "kind", &has_kind));
    static const std::set<std::string> kKinds = {"future", "option", "spot", "future_combo",
                                                 "option_combo"};
    // Leaving kind out selects all kinds, but "kind=" with nothing after it is refused, since the
    // empty string is not in the set.
    if (has_kind && kKinds.count(kind) == 0) return drb_invalid_param("wrong format", "kind", now);
    bool has_expired = false;
    const std::string expired = query_param(query, "expired", &has_expired);
    if (has_expired && expired != "true" && expired != "false") {
      return drb_invalid_param("must be a boolean", "expired", now);
    }
    // Nothing in the table has expired.
    std::lock_guard lock(mu_);
    const std::string rows = expired == "true" ? std::string() : instrument_rows(currency, kind);
    return fake_json_reply(drb_result("", "[" + rows + "]", now));
  }
  // The exact paths must be tested before this prefix, which turns any other public method into an
  // error with status 400.
  if (path.starts_with(prefix + "/public/")) {
    return fake_json_reply(drb_error("", -32601, "Method not found", "", "", now), 400);
  }
  if (path == prefix + "/private/cancel_all_by_instrument") {
    return rest_cancel_all(request, query, now);
  }
  // cancel_all_by_instrument is the one private method served over REST; the rest get 401 whatever
  // they carry.
  if (path.starts_with(prefix + "/private/")) {
    return fake_json_reply(drb_error("", 13009, "unauthorized", "", "", now), 401);
  }
  // Paths outside the API prefix get a plain 404 with no JSON-RPC error.
  FakeReply r;
  r.status = 404;
  r.reason = "Not Found";
  return r;
}

// Gives the rows without the enclosing brackets, in table order. The caller holds mu_. An empty
// kind matches all of them, and currency is compared with the instrument's currency, not its
// base_currency.
std::string DeribitFake::instrument_rows(const std::string& currency,
                                         const std::string& kind) const {
  std::string rows;
  for (const auto& b : books_) {
    if (currency != "any" && b->inst.currency != currency) continue;
    if (!kind.empty() && b->inst.kind != kind) continue;
    if (!rows.empty()) rows.push_back(',');
    rows += instrument_row(*b);
  }
  return rows;
}

// One row with the published member names; options carry their strike and type, futures
// their leverage and future_type.
std::string DeribitFake::instrument_row(const Book& b) const {
  const DeribitFakeInstrument& i = b.inst;
  const bool option = b.option();
  std::string steps = "[";
  for (const DeribitFakeTickStep& s : i.tick_size_steps) {
    steps += (steps.size() > 1 ? "," : "") + std::string("{\"above_price\":") + s.above_price +
             ",\"tick_size\":" + s.tick_size + "}";
  }
  steps += "]";
  // Prices and sizes are pasted in unquoted, so those strings must be valid JSON numbers: "2.5" is
  // sent as 2.5, and an empty one would break the row.
  std::string row = "{\"tick_size\":" + i.tick_size + ",\"tick_size_steps\":" + steps +
                    ",\"taker_commission\":" + (option ? "0.0003" : "0.0005");
  if (option) row += ",\"strike\":" + i.strike;
  // The price index joins the lowercased currencies, so BTC and USD give btc_usd.
  row += ",\"settlement_period\":" + drb_q(i.settlement_period) +
         ",\"settlement_currency\":" + drb_q(i.settlement_currency) +
         ",\"rfq\":false,\"quote_currency\":" + drb_q(i.quote_currency) + ",\"price_index\":" +
         drb_q(drb_lower(i.base_currency) + "_" + drb_lower(i.counter_currency));
  if (option) row += ",\"option_type\":" + drb_q(i.option_type);
  row += ",\"min_trade_amount\":" + i.min_trade_amount;
  if (!option) row += ",\"max_liquidation_commission\":0.0075,\"max_leverage\":50";
  row += ",\"maker_commission\":" + std::string(option ? "0.0003" : "0.0") +
         ",\"kind\":" + drb_q(i.kind) + ",\"is_active\":" + (i.is_active ? "true" : "false") +
         ",\"instrument_name\":" + drb_q(i.name) +
         ",\"instrument_id\":" + std::to_string(i.instrument_id) +
         ",\"instrument_type\":" + drb_q(i.instrument_type);
  if (!option) row += ",\"future_type\":" + drb_q(i.instrument_type);
  // Adding the id gives each instrument its own creation time that is the same in every run:
  // 124972 yields 1534242411972.
  row += ",\"expiration_timestamp\":" + std::to_string(i.expiration_ms) +
         ",\"creation_timestamp\":" + std::to_string(1'534'242'287'000LL + i.instrument_id) +
         ",\"counter_currency\":" + drb_q(i.counter_currency) +
         ",\"contract_size\":" + i.contract_size +
         ",\"block_trade_tick_size\":" + (option ? "0.0001" : "0.01") +
         ",\"block_trade_min_trade_amount\":" + (option ? "25" : "200000") +
         ",\"block_trade_commission\":0.00025" + ",\"base_currency\":" + drb_q(i.base_currency) +
         ",\"state\":" + drb_q(i.state) + "}";
  return row;
}

}  // namespace quovix::test
