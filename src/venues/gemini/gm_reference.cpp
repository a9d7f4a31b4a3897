// Start-up of the Gemini venue on the session thread, over blocking REST: each
// instrument's symbol details (tick, lot, minimum, currencies, product and status), then,
// for a venue that trades, the signed key check on /v1/orders and, with perpetuals,
// /v1/positions.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/rest_replies.hpp"

namespace quovix::venues::gemini {
namespace {

using Outcome = VenueOutcome<Nothing>;

constexpr std::string_view kGrfDetails = "/v1/symbols/details/";

bool grf_good(const HttpReply& reply) noexcept {
  return reply.error.empty() && reply.status >= 200 && reply.status <= 299;
}

std::string grf_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The lines run past one text argument of the logger (64 bytes): each goes as three.
void grf_log(const LogLine& line) {
  std::string_view p[3];
  std::string_view rest(line.text);
  for (std::string_view& piece : p) {
    piece = rest.substr(0, kLogMaxTextBytes);
    rest.remove_prefix(piece.size());
  }
  switch (line.level) {
    case LogLevel::ERROR:
      QUOVIX_LOG_ERROR("{}{}{}", p[0], p[1], p[2]);
      break;
    case LogLevel::WARN:
      QUOVIX_LOG_WARN("{}{}{}", p[0], p[1], p[2]);
      break;
    default:
      QUOVIX_LOG_INFO("{}{}{}", p[0], p[1], p[2]);
      break;
  }
}

// One signed check, judged under what; nonce receives the nonce it took.
KeyCheckVerdict grf_check(const BlockingHttp& http, const ApiCredentials& creds, NonceClock& nonces,
                          std::string_view name, std::string_view path, std::string_view what,
                          const std::function<void(int64_t)>& sleep, int64_t& nonce) {
  // The session thread may wait here for the nonce window, up to its full width.
  nonce = next_nonce_waiting(nonces, NonceClock::kVenueAheadS, NonceClock::kAheadS * 1000, sleep);
  const RestRequest req = make_rest_request(path, nonce);
  const HttpReply reply =
      http.perform("POST", req.target, sign_headers(creds, req.payload), std::string_view());
  return judge_key_check(name, what, reply.status, reply.error, reply.body);
}

// The nonce in the venue's "... precedes previously used nonce <N>", or 0.
int64_t grf_used_nonce(std::string_view text) noexcept {
  constexpr std::string_view kUsed = "previously used nonce";
  const std::size_t at = text.find(kUsed);
  if (at == std::string_view::npos) return 0;
  std::size_t i = at + kUsed.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '<' || text[i] == '\'')) ++i;
  int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && n < INT64_MAX / 10; ++i) {
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

}  // namespace

VenueOutcome<Nothing> GeminiVenue::load_reference_data(InstrumentTable& instruments) {
  const std::string& name = config_.name;
  const std::vector<Instrument*> own = venue_instruments(instruments, venue_id_);
  if (own.empty()) return {};

  const bool offline_ok = config_.allow_offline_reference_data;
  try {
    const BlockingHttp http(config_.rest_url, gemini_blocking_options(config_));
    for (Instrument* ins : own) {
      const std::string symbol = grf_lower(ins->symbol_view());
      const HttpReply reply = http.perform("GET", std::string(kGrfDetails) + symbol, {}, {});
      if (!grf_good(reply)) {
        const std::string why = blocking_error_text(reply.status, reply.error, reply.body);
        if (!offline_ok) {
          return Outcome::failure(
              fmt::format("{}: symbols/details/{} failed: {}", name, symbol, why));
        }
        QUOVIX_LOG_WARN("{}: symbols/details/{} failed ({}); keeping configured tick/lot", name,
                        symbol, why);
        continue;
      }
      // A reply that arrived but does not describe a product we trade stops the start-up,
      // offline or not.
      SymbolDetails details;
      if (std::string e = read_symbol_details(reply.body, details); !e.empty()) {
        return Outcome::failure(fmt::format("{}: {}: {}", name, symbol, e));
      }
      DetailsApplied applied = apply_symbol_details(name, symbol, details, *ins);
      for (const LogLine& line : applied.lines) grf_log(line);
      if (!applied.error.empty()) return Outcome::failure(std::move(applied.error));
    }
  } catch (const std::exception& e) {
    if (!offline_ok)
      return Outcome::failure(fmt::format("{}: reference data failed: {}", name, e.what()));
    QUOVIX_LOG_WARN("{}: reference data failed ({}); keeping the configured values", name,
                    e.what());
  }

  publish_status();
  QUOVIX_LOG_INFO("{}: reference data loaded for {} instruments", name, own.size());

  if (may_trade()) {
    bool perps = false;
    for (const Instrument* ins : own) perps = perps || ins->asset_class == AssetClass::Perpetual;
    if (std::string error = check_account(perps); !error.empty()) {
      return Outcome::failure(std::move(error));
    }
  }
  return {};
}

std::string GeminiVenue::check_account(bool perpetuals) {
  const std::string& name = config_.name;
  const std::string key = key_fingerprint("gemini", config_.api_key);
  // A restart within the last session's lead finds the key's floor ahead of the clock: the
  // start waits for the window. A floor past the window is no nonce the venue can have taken
  // (a session never runs more than kAheadS ahead): the floor is wrong, or the clock was
  // set back, and no wait would be sure to end.
  if (nonce_floor_) {
    const int64_t wall = nonces_.wall_now_ms();
    const int64_t venue_ms = wall + nonces_.clock_offset_ms();
    const int64_t lead_s = nonces_.last_nonce() + 1 - venue_ms / 1000;
    if (lead_s > NonceClock::kWindowS) {
      refused_ = 1;
      return fmt::format(
          "{}: the last nonce of venues.{}.api_key (key {}) in {} is {} s ahead of the clock, "
          "beyond the venue's {} s window, so the venue cannot have taken it (a floor not "
          "written by this machine's sessions, or the clock set back): remove the file once no "
          "process uses the key",
          name, name, key, nonce_floor_path(), lead_s, NonceClock::kWindowS);
    }
    if (const int64_t wait_ms = nonces_.wait_ms_at(wall); wait_ms > 0) {
      const int64_t lead_ms = (nonces_.last_nonce() + 1) * 1000 - venue_ms;
      QUOVIX_LOG_INFO(
          "{}: the key's last nonce (key {}) is {} ms ahead of the clock; waiting {} ms for the "
          "window",
          name, key, lead_ms, wait_ms);
    }
  }
  try {
    const BlockingHttp http(config_.rest_url, gemini_blocking_options(config_));
    struct Check {
      std::string_view path;
      std::string_view what;
    };
    const Check checks[] = {{"/v1/orders", "the API key"}, {"/v1/positions", "positions"}};
    for (const Check& c : checks) {
      if (c.path == "/v1/positions" && !perpetuals) break;
      int64_t nonce = 0;
      KeyCheckVerdict v =
          grf_check(http, credentials_, nonces_, name, c.path, c.what, start_sleep_, nonce);
      // A refused key stays refused: the session tells it from an outage.
      if (v.refused) refused_ = 1;
      if (!v.accepted && v.error.find("InvalidNonce") != std::string::npos) {
        // The venue holds a later nonce for the key than any this machine's floor knows.
        const int64_t used = grf_used_nonce(v.error);
        const int64_t now_s = (nonces_.wall_now_ms() + nonces_.clock_offset_ms()) / 1000;
        const int64_t free_s = used + 1 - NonceClock::kVenueAheadS - now_s;
        const std::string wait = used > 0
                                     ? fmt::format("start again in {} s", free_s > 0 ? free_s : 1)
                                     : std::string("start again once it stops");
        v.error += fmt::format(
            " (nonce {}): the venue holds a later nonce for venues.{}.api_key (key {}) than this "
            "start's, so another process or machine signs with the key{}; {}",
            nonce, name, key,
            nonce_floor_ ? fmt::format(" without sharing {}", nonce_floor_path())
                         : std::string(" and this venue keeps no nonce floor"),
            wait);
      }
      if (!v.accepted) return v.error;
    }
  } catch (const std::exception& e) {
    return fmt::format("{}: key check failed: {}", name, e.what());
  }
  QUOVIX_LOG_INFO("{}: API key accepted", name);
  return {};
}

}  // namespace quovix::venues::gemini
