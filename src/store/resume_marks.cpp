// The resume plan's execution marks: per venue, from which venue time the replay starts
// and which ids from there on are already booked; per venue and symbol with numeric ids,
// the highest id booked up to a reliable session and the higher ids newer sessions booked;
// and the newest ids by the engine clock for venues whose fills carry no venue time.
//
// A venue's reference session is the newest recent session whose record of the venue is
// complete: its replay was marked done there, or (without that mark) the session ended in
// order or the venue took orders in it. What newer sessions booked only counts as booked.
// A session whose end recorded the venue's replay as owed (replayed_seq the window's venue
// time, negated) is complete only before that time; what it booked from there on counts
// as booked, and the start is no later than the window's.
//
// Orders earlier sessions left unfinished hold their venue's ids back to their send time:
// the start of a replay that covers their symbol moves there. Ids are kept up to a bound;
// with more, the oldest are dropped and the start stays, since a later start could skip
// an execution no session booked.

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/store/sql_helpers.hpp"
#include "resume_steps.hpp"
#include "statement.hpp"

namespace quovix::store {
namespace {

constexpr std::size_t kReferenceWalk = 64;
constexpr std::size_t kMaxIds = 16'384;
constexpr std::size_t kIdRowLimit = kMaxIds + 1;
constexpr int64_t kClockWindowNs = 20'000'000'000;
constexpr int64_t kClockSessionReachNs = 80'000'000'000;
constexpr int64_t kClockStartBackNs = 10'000'000'000;
constexpr int64_t kHistoryBackMs = 10'000;
constexpr int64_t kHoldBackMs = 10'000;  // send times are the engine's clock, not the venue's

using IdRows = std::vector<std::pair<int64_t, std::string>>;

int64_t plus_one(int64_t v) noexcept {
  return v == std::numeric_limits<int64_t>::max() ? v : v + 1;
}

struct TimeEntry {
  std::size_t i;
  int64_t venue_id;
  int64_t ms;
};

struct HighEntry {
  std::size_t i;
  int64_t venue_id;
  int64_t high;
};

struct Venue {
  std::string key;
  bool named = false;
  int64_t number = 0;  // the id of a "#" key
  std::vector<TimeEntry> times;
  bool reference_known = false;
  std::optional<std::size_t> reference;
  // The reference session ended with the venue's replay owed: its record is complete up
  // to this venue time only (ms; 0: complete).
  int64_t cut_ms = 0;
  int64_t hold_ms = 0;  // the earliest hold of its unfinished orders; 0 none
};

struct SymbolKey {
  std::size_t venue;
  std::string symbol;
  std::vector<HighEntry> highs;
};

// Rows (column 0, column 1 as text) of a prepared statement: ?1 and ?2 bound, ?3 only
// when c is not negative.
void read_id_rows(Statement& st, int64_t a, int64_t b, int64_t c, IdRows& out) {
  if (!st.ok()) return;
  st.reset();
  st.bind(1, a);
  st.bind(2, b);
  if (c >= 0) st.bind(3, c);
  while (st.row()) out.emplace_back(st.integer(0), st.text(1));
}

class Marks {
 public:
  Marks(const ResumeHistory& h, StoreResumePlan& plan) : h_(h), plan_(plan) {}

  void run() {
    history_start();
    order_holds();
    walk_sessions();
    for (std::size_t v : venue_order_) venue_marks(venues_[v]);
    for (const SymbolKey& k : symbol_keys_) symbol_marks(k);
    clock_marks();
  }

 private:
  void history_start() {
    if (h_.sessions.empty()) return;
    const EngineSessionRef* pick = &h_.sessions.back();
    for (const EngineSessionRef& s : h_.sessions) {
      if (s.clean_shutdown) {
        pick = &s;
        break;
      }
    }
    if (pick->started_ns > 10'000'000'000) {
      plan_.history_replay_from_ms = pick->started_ns / 1'000'000 - kHistoryBackMs;
    }
  }

  // The oldest unfinished order per venue and symbol, of the sessions whose orders a start
  // settles (those that did not end clean), as the store's close of unlisted orders takes
  // them: one the venue never acknowledged too, since it may have filled all the same.
  void order_holds() {
    Statement st(h_.db,
                 "SELECT venue_id, symbol, MIN(created_ns) FROM orders WHERE session_id = ? AND "
                 "terminal = 0 GROUP BY venue_id, symbol");
    if (!st.ok()) return;
    Statement stored(h_.db,
                     "SELECT base, quote, asset_class, inverse, tick_raw, lot_raw, multiplier_raw "
                     "FROM instruments WHERE session_id = ? AND venue_id = ? AND symbol = ? "
                     "ORDER BY instrument_id LIMIT 1");
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    std::map<std::pair<std::string, std::string>, std::size_t> held;
    for (std::size_t i = 0; i < h_.sessions.size(); ++i) {
      if (h_.sessions[i].clean_shutdown) continue;
      st.reset();
      st.bind(1, h_.sessions[i].session_id);
      while (st.row()) {
        const int64_t venue_id = st.integer(0);
        Venue& v = venues_[venue_of(i, venue_id)];
        if (held.try_emplace({v.key, st.text(1)}, plan_.held_instruments.size()).second) {
          plan_.held_instruments.push_back(
              held_instrument(stored, h_.sessions[i].session_id, venue_id, v, st.text(1)));
        }
        const int64_t sent_ns = st.integer(2);
        if (sent_ns / 1'000'000 <= kHoldBackMs) continue;  // no send time to go by
        const int64_t from = sent_ns / 1'000'000 - kHoldBackMs;
        v.hold_ms = v.hold_ms == 0 ? from : std::min(v.hold_ms, from);
        // On the millisecond the start is given in, so that the ids reach its first ns.
        const int64_t clock_from = from * 1'000'000;
        clock_hold_ns_ = clock_hold_ns_ == 0 ? clock_from : std::min(clock_hold_ns_, clock_from);
        auto [it, added] = index.try_emplace({v.key, st.text(1)}, plan_.order_holds.size());
        if (added) {
          OrderReplayHold hold;
          hold.venue_id = static_cast<uint8_t>(venue_id & 0xFF);
          if (v.named) hold.venue_name = v.key;
          hold.symbol = it->first.second;
          hold.from_ms = from;
          plan_.order_holds.push_back(std::move(hold));
        } else {
          OrderReplayHold& hold = plan_.order_holds[it->second];
          hold.from_ms = std::min(hold.from_ms, from);
        }
      }
    }
  }

  static HeldInstrument held_instrument(Statement& stored, int64_t session_id, int64_t venue_id,
                                        const Venue& v, const std::string& symbol) {
    HeldInstrument h;
    h.venue_id = static_cast<uint8_t>(venue_id & 0xFF);
    if (v.named) h.venue_name = v.key;
    h.symbol = symbol;
    if (!stored.ok()) return h;
    stored.reset();
    stored.bind(1, session_id);
    stored.bind(2, venue_id);
    stored.bind(3, symbol);
    if (stored.row()) {
      h.stored = true;
      h.base = stored.text(0);
      h.quote = stored.text(1);
      h.asset_class = stored.text(2);
      h.inverse = stored.integer(3) != 0;
      h.tick_raw = stored.integer(4);
      h.lot_raw = stored.integer(5);
      h.multiplier_raw = stored.integer(6);
    }
    return h;
  }

  std::size_t venue_of(std::size_t i, int64_t venue_id) {
    const auto& names = h_.venue_names[i];
    Venue v;
    if (venue_id >= 0 && venue_id < static_cast<int64_t>(names.size()) &&
        !names[static_cast<std::size_t>(venue_id)].empty()) {
      v.key = names[static_cast<std::size_t>(venue_id)];
      v.named = true;
    } else {
      v.key = "#" + std::to_string(venue_id);
      v.number = venue_id;
    }
    auto [it, added] = venue_index_.try_emplace(v.key, venues_.size());
    if (added) venues_.push_back(std::move(v));
    return it->second;
  }

  void walk_sessions() {
    std::string times_sql;
    if (h_.schema == 3) {
      times_sql =
          "SELECT venue_id, MAX(exch_ns) / 1000000 FROM fills WHERE session_id = ? AND exch_ns "
          "> 0 GROUP BY venue_id ORDER BY venue_id";
    } else if (h_.schema >= 4) {
      times_sql =
          // Each table's maxima first, in the order of its venue-time index, so that only
          // those few rows are grouped again.
          "SELECT venue_id, MAX(ns) / 1000000 FROM (SELECT venue_id, MAX(exch_ns) AS ns FROM "
          "fills WHERE session_id = ?1 AND exch_ns > 0 GROUP BY venue_id UNION ALL SELECT "
          "venue_id, MAX(exch_ns) FROM funding WHERE session_id = ?1 AND exch_ns > 0 GROUP BY "
          "venue_id) GROUP BY venue_id ORDER BY venue_id";
    }
    std::optional<Statement> times;
    if (!times_sql.empty()) times.emplace(h_.db, times_sql);
    // Ids with any character but a digit never count as numbers. The highest per venue
    // and symbol is kept here: grouping in SQL sorted every fill of the session.
    Statement highs(h_.db,
                    "SELECT venue_id, symbol, CAST(exec_id AS INTEGER) FROM fills WHERE "
                    "session_id = ? AND exec_id <> '' AND exec_id NOT GLOB '*[^0-9]*'");
    std::map<std::pair<int64_t, std::string>, int64_t> session_highs;
    Statement newest(h_.db, "SELECT COALESCE(MAX(ts_ns), 0) FROM fills WHERE session_id = ?");

    std::vector<bool> in_venue_order;
    for (std::size_t i = 0; i < h_.sessions.size(); ++i) {
      const int64_t session = h_.sessions[i].session_id;
      if (times && times->ok()) {
        times->reset();
        times->bind(1, session);
        while (times->row()) {
          const int64_t venue_id = times->integer(0);
          const std::size_t v = venue_of(i, venue_id);
          if (in_venue_order.size() < venues_.size()) in_venue_order.resize(venues_.size());
          if (!in_venue_order[v]) {
            in_venue_order[v] = true;
            venue_order_.push_back(v);
          }
          venues_[v].times.push_back({i, venue_id, times->integer(1)});
        }
      }
      if (highs.ok()) {
        highs.reset();
        highs.bind(1, session);
        session_highs.clear();
        auto hit = session_highs.end();
        while (highs.row()) {
          const int64_t venue_id = highs.integer(0);
          const auto* text = sqlite3_column_text(highs.get(), 1);
          const std::string_view symbol(
              text != nullptr ? reinterpret_cast<const char*>(text) : "",
              static_cast<std::size_t>(sqlite3_column_bytes(highs.get(), 1)));
          const int64_t id = highs.integer(2);
          // Fills of one symbol tend to follow each other: the last group first.
          if (hit == session_highs.end() || hit->first.first != venue_id ||
              hit->first.second != symbol) {
            hit = session_highs.try_emplace({venue_id, std::string(symbol)}, id).first;
          }
          hit->second = std::max(hit->second, id);
        }
        // By venue id, then symbol.
        for (const auto& [group, high] : session_highs) {
          const std::size_t v = venue_of(i, group.first);
          auto [it, added] =
              symbol_index_.try_emplace({venues_[v].key, group.second}, symbol_keys_.size());
          if (added) symbol_keys_.push_back({v, group.second, {}});
          symbol_keys_[it->second].highs.push_back({i, group.first, high});
        }
      }
      if (plan_.last_fill_ns == 0 && newest.ok()) {
        newest.reset();
        newest.bind(1, session);
        if (newest.row() && newest.integer(0) > 0) {
          plan_.last_fill_ns = newest.integer(0);
          newest_fill_session_ = i;
        }
      }
    }
  }

  // The venue's id in session i: a name's position among its names, or a "#" key's number
  // in a session without names.
  std::optional<int64_t> venue_id_in(const Venue& v, std::size_t i) const {
    const auto& names = h_.venue_names[i];
    if (v.named) {
      const auto at = std::find(names.begin(), names.end(), v.key);
      if (at == names.end()) return std::nullopt;
      return static_cast<int64_t>(at - names.begin());
    }
    if (!names.empty() || v.number < 0) return std::nullopt;
    return v.number;
  }

  std::optional<std::size_t> reference(Venue& v) {
    if (v.reference_known) return v.reference;
    v.reference_known = true;
    if (!replayed_ && h_.schema >= 6) {
      replayed_.emplace(h_.db,
                        "SELECT replayed_seq FROM session_venues WHERE session_id = ?1 AND "
                        "venue_id = ?2");
    }
    if (!ordered_) {
      ordered_.emplace(h_.db,
                       "SELECT 1 FROM orders WHERE session_id = ?1 AND venue_id = ?2 AND NOT "
                       "(state = 'Rejected' AND venue_order_id = '') LIMIT 1");
    }
    const std::size_t n = std::min(h_.sessions.size(), kReferenceWalk);
    for (std::size_t i = 0; i < n; ++i) {
      const std::optional<int64_t> id = venue_id_in(v, i);
      if (!id) continue;
      const EngineSessionRef& s = h_.sessions[i];
      if (replayed_ && replayed_->ok()) {
        replayed_->reset();
        replayed_->bind(1, s.session_id);
        replayed_->bind(2, *id);
        if (replayed_->row() && !replayed_->is_null(0)) {
          const int64_t seq = replayed_->integer(0);
          if (seq >= 1) {
            v.reference = i;
            break;
          }
          if (seq < 0) {
            // Its end recorded where the owed replay stopped: complete before that.
            v.reference = i;
            v.cut_ms = -seq;
            break;
          }
          continue;  // a recorded replay that never completed
        }
      }
      if (s.clean_shutdown) {
        v.reference = i;
        break;
      }
      if (ordered_->ok()) {
        ordered_->reset();
        ordered_->bind(1, s.session_id);
        ordered_->bind(2, *id);
        if (ordered_->row()) {
          v.reference = i;
          break;
        }
      }
    }
    return v.reference;
  }

  bool history_complete() const noexcept { return h_.sessions.size() <= kReferenceWalk; }

  void venue_marks(Venue& v) {
    VenueExecutionMarks m;
    m.venue_id = static_cast<uint8_t>(v.times.front().venue_id & 0xFF);
    if (v.named) m.venue_name = v.key;
    const std::optional<std::size_t> r = reference(v);
    int64_t anchor = 0;
    if (r) {
      int64_t latest = 0;
      int64_t earliest = 0;
      bool any_latest = false;
      bool any_earliest = false;
      for (const TimeEntry& e : v.times) {
        if (e.i >= *r) {
          latest = any_latest ? std::max(latest, e.ms) : e.ms;
          any_latest = true;
        } else {
          earliest = any_earliest ? std::min(earliest, e.ms) : e.ms;
          any_earliest = true;
        }
      }
      if (earliest == 0) {
        anchor = latest;
      } else if (latest == 0) {
        anchor = earliest;
      } else {
        anchor = std::min(latest, earliest);
      }
    } else {
      anchor = v.times.front().ms;
      for (const TimeEntry& e : v.times) anchor = std::min(anchor, e.ms);
    }
    if (v.cut_ms > 0 && (anchor == 0 || v.cut_ms < anchor)) anchor = v.cut_ms;
    m.owed_from_ms = v.cut_ms;
    m.last_venue_ms = anchor;
    m.replay_from_ms = anchor - 1000;
    if (!r && history_complete() && plan_.history_replay_from_ms >= 1) {
      m.replay_from_ms = std::min(m.replay_from_ms, plan_.history_replay_from_ms);
    }

    // From the earliest hold, so that a start moved back to it skips what is booked.
    const int64_t since = v.hold_ms > 0 ? std::min(m.replay_from_ms, v.hold_ms) : m.replay_from_ms;
    IdRows rows;
    if (v.named) {
      recent_execution_ids(v.key, since, rows);
    } else {
      if (!by_number_) by_number_.emplace(h_.db, by_number_sql());
      for (const TimeEntry& e : v.times) {
        read_id_rows(*by_number_, h_.sessions[e.i].session_id, since, e.venue_id, rows);
      }
      keep_recent_ids(rows, kIdRowLimit);
    }
    m.ids_from_ms = since;
    if (rows.size() > kMaxIds) {
      const int64_t cutoff = rows[kMaxIds].first;
      std::erase_if(rows, [cutoff](const auto& row) { return row.first <= cutoff; });
      m.ids_from_ms = plus_one(cutoff);
      m.truncated = m.ids_from_ms > m.replay_from_ms;
    }
    m.ids.reserve(rows.size());
    for (auto& row : rows) m.ids.push_back(std::move(row.second));
    plan_.venue_marks.push_back(std::move(m));
  }

  std::string by_number_sql() const {
    std::string s =
        "SELECT ns / 1000000, id FROM (SELECT exch_ns AS ns, exec_id AS id FROM fills WHERE "
        "session_id = ?1 AND venue_id = ?3 AND exch_ns >= ?2 * 1000000 AND exec_id <> ''";
    if (h_.schema >= 4) {
      s += " UNION ALL SELECT exch_ns, 'funding:' || funding_id FROM funding WHERE session_id = "
           "?1 AND venue_id = ?3 AND exch_ns >= ?2 * 1000000 AND funding_id <> ''";
    }
    s += ") ORDER BY ns DESC LIMIT " + std::to_string(kIdRowLimit);
    return s;
  }

  // Over every session of the engine that started by the previous one, joined by the
  // venue's name since its id may differ from session to session.
  void recent_execution_ids(const std::string& venue, int64_t since_ms, IdRows& out) {
    const auto select = [](std::string_view id, std::string_view table, std::string_view cond) {
      std::string s = "SELECT r.exch_ns AS ns, ";
      s += id;
      s += " AS id FROM sessions s JOIN session_venues v ON v.session_id = s.session_id AND "
           "v.name = ?3 JOIN ";
      s += table;
      s += " r ON r.session_id = s.session_id AND r.venue_id = v.venue_id AND r.exch_ns >= ?4 * "
           "1000000 WHERE s.engine = ?1 AND s.started_ns <= ?2";
      s += cond;
      return s;
    };
    std::string sql = "SELECT MAX(ns) / 1000000 AS ms, id FROM (";
    sql += select("r.exec_id", "fills", " AND r.exec_id <> ''");
    if (h_.schema >= 4) {
      sql += " UNION ALL ";
      sql += select("'funding:' || r.funding_id", "funding", " AND r.funding_id <> ''");
    }
    sql += ") GROUP BY id ORDER BY ms DESC LIMIT " + std::to_string(kIdRowLimit);
    Statement st(h_.db, sql);
    if (!st.ok()) return;
    st.bind(1, h_.engine);
    st.bind(2, h_.started_ns);
    st.bind(3, venue);
    st.bind(4, since_ms);
    while (st.row()) out.emplace_back(st.integer(0), st.text(1));
  }

  // The highest numeric id the session booked with a venue time before cut_ms.
  int64_t high_before(const HighEntry& e, const std::string& symbol, int64_t cut_ms) {
    if (!before_) {
      before_.emplace(h_.db,
                      "SELECT COALESCE(MAX(CAST(exec_id AS INTEGER)), 0) FROM fills WHERE "
                      "session_id = ?1 AND venue_id = ?2 AND symbol = ?3 AND exec_id <> '' AND "
                      "exec_id NOT GLOB '*[^0-9]*' AND exch_ns > 0 AND exch_ns < ?4 * 1000000");
    }
    if (!before_->ok()) return 0;
    before_->reset();
    before_->bind(1, h_.sessions[e.i].session_id);
    before_->bind(2, e.venue_id);
    before_->bind(3, symbol);
    before_->bind(4, cut_ms);
    return before_->row() ? before_->integer(0) : 0;
  }

  void symbol_marks(const SymbolKey& k) {
    const std::optional<std::size_t> r = reference(venues_[k.venue]);
    if (!r) return;
    const int64_t cut = venues_[k.venue].cut_ms;
    const HighEntry* first = nullptr;
    int64_t high = 0;
    for (const HighEntry& e : k.highs) {
      if (e.i < *r) continue;
      if (first == nullptr) first = &e;
      // What the reference session booked from its cut on counts as booked only.
      high = std::max(high, e.i == *r && cut > 0 ? high_before(e, k.symbol, cut) : e.high);
    }
    if (first == nullptr) return;
    SymbolExecIdMarks m;
    m.venue_id = static_cast<uint8_t>(first->venue_id & 0xFF);
    if (venues_[k.venue].named) m.venue_name = venues_[k.venue].key;
    m.symbol = k.symbol;
    m.high_id = high;
    for (const HighEntry& e : k.highs) {
      if ((e.i > *r || (e.i == *r && cut <= 0)) || e.high <= high) continue;
      if (!later_) {
        later_.emplace(h_.db,
                       "SELECT CAST(exec_id AS INTEGER) FROM fills WHERE session_id = ?1 AND "
                       "venue_id = ?2 AND symbol = ?3 AND exec_id <> '' AND exec_id NOT GLOB "
                       "'*[^0-9]*' AND CAST(exec_id AS INTEGER) > ?4");
      }
      if (!later_->ok()) break;
      later_->reset();
      later_->bind(1, h_.sessions[e.i].session_id);
      later_->bind(2, e.venue_id);
      later_->bind(3, k.symbol);
      later_->bind(4, high);
      while (later_->row()) m.later_ids.push_back(later_->integer(0));
    }
    std::sort(m.later_ids.begin(), m.later_ids.end());
    m.later_ids.erase(std::unique(m.later_ids.begin(), m.later_ids.end()), m.later_ids.end());
    plan_.symbol_marks.push_back(std::move(m));
  }

  // The newest fills by the engine clock: the newest fill session's last 20 s, and older
  // sessions' too while each session read started within 80 s before that fill.
  void clock_marks() {
    const int64_t last = plan_.last_fill_ns;
    if (last <= 0) return;
    Statement st(h_.db,
                 "SELECT ts_ns, exec_id FROM fills WHERE session_id = ?1 AND ts_ns >= ?2 "
                 "AND exec_id <> '' ORDER BY ts_ns DESC LIMIT " +
                     std::to_string(kIdRowLimit));
    // Back to the earliest hold as well, and the sessions that may have run through it.
    int64_t window = last - kClockWindowNs;
    int64_t reach = last - kClockSessionReachNs;
    if (clock_hold_ns_ > 0 && clock_hold_ns_ < window) window = clock_hold_ns_;
    if (clock_hold_ns_ > 0 && clock_hold_ns_ < reach) reach = clock_hold_ns_;
    IdRows rows;
    for (std::size_t j = newest_fill_session_; j < h_.sessions.size(); ++j) {
      read_id_rows(st, h_.sessions[j].session_id, window, -1, rows);
      if (h_.sessions[j].started_ns < reach) break;
    }
    keep_recent_ids(rows, kIdRowLimit);
    const int64_t since = last - kClockStartBackNs;
    int64_t ids_from = std::min(since, window);
    if (rows.size() > kMaxIds) {
      const int64_t cutoff = rows[kMaxIds].first;
      std::erase_if(rows, [cutoff](const auto& row) { return row.first <= cutoff; });
      ids_from = plus_one(cutoff);
    }
    for (auto& row : rows) plan_.clock_ids.push_back(std::move(row.second));
    plan_.clock_replay_from_ms = since / 1'000'000;
    // Rounded up: the ids hold every one from this millisecond on.
    plan_.clock_ids_from_ms = ids_from / 1'000'000 + (ids_from % 1'000'000 > 0 ? 1 : 0);
  }

  const ResumeHistory& h_;
  StoreResumePlan& plan_;
  std::vector<Venue> venues_;
  std::map<std::string, std::size_t> venue_index_;
  std::vector<std::size_t> venue_order_;
  std::vector<SymbolKey> symbol_keys_;
  std::map<std::pair<std::string, std::string>, std::size_t> symbol_index_;
  std::size_t newest_fill_session_ = 0;
  int64_t clock_hold_ns_ = 0;  // the earliest hold on the engine clock; 0 none
  std::optional<Statement> replayed_;
  std::optional<Statement> ordered_;
  std::optional<Statement> by_number_;
  std::optional<Statement> later_;
  std::optional<Statement> before_;
};

}  // namespace

void read_resume_executions(const ResumeHistory& history, StoreResumePlan& plan) {
  Marks(history, plan).run();
}

}  // namespace quovix::store
