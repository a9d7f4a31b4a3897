#include "support/nasdaq_fake.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <stdexcept>
#include <utility>

#include "support/glimpse_server.hpp"
#include "support/itch_writer.hpp"
#include "support/mold_publisher.hpp"
#include "support/ouch_server.hpp"
#include "support/rerequest_server.hpp"

namespace quovix::test {

namespace {

uint64_t nqf_be(std::string_view m, std::size_t at, std::size_t width) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(m[at + i]);
  return v;
}

void nqf_put(std::string& m, std::size_t at, uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    m[at + i] = static_cast<char>(static_cast<uint8_t>(v >> (8 * (width - 1 - i))));
  }
}

void nqf_text(std::string& m, std::size_t at, std::string_view text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) m[at + i] = i < text.size() ? text[i] : ' ';
}

std::string nqf_stock8(std::string_view stock) {
  std::string s(stock.substr(0, 8));
  s.resize(8, ' ');
  return s;
}

// A reply of len bytes with its type and timestamp.
std::string nqf_reply(char type, std::size_t len, uint64_t ts) {
  std::string m(len, '\0');
  m[0] = type;
  nqf_put(m, 1, ts, 8);
  return m;
}

// A TagValue chain: every element's length byte non-zero and inside the appendage.
bool nqf_chain_ok(std::string_view a) {
  std::size_t at = 0;
  while (at < a.size()) {
    const std::size_t len = static_cast<uint8_t>(a[at]);
    if (len == 0 || at + 1 + len > a.size()) return false;
    at += 1 + len;
  }
  return true;
}

// The value of tag in a well-formed chain, or empty.
std::string_view nqf_tag(std::string_view a, uint8_t tag) {
  std::size_t at = 0;
  while (at < a.size()) {
    const std::size_t len = static_cast<uint8_t>(a[at]);
    if (static_cast<uint8_t>(a[at + 1]) == tag) return a.substr(at + 2, len - 1);
    at += 1 + len;
  }
  return {};
}

// Days since 1970-01-01 of a Gregorian date, and back (H. Hinnant's civil algorithms).
int64_t nqf_days(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

int64_t nqf_year_of(int64_t days) {
  const int64_t z = days + 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

// The n-th Sunday of a month, as days since 1970-01-01 (a Thursday).
int64_t nqf_sunday(int64_t y, int64_t m, int64_t n) {
  const int64_t first = nqf_days(y, m, 1);
  const int64_t weekday = (first + 4) % 7;  // 0 = Sunday
  return first + (7 - weekday) % 7 + 7 * (n - 1);
}

// The exchange counts from New York midnight. The fake keeps its own reading of the US
// rule (daylight time from 02:00 on March's second Sunday to 02:00 on November's first)
// rather than the tz database the adapter reads.
uint64_t nqf_wall_since_midnight() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  constexpr int64_t kDay = 86'400;
  const int64_t s = t.tv_sec;
  const int64_t y = nqf_year_of(s / kDay);
  const int64_t dst_from = nqf_sunday(y, 3, 2) * kDay + 7 * 3600;  // 02:00 EST
  const int64_t dst_to = nqf_sunday(y, 11, 1) * kDay + 6 * 3600;   // 02:00 EDT
  const int64_t local = s + (s >= dst_from && s < dst_to ? -4 : -5) * 3600;
  return static_cast<uint64_t>(local % kDay) * 1'000'000'000ULL +
         static_cast<uint64_t>(t.tv_nsec);
}

std::string nqf_str(const itch::Message& m) { return std::string(m.begin(), m.end()); }

}  // namespace

// ---- model ----

NasdaqModel::NasdaqModel(NasdaqModelConfig config)
    : config_(std::move(config)), next_reference_(config_.first_reference), rng_(config_.seed) {
  if (config_.symbols.empty()) throw std::invalid_argument("nasdaq fake: no symbols");
  if (config_.tick == 0 || config_.lot == 0) {
    throw std::invalid_argument("nasdaq fake: tick and lot must be above 0");
  }
  std::set<std::string> stocks;
  std::set<uint16_t> locates;
  for (const NasdaqSymbol& s : config_.symbols) {
    if (s.stock.empty() || s.stock.size() > 8 || !stocks.insert(s.stock).second) {
      throw std::invalid_argument("nasdaq fake: bad or repeated stock '" + s.stock + "'");
    }
    if (s.locate == 0 || !locates.insert(s.locate).second) {
      throw std::invalid_argument("nasdaq fake: bad or repeated locate for " + s.stock);
    }
    const uint64_t margin = static_cast<uint64_t>(config_.tick) *
                            (static_cast<uint64_t>(config_.max_walk_ticks) +
                             static_cast<uint64_t>(std::max(config_.levels, 0)) + 1);
    if (s.mid % config_.tick != 0 || s.mid <= margin || s.mid > 0x7FFF'0000U) {
      throw std::invalid_argument("nasdaq fake: the mid of " + s.stock +
                                  " must be a multiple of the tick, clear of 0");
    }
    symbols_.push_back({s, s.mid});
  }
  const uint64_t ts = now();
  emit(itch::system_event(ts, 'O'));
  for (const SymbolState& s : symbols_) {
    emit(itch::stock_directory(s.symbol.locate, ts, s.symbol.stock, config_.lot));
  }
  emit(itch::system_event(ts, 'S'));
  emit(itch::system_event(ts, 'Q'));
  for (const SymbolState& s : symbols_) {
    for (int k = 1; k <= config_.levels; ++k) {
      for (const char side : {'B', 'S'}) {
        NasdaqOrder o;
        o.locate = s.symbol.locate;
        o.side = side;
        o.price = side == 'B' ? s.symbol.mid - static_cast<uint32_t>(k) * config_.tick
                              : s.symbol.mid + static_cast<uint32_t>(k) * config_.tick;
        o.shares = config_.lot * static_cast<uint32_t>(1 + random(5));
        add_order(o);
      }
    }
  }
}

uint64_t NasdaqModel::now() const {
  return config_.clock ? config_.clock() : nqf_wall_since_midnight();
}

uint64_t NasdaqModel::random(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

void NasdaqModel::emit(std::vector<uint8_t> message) {
  pending_.push_back(nqf_str(message));
  ++next_sequence_;
}

std::vector<std::string> NasdaqModel::take_itch() {
  std::vector<std::string> out;
  out.swap(pending_);
  return out;
}

NasdaqSnapshot NasdaqModel::snapshot() const {
  NasdaqSnapshot snap;
  const uint64_t ts = now();
  for (const SymbolState& s : symbols_) {
    snap.messages.push_back(
        nqf_str(itch::stock_directory(s.symbol.locate, ts, s.symbol.stock, config_.lot)));
  }
  // By reference: a replace takes a new one, so this is time priority within a level.
  for (const auto& [ref, o] : orders_) {
    snap.messages.push_back(nqf_str(itch::add_order(o.locate, ts, ref, o.side, o.shares,
                                                    symbol_at(o.locate)->symbol.stock, o.price)));
  }
  snap.end_sequence = next_sequence_;
  return snap;
}

const NasdaqModel::SymbolState* NasdaqModel::symbol_for(std::string_view stock8) const {
  for (const SymbolState& s : symbols_) {
    if (nqf_stock8(s.symbol.stock) == stock8) return &s;
  }
  return nullptr;
}

const NasdaqModel::SymbolState* NasdaqModel::symbol_at(uint16_t locate) const {
  for (const SymbolState& s : symbols_) {
    if (s.symbol.locate == locate) return &s;
  }
  return nullptr;
}

uint32_t NasdaqModel::best(uint16_t locate, char side) const {
  uint32_t b = 0;
  for (const auto& [ref, o] : orders_) {
    if (o.locate != locate || o.side != side) continue;
    if (b == 0 || (side == 'B' ? o.price > b : o.price < b)) b = o.price;
  }
  return b;
}

// True when an order at price would trade with the other side (except: an order replaced).
bool NasdaqModel::crosses(uint16_t locate, char side, uint32_t price, uint64_t except) const {
  for (const auto& [ref, o] : orders_) {
    if (ref == except || o.locate != locate || o.side == side) continue;
    if (side == 'B' ? price >= o.price : price <= o.price) return true;
  }
  return false;
}

uint64_t NasdaqModel::add_order(NasdaqOrder order) {
  order.reference = next_reference_++;
  emit(itch::add_order(order.locate, now(), order.reference, order.side, order.shares,
                       symbol_at(order.locate)->symbol.stock, order.price));
  if (order.session) by_user_ref_[order.user_ref] = order.reference;
  orders_[order.reference] = order;
  return order.reference;
}

std::string NasdaqModel::system_event(char code) const {
  std::string m = nqf_reply('S', ouch::kSystemEventLen, now());
  m[9] = code;
  return m;
}

std::string NasdaqModel::rejected(uint32_t user_ref, uint16_t reason, std::string_view clordid) {
  ++counters_.rejected;
  std::string m = nqf_reply('J', ouch::kRejectedLen, now());
  nqf_put(m, 9, user_ref, 4);
  nqf_put(m, 13, reason, 2);
  nqf_text(m, 15, clordid, 14);
  return m;
}

std::vector<std::string> NasdaqModel::on_ouch(std::string_view m) {
  if (m.empty()) {
    ++counters_.unknown;
    return {};
  }
  switch (m[0]) {
    case 'O':
      return enter(m);
    case 'U':
      return replace(m);
    case 'X':
      return cancel(m);
    default:
      ++counters_.unknown;
      return {};
  }
}

std::vector<std::string> NasdaqModel::enter(std::string_view m) {
  if (m.size() < ouch::kEnterLen) {
    return {rejected(m.size() >= 5 ? static_cast<uint32_t>(nqf_be(m, 1, 4)) : 0,
                     ouch::kProcessingError, {})};
  }
  const auto user_ref = static_cast<uint32_t>(nqf_be(m, 1, 4));
  const char side = m[5];
  const auto shares = static_cast<uint32_t>(nqf_be(m, 6, 4));
  const std::string_view stock8 = m.substr(10, 8);
  const uint64_t price = nqf_be(m, 18, 8);
  const char tif = m[26];
  const std::string_view clordid = m.substr(31, 14);
  const std::size_t app_len = nqf_be(m, 45, 2);
  const std::string_view appendage = m.substr(ouch::kEnterLen);
  if (appendage.size() != app_len || !nqf_chain_ok(appendage) || user_ref == 0 ||
      user_ref <= max_user_ref_ || tif < '0' || tif > '6') {
    return {rejected(user_ref, ouch::kProcessingError, clordid)};
  }
  max_user_ref_ = user_ref;
  if (side != 'B' && side != 'S' && side != 'T' && side != 'E') {
    return {rejected(user_ref, ouch::kInvalidSide, clordid)};
  }
  const SymbolState* sym = symbol_for(stock8);
  if (sym == nullptr) return {rejected(user_ref, ouch::kInvalidSymbol, clordid)};
  if (shares == 0 || shares > config_.max_shares) {
    return {rejected(user_ref, ouch::kInvalidQuantity, clordid)};
  }
  if (price == 0 || price > 0x7FFF'FFFFU || price % config_.tick != 0) {
    return {rejected(user_ref, ouch::kInvalidPrice, clordid)};
  }
  const std::string_view min_qty = nqf_tag(appendage, 3);
  if (!min_qty.empty() && (min_qty.size() != 4 || nqf_be(min_qty, 0, 4) > shares)) {
    return {rejected(user_ref, ouch::kInvalidMinQuantity, clordid)};
  }
  const char book_side = side == 'B' ? 'B' : 'S';
  const auto px = static_cast<uint32_t>(price);
  // Nothing here trades on entry: an order that would is refused instead.
  if (crosses(sym->symbol.locate, book_side, px)) {
    return {rejected(user_ref, ouch::kCrossedMarket, clordid)};
  }
  const bool immediate = tif == '3';  // IOC (and FOK, IOC with MinQty): nothing to meet
  uint64_t reference = next_reference_;
  if (immediate) {
    ++next_reference_;
  } else {
    NasdaqOrder o;
    o.locate = sym->symbol.locate;
    o.side = book_side;
    o.shares = shares;
    o.price = px;
    o.session = true;
    o.user_ref = user_ref;
    o.capacity = m[28];
    o.cross_type = m[30];
    o.clordid = std::string(clordid);
    reference = add_order(o);
  }
  ++counters_.accepted;
  std::string r = nqf_reply('A', ouch::kAcceptedFixed + 2, now());
  nqf_put(r, 9, user_ref, 4);
  r[13] = side;
  nqf_put(r, 14, shares, 4);
  nqf_text(r, 18, stock8, 8);
  nqf_put(r, 26, price, 8);
  r[34] = tif;
  r[35] = m[27];
  nqf_put(r, 36, reference, 8);
  r[44] = m[28];
  r[45] = m[29];
  r[46] = m[30];
  r[47] = immediate ? 'D' : 'L';
  nqf_text(r, 48, clordid, 14);
  nqf_put(r, ouch::kAcceptedFixed, app_len, 2);
  r.append(appendage);  // the optional fields come back as they were sent
  return {r};
}

std::vector<std::string> NasdaqModel::replace(std::string_view m) {
  if (m.size() < ouch::kReplaceLen) {
    return {rejected(m.size() >= 9 ? static_cast<uint32_t>(nqf_be(m, 5, 4)) : 0,
                     ouch::kProcessingError, {})};
  }
  const auto original = static_cast<uint32_t>(nqf_be(m, 1, 4));
  const auto user_ref = static_cast<uint32_t>(nqf_be(m, 5, 4));
  const auto shares = static_cast<uint32_t>(nqf_be(m, 9, 4));
  const uint64_t price = nqf_be(m, 13, 8);
  const std::string_view clordid = m.substr(24, 14);
  const std::size_t app_len = nqf_be(m, 38, 2);
  const std::string_view appendage = m.substr(ouch::kReplaceLen);
  if (appendage.size() != app_len || !nqf_chain_ok(appendage) || user_ref == 0 ||
      user_ref <= max_user_ref_) {
    return {rejected(user_ref, ouch::kProcessingError, clordid)};
  }
  max_user_ref_ = user_ref;
  const auto found = by_user_ref_.find(original);
  if (found == by_user_ref_.end()) return {rejected(user_ref, ouch::kReplaceNotAllowed, clordid)};
  NasdaqOrder& old = orders_.at(found->second);
  if (shares == 0 || shares > config_.max_shares) {
    return {rejected(user_ref, ouch::kInvalidQuantity, clordid)};
  }
  if (price == 0 || price > 0x7FFF'FFFFU || price % config_.tick != 0) {
    return {rejected(user_ref, ouch::kInvalidPrice, clordid)};
  }
  const auto px = static_cast<uint32_t>(price);
  if (crosses(old.locate, old.side, px, old.reference)) {
    return {rejected(user_ref, ouch::kCrossedMarket, clordid)};
  }
  NasdaqOrder next = old;
  next.reference = next_reference_++;
  next.user_ref = user_ref;
  next.shares = shares;
  next.price = px;
  next.filled = 0;
  next.clordid = std::string(clordid);
  emit(itch::order_replace(old.locate, now(), old.reference, next.reference, shares, px));
  const uint64_t old_reference = old.reference;
  const char wire_side = old.side;
  orders_.erase(old_reference);
  by_user_ref_.erase(original);
  orders_[next.reference] = next;
  by_user_ref_[user_ref] = next.reference;
  ++counters_.replaced;

  std::string r = nqf_reply('U', ouch::kReplacedFixed + 2, now());
  nqf_put(r, 9, original, 4);
  nqf_put(r, 13, user_ref, 4);
  r[17] = wire_side;
  nqf_put(r, 18, shares, 4);
  nqf_text(r, 22, nqf_stock8(symbol_at(next.locate)->symbol.stock), 8);
  nqf_put(r, 30, price, 8);
  r[38] = m[21];
  r[39] = m[22];
  nqf_put(r, 40, next.reference, 8);
  r[48] = next.capacity;
  r[49] = m[23];
  r[50] = next.cross_type;
  r[51] = 'L';
  nqf_text(r, 52, clordid, 14);
  nqf_put(r, ouch::kReplacedFixed, 0, 2);
  return {r};
}

std::vector<std::string> NasdaqModel::cancel(std::string_view m) {
  const auto user_ref = m.size() >= 5 ? static_cast<uint32_t>(nqf_be(m, 1, 4)) : 0;
  const auto found = by_user_ref_.find(user_ref);
  if (m.size() < ouch::kCancelLen || m.size() != ouch::kCancelLen + nqf_be(m, 9, 2) ||
      found == by_user_ref_.end()) {
    ++counters_.cancel_rejects;
    std::string r = nqf_reply('I', ouch::kCancelRejectLen, now());
    nqf_put(r, 9, user_ref, 4);
    return {r};
  }
  const auto leave = static_cast<uint32_t>(nqf_be(m, 5, 4));
  NasdaqOrder& o = orders_.at(found->second);
  if (leave >= o.shares) return {};  // nothing to take off
  const uint32_t taken = o.shares - leave;
  if (leave == 0) {
    emit(itch::order_delete(o.locate, now(), o.reference));
    orders_.erase(o.reference);
    by_user_ref_.erase(found);
  } else {
    emit(itch::order_cancel(o.locate, now(), o.reference, taken));
    o.shares = leave;
  }
  ++counters_.canceled;
  std::string r = nqf_reply('C', ouch::kCanceledLen, now());
  nqf_put(r, 9, user_ref, 4);
  nqf_put(r, 13, taken, 4);
  r[17] = ouch::kCancelUser;
  return {r};
}

NasdaqFill NasdaqModel::execute(uint32_t user_ref, uint32_t shares,
                                std::vector<std::string>& replies) {
  NasdaqFill fill;
  if (user_ref == 0 && !by_user_ref_.empty()) user_ref = by_user_ref_.rbegin()->first;
  const auto found = by_user_ref_.find(user_ref);
  if (found == by_user_ref_.end()) return fill;
  NasdaqOrder& o = orders_.at(found->second);
  if (shares == 0 || shares > o.shares) shares = o.shares;
  fill.done = true;
  fill.user_ref = user_ref;
  fill.reference = o.reference;
  fill.stock = symbol_at(o.locate)->symbol.stock;
  fill.side = o.side;
  fill.price = o.price;
  fill.shares = shares;
  fill.match = next_match_++;
  emit(itch::order_executed(o.locate, now(), o.reference, shares, fill.match));
  o.shares -= shares;
  o.filled += shares;
  fill.remaining = o.shares;
  if (o.shares == 0) {
    orders_.erase(o.reference);
    by_user_ref_.erase(found);
  }
  ++counters_.executions;
  std::string r = nqf_reply('E', ouch::kExecutedFixed + 2, now());
  nqf_put(r, 9, user_ref, 4);
  nqf_put(r, 13, shares, 4);
  nqf_put(r, 17, fill.price, 8);
  r[25] = 'A';  // the session's orders rest, so they add liquidity
  nqf_put(r, 26, fill.match, 8);
  nqf_put(r, ouch::kExecutedFixed, 0, 2);
  replies.push_back(std::move(r));
  return fill;
}

std::vector<std::string> NasdaqModel::cancel_session() {
  std::vector<std::string> replies;
  for (const auto& [user_ref, reference] : by_user_ref_) {
    const NasdaqOrder& o = orders_.at(reference);
    emit(itch::order_delete(o.locate, now(), reference));
    std::string r = nqf_reply('C', ouch::kCanceledLen, now());
    nqf_put(r, 9, user_ref, 4);
    nqf_put(r, 13, o.shares, 4);
    r[17] = ouch::kCancelSystem;
    replies.push_back(std::move(r));
    orders_.erase(reference);
    ++counters_.canceled;
  }
  by_user_ref_.clear();
  return replies;
}

std::vector<uint64_t> NasdaqModel::background_of(uint16_t locate, char side) const {
  std::vector<uint64_t> refs;
  for (const auto& [ref, o] : orders_) {
    if (!o.session && o.locate == locate && (side == 0 || o.side == side)) refs.push_back(ref);
  }
  return refs;
}

void NasdaqModel::step() {
  if (config_.levels <= 0) return;
  SymbolState& s = symbols_[random(symbols_.size())];
  const uint16_t locate = s.symbol.locate;
  const uint32_t tick = config_.tick;
  const auto levels = static_cast<uint64_t>(config_.levels);
  const char side = random(2) == 0 ? 'B' : 'S';
  std::vector<uint64_t> mine = background_of(locate, side);
  const uint64_t roll = random(100);
  const auto level_price = [&](char sd) {
    const uint32_t k = static_cast<uint32_t>(1 + random(levels));
    return sd == 'B' ? s.symbol.mid - k * tick : s.symbol.mid + k * tick;
  };
  // A thin side gets liquidity first; a full one loses some.
  const bool thin = mine.size() < levels;
  const bool full = mine.size() >= 3 * levels;
  if (thin || (roll < 40 && !full)) {
    const uint32_t price = level_price(side);
    if (!crosses(locate, side, price)) {
      NasdaqOrder o;
      o.locate = locate;
      o.side = side;
      o.price = price;
      o.shares = config_.lot * static_cast<uint32_t>(1 + random(5));
      add_order(o);
    }
    return;
  }
  if (roll < 85 || full) {
    NasdaqOrder& o = orders_.at(mine[random(mine.size())]);
    if (roll < 55 && o.shares > config_.lot) {
      emit(itch::order_cancel(locate, now(), o.reference, config_.lot));
      o.shares -= config_.lot;
    } else if (roll < 72 || full) {
      emit(itch::order_delete(locate, now(), o.reference));
      orders_.erase(o.reference);
    } else {
      const uint32_t price = level_price(side);
      if (crosses(locate, side, price, o.reference)) return;
      const uint64_t reference = next_reference_++;
      const uint32_t shares = config_.lot * static_cast<uint32_t>(1 + random(5));
      emit(itch::order_replace(locate, now(), o.reference, reference, shares, price));
      NasdaqOrder next = o;
      next.reference = reference;
      next.shares = shares;
      next.price = price;
      orders_.erase(o.reference);
      orders_[reference] = next;
    }
    return;
  }
  if (roll < 93) {
    // An incoming order takes from the best background order when nothing of the session's
    // stands ahead of it.
    const uint32_t top = best(locate, side);
    uint64_t first = 0;
    for (const uint64_t ref : mine) {
      if (orders_.at(ref).price == top) {
        first = ref;
        break;
      }
    }
    if (first == 0) return;
    NasdaqOrder& o = orders_.at(first);
    const uint32_t shares = std::min(o.shares, config_.lot);
    emit(itch::order_executed(locate, now(), first, shares, next_match_++));
    o.shares -= shares;
    if (o.shares == 0) orders_.erase(first);
    return;
  }
  if (roll < 97) {
    emit(itch::trade(locate, now(), 0, side, config_.lot, s.symbol.stock, s.symbol.mid,
                     next_match_++));
    return;
  }
  const uint32_t walk = config_.max_walk_ticks * tick;
  if (side == 'B' && s.symbol.mid + tick <= s.start_mid + walk) s.symbol.mid += tick;
  if (side == 'S' && s.symbol.mid >= s.start_mid - walk + tick) s.symbol.mid -= tick;
}

std::vector<NasdaqOrder> NasdaqModel::book() const {
  std::vector<NasdaqOrder> out;
  for (const auto& [ref, o] : orders_) out.push_back(o);
  return out;
}

std::vector<NasdaqOrder> NasdaqModel::session_orders() const {
  std::vector<NasdaqOrder> out;
  for (const auto& [user_ref, ref] : by_user_ref_) out.push_back(orders_.at(ref));
  return out;
}

// ---- the exchange on loopback ----

namespace {

// A port free for UDP on both line addresses (unicast) or on any address (multicast).
uint16_t nqf_free_line_port(const std::string& a, const std::string& b) {
  const auto bind_udp = [](const std::string& address, uint16_t port, uint16_t* got) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    in_addr addr{};
    const bool unicast =
        ::inet_pton(AF_INET, address.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 28) != 14;
    sa.sin_addr.s_addr = unicast ? addr.s_addr : htonl(INADDR_ANY);
    socklen_t len = sizeof sa;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
    if (ok && got != nullptr) *got = ntohs(sa.sin_port);
    ::close(fd);
    return ok;
  };
  for (int attempt = 0; attempt < 50; ++attempt) {
    uint16_t port = 0;
    if (!bind_udp(a, 0, &port)) break;
    if (b.empty() || bind_udp(b, port, nullptr)) return port;
  }
  throw std::runtime_error("nasdaq fake: no UDP port free on " + a + " and " + b);
}

}  // namespace

NasdaqFake::NasdaqFake(NasdaqFakeOptions options)
    : options_(std::move(options)), model_(options_.model) {
  line_port_ = options_.line_port != 0 ? options_.line_port
                                       : nqf_free_line_port(options_.line_a, options_.line_b);
  MoldPublisherConfig mold;
  mold.session = options_.mold_session;
  mold.line_a = {options_.line_a, line_port_};
  mold.line_b = {options_.line_b, line_port_};
  mold.messages_per_packet = options_.messages_per_packet;
  mold.multicast_interface = options_.multicast_interface;
  mold.heartbeat_interval = std::chrono::seconds(1);
  if (!options_.line_source.empty()) mold.source = options_.line_source;
  if (options_.lines_netns.empty()) {
    publisher_ = std::make_unique<MoldPublisher>(mold);
  } else {
    // The publisher's socket is made inside the other namespace and stays there.
    const std::string path = "/var/run/netns/" + options_.lines_netns;
    const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (target < 0 || home < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      if (target >= 0) ::close(target);
      if (home >= 0) ::close(home);
      throw std::runtime_error("nasdaq fake: cannot enter network namespace " +
                               options_.lines_netns);
    }
    try {
      publisher_ = std::make_unique<MoldPublisher>(mold);
    } catch (...) {
      (void)::setns(home, CLONE_NEWNET);
      ::close(target);
      ::close(home);
      throw;
    }
    const bool back = ::setns(home, CLONE_NEWNET) == 0;
    ::close(target);
    ::close(home);
    if (!back) throw std::runtime_error("nasdaq fake: cannot return to its network namespace");
  }
  rerequest_ = std::make_unique<RerequestServer>(publisher_->history());
  glimpse_ = std::make_unique<GlimpseServer>(options_.glimpse_username, options_.glimpse_password,
                                             options_.lifetime);
  OuchServer::Hooks hooks;
  hooks.on_message = [this](std::string_view m) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> replies = model_.on_ouch(m);
    publish_locked();
    return replies;
  };
  hooks.on_connection_ended = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> replies = model_.cancel_session();
    publish_locked();
    return replies;
  };
  ouch_ = std::make_unique<OuchServer>(options_.ouch_username, options_.ouch_password,
                                       std::move(hooks), options_.ouch_session, options_.lifetime);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ouch_->send_replies({model_.system_event('S')});
    publish_locked();
  }
  glimpse_->start();
  ouch_->start();
}

NasdaqFake::~NasdaqFake() {
  stop_pump();
  ouch_->stop();
  glimpse_->stop();
  rerequest_->stop();
  publisher_->stop();
}

uint16_t NasdaqFake::rerequest_port() const { return rerequest_->port(); }
uint16_t NasdaqFake::glimpse_port() const { return glimpse_->port(); }
uint16_t NasdaqFake::ouch_port() const { return ouch_->port(); }

void NasdaqFake::publish_locked() {
  std::vector<std::string> messages = model_.take_itch();
  if (messages.empty()) return;
  // The snapshot goes first: it already holds these messages and names the sequence after
  // them, so a client that logs in now skips them on the lines instead of missing them.
  NasdaqSnapshot snap = model_.snapshot();
  glimpse_->set_snapshot(std::move(snap.messages), snap.end_sequence);
  publisher_->publish(messages);
  published_ += messages.size();
}

void NasdaqFake::publish() {
  std::lock_guard<std::mutex> lock(mu_);
  publish_locked();
}

void NasdaqFake::end_hole_locked(bool force) {
  if (!hole_open_) return;
  if (force || glimpse_->snapshots_completed() > hole_snapshots_ ||
      std::chrono::steady_clock::now() >= hole_until_) {
    rerequest_->set_mode(RerequestMode::full);
    hole_open_ = false;
  }
}

void NasdaqFake::pump_once() {
  ouch_->check_ended();
  std::lock_guard<std::mutex> lock(mu_);
  end_hole_locked(false);
  for (int i = 0; i < options_.steps_per_pump; ++i) model_.step();
  publish_locked();
}

void NasdaqFake::start_pump(int pump_ms) {
  stop_pump();
  {
    std::lock_guard<std::mutex> lock(pump_mu_);
    pump_stop_ = false;
  }
  pump_ = std::thread([this, pump_ms] {
    std::unique_lock<std::mutex> lock(pump_mu_);
    while (!pump_stop_) {
      lock.unlock();
      pump_once();
      lock.lock();
      pump_cv_.wait_for(lock, std::chrono::milliseconds(pump_ms), [this] { return pump_stop_; });
    }
  });
}

void NasdaqFake::stop_pump() {
  {
    std::lock_guard<std::mutex> lock(pump_mu_);
    pump_stop_ = true;
  }
  pump_cv_.notify_all();
  if (pump_.joinable()) pump_.join();
}

NasdaqFill NasdaqFake::fill(uint32_t user_ref, uint32_t shares) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> replies;
  const NasdaqFill f = model_.execute(user_ref, shares, replies);
  ouch_->send_replies(replies);
  publish_locked();
  return f;
}

void NasdaqFake::drop_packets(bool a, bool b, uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  publish_locked();  // what is waiting goes out first: the faults hit packets still to come
  const uint64_t first = publisher_->packets_built();
  MoldFault fault;
  fault.drop_a = a;
  fault.drop_b = b;
  for (uint64_t i = 0; i < n; ++i) publisher_->script(first + i, fault);
}

uint64_t NasdaqFake::hole(uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  publish_locked();
  const uint64_t per = options_.messages_per_packet;
  const uint64_t packets = (n + per - 1) / per;
  const uint64_t first = publisher_->packets_built();
  MoldFault fault;
  fault.drop_a = true;
  fault.drop_b = true;
  for (uint64_t i = 0; i < packets; ++i) publisher_->script(first + i, fault);
  rerequest_->set_mode(RerequestMode::none);
  hole_open_ = true;
  hole_snapshots_ = glimpse_->snapshots_completed();
  hole_until_ = std::chrono::steady_clock::now() + options_.hole_limit;
  return packets;
}

NasdaqFill NasdaqFake::ouch_cut(uint32_t user_ref, uint32_t shares) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> replies;
  NasdaqFill f;
  if (user_ref == 0 && shares == 0) {
    // Half of the newest order: the rest is left for the cancel at the session's end.
    const std::vector<NasdaqOrder> live = model_.session_orders();
    if (!live.empty()) {
      const NasdaqOrder& newest = live.back();
      f = model_.execute(newest.user_ref, std::max<uint32_t>(1, newest.shares / 2), replies);
    }
  } else {
    f = model_.execute(user_ref, shares, replies);
  }
  ouch_->cut_before(replies);
  publish_locked();
  return f;
}

std::vector<NasdaqOrder> NasdaqFake::session_orders() const {
  std::lock_guard<std::mutex> lock(mu_);
  return model_.session_orders();
}

std::vector<NasdaqOrder> NasdaqFake::book() const {
  std::lock_guard<std::mutex> lock(mu_);
  return model_.book();
}

NasdaqFakeStatus NasdaqFake::status() const {
  NasdaqFakeStatus s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s.next_sequence = model_.next_sequence();
    s.published = published_;
    s.book_orders = model_.book().size();
    s.session_orders = model_.session_orders().size();
    s.hole_open = hole_open_;
    s.counters = model_.counters();
  }
  s.packets = publisher_->packets_built();
  s.datagrams_a = publisher_->datagrams_sent(0);
  s.datagrams_b = publisher_->datagrams_sent(1);
  s.ouch_logins = ouch_->logins_accepted();
  s.ouch_connections = ouch_->connections();
  s.ouch_logged_in = ouch_->logged_in();
  s.ouch_messages = ouch_->messages();
  s.ouch_bad_credentials = ouch_->bad_credentials();
  s.ouch_replies = ouch_->history_size();
  s.glimpse_logins = glimpse_->logins_accepted();
  s.glimpse_snapshots = glimpse_->snapshots_completed();
  s.glimpse_bad_credentials = glimpse_->bad_credentials();
  s.rerequests = rerequest_->requests();
  s.rerequest_replies = rerequest_->replies_sent();
  return s;
}

}  // namespace quovix::test
