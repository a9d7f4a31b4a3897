#include "quovix/live/session_previous.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/store_backend_registry.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/store/backend.hpp"
#include "quovix/store/reader.hpp"
#include "quovix/store/store_session.hpp"

namespace quovix::live {
namespace {

void report_unreadable(std::string_view why) {
  QUOVIX_LOG_ERROR(
      "previous session: the store cannot be read ({}): no position is restored and the "
      "session starts flat",
      why);
}

// Whether a row names this venue: by name when it has one, else by index.
bool matches(std::string_view row_name, uint8_t row_id, std::string_view venue,
             uint8_t venue_index) {
  if (!row_name.empty()) return row_name == venue;
  return row_id == venue_index;
}

void log_report(const ResumePlan& p, const std::string& engine) {
  if (p.unfinished) {
    // Its row's figures are written only at an orderly end; the fills are what it booked.
    const store::BookedFigures& b = p.booked;
    QUOVIX_LOG_WARN(
        "previous session {} ({}) started {} and never recorded a shutdown: it ended without "
        "closing (crash or kill), figures from its fills: realized {} unrealized {} fees {} net "
        "{} over {} fill(s)",
        p.session_id, p.strategy, p.started, b.realized, b.unrealized, b.fees, b.net, b.fills);
  } else {
    const std::string ended =
        p.stopped.empty() ? std::string("never recorded a shutdown") : "stopped " + p.stopped;
    QUOVIX_LOG_WARN(
        "previous session {} ({}) started {} and {}: realized {} unrealized {} fees {} net {} "
        "over {} fill(s)",
        p.session_id, p.strategy, p.started, ended, p.realized, p.unrealized, p.fees, p.net,
        p.fills);
  }
  if (p.kill_latched ||
      (!p.kill_reason.empty() && p.kill_reason != "None" && p.kill_reason != "Requested")) {
    QUOVIX_LOG_WARN("previous session kill switch: {}{}", p.kill_reason,
                    p.kill_latched ? " (latched)" : "");
  }
  if (!p.journal_complete) {
    QUOVIX_LOG_ERROR(
        "the previous session's journal was not closed: its tail is missing and a replay of it "
        "will refuse to run");
  }
  if (p.records_dropped != 0) {
    QUOVIX_LOG_WARN("the previous session dropped {} store record(s): its rows are incomplete",
                    p.records_dropped);
  }
  for (const std::string& line : p.position_lines) QUOVIX_LOG_WARN("previous position: {}", line);
  for (const std::string& line : p.open_order_lines) {
    QUOVIX_LOG_ERROR(
        "the previous session still had order {} open at its last record; the venue may still "
        "hold it",
        line);
  }
  for (const store::DuplicateExecution& d : p.duplicates) {
    QUOVIX_LOG_ERROR(
        "the store holds {} {} of {} {} ({} {}) {} times, in sessions {}: it was booked more "
        "than once",
        d.funding ? "funding payment" : "execution", d.id, d.venue, d.symbol, d.side, d.qty,
        d.copies, d.sessions);
  }
  if (p.duplicate_count != 0) {
    QUOVIX_LOG_ERROR(
        "the store holds {} execution(s) more than once: the stored positions and PnL of those "
        "sessions count them twice, and a position restored from them is wrong until the venue "
        "reports its own (quovix-pnl duplicates --engine {})",
        p.duplicate_count, engine);
  }
  QUOVIX_LOG_INFO("previous session: quovix-pnl recover --engine {}", engine);
}

// Whether the venue's replay covers the symbol: one of its instruments in the table, or
// any symbol without a table (a gateway replays for every engine it serves).
bool covers(const InstrumentTable* instruments, uint32_t count, uint8_t venue_index,
            std::string_view symbol) noexcept {
  if (instruments == nullptr) return true;
  for (uint32_t i = 0; i < count; ++i) {
    const Instrument& ins = instruments->instruments[i];
    if (ins.venue == venue_index && ins.symbol_view() == symbol) return true;
  }
  return false;
}

// Orders earlier sessions left unfinished on the symbols this replay covers may have
// filled while nothing ran: the replay starts no later than the oldest one was sent.
void hold_for_open_orders(const ResumePlan& plan, std::string_view venue, uint8_t venue_index,
                          const InstrumentTable* instruments, uint32_t count, ReplayStart& out) {
  int64_t from = 0;
  std::size_t held = 0;
  for (const store::OrderReplayHold& h : plan.order_holds) {
    if (!matches(h.venue_name, h.venue_id, venue, venue_index) || h.from_ms <= 0) continue;
    if (!covers(instruments, count, venue_index, h.symbol)) continue;
    from = from == 0 ? h.from_ms : std::min(from, h.from_ms);
    ++held;
  }
  if (held == 0 || (out.start_ms > 0 && out.start_ms <= from)) return;
  QUOVIX_LOG_INFO(
      "{}: its execution replay starts at venue time {} ms, 10 s before the oldest order "
      "earlier sessions left unfinished on {} of its symbol(s) was sent",
      venue, from, held);
  out.start_ms = from;
}

}  // namespace

void report_previous_session(const Config& config, std::optional<ResumePlan>& plan) {
  const std::string backend = store::storage_backend_name(config);
  if (backend == "none") {
    plan.reset();
    return;
  }
  store::register_store_backends();
  std::unique_ptr<store::Reader> reader =
      store::BackendRegistry::make_reader(store::BackendRegistry::instance(), backend);
  if (reader == nullptr) {
    plan.reset();
    return;
  }
  store::OpenOptions options;
  options.storage = &config.storage.values;
  options.name = config.engine.name;
  options.dir = config.engine.journal_dir;
  options.read_only = true;
  if (store::StoreResult r = reader->open(options); !r.ok()) {
    plan.reset();
    // A first session has no store file yet; a file that is there but does not open
    // would otherwise start the session flat without a word.
    struct stat st {};
    if (::stat(store::store_path(options).c_str(), &st) == 0) report_unreadable(r.error);
    return;
  }
  store::ReportFilter filter;
  filter.engine = config.engine.name;
  store::ResumePlanResult result = reader->resume_plan(filter);
  if (!result.ok()) {
    plan.reset();
    report_unreadable(result.error());
    return;
  }
  if (!result.value().found) {
    plan.reset();
    return;
  }
  log_report(result.value(), config.engine.name);
  plan = std::move(result.value());
}

std::vector<InstrumentConfig> settle_instruments(const ResumePlan& plan, const Config& config,
                                                 const std::function<bool(std::size_t)>& lists,
                                                 std::size_t most) {
  std::vector<InstrumentConfig> out;
  most = std::min<std::size_t>(most, kMaxInstruments);
  std::size_t room = config.instruments.size() < most ? most - config.instruments.size() : 0;
  // The store writes the asset class as the table names it; options need their contract
  // terms, which it does not keep.
  constexpr std::pair<std::string_view, std::string_view> kClasses[] = {
      {"Spot", "spot"}, {"Perpetual", "perpetual"}, {"Future", "future"},
      {"Fx", "fx"},     {"Equity", "equity"}};
  const auto text_of = [](int64_t raw) {
    char digits[kDecimal8MaxChars];
    return std::string(digits, format_decimal8(raw, digits));
  };
  for (const store::HeldInstrument& h : plan.held_instruments) {
    if (h.venue_name.empty() || h.symbol.empty() || !h.stored || h.tick_raw < 1 ||
        h.lot_raw < 1 || h.multiplier_raw < 1) {
      continue;
    }
    const int32_t v = config.venue_index(h.venue_name);
    // Without a key the venue lists no order of the account.
    if (v < 0 || config.venues[static_cast<std::size_t>(v)].public_only ||
        config.venues[static_cast<std::size_t>(v)].api_key.empty() ||
        !lists(static_cast<std::size_t>(v))) {
      continue;
    }
    const auto named = [&](const InstrumentConfig& ic) {
      return ic.venue == h.venue_name && iequals(ic.symbol, h.symbol);
    };
    if (std::any_of(config.instruments.begin(), config.instruments.end(), named) ||
        std::any_of(out.begin(), out.end(), named)) {
      continue;
    }
    std::string_view asset_class;
    for (const auto& [stored, text] : kClasses) {
      if (h.asset_class == stored) asset_class = text;
    }
    if (asset_class.empty() || room == 0) continue;
    --room;
    InstrumentConfig ic;
    ic.venue = h.venue_name;
    ic.symbol = h.symbol;
    ic.base = h.base;
    ic.quote = h.quote;
    ic.asset_class = std::string(asset_class);
    ic.tick = text_of(h.tick_raw);
    ic.lot = text_of(h.lot_raw);
    ic.contract_multiplier = text_of(h.multiplier_raw);
    ic.enabled = false;
    ic.settle_only = true;
    out.push_back(std::move(ic));
  }
  return out;
}

ReplayStart replay_window(const ResumePlan& plan, std::string_view venue, uint8_t venue_index,
                          const InstrumentTable* instruments) {
  ReplayStart out;
  bool placed = false;
  int64_t ids_from_ms = 0;  // the ids hold every stored one from here on
  if (plan.venue_marks.empty()) {
    if (plan.clock_replay_from_ms > 0) {
      out.start_ms = plan.clock_replay_from_ms;
      out.exec_ids = plan.clock_ids;
      ids_from_ms = plan.clock_ids_from_ms;
      QUOVIX_LOG_INFO(
          "{}: no stored fill of this venue carries the venue's time; its execution replay "
          "starts from the engine clock",
          venue);
      placed = true;
    }
  } else {
    const store::VenueExecutionMarks* row = nullptr;
    for (const store::VenueExecutionMarks& m : plan.venue_marks) {
      if (matches(m.venue_name, m.venue_id, venue, venue_index)) row = &m;  // the last one
    }
    if (row != nullptr) {
      out.start_ms = row->replay_from_ms;
      out.exec_ids = row->ids;
      if (row->owed_from_ms > 0) {
        QUOVIX_LOG_WARN(
            "{}: the previous session stopped with this venue's executions from venue time {} ms "
            "unreplayed; its execution replay starts there",
            venue, row->owed_from_ms);
      }
      ids_from_ms = row->ids_from_ms;
      placed = true;
    }
  }
  if (!placed) {
    out.start_ms = plan.history_replay_from_ms;
    out.exec_ids = plan.clock_ids;
    if (out.start_ms > 0) {
      QUOVIX_LOG_INFO(
          "{}: no stored fill of this venue; its execution replay starts {} s before the "
          "previous sessions began, engine clock",
          venue, 10);
    }
  }
  uint32_t count = 0;
  if (instruments != nullptr) {
    count = instruments->count < kMaxInstruments ? instruments->count : kMaxInstruments;
  }
  hold_for_open_orders(plan, venue, venue_index, instruments, count, out);
  if (placed && ids_from_ms > 0 && out.start_ms > 0 && out.start_ms < ids_from_ms) {
    QUOVIX_LOG_ERROR(
        "{}: more stored executions since its replay start ({} ms) than a start keeps; those "
        "stored before {} ms may be booked again (quovix-pnl duplicates names them)",
        venue, out.start_ms, ids_from_ms);
  }
  if (instruments == nullptr) return out;
  for (const store::SymbolExecIdMarks& m : plan.symbol_marks) {
    if (!matches(m.venue_name, m.venue_id, venue, venue_index)) continue;
    for (uint32_t i = 0; i < count; ++i) {
      const Instrument& ins = instruments->instruments[i];
      if (ins.venue != venue_index || ins.symbol_view() != m.symbol) continue;
      // No id known before an unreplayed window: the replay goes by time from its start.
      if (m.high_id > 0) out.next_exec_ids.push_back({ins.id, m.high_id + 1});
      if (!m.later_ids.empty()) out.booked_exec_ids.push_back({ins.id, m.later_ids});
    }
  }
  return out;
}

}  // namespace quovix::live
