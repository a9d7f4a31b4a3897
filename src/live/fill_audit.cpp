#include "quovix/live/fill_audit.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "quovix/core/text.hpp"

namespace quovix {

namespace {

bool in_window(int64_t t, int64_t from_ms, int64_t to_ms) noexcept {
  return (from_ms == 0 || t >= from_ms) && (to_ms == 0 || t <= to_ms);
}

// The ordered map of execution keys is a sorted array of row references: one sort, no
// node per key, and the rows of one key sit next to each other, venue rows first, each
// side in input order (the tag breaks every tie, so the order is fully determined).
struct KeyRef {
  uint32_t symbol;  // rank of the normalised symbol
  uint64_t tag;     // kBookedTag for a booked row, then the row's input index
  std::string_view exec_id;
};
constexpr uint64_t kBookedTag = uint64_t{1} << 63;

bool key_less(const KeyRef& a, const KeyRef& b) noexcept {
  if (a.symbol != b.symbol) return a.symbol < b.symbol;
  const int c = a.exec_id.compare(b.exec_id);
  if (c != 0) return c < 0;
  return a.tag < b.tag;
}
bool same_key(const KeyRef& a, const KeyRef& b) noexcept {
  return a.symbol == b.symbol && a.exec_id == b.exec_id;
}

// Normalises each distinct symbol text once; ranks follow the normalised texts' order.
class SymbolRanks {
 public:
  uint32_t id_of(std::string_view raw) {
    if (has_last_ && raw == last_raw_) return last_id_;
    auto it = raw_.find(raw);
    uint32_t id;
    if (it != raw_.end()) {
      id = it->second;
    } else {
      auto [n, added] = normalised_.try_emplace(normalize_symbol(raw),
                                                static_cast<uint32_t>(normalised_.size()));
      id = n->second;
      raw_.emplace(raw, id);
    }
    has_last_ = true;
    last_raw_ = raw;
    last_id_ = id;
    return id;
  }
  // Rank by id, once every symbol has been seen.
  std::vector<uint32_t> ranks() const {
    std::vector<uint32_t> out(normalised_.size());
    uint32_t rank = 0;
    for (const auto& [text, id] : normalised_) out[id] = rank++;
    return out;
  }

 private:
  std::unordered_map<std::string_view, uint32_t> raw_;
  std::map<std::string, uint32_t> normalised_;
  std::string_view last_raw_;
  uint32_t last_id_ = 0;
  bool has_last_ = false;
};

uint8_t difference_of(const AuditFill& v, const AuditFill& b) noexcept {
  uint8_t f = 0;
  if (v.qty != b.qty) f |= kAuditQty;
  if (v.price != b.price) f |= kAuditPrice;
  if (v.fee_known && b.fee_known && v.fee != b.fee) f |= kAuditFee;
  if (v.sell != b.sell) f |= kAuditSide;
  if (!v.venue_order_id.empty() && !b.venue_order_id.empty()) {
    if (v.venue_order_id != b.venue_order_id) f |= kAuditOrder;
  } else if (!v.cl_ord_id.empty() && !b.cl_ord_id.empty()) {
    if (v.cl_ord_id != b.cl_ord_id) f |= kAuditOrder;
  }
  return f;
}

struct PairRef {
  const AuditFill* venue;
  const AuditFill* booked;
  uint8_t fields;
};

}  // namespace

std::string audit_flag_words(uint8_t fields) {
  static constexpr std::pair<uint8_t, std::string_view> kWords[] = {
      {kAuditQty, "qty"},   {kAuditPrice, "price"}, {kAuditFee, "fee"},
      {kAuditSide, "side"}, {kAuditOrder, "order"},
  };
  std::string out;
  for (const auto& [bit, word] : kWords) {
    if ((fields & bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += word;
  }
  return out;
}

FillAuditReport compare_executions(const AuditFill* venue, std::size_t venue_rows,
                                   const AuditFill* booked, std::size_t booked_rows,
                                   int64_t from_ms, int64_t to_ms) {
  FillAuditReport report;
  report.from_ms = from_ms;
  report.to_ms = to_ms;

  SymbolRanks symbols;
  std::vector<KeyRef> keys;
  keys.reserve(venue_rows + booked_rows);
  for (std::size_t i = 0; i < venue_rows; ++i) {
    if (venue[i].exec_id.empty()) continue;
    keys.push_back({symbols.id_of(venue[i].symbol), i, venue[i].exec_id});
  }
  for (std::size_t i = 0; i < booked_rows; ++i) {
    if (booked[i].exec_id.empty()) continue;
    keys.push_back({symbols.id_of(booked[i].symbol), kBookedTag | i, booked[i].exec_id});
  }
  const std::vector<uint32_t> rank = symbols.ranks();
  for (KeyRef& k : keys) k.symbol = rank[k.symbol];
  std::sort(keys.begin(), keys.end(), key_less);

  std::vector<const AuditFill*> missing;
  std::vector<const AuditFill*> phantom;
  std::vector<PairRef> differing;
  std::vector<std::size_t> twice;  // booked input indexes

  for (std::size_t g = 0; g < keys.size();) {
    std::size_t h = g + 1;
    while (h < keys.size() && same_key(keys[g], keys[h])) ++h;

    // One execution per side on each list, so a bucket holds at most two of each.
    const AuditFill* vrow[2];
    const AuditFill* brow[2];
    int nv = 0;
    int nb = 0;
    for (std::size_t k = g; k < h; ++k) {
      const bool is_booked = (keys[k].tag & kBookedTag) != 0;
      const std::size_t index = static_cast<std::size_t>(keys[k].tag & ~kBookedTag);
      const AuditFill& row = is_booked ? booked[index] : venue[index];
      if (!is_booked) {
        if (nv == 1 && vrow[0]->sell == row.sell) continue;  // the venue's repeat
        if (nv < 2) vrow[nv++] = &row;
        continue;
      }
      if ((nb >= 1 && brow[0]->sell == row.sell) || (nb == 2 && brow[1]->sell == row.sell)) {
        if (in_window(row.exch_ms, from_ms, to_ms)) twice.push_back(index);
        continue;
      }
      brow[nb++] = &row;
    }
    g = h;

    for (int i = 0; i < nv; ++i) report.venue_count += in_window(vrow[i]->exch_ms, from_ms, to_ms);
    for (int i = 0; i < nb; ++i) report.engine_count += in_window(brow[i]->exch_ms, from_ms, to_ms);

    PairRef pairs[2];
    int np = 0;
    bool vused[2] = {false, false};
    bool bused[2] = {false, false};
    for (int i = 0; i < nv; ++i) {
      for (int j = 0; j < nb; ++j) {
        if (!bused[j] && brow[j]->sell == vrow[i]->sell) {
          vused[i] = bused[j] = true;
          pairs[np++] = {vrow[i], brow[j], 0};
          break;
        }
      }
    }
    for (int i = 0, j = 0; i < nv; ++i) {
      if (vused[i]) continue;
      while (j < nb && bused[j]) ++j;
      if (j == nb) break;
      vused[i] = bused[j] = true;
      pairs[np++] = {vrow[i], brow[j], 0};
    }
    for (int p = 0; p < np; ++p) {
      PairRef& pr = pairs[p];
      if (!in_window(pr.venue->exch_ms, from_ms, to_ms) &&
          !in_window(pr.booked->exch_ms, from_ms, to_ms)) {
        continue;
      }
      pr.fields = difference_of(*pr.venue, *pr.booked);
      if (pr.fields == 0) {
        ++report.agree;
      } else {
        differing.push_back(pr);
      }
    }
    for (int i = 0; i < nv; ++i) {
      if (!vused[i] && in_window(vrow[i]->exch_ms, from_ms, to_ms)) missing.push_back(vrow[i]);
    }
    for (int j = 0; j < nb; ++j) {
      if (!bused[j] && in_window(brow[j]->exch_ms, from_ms, to_ms)) phantom.push_back(brow[j]);
    }
  }

  const auto by_time = [](const AuditFill* a, const AuditFill* b) { return a->exch_ms < b->exch_ms; };
  std::stable_sort(missing.begin(), missing.end(), by_time);
  std::stable_sort(phantom.begin(), phantom.end(), by_time);
  std::stable_sort(differing.begin(), differing.end(), [](const PairRef& a, const PairRef& b) {
    return a.venue->exch_ms < b.venue->exch_ms;
  });
  // Booking order is input order.
  std::sort(twice.begin(), twice.end(), [booked](std::size_t a, std::size_t b) {
    if (booked[a].exch_ms != booked[b].exch_ms) return booked[a].exch_ms < booked[b].exch_ms;
    return a < b;
  });

  report.missing.reserve(missing.size());
  for (const AuditFill* r : missing) report.missing.push_back(*r);
  report.phantom.reserve(phantom.size());
  for (const AuditFill* r : phantom) report.phantom.push_back(*r);
  report.differing.reserve(differing.size());
  for (const PairRef& p : differing) report.differing.push_back({*p.venue, *p.booked, p.fields});
  report.twice.reserve(twice.size());
  for (std::size_t i : twice) report.twice.push_back(booked[i]);
  return report;
}

}  // namespace quovix
