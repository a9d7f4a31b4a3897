#pragma once
// A keyed, trading Gemini venue on the venue thread without a peer: connected for the
// test, its signed account requests caught by the REST test sender (each kept with its
// reply callback for the test to answer), rings large enough for a full replay page, and
// three instruments: the spot pairs BTCUSD and ETHUSD and, when asked, the perpetual
// BTCGUSDPERP.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/instrument.hpp"
#include "quovix/net/http_response.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/gm_account_side.hpp"

namespace quovix::venues::gemini {

struct GmAccountRig {
  struct Sent {
    std::string target;
    std::string payload;
    GeminiVenue::RestReply reply;
    bool answered = false;
  };

  explicit GmAccountRig(bool with_perpetual = false, bool may_trade = true) {
    // 500 fills of 256 bytes and the reconcile blocks fit at once.
    rings.ev_ring = make_msg_ring(1 << 21);
    rings.ev_w.ring = rings.ev_ring.get();
    btc = add("BTCUSD", "BTC", "USD");
    eth = add("ETHUSD", "ETH", "USD");
    if (with_perpetual) {
      perp = add("BTCGUSDPERP", "BTC", "GUSD");
      rings.table->instruments[perp].asset_class = AssetClass::Perpetual;
    }
    GeminiVenueConfig c;
    c.name = "g";
    if (may_trade) {
      c.api_key = "account-k1";
      c.api_secret = "s3cret-of-the-test";
    }
    venue = std::make_unique<GeminiVenue>(VenueId{0}, std::move(c));
    rings.attach(*venue);
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono_ns; });
    venue->set_rest_sender_for_test([this](const RestRequest& r, GeminiVenue::RestReply reply) {
      if (refuse) return false;
      sent.push_back(Sent{r.target, r.payload, std::move(reply)});
      return true;
    });
    std::vector<uint32_t> ids{btc, eth};
    if (with_perpetual) ids.push_back(perp);
    venue->subscribe(ids.data(), ids.size());
    venue->set_connected_for_test(true);
    venue->start_account_side();
    (void)quovix::test::drain_log();
  }
  ~GmAccountRig() {
    venue->stop_account_side();
    venue->set_connected_for_test(false);
    venue.reset();
    (void)quovix::test::drain_log();
  }

  uint32_t add(std::string_view symbol, std::string_view base, std::string_view quote) {
    const uint32_t id = rings.add(symbol);
    Instrument& in = rings.table->instruments[id];
    std::memcpy(in.base, base.data(), base.size());
    in.base_len = static_cast<uint8_t>(base.size());
    std::memcpy(in.quote, quote.data(), quote.size());
    in.quote_len = static_cast<uint8_t>(quote.size());
    return id;
  }

  // The indexes of the requests to target not answered yet.
  std::vector<std::size_t> pending(std::string_view target) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (!sent[i].answered && sent[i].target.rfind(target, 0) == 0) out.push_back(i);
    }
    return out;
  }
  // Answers request i (once).
  void answer(std::size_t i, int32_t status, std::string_view body,
              net::NetError error = net::NetError::none) {
    net::HttpResponse r;
    r.status = status;
    r.body = body;
    r.error = error;
    sent[i].answered = true;
    GeminiVenue::RestReply reply = sent[i].reply;
    reply(r);
  }
  // Answers the only pending request to target; false when there is not exactly one.
  bool answer_one(std::string_view target, int32_t status, std::string_view body) {
    const std::vector<std::size_t> p = pending(target);
    if (p.size() != 1) return false;
    answer(p[0], status, body);
    return true;
  }
  // Every pending replay query answered with an empty page.
  void finish_replays() {
    for (const std::size_t i : pending("/v1/mytrades")) answer(i, 200, "[]");
    for (const std::size_t i : pending("/v1/perpetuals/fundingPayment")) answer(i, 200, "[]");
  }
  std::vector<quovix::test::RigEvent> events() { return quovix::test::rig_drain(*rings.ev_ring); }
  std::vector<quovix::test::RigEvent> events_of(uint8_t type) {
    std::vector<quovix::test::RigEvent> out;
    for (auto& e : events()) {
      if (e.type() == type) out.push_back(std::move(e));
    }
    return out;
  }

  int64_t wall_ms = 1'700'000'000'000;
  int64_t mono_ns = 5'000'000'000'000;
  bool refuse = false;
  std::vector<Sent> sent;
  quovix::test::VenueRig rings;
  uint32_t btc = 0;
  uint32_t eth = 0;
  uint32_t perp = 0;
  std::unique_ptr<GeminiVenue> venue;
};

// The text of an event's field of len bytes at offset.
inline std::string gm_rig_text(const quovix::test::RigEvent& e, std::size_t at, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(e.bytes.data() + at), len);
}

}  // namespace quovix::venues::gemini
