// The treasury ledger file: reader, writer and atomic save.

#include <charconv>

#include "quovix/core/decimal.hpp"
#include "quovix/core/treasury.hpp"
#include "quovix/live/session_files.hpp"
#include "quovix/log/logger.hpp"

namespace quovix {

namespace {

constexpr std::string_view kHeader = "quovix-treasury 1";

bool read_unsigned(std::string_view text, uint64_t& out) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// An optional "-" and at least one digit; "+" is refused.
bool read_signed(std::string_view text, int64_t& out) noexcept {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Words split at spaces; the count goes on past cap so a line with too many shows.
std::size_t split_words(std::string_view line, std::string_view* words, std::size_t cap) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (n < cap) words[n] = line.substr(i, j - i);
    ++n;
    i = j;
  }
  return n;
}

bool read_phase(std::string_view word, TransferPhase& out) noexcept {
  for (auto p : {TransferPhase::created, TransferPhase::submitted, TransferPhase::unknown}) {
    if (word == to_string(p)) {
      out = p;
      return true;
    }
  }
  return false;
}

void append_int(std::string& out, int64_t v) {
  char buf[kIntMaxChars + 1];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void append_uint(std::string& out, uint64_t v) {
  char buf[kIntMaxChars + 1];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

std::string_view to_string(TransferPhase phase) noexcept {
  switch (phase) {
    case TransferPhase::created:
      return "created";
    case TransferPhase::submitted:
      return "submitted";
    case TransferPhase::unknown:
      return "unknown";
  }
  return "?";
}

std::string_view Treasury::pool_name() const noexcept {
  return accounts.count > 0 ? std::string_view(account_names[0]) : std::string_view();
}

int Treasury::account_index(VenueId venue) const noexcept {
  for (uint8_t k = 0; k < accounts.count && k < kMaxVenueSlots; ++k) {
    if (accounts.venue[k] == venue.get()) return k;
  }
  return -1;
}

std::string_view Treasury::account_name(VenueId account) const noexcept {
  const int k = account_index(account);
  return k < 0 ? std::string_view("?") : std::string_view(account_names[k]);
}

std::string Treasury::ledger_line_error(std::size_t line, std::string_view reason) {
  std::string out = "treasury ledger line ";
  out += std::to_string(line);
  out += ": ";
  out += reason;
  return out;
}

LedgerLoad Treasury::load_ledger() {
  LedgerLoad result;
  TreasuryLedger read;
  if (!state_file.empty()) {
    std::string text;
    const live::StateRead file = live::read_strategy_state(state_file, text);
    if (!file.ok()) {
      result.error = file.error;
      return result;
    }
    bool header = false;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    auto fail = [&](std::string_view reason) {
      result.error = state_file + ": " + ledger_line_error(line_no, reason);
      return result;
    };
    while (pos < text.size()) {
      const std::size_t nl = text.find('\n', pos);
      const std::size_t end = nl == std::string::npos ? text.size() : nl;
      const std::string_view line(text.data() + pos, end - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      ++line_no;
      if (line.empty()) continue;
      if (!header) {
        if (line != kHeader) return fail("not a treasury ledger");
        header = true;
        continue;
      }
      std::string_view w[10];
      const std::size_t n = split_words(line, w, 10);
      if (n == 0) continue;
      const std::string_view key = w[0];
      if (key == "seq" && n == 2) {
        if (!read_unsigned(w[1], read.seq)) return fail("bad seq");
      } else if (key == "last_sent" && n == 2) {
        if (!read_signed(w[1], read.last_sent)) return fail("bad last_sent");
      } else if (key == "cooldown_until" && n == 2) {
        if (!read_signed(w[1], read.cooldown_until)) return fail("bad cooldown_until");
      } else if (key == "sent" && n == 2) {
        int64_t t = 0;
        if (!read_signed(w[1], t)) return fail("bad sent");
        read.sent.push_back(t);
      } else if (key == "transfer" && n == 9) {
        LedgerTransfer t;
        t.request.id = std::string(w[1]);
        if (!read_phase(w[2], t.phase)) return fail("bad phase");
        int from = -1;
        int to = -1;
        for (uint8_t k = 0; k < accounts.count && k < kMaxVenueSlots; ++k) {
          if (from < 0 && account_names[k] == w[3]) from = k;
          if (to < 0 && account_names[k] == w[4]) to = k;
        }
        if (from < 0 || to < 0) {
          std::string reason = "transfer ";
          reason += w[1];
          reason += " names an account that is not in the pool (";
          reason += w[3];
          reason += " -> ";
          reason += w[4];
          reason += "); resolve it with the venue and remove the line";
          return fail(reason);
        }
        t.request.from = VenueId(accounts.venue[from]);
        t.request.to = VenueId(accounts.venue[to]);
        t.request.asset = std::string(w[5]);
        const ParsedValue amount = parse_scaled(w[6], 8);
        if (!amount.ok) return fail("bad amount");
        t.request.amount = amount.value;
        if (!read_signed(w[7], t.created_ns) || !read_signed(w[8], t.request.requested_ms)) {
          return fail("bad time");
        }
        read.transfers.push_back(std::move(t));
      } else {
        return fail("unknown record");
      }
    }
  }
  ledger = std::move(read);
  in_flight = static_cast<uint32_t>(ledger.transfers.size());
  for (const LedgerTransfer& t : ledger.transfers) {
    QUOVIX_LOG_WARN("[treasury {}] transfer {} of an earlier session is {}: asking the venue",
                    pool_name(), t.request.id, to_string(t.phase));
  }
  result.ok = true;
  return result;
}

std::string Treasury::format_ledger() const {
  std::string out;
  out.reserve(96 + 24 * ledger.sent.size() + 128 * ledger.transfers.size());
  out += kHeader;
  out += "\nseq ";
  append_uint(out, ledger.seq);
  out += "\nlast_sent ";
  append_int(out, ledger.last_sent);
  out += "\ncooldown_until ";
  append_int(out, ledger.cooldown_until);
  out += '\n';
  for (int64_t t : ledger.sent) {
    out += "sent ";
    append_int(out, t);
    out += '\n';
  }
  char amount[kDecimal8MaxChars];
  for (const LedgerTransfer& t : ledger.transfers) {
    out += "transfer ";
    out += t.request.id;
    out += ' ';
    out += to_string(t.phase);
    out += ' ';
    out += account_name(t.request.from);
    out += ' ';
    out += account_name(t.request.to);
    out += ' ';
    out += t.request.asset;
    out += ' ';
    out.append(amount, format_decimal8(t.request.amount, amount));
    out += ' ';
    append_int(out, t.created_ns);
    out += ' ';
    append_int(out, t.request.requested_ms);
    out += '\n';
  }
  return out;
}

bool Treasury::save_ledger() {
  in_flight = static_cast<uint32_t>(ledger.transfers.size());
  if (state_file.empty()) return true;
  const std::string text = format_ledger();
  const std::string error = live::write_file_atomically(state_file, text.data(), text.size());
  if (error.empty()) return true;
  ++errors;
  QUOVIX_LOG_ERROR("[treasury {}] cannot write {}: {}", pool_name(), state_file, error);
  return false;
}

}  // namespace quovix
