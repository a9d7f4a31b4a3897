/*
 * Drives a Deribit venue without a network and exposes both of its outputs, the frames it sends
 * and the events it publishes. The fixture's constructor fills the instrument table and the symbol
 * index, and make() must then build the venue before a handler is called. A test turns text into a
 * parsed reply with reply(), hands text() and the header to a handler, and reads the results with
 * take_sent() and drain_events(). All replies share one buffer, parser and document, so a reply
 * has to be used up before the next one is read.
 */
#pragma once
// A traded Deribit venue for the account-side tests: two currencies (BTC, ETH), an inverse
// BTC perpetual of contract size 10 and an inverse ETH perpetual, connected on a reactor
// that is not pumped, with its private session taken over by a recording wire (connection
// state 7, token "tok"). Replies are handed to the venue's handlers as the private frame
// handler would, read through parse_rpc_reply, with 64 readable bytes behind the text.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <simdjson.h>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "support/log_capture.hpp"
#include "venues/deribit/deribit_venue.hpp"
#include "venues/deribit/replies.hpp"

namespace quovix::venues::deribit::account_rig {

inline constexpr int64_t kE8 = 100'000'000;
inline constexpr int64_t kWallMs = 1'700'000'000'000;
inline constexpr int64_t kMonoStart = 5'000'000'000'000;

class RecordingWire final : public venues::OrderWire {
 public:
  void cork() noexcept override {}
  uint8_t uncork() noexcept override { return venues::kBatchWritten; }
  // Copies the frame, so the caller may reuse its memory. With accept set to false the frame is
  // refused and not recorded.
  bool send_text(const char* text, std::size_t len) noexcept override {
    if (!accept) return false;
    sent.emplace_back(text, len);
    return true;
  }
  std::vector<std::string> sent;
  bool accept = true;
};

// One event off a ring.
struct RigEvent {
  // The whole event from its first byte: a four-byte length, then the type in byte 4. Offsets
  // given to the readers below count from the start of the event.
  std::vector<uint8_t> bytes;
  uint8_t type() const { return bytes[4]; }
  template <class T>
  T at(std::size_t offset) const {
    T v;
    // Copied bytewise because a field may lie at an unaligned offset. There is no bounds check:
    // the caller must pick an offset with sizeof(T) bytes left.
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
  std::string text(std::size_t offset, std::size_t len_at) const {
    return std::string(reinterpret_cast<const char*>(bytes.data()) + offset, bytes[len_at]);
  }
};

class AccountRig : public ::testing::Test {
 protected:
  AccountRig()
      : reactor(net::ReactorBackend::epoll),
        md_ring(make_msg_ring(1 << 20)),
        ev_ring(make_msg_ring(1 << 20)),
        order_ring(make_msg_ring(1 << 16)),
        table(std::make_unique<InstrumentTable>()) {
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    // Ids follow the order of these calls, BTC 0 and ETH 1, and make() subscribes to exactly these
    // two.
    add("BTC-PERPETUAL", "BTC", 10 * kE8);
    add("ETH-PERPETUAL", "ETH", kE8);
    test::drain_log();
  }
  ~AccountRig() override {
    // Destroyed before the drain, so that log lines written while the venue shuts down do not
    // reach the next test.
    venue.reset();
    test::drain_log();
  }

  void add(const char* symbol, const char* base, int64_t multiplier) {
    const uint32_t id = table->count++;
    Instrument& in = table->instruments[id];
    in.id = id;
    in.venue = 0;
    in.asset_class = AssetClass::Perpetual;
    in.flags = static_cast<uint8_t>(kInstrumentEnabled | kInstrumentInverse);
    in.contract_multiplier = multiplier;
    in.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
    std::memcpy(in.symbol, symbol, in.symbol_len);
    in.base_len = static_cast<uint8_t>(std::strlen(base));
    std::memcpy(in.base, base, in.base_len);
    in.quote_len = 3;
    std::memcpy(in.quote, "USD", 3);
    // A failed assertion returns from add() only; the constructor carries on.
    ASSERT_EQ(symbols.insert(0, id, symbol), InstrumentIndex::InsertResult::Ok);
  }

  static DeribitVenueConfig config() {
    DeribitVenueConfig c;
    c.name = "drb";
    c.ws_url = "ws://127.0.0.1:1/ws/api/v2";
    c.api_key = "client-id";
    c.api_secret = "client-secret";
    c.currencies = {"BTC", "ETH"};
    return c;
  }

  // Built, attached, subscribed to both instruments, connected, private session taken.
  void make(DeribitVenueConfig c = config(), bool connect = true) {
    venue = std::make_unique<DeribitVenue>(VenueId{0}, std::move(c));
    // The lambdas read the fixture's fields on each call, so time stands still until a test
    // changes wall_ms or mono_ns.
    venue->set_clocks_for_test([this] { return wall_ms; }, [this] { return mono_ns; });
    venue->attach(&symbols, table.get(), &md_w, &ev_w, order_ring.get());
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    if (connect) venue->connect(reactor);
    // Runs after connect(), and also when connect is false, so the recording wire is in place
    // either way.
    venue->set_private_session_for_test(&wire, 7, "tok");
    test::drain_log();
  }

  // The reply as the frame handler sees it: read once by parse_rpc_reply.
  PrivateFrameResult reply(const std::string& text) {
    buffer = text;
    // The on-demand parser needs readable padding behind the text and reads the buffer lazily, so
    // the buffer must stay unchanged while the document is in use.
    buffer.append(64, ' ');
    const simdjson::padded_string_view view(buffer.data(), text.size(), buffer.size());
    simdjson::ondemand::object root;
    EXPECT_EQ(parser.iterate(view).get(doc), simdjson::SUCCESS) << text;
    EXPECT_EQ(doc.get_object().get(root), simdjson::SUCCESS) << text;
    return parse_rpc_reply(stats, root, private_frame());
  }
  // Valid only after reply(), since it takes off the 64 blanks added there.
  std::string_view text() const { return std::string_view(buffer.data(), buffer.size() - 64); }

  // The result is pasted in as it stands and must be a complete JSON value.
  static std::string ok_reply(int64_t id, const std::string& result) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result +
           R"(,"usIn":1,"usOut":1700000000123456,"usDiff":1,"testnet":true})";
  }
  // The message is not escaped, so it must not contain quotes or backslashes.
  static std::string error_reply(int64_t id, int64_t code, const std::string& message) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
           std::to_string(code) + R"(,"message":")" + message + R"("}})";
  }

  // The frames sent since the last call, read as JSON-RPC requests.
  struct Sent {
    int64_t id = -1;
    std::string method;
    std::string text;
  };
  std::vector<Sent> take_sent() {
    std::vector<Sent> out;
    for (const std::string& s : wire.sent) {
      Sent r;
      r.text = s;
      simdjson::dom::parser p;
      simdjson::dom::element e;
      EXPECT_EQ(p.parse(s).get(e), simdjson::SUCCESS) << s;
      int64_t id = -1;
      std::string_view method;
      EXPECT_EQ(e["id"].get(id), simdjson::SUCCESS) << s;
      EXPECT_EQ(e["method"].get(method), simdjson::SUCCESS) << s;
      r.id = id;
      // Copied because the view points into the parser, which ends with this loop pass.
      r.method = std::string(method);
      out.push_back(std::move(r));
    }
    wire.sent.clear();
    return out;
  }
  static int64_t param_int(const Sent& s, const char* key) {
    simdjson::dom::parser p;
    simdjson::dom::element e;
    int64_t v = -1;
    // A missing or mistyped parameter is recorded as a test failure, and the caller gets -1 back.
    if (p.parse(s.text).get(e) != simdjson::SUCCESS || e["params"][key].get(v) != simdjson::SUCCESS) {
      ADD_FAILURE() << key << " in " << s.text;
    }
    return v;
  }
  static std::string param_text(const Sent& s, const char* key) {
    simdjson::dom::parser p;
    simdjson::dom::element e;
    std::string_view v;
    if (p.parse(s.text).get(e) != simdjson::SUCCESS || e["params"][key].get(v) != simdjson::SUCCESS) {
      ADD_FAILURE() << key << " in " << s.text;
    }
    return std::string(v);
  }

  // Replay queries answered with an empty last page, so that a round waiting for them goes
  // on to its snapshot.
  void answer_replay_empty(const std::vector<Sent>& sent) {
    for (const Sent& s : sent) {
      // Requests with ids below 1000 are left unanswered: 999 is skipped, 1000 gets the empty
      // page.
      if (s.id < 1000) continue;
      const PrivateFrameResult r = reply(ok_reply(s.id, R"({"trades":[],"has_more":false})"));
      venue->handle_executions_response(text(), r.header);
    }
  }

  std::vector<RigEvent> drain_events() {
    std::vector<RigEvent> out;
    while (const uint8_t* e = ev_ring->front()) {
      uint32_t len;
      std::memcpy(&len, e, sizeof len);
      // The event is copied out before pop(), which gives its space back to the ring.
      out.push_back(RigEvent{std::vector<uint8_t>(e, e + len)});
      ev_ring->pop();
    }
    return out;
  }

  net::Reactor reactor;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  std::unique_ptr<MsgRing> order_ring;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  RecordingWire wire;
  // Declared after the rings, table, index and wire it is given pointers to, so it is destroyed
  // before them.
  std::unique_ptr<DeribitVenue> venue;
  int64_t wall_ms = kWallMs;
  int64_t mono_ns = kMonoStart;

  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  std::string buffer;
  RpcStats stats;
};

}  // namespace quovix::venues::deribit::account_rig
